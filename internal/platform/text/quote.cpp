#include "internal/platform/text/quote.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "internal/platform/base/ascii.h"
#include "internal/platform/text/utf8.h"

namespace platform {
namespace {

struct Range {
  std::uint32_t first, last;
};

constexpr Range kPrintable[] = {
#include "internal/platform/text/unicode_print_table.inc"
};

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& g) { return v < g.first; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->last;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, n] = utf8::Decode(s, i);
    if (r == utf8::kInvalid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += n;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace platform
