// IP address and CIDR texts, parsed strictly, and the IPv4 views of an address.
//
// IPv4 is four dotted decimal fields 0..255 without leading zeros; IPv6 takes its usual text
// forms ("::", an embedded IPv4 tail); a zone suffix ("%eth0") makes the text no address.
//
//   auto ip = platform::ParseIP("::ffff:192.168.1.50");   // 16 bytes, dotted == false
//   auto v4 = platform::To4(ip->bytes);                    // {192, 168, 1, 50}
//   auto n = platform::ParseCIDR("10.0.0.5/8");             // ip 10.0.0.5, prefix 8, bits 32
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using IPv4Bytes = std::array<std::uint8_t, 4>;
using IPv6Bytes = std::array<std::uint8_t, 16>;

struct IPAddr {
  IPv6Bytes bytes{};    // an IPv4 address is held in its IPv4-mapped form
  bool dotted = false;  // written as a dotted IPv4 text, not in IPv6 form
};

// nullopt unless the whole text is one address.
std::optional<IPAddr> ParseIP(std::string_view text);

struct CIDR {
  IPAddr ip;  // the address as written, not the network number
  int prefix = 0;
  int bits = 0;  // 32 for a dotted IPv4 address, 128 for IPv6 text (mapped IPv4 included)
};

// "address/prefix" with a decimal prefix (digits only) from 0 to bits; nullopt otherwise.
std::optional<CIDR> ParseCIDR(std::string_view text);

// The IPv4 address carried by an IPv4-mapped address (::ffff:a.b.c.d); nullopt for any other.
std::optional<IPv4Bytes> To4(const IPv6Bytes& ip);

// The IPv4 address a host text stands for: a dotted IPv4 address, or an IPv6 text of the
// IPv4-mapped form, which counts as the address it carries. nullopt for any other text. The
// target policy and the TCP dialer both read hosts with this, so they cannot disagree.
std::optional<IPv4Bytes> ParseIPv4Host(std::string_view host);

// RFC 1918: 10/8, 172.16/12, 192.168/16.
bool IsPrivate(const IPv4Bytes& ip);

// Where an address leads, as a client that follows redirects judges it (see net::Reach).
// Public is every address that none of the others takes.
enum class AddressKind { kPublic, kLoopback, kPrivate, kLinkLocal, kUnspecified, kMulticast };

// IPv4 (held in its mapped form) and IPv6 alike: loopback 127/8 and ::1; private RFC 1918 and
// the unique local fc00::/7; link-local 169.254/16 and fe80::/10; unspecified 0/8 and ::;
// multicast 224/4 and ff00::/8.
AddressKind KindOf(const IPv6Bytes& ip);
AddressKind KindOf(const IPv4Bytes& ip);

// "a loopback address", "a private address", "a link-local address", "an unspecified address",
// "a multicast address", "a public address".
std::string_view KindText(AddressKind kind);

// Dotted decimal, each byte without leading zeros.
std::string FormatIPv4(const IPv4Bytes& ip);

}  // namespace platform
