// Following redirects, shared by the HTTP client and the WebSocket dial: which answers redirect,
// where the next request goes (Location resolved against the current URL) and how many hops
// are allowed. Each caller words the failures its own way.
//
//   platform::http::RedirectFollower follow;
//   auto step = follow.Next(url, res.status, res.Get("Location"));
//   if (step.kind == platform::http::RedirectStep::Kind::kFollow) url = step.next;
#pragma once

#include <string>
#include <string_view>

namespace platform::http {

inline constexpr int kMaxRedirects = 10;

// 301, 302, 303, 307 and 308.
bool IsRedirect(int status);

struct RedirectStep {
  enum class Kind {
    kFinal,         // not a redirect, or one without Location: this answer is the last
    kFollow,        // the next request goes to `next`
    kBadLocation,   // Location is no URI reference; `why` says what is wrong with it
    kUnresolvable,  // Location does not resolve against the current URL
  };
  Kind kind = Kind::kFinal;
  std::string next;
  std::string why;
  // A redirect past the kMaxRedirects allowed; reported alongside a bad Location, so that each
  // caller keeps its own order of the two failures.
  bool over_limit = false;
};

class RedirectFollower {
 public:
  // What both callers say when over_limit: kMaxRedirects written out.
  static constexpr std::string_view kOverLimitText = "stopped after 10 redirects";

  // One answer of the chain; counts it as a hop when it redirects.
  RedirectStep Next(std::string_view current, int status, std::string_view location);

 private:
  int hops_ = 0;
};

}  // namespace platform::http
