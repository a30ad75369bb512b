#include "internal/platform/local_request.h"

#include <strings.h>

#include <string_view>

namespace platform::http {

std::string RequestHost(const ServerRequest& req) {
  std::string_view t = req.target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && strncasecmp(t.data(), scheme.data(), scheme.size()) == 0) {
      t.remove_prefix(scheme.size());
      return std::string(t.substr(0, t.find_first_of("/?#")));
    }
  }
  return req.Get("Host");
}

bool FromLoopback(const ServerRequest& req) {
  const auto a = req.peer.address();
  if (a.is_loopback()) return true;
  return a.is_v6() && a.to_v6().is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
}

}  // namespace platform::http
