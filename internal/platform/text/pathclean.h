// The page server's clean-path rule for request targets.
//
//   auto t = platform::CleanTarget("/a//b?x=1");   // t.path "/a/b", t.redirect "/a/b?x=1"
//
// The path is percent-decoded first, so "/%2e%2e/" redirects to "/" while "/a%2Fb" (decoded
// "/a/b", already clean) does not redirect at all. The location re-escapes the clean path:
// unreserved bytes and $&+,/:;=@ stay, every other byte becomes %XX with upper-case digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct CleanedTarget {
  std::string path;                     // the percent-decoded path, cleaned
  std::optional<std::string> redirect;  // set when the target is not clean: the Location to send
  // The target cannot be served: a "%" without two hex digits, or a form other than
  // origin-form ("/...") and absolute-form ("http://host/..."), such as "*". A server answers
  // 400 then; path and redirect still hold a best effort (a stray "%" taken literally).
  bool malformed = false;
};

// An absolute-form target "scheme://authority[path][?query]" of any scheme, split after its
// authority; rest starts at the path (or the query) and may be empty.
struct AbsoluteTarget {
  std::string_view authority;
  std::string_view rest;
};
// nullopt when the target has no such form.
std::optional<AbsoluteTarget> SplitAbsoluteTarget(std::string_view target);

// Decodes the path of an origin-form target, removes "." and ".." segments and repeated slashes
// (a trailing slash is kept), and when that changes the path gives the re-escaped clean path with
// the raw query appended (when not empty) as the redirect location. An absolute-form target is
// judged by its path alone ("http://h/a//b" gives "/a/b"; "http://h" gives "/"), and its
// location is the path-only form.
CleanedTarget CleanTarget(std::string_view target);

// path.Clean for a rooted path, with the trailing slash of the input kept: "" and "." forms
// become "/", "a" becomes "/a".
std::string CleanPath(std::string_view path);

}  // namespace platform
