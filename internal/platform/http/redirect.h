// Following redirects, shared by the HTTP client and the WebSocket dial: which answers redirect,
// where the next request goes (Location resolved against the current URL), how many hops are
// allowed, and which hops are refused: from TLS to plain text here, to an address of another
// kind than the service's in the connect path (net::Reach), with a body to another origin in
// the HTTP client. A refusal reads "redirect to <origin> refused: <why>" with every caller;
// other failures each caller words its own way.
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
    kRefused,       // the next request must not go there; `why` is the whole error text
  };
  Kind kind = Kind::kFinal;
  std::string next;
  std::string why;
  // A redirect past the kMaxRedirects allowed; reported alongside a bad Location, so that each
  // caller keeps its own order of the two failures.
  bool over_limit = false;
};

// "redirect to http://h:81 refused: <why>": to is the origin (scheme, host and port as the URL
// writes them) of the refused request, never its path or query.
std::string RefusedText(std::string_view to, std::string_view why);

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
