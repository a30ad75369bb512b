// Byte-level ASCII helpers for protocol text: hex digits, letter case, and the error-text style.
// Only the ASCII letters change case; every other byte (UTF-8 included) passes through as it is,
// whatever the C library's locale.
//
//   platform::HexDigitValue('b')                     // 11
//   platform::AppendHex(out, 0x2028, 4)              // out += "2028"
//   platform::AppendPercentEscape(out, '/')          // out += "%2F"
//   platform::EqualFoldAscii("Content-Length", "content-length")
//   platform::LowerFirst(ec.message())               // "connection refused"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// 0 to 15 for a hex digit of either case; -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// v's lowest `digits` hex digits, in lower case, most significant first.
inline void AppendHex(std::string& out, std::uint32_t v, int digits) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(v >> shift) & 0xF];
}

// "%" and the byte in two upper-case hex digits, as URL escapes are written.
inline void AppendPercentEscape(std::string& out, unsigned char c) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  out += '%';
  out += kDigits[c >> 4];
  out += kDigits[c & 0xF];
}

constexpr char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// Equal once ASCII letters are lower-cased on both sides.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// The system writes its error texts with a capital ("Connection refused"); ours begin in lower
// case, like every other error text of the agent. Lowers the first byte when it is an ASCII letter.
inline std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = LowerAscii(text[0]);
  return text;
}

}  // namespace platform
