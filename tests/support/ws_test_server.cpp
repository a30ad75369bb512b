#include "tests/support/ws_test_server.h"

#include <boost/beast/http.hpp>

namespace testsupport {

using asio::ip::tcp;
using platform::use_tuple;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

WsTestServer::WsTestServer(asio::any_io_executor ex, Session session, Gate gate,
                           std::shared_ptr<asio::ssl::context> tls, const std::string& address)
    : acceptor_(ex, tcp::endpoint(asio::ip::make_address(address), 0)),
      session_(std::move(session)),
      gate_(std::move(gate)),
      tls_(std::move(tls)),
      address_(address),
      port_(acceptor_.local_endpoint().port()) {}

std::shared_ptr<WsTestServer> WsTestServer::Start(asio::any_io_executor ex, Session session,
                                                  Gate gate,
                                                  std::shared_ptr<asio::ssl::context> tls,
                                                  const std::string& address) {
  auto s = std::make_shared<WsTestServer>(ex, std::move(session), std::move(gate), std::move(tls),
                                          address);
  asio::co_spawn(ex, s->Accept(), asio::detached);
  return s;
}

std::string WsTestServer::URL(std::string_view path) const {
  return std::string(tls_ ? "wss://" : "ws://") + address_ + ":" + std::to_string(port_) +
         std::string(path);
}

platform::Task<void> WsTestServer::Accept() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, s] = co_await acceptor_.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor_.get_executor(), Serve(std::move(s)), asio::detached);
  }
}

platform::Task<void> WsTestServer::Serve(tcp::socket s) {
  auto self = shared_from_this();
  std::optional<ServerStream> t;
  if (tls_) {
    auto ts = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(s), *tls_);
    auto [ec] = co_await ts->async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    t.emplace(std::move(ts), tls_);
  } else {
    t.emplace(std::move(s));
  }

  // The client sends nothing after the head before it has the answer, so reading up to the
  // blank line takes the request and no more.
  std::string head;
  auto [ec, n] =
      co_await asio::async_read_until(*t, asio::dynamic_buffer(head), "\r\n\r\n", use_tuple);
  if (ec) co_return;
  head.resize(n);
  requests_.push_back(ParseHead(head));

  if (gate_) {
    if (auto answer = gate_(requests_.back())) {
      co_await asio::async_write(*t, asio::buffer(*answer), use_tuple);
      boost::system::error_code ignored;
      t->Socket().shutdown(tcp::socket::shutdown_send, ignored);
      char sink[256];
      for (;;) {
        auto [rec, rn] = co_await t->async_read_some(asio::buffer(sink), use_tuple);
        if (rec) co_return;
      }
    }
  }

  http::request_parser<http::empty_body> parser;
  boost::system::error_code pec;
  parser.put(asio::buffer(head), pec);
  if (pec || !parser.is_header_done()) co_return;
  ServerWs ws(std::move(*t));
  auto [aec] = co_await ws.async_accept(parser.get(), use_tuple);
  if (aec) co_return;
  co_await session_(ws);
}

ReadEnd EndOf(ServerWs& ws, const boost::system::error_code& ec) {
  ReadEnd end{.ec = ec};
  if (ec == websocket::error::closed) {
    end.code = ws.reason().code;
    end.reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
  }
  return end;
}

}  // namespace testsupport
