// A small HTTP/1.1 server: one coroutine per connection, keep-alive, no time-outs, at most
// kMaxConnections connections at once (an idle one gives way to a new one at the cap).
//
// Handlers are plain coroutines from request to response, called as soon as the request's head
// is in. The body is read only when the handler asks for it (ReadBody): the server keeps its
// first kBodyKeep bytes and reads and discards the rest (up to kBodyDrain), so that a long body
// never costs the client its answer. A body left unread closes the connection after the answer.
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

#include "internal/platform/base/asio.h"
#include "internal/platform/base/result.h"
#include "internal/platform/http/client.h"

namespace platform::http {

// The request bodies our routes read are small; what lies beyond is drained, within a bound.
inline constexpr std::size_t kBodyKeep = 4096;
inline constexpr std::size_t kBodyDrain = 256 * 1024;
// Every connection holds a descriptor, and nothing times an idle one out: without a cap, peers
// that connect and say nothing (any host of the LAN, once the listen address is widened)
// would take descriptors until the process's tunnels and service connections fail. A browser
// opens at most 6 connections to one host; 32 leave room for several tabs. At the cap a new
// connection closes the one that has waited longest without a request in progress (so that
// peers that say nothing cannot keep the page's poll out); when every one has a request in
// progress, it waits until one ends.
inline constexpr int kMaxConnections = 32;

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: origin-form "/path?query" or absolute-form
  std::vector<Header> headers;
  asio::ip::tcp::endpoint peer;
  std::string Get(std::string_view name) const;  // first header of that name, case-insensitive
  bool Has(std::string_view name) const;

  // The first kBodyKeep bytes of the body. The server reads it here, on the first call (after
  // "100 Continue" when the client asked for it), and only while the handler runs; later calls
  // give the same text. A request made in memory gives `body`.
  Task<std::string> ReadBody() const;
  std::string body;  // for a request made in memory; the server leaves it empty
  std::function<Task<std::string>()> read_body;  // set by the server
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

// Serves the requests of one connection until it ends; Serve runs this for each connection.
Task<void> ServeConnection(asio::ip::tcp::socket socket, Handler handler);

// Starts the serving task; it runs until accepting fails.
void Serve(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, Handler handler);

}  // namespace platform::http
