// The opening handshake of a WebSocket client connection, on Beast, and the hand-over of the
// transport to the frame connection (ws_frame_conn.h) with every byte the server sent after
// its answer.
//
//   auto o = std::make_shared<platform::ws::Opening>(std::move(connection.stream));
//   auto ec = co_await o->Handshake(ctx, "host:8080", "/ws/agent?id=1", answer);
//   if (!ec) conn = o->Open();
#pragma once

#include <boost/beast/websocket.hpp>
#include <memory>
#include <string>

#include "internal/platform/http/transport.h"
#include "internal/platform/ws/websocket.h"

namespace platform::ws {

// The transport under Beast's handshake. Its reads stop at the end of the answer's head, so
// what the server sent right after it (frames, already) stays here instead of in Beast's
// buffer, for the frame reader to start with. Once the head is through, reads pass on.
class HeadStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit HeadStream(net::Transport t) : t_(std::move(t)) {}

  executor_type get_executor() { return t_.get_executor(); }
  net::Transport& transport() { return t_; }
  // The bytes read after the head and not yet passed on.
  std::string TakeRest() { return std::move(rest_); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::mutable_buffer b = *it; b.size() != 0) {
        first = b;
        break;
      }
    }
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp{this, first}, token, t_.Socket());
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return t_.async_write_some(buffers, std::forward<Token>(token));
  }

  friend void beast_close_socket(HeadStream& s) { s.t_.Close(); }

 private:
  struct ReadOp {
    HeadStream* s;
    asio::mutable_buffer buf;
    int step = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case 0:
          if (!s->rest_.empty() || buf.size() == 0) {
            step = 2;
            const std::size_t k = s->TakeFromRest(buf);
            auto ex = self.get_io_executor();
            return asio::post(ex, asio::append(std::move(self), boost::system::error_code{}, k));
          }
          step = 1;
          return s->t_.async_read_some(buf, std::move(self));
        case 1:
          return self.complete(ec, ec ? n : s->CutAtHeadEnd(buf, n));
        default:
          return self.complete(ec, n);
      }
    }
  };

  std::size_t TakeFromRest(asio::mutable_buffer buf);
  // Of n bytes just read into buf, those up to the head's end; the rest goes to rest_.
  std::size_t CutAtHeadEnd(asio::mutable_buffer buf, std::size_t n);

  net::Transport t_;
  bool head_done_ = false;
  int matched_ = 0;  // bytes of "\r\n\r\n" seen at the end of what came so far
  std::string rest_;
};

void teardown(boost::beast::role_type role, HeadStream& s, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, HeadStream& s, Handler&& handler) {
  net::async_teardown(role, s.transport(), std::forward<Handler>(handler));
}

class Opening : public std::enable_shared_from_this<Opening> {
 public:
  explicit Opening(net::Transport t);

  // The handshake for target on host (the Host header's value). answer receives the server's
  // answer whatever it was; ends with ctx.
  Task<boost::system::error_code> Handshake(Context ctx, std::string host, std::string target,
                                            boost::beast::websocket::response_type& answer);
  // Closes the transport.
  void Drop();
  // The open connection, after a handshake that succeeded.
  ConnPtr Open();

 private:
  boost::beast::websocket::stream<HeadStream> ws_;
};

}  // namespace platform::ws
