#include "internal/platform/text/pathclean.h"

#include <algorithm>
#include <vector>

#include "internal/platform/base/ascii.h"

namespace platform {
namespace {

// Percent-decoding of a path ("+" stays "+"). A "%" without two hex digits is kept as it is
// and flagged.
std::string Unescape(std::string_view s, bool& bad) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      const int hi = i + 1 < s.size() ? HexDigitValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexDigitValue(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
      bad = true;
    }
    out += s[i];
  }
  return out;
}

// The bytes that a path keeps unescaped: unreserved ones and the sub-delimiters that carry no
// meaning inside a path as a whole.
bool PathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string EscapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (PathSafe(c)) {
      out += ch;
    } else {
      AppendPercentEscape(out, c);
    }
  }
  return out;
}

}  // namespace

std::optional<AbsoluteTarget> SplitAbsoluteTarget(std::string_view t) {
  const auto sep = t.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(t[0])) return std::nullopt;
  for (std::size_t i = 1; i < sep; ++i) {
    const char c = t[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  const auto rest = t.substr(sep + 3);
  const auto path = std::min(rest.find_first_of("/?"), rest.size());
  return AbsoluteTarget{rest.substr(0, path), rest.substr(path)};
}

std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i < p.size()) {
    auto end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const auto seg = p.substr(i, end - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();  // ".." above the root stays at the root
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = end + 1;
  }
  std::string out;
  out.reserve(p.size() + 1);
  for (const auto seg : segments) out.append("/").append(seg);
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

CleanedTarget CleanTarget(std::string_view target) {
  CleanedTarget t;
  std::string_view rest = target;
  if (target.empty() || target.front() != '/') {
    if (auto absolute = SplitAbsoluteTarget(target)) {
      rest = absolute->rest;
    } else {
      t.malformed = true;  // "*" and anything else that names no path
    }
  }
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const std::string decoded = Unescape(rest, t.malformed);
  t.path = CleanPath(decoded);
  if (t.path != decoded) {
    std::string location = EscapePath(t.path);
    if (!query.empty()) location.append("?").append(query);
    t.redirect = std::move(location);
  }
  return t;
}

}  // namespace platform
