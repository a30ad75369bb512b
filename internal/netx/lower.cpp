#include "internal/netx/lower.h"

#include "internal/platform/base/ascii.h"
#include "internal/platform/text/unicode_case.h"
#include "internal/platform/text/utf8.h"

namespace netx {
std::string lowerUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = platform::utf8::Decode(s, i);
    if (r == platform::utf8::kInvalid) {
      out += s[i];  // not UTF-8: kept as it is
    } else if (r < 0x80) {
      out += platform::LowerAscii(static_cast<char>(r));
    } else {
      platform::utf8::Append(out, platform::SimpleLower(r));
    }
    i += n;
  }
  return out;
}

}  // namespace netx
