#include "internal/platform/text/query.h"

#include "internal/platform/base/ascii.h"

namespace platform {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercentEscape(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {  // std::map: keys already in byte order
    const std::string k = QueryEscape(key);
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out.append(k).append("=").append(QueryEscape(v));
    }
  }
  return out;
}

}  // namespace platform
