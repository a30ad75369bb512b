#include "internal/platform/net/ip.h"

#include <algorithm>
#include <span>

#include "internal/platform/base/ascii.h"

namespace platform {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four dotted decimal fields into out; a leading zero ("01") would read as octal elsewhere,
// so it is refused rather than guessed at.
bool parseIPv4Fields(std::string_view s, std::span<std::uint8_t, 4> out) {
  int val = 0;
  int digits = 0;
  int pos = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c)) {
      if (digits == 1 && val == 0) return false;
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return false;
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return false;
      if (pos == 3) return false;
      out[pos++] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (pos < 3) return false;
  out[3] = static_cast<std::uint8_t>(val);
  return true;
}

std::optional<IPv6Bytes> parseIPv6(std::string_view s) {
  IPv6Bytes ip{};
  int ellipsis = -1;  // byte position that "::" stands for
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = HexDigitValue(s[off]);
      if (h < 0) break;
      if (off > 3) return std::nullopt;  // more than four hex digits in a group
      acc = (acc << 4) + static_cast<std::uint32_t>(h);
    }
    if (off == 0) return std::nullopt;

    // A dot turns the rest into an IPv4 tail, which must fill the last four bytes.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      if (!parseIPv4Fields(s, std::span<std::uint8_t, 4>(ip.data() + i, 4))) return std::nullopt;
      s = {};
      i += 4;
      break;
    }

    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;

  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    int n = 16 - i;
    std::copy_backward(ip.begin() + ellipsis, ip.begin() + i, ip.begin() + i + n);
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group of zeros
  }
  return ip;
}

}  // namespace

std::optional<IPAddr> ParseIP(std::string_view text) {
  // The first separator decides the family; a zone ("%name") is never an address here.
  for (char c : text) {
    if (c == '.') {
      IPAddr a;
      a.bytes[10] = a.bytes[11] = 0xff;
      if (!parseIPv4Fields(text, std::span<std::uint8_t, 4>(a.bytes.data() + 12, 4)))
        return std::nullopt;
      a.dotted = true;
      return a;
    }
    if (c == ':') {
      if (text.find('%') != std::string_view::npos) return std::nullopt;
      auto b = parseIPv6(text);
      if (!b) return std::nullopt;
      return IPAddr{*b, false};
    }
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

std::optional<CIDR> ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  // Digits only: no sign, no blank; leading zeros are read as decimal.
  constexpr int kTooBig = 0xFFFFFF;
  int n = 0;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
    if (n >= kTooBig) return std::nullopt;
  }
  int bits = ip->dotted ? 32 : 128;
  if (n > bits) return std::nullopt;
  return CIDR{*ip, n, bits};
}

std::optional<IPv4Bytes> To4(const IPv6Bytes& ip) {
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return std::nullopt;
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return IPv4Bytes{ip[12], ip[13], ip[14], ip[15]};
}

std::optional<IPv4Bytes> ParseIPv4Host(std::string_view host) {
  auto ip = ParseIP(host);
  if (!ip) return std::nullopt;
  return To4(ip->bytes);
}

bool IsPrivate(const IPv4Bytes& ip) {
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

AddressKind KindOf(const IPv4Bytes& a) {
  if (a[0] == 127) return AddressKind::kLoopback;
  if (IsPrivate(a)) return AddressKind::kPrivate;
  if (a[0] == 169 && a[1] == 254) return AddressKind::kLinkLocal;
  if (a[0] == 0) return AddressKind::kUnspecified;
  if ((a[0] & 0xf0) == 224) return AddressKind::kMulticast;
  return AddressKind::kPublic;
}

AddressKind KindOf(const IPv6Bytes& ip) {
  if (auto v4 = To4(ip)) return KindOf(*v4);
  bool zero_head = true;  // the first 15 bytes
  for (int i = 0; i < 15; ++i) zero_head = zero_head && ip[i] == 0;
  if (zero_head && ip[15] == 1) return AddressKind::kLoopback;
  if (zero_head && ip[15] == 0) return AddressKind::kUnspecified;
  if ((ip[0] & 0xfe) == 0xfc) return AddressKind::kPrivate;
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return AddressKind::kLinkLocal;
  if (ip[0] == 0xff) return AddressKind::kMulticast;
  return AddressKind::kPublic;
}

std::string_view KindText(AddressKind kind) {
  switch (kind) {
    case AddressKind::kLoopback:
      return "a loopback address";
    case AddressKind::kPrivate:
      return "a private address";
    case AddressKind::kLinkLocal:
      return "a link-local address";
    case AddressKind::kUnspecified:
      return "an unspecified address";
    case AddressKind::kMulticast:
      return "a multicast address";
    case AddressKind::kPublic:
      break;
  }
  return "a public address";
}

std::string FormatIPv4(const IPv4Bytes& ip) {
  std::string out;
  out.reserve(15);
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(ip[i]);
  }
  return out;
}

}  // namespace platform
