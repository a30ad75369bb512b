#include "internal/platform/http/redirect.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace platform::http {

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
  step.kind = RedirectStep::Kind::kFollow;
  step.next = std::string(next.buffer());
  return step;
}

}  // namespace platform::http
