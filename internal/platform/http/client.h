// An HTTP/1.1 client in the manner of a platform's default client: proxy from the environment
// (HTTPS_PROXY / HTTP_PROXY / NO_PROXY, CONNECT for https and wss), TLS 1.2+ with the system's
// trust store and host-name verification, 30 s to connect, 10 s for the TLS handshake, no
// overall time-out, redirects followed. Every host-name lookup goes through platform::dns.
//
//   platform::http::Request req{.method = "GET", .url = base + "/api/x"};
//   auto r = co_await platform::http::Do(ctx, req, 1 << 20);
//   if (!r) show(r.error().text);   // Get "https://...": <cause>
//
// Build the Request as a named object, not as a braced temporary inside the co_await
// expression: g++ 12 miscompiles aggregate temporaries there (their strings are freed twice).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/async/context.h"
#include "internal/platform/base/asio.h"
#include "internal/platform/base/result.h"

namespace platform::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;                              // at most body_limit bytes of the answer's body
  std::string Get(std::string_view name) const;  // first header of that name, case-insensitive
};

// Sends req and follows redirects (at most 10; 301/302/303 turn a POST into a GET without body,
// 307/308 keep method and body), but none from https to http, none that would send the body to
// another origin, and none to an address of a kind that the first request did not reach
// (net::Reach). Reads at most body_limit bytes of the final answer's body; the rest is dropped.
// Error texts name the method and the URL, then the cause:
//   Get "http://127.0.0.1:8080/x": redirect to http://127.0.0.1:8080 refused: 127.0.0.1 is a
//   loopback address
Task<Result<Response>> Do(Context ctx, Request req, std::size_t body_limit);

}  // namespace platform::http
