// The WebSocket connection behind ws::Conn: Beast's client stream over the shared transport,
// with the read limit, write queue, time-outs and context binding of this system.
//
//   auto c = std::make_shared<platform::ws::BeastConn>(std::move(connection.stream));
//   auto ec = co_await c->Handshake(ctx, "host:8080", "/ws/agent?id=1", answer);
#pragma once

#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>
#include <string>

#include "internal/platform/transport.h"
#include "internal/platform/websocket.h"
#include "internal/platform/ws_frame_conn.h"

namespace platform::ws {

class BeastConn final : public Conn, public std::enable_shared_from_this<BeastConn> {
 public:
  explicit BeastConn(net::Transport t);

  // The opening handshake for target on host (the Host header's value). answer receives the
  // server's answer whatever it was; ends with ctx.
  Task<boost::system::error_code> Handshake(Context ctx, std::string host, std::string target,
                                            boost::beast::websocket::response_type& answer);

  void SetReadLimit(std::int64_t bytes) override { limit_ = bytes < 0 ? 0 : bytes; }
  Task<Result<Message>> Read(Context ctx) override;
  Task<Result<Piece>> ReadSome(Context ctx, asio::mutable_buffer buf) override;
  Task<Status> Write(std::string data, bool binary,
                     std::chrono::steady_clock::duration timeout) override;
  Task<Status> WriteView(asio::const_buffer data, bool binary,
                         std::chrono::steady_clock::duration timeout) override;
  Task<void> Close(std::uint16_t code, std::string reason,
                   std::chrono::steady_clock::duration wait) override;
  void Drop() override { DropFor("websocket: connection dropped"); }
  std::uint16_t CloseCode() const override { return close_code_; }

 private:
  struct Turn;

  // Closes the socket; why becomes the error of every later operation.
  void DropFor(std::string why);
  std::string ReadError(const Context& ctx, const boost::system::error_code& ec);
  // Waits for this write's turn; false when the connection was dropped meanwhile.
  Task<bool> AcquireTurn();
  void ReleaseTurn();

  boost::beast::websocket::stream<net::Transport> ws_;
  std::int64_t limit_ = kDefaultReadLimit;
  bool dropped_ = false;
  std::string drop_reason_;
  bool close_sent_ = false;
  std::uint16_t close_code_ = 0;
  std::string closed_text_;  // the error of the read that got the peer's close frame
  bool writing_ = false;
  std::deque<std::shared_ptr<Turn>> waiting_;  // writes after the one under way, in call order
};

}  // namespace platform::ws
