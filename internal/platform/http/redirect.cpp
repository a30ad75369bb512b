#include "internal/platform/http/redirect.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/platform/base/ascii.h"

namespace platform::http {

namespace {

bool IsTLS(std::string_view scheme) {
  const std::string s = LowerAscii(scheme);
  return s == "https" || s == "wss";
}

}  // namespace

std::string RefusedText(std::string_view to, std::string_view why) {
  return "redirect to " + std::string(to) + " refused: " + std::string(why);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RedirectStep RedirectFollower::Next(std::string_view current, int status,
                                    std::string_view location) {
  RedirectStep step;
  if (!IsRedirect(status) || location.empty()) return step;
  step.over_limit = hops_++ >= kMaxRedirects;
  auto ref = boost::urls::parse_uri_reference(location);
  if (!ref) {
    step.kind = RedirectStep::Kind::kBadLocation;
    step.why = ref.error().message();
    return step;
  }
  auto base = boost::urls::parse_uri(current);
  boost::urls::url next;
  if (!base || !boost::urls::resolve(*base, *ref, next)) {
    step.kind = RedirectStep::Kind::kUnresolvable;
    return step;
  }
  step.next = std::string(next.buffer());
  if (IsTLS(base->scheme()) && !IsTLS(next.scheme())) {
    step.kind = RedirectStep::Kind::kRefused;
    step.why =
        RefusedText(std::string(next.scheme()) + "://" + std::string(next.encoded_host_and_port()),
                    "a downgrade from TLS");
    return step;
  }
  step.kind = RedirectStep::Kind::kFollow;
  return step;
}

}  // namespace platform::http
