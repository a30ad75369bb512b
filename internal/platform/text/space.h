// White space as the option texts, the service's answers and the environment may carry it:
// the Unicode white-space set, not only the ASCII blanks.
//
//   platform::TrimSpace("\u00a0 127.0.0.2\u2003")   // "127.0.0.2"
#pragma once

#include <string_view>

#include "internal/platform/text/utf8.h"

namespace platform {

// The ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000.
inline bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// s without the white space at either end; bytes that are not valid UTF-8 are never space.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = utf8::Decode(s, 0);
    if (!IsSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last rune is the one that ends exactly at the end; no white space needs 4 bytes.
    std::size_t n = 0;
    char32_t r = utf8::kInvalid;
    for (std::size_t k = 1; k <= 3 && k <= s.size() && n == 0; ++k) {
      auto d = utf8::Decode(s, s.size() - k);
      if (d.r != utf8::kInvalid && d.n == k) r = d.r, n = k;
    }
    if (n == 0 || !IsSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace platform
