#include "internal/platform/http/local_request.h"

#include <string_view>

#include "internal/platform/text/pathclean.h"

namespace platform::http {

std::string RequestHost(const ServerRequest& req) {
  if (req.target.empty() || req.target.front() != '/') {
    // The same split that the router uses for the path, so that both read one target.
    if (auto absolute = SplitAbsoluteTarget(req.target)) {
      // "user:password@" before the host is no part of it.
      std::string_view authority = absolute->authority;
      if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
      return std::string(authority);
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

bool FetchMetadataAllows(const ServerRequest& req) {
  const std::string site = req.Get("Sec-Fetch-Site");
  if (site != "cross-site" && site != "same-site") return true;
  const bool document = !req.Has("Sec-Fetch-Dest") || req.Get("Sec-Fetch-Dest") == "document";
  return req.method == "GET" && req.Get("Sec-Fetch-Mode") == "navigate" && document;
}

}  // namespace platform::http
