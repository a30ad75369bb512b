// A small HTTP/1.1 server: one coroutine per connection, keep-alive, no time-outs.
//
// Handlers are plain coroutines from request to response; the server keeps the first
// kBodyKeep bytes of a request body for them and reads and discards the rest (up to
// kBodyDrain), so that a long body never costs the client its answer.
//
//   auto srv = platform::http::Listen(ex, "127.0.0.1:0");
//   if (!srv) fail(srv.error().text);
//   platform::http::Serve(srv->acceptor, handler);   // spawns the serving task
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/asio.h"
#include "internal/platform/http_client.h"
#include "internal/platform/result.h"

namespace platform::http {

// The request bodies our routes read are small; what lies beyond is drained, within a bound.
inline constexpr std::size_t kBodyKeep = 4096;
inline constexpr std::size_t kBodyDrain = 256 * 1024;

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: origin-form "/path?query" or absolute-form
  std::vector<Header> headers;
  std::string body;  // the first kBodyKeep bytes
  asio::ip::tcp::endpoint peer;
  std::string Get(std::string_view name) const;  // first header of that name, case-insensitive
  bool Has(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  void Set(std::string name, std::string value);  // replaces a header of that name
  void Remove(std::string_view name);
};

using Handler = std::function<Task<ServerResponse>(const ServerRequest&)>;

struct Listener {
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  asio::ip::tcp::endpoint local;
};

// Opens an IPv4-only listener on "host:port" (empty host: every address; port 0: any free one).
// Errors read "listen tcp4 <addr>: <cause>".
Result<Listener> Listen(Executor ex, std::string_view addr);

// Starts the serving task; it runs until accepting fails.
void Serve(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, Handler handler);

}  // namespace platform::http
