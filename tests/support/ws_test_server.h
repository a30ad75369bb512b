// A WebSocket server for client tests, on Beast: it records each upgrade request byte for byte,
// lets a gate answer it with raw HTTP instead (redirects, refusals, broken handshakes), and
// otherwise accepts it and runs the test's session coroutine on the server's end. Plain or TLS,
// on the caller's event loop.
//
//   auto srv = testsupport::WsTestServer::Start(ioc.get_executor(),
//       [](testsupport::ServerWs& ws) -> platform::Task<void> {
//         co_await ws.async_write(asio::buffer("hi", 2), platform::use_tuple);
//       });
//   auto c = co_await platform::ws::Dial(ctx, srv->URL("/ws"));
#pragma once

#include <boost/beast/websocket.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/http/transport.h"
#include "tests/support/http_test_server.h"
#include "tests/support/server_stream.h"

namespace testsupport {

using ServerWs = boost::beast::websocket::stream<ServerStream>;

class WsTestServer : public std::enable_shared_from_this<WsTestServer> {
 public:
  using Session = std::function<platform::Task<void>(ServerWs&)>;
  // A raw HTTP answer sent instead of accepting the upgrade; nullopt accepts it.
  using Gate = std::function<std::optional<std::string>(const RawRequest&)>;

  static std::shared_ptr<WsTestServer> Start(asio::any_io_executor ex, Session session,
                                             Gate gate = nullptr,
                                             std::shared_ptr<asio::ssl::context> tls = nullptr,
                                             const std::string& address = "127.0.0.1");

  unsigned short Port() const { return port_; }
  // "ws://address:port" + path, or wss with TLS.
  std::string URL(std::string_view path) const;
  const std::vector<RawRequest>& Requests() const { return requests_; }

  WsTestServer(asio::any_io_executor ex, Session session, Gate gate,
               std::shared_ptr<asio::ssl::context> tls, const std::string& address);

 private:
  platform::Task<void> Accept();
  platform::Task<void> Serve(asio::ip::tcp::socket s);

  asio::ip::tcp::acceptor acceptor_;
  Session session_;
  Gate gate_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::string address_;
  unsigned short port_ = 0;
  std::vector<RawRequest> requests_;
};

// What ended a server-side read: the close frame's code and reason, or the transport's error.
struct ReadEnd {
  boost::system::error_code ec;
  std::uint16_t code = 0;  // of the close frame received, 0 without one
  std::string reason;
};
ReadEnd EndOf(ServerWs& ws, const boost::system::error_code& ec);

}  // namespace testsupport
