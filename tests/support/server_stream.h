// The server side of a test connection, plain TCP or TLS (asio's own stream): an AsyncStream for
// Beast's HTTP and WebSocket algorithms.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <memory>
#include <optional>

#include "internal/platform/base/asio.h"

namespace testsupport {

class ServerStream {
 public:
  using executor_type = asio::any_io_executor;
  using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

  explicit ServerStream(asio::ip::tcp::socket s) : plain_(std::move(s)) {}
  ServerStream(std::unique_ptr<TlsStream> s, std::shared_ptr<asio::ssl::context> ctx)
      : ctx_(std::move(ctx)), tls_(std::move(s)) {}

  executor_type get_executor() { return Socket().get_executor(); }
  asio::ip::tcp::socket& Socket() { return tls_ ? tls_->next_layer() : *plain_; }
  TlsStream* TLS() { return tls_.get(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_)
            tls_->async_read_some(b, std::move(handler));
          else
            plain_->async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_)
            tls_->async_write_some(b, std::move(handler));
          else
            plain_->async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

  friend void beast_close_socket(ServerStream& s) {
    boost::system::error_code ignored;
    s.Socket().close(ignored);
  }

 private:
  std::optional<asio::ip::tcp::socket> plain_;
  std::shared_ptr<asio::ssl::context> ctx_;  // outlives the stream made from it
  std::unique_ptr<TlsStream> tls_;
};

inline void teardown(boost::beast::role_type role, ServerStream& s, boost::system::error_code& ec) {
  if (auto* tls = s.TLS())
    boost::beast::teardown(role, *tls, ec);
  else
    boost::beast::websocket::teardown(role, s.Socket(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, ServerStream& s, Handler&& handler) {
  if (auto* tls = s.TLS())
    boost::beast::async_teardown(role, *tls, std::forward<Handler>(handler));
  else
    boost::beast::websocket::async_teardown(role, s.Socket(), std::forward<Handler>(handler));
}

}  // namespace testsupport
