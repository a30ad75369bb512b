// A small HTTP/1.1 server for client tests: it records every request byte for byte and answers
// with the raw bytes a handler returns, one request per connection, plain or over TLS. It runs
// on the caller's event loop and lives until the loop is gone.
//
//   auto srv = testsupport::HttpTestServer::Start(ioc.get_executor(), [](const auto& req) {
//     return testsupport::Answer(200, "ok");
//   });
//   co_await platform::http::Do(ctx, {.url = srv->URL("/x")}, 1024);
//   EXPECT_EQ(srv->Requests()[0].method, "GET");
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/base/asio.h"

namespace testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RawRequest {
  std::string raw;  // head and body as received
  std::string method;
  std::string target;
  HeaderList headers;  // in the order received
  std::string body;
  std::string sni;  // the server name of the TLS handshake, empty without

  // The first header of that name, case-insensitive; nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

// Parses a request head ("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); the body is not looked at.
RawRequest ParseHead(std::string head);

// A raw HTTP/1.1 answer with Content-Length and "Connection: close".
std::string Answer(int status, std::string_view body, const HeaderList& headers = {});

class HttpTestServer : public std::enable_shared_from_this<HttpTestServer> {
 public:
  // The raw answer to a request; nullopt leaves the connection open without one.
  using Handler = std::function<std::optional<std::string>(const RawRequest&)>;

  static std::shared_ptr<HttpTestServer> Start(asio::any_io_executor ex, Handler handler,
                                               std::shared_ptr<asio::ssl::context> tls = nullptr,
                                               const std::string& address = "127.0.0.1");

  unsigned short Port() const { return port_; }
  std::string Authority() const;  // address:port
  // "http://address:port" + path, or https with TLS.
  std::string URL(std::string_view path) const;
  const std::vector<RawRequest>& Requests() const { return requests_; }

  HttpTestServer(asio::any_io_executor ex, Handler handler, std::shared_ptr<asio::ssl::context> tls,
                 const std::string& address);

 private:
  platform::Task<void> Accept();
  platform::Task<void> Serve(asio::ip::tcp::socket s);

  asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::string address_;
  unsigned short port_ = 0;
  std::vector<RawRequest> requests_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
unsigned short DeadPort();

}  // namespace testsupport
