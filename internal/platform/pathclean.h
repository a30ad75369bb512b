// The page server's clean-path rule for request targets.
//
//   auto t = platform::CleanTarget("/a//b?x=1");   // t.path "/a/b", t.redirect "/a/b?x=1"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct CleanedTarget {
  std::string path;                     // the percent-decoded path, cleaned
  std::optional<std::string> redirect;  // set when the target is not clean: the Location to send
};

// Decodes the path of an origin-form target, removes "." and ".." segments and repeated slashes
// (a trailing slash is kept), and when that changes the path gives the re-escaped clean path with
// the raw query appended as the redirect location.
CleanedTarget CleanTarget(std::string_view target);

}  // namespace platform
