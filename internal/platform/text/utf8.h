// UTF-8 decoding and encoding with the strict rules that quoting and JSON rely on: an
// overlong form, a surrogate, a value beyond U+10FFFF or a cut sequence is invalid, and
// decoding then moves on by exactly one byte.
//
//   auto [r, n] = platform::utf8::Decode(s, i);   // r == kInvalid: s[i] is a stray byte
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;  // marks a byte that starts no valid rune
inline constexpr char32_t kReplacement = 0xFFFD;  // U+FFFD REPLACEMENT CHARACTER
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Rune {
  char32_t r;     // the code point, or kInvalid
  std::size_t n;  // bytes taken: 1 to 4; 1 when invalid
};

// Decodes the rune that starts at s[i] (i < s.size()).
inline Rune Decode(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  const unsigned b0 = at(i);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < left && at(i + k) >= lo && at(i + k) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {((b0 & 0x1Fu) << 6) | (at(i + 1) & 0x3Fu), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 needs A0.. to avoid overlong forms, ED stops at 9F to exclude surrogates.
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2))
      return {((b0 & 0x0Fu) << 12) | ((at(i + 1) & 0x3Fu) << 6) | (at(i + 2) & 0x3Fu), 3};
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3))
      return {((b0 & 0x07u) << 18) | ((at(i + 1) & 0x3Fu) << 12) | ((at(i + 2) & 0x3Fu) << 6) |
                  (at(i + 3) & 0x3Fu),
              4};
  }
  return {kInvalid, 1};
}

// Appends the UTF-8 form of r; a surrogate or a value beyond U+10FFFF becomes U+FFFD.
inline void Append(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) r = kReplacement;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace platform::utf8
