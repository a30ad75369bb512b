// The WebSocket connection behind ws::Conn once the opening handshake is done: frames read and
// written here over the shared transport.
//
// Every frame that leaves (messages, pongs, closes) waits in one queue that one writer task
// drains, so frames never interleave and a write's time-out starts at its turn. A payload the
// caller lends with room before it (WriteInPlace) is masked where it lies and leaves with its
// head in one send; over TLS that send carries the records made from the same bytes. Reads take
// a frame's head and then its payload straight into the caller's buffer, on to the buffer's end
// or the frame's however the payload arrives; only a few bytes of the next frame's head may be
// read ahead. An idle connection holds no buffer.
//
//   auto c = std::make_shared<platform::ws::FrameConn>(std::move(transport), early_bytes);
//   auto piece = co_await c->ReadSome(ctx, asio::buffer(buf));
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/http/transport.h"
#include "internal/platform/ws/frame.h"
#include "internal/platform/ws/websocket.h"

namespace platform::ws {

// A new connection's read limit in bytes, until SetReadLimit changes it.
inline constexpr std::int64_t kDefaultReadLimit = 32768;
// How long a close caused by a bad message waits for the peer's answering close.
inline constexpr auto kFailCloseWait = std::chrono::seconds(5);

class FrameConn final : public Conn, public std::enable_shared_from_this<FrameConn> {
 public:
  // t is past the opening handshake; early holds what the server sent after its answer and
  // the handshake read already.
  FrameConn(net::Transport t, std::string early);

  void SetReadLimit(std::int64_t bytes) override { limit_ = bytes < 0 ? 0 : bytes; }
  Task<Result<Message>> Read(Context ctx) override;
  Task<Result<Piece>> ReadSome(Context ctx, asio::mutable_buffer buf) override;
  Task<void> WaitReadable(Context ctx) override;
  Task<Status> Write(std::string data, bool binary,
                     std::chrono::steady_clock::duration timeout) override;
  Task<Status> WriteView(asio::const_buffer data, bool binary,
                         std::chrono::steady_clock::duration timeout) override;
  Task<Status> WriteInPlace(asio::mutable_buffer frame, bool binary,
                            std::chrono::steady_clock::duration timeout) override;
  Task<void> Close(std::uint16_t code, std::string reason,
                   std::chrono::steady_clock::duration wait) override;
  void Drop() override { DropFor("websocket: connection dropped"); }
  std::uint16_t CloseCode() const override { return close_code_; }

 private:
  struct Outgoing;
  using ErrorCode = boost::system::error_code;

  // Closes the socket; why becomes the error of every later operation.
  void DropFor(std::string why);
  std::string ReadError(const Context& ctx, const ErrorCode& ec);
  // The checks every public read starts with; empty when the read may go on.
  std::optional<std::string> ReadRefusal(const Context& ctx);
  // Until Close no longer reads (close_reading_ set), so that one read at a time uses the
  // transport.
  Task<void> AwaitCloseReading();

  // Reading. Bytes come from early_, then ahead_, then the transport.
  Task<std::pair<ErrorCode, std::size_t>> ReadRaw(asio::mutable_buffer into,
                                                  asio::mutable_buffer spare);
  Task<std::pair<ErrorCode, std::size_t>> ReadEarly(asio::mutable_buffer into,
                                                    asio::mutable_buffer spare);
  // Until ahead_ holds at least n bytes (n <= its size).
  Task<ErrorCode> FillAhead(std::size_t n);
  std::size_t TakeAhead(std::uint8_t* out, std::size_t n);
  // Until a data frame begins (frame_left_ set), answering control frames on the way.
  Task<ErrorCode> NextDataFrame();
  Task<ErrorCode> ReadPiece(asio::mutable_buffer buf, Piece& piece);
  Task<ErrorCode> OnControl(Opcode op, std::span<const std::uint8_t> payload);
  // Ends the connection after a broken frame: close with code, teardown, the error stays.
  Task<ErrorCode> FailConnection(ErrorCode why, std::uint16_t code);
  // The end of the closing handshake: the transport's teardown, then the socket closes.
  Task<void> EndTransport();

  // Writing. A frame is sent at once when no other is under way, else queued for the writer.
  Task<Status> Enqueue(Outgoing out);
  static Outgoing DataFrame(bool binary, std::chrono::steady_clock::duration timeout);
  Task<void> Drain(std::shared_ptr<FrameConn> self);
  Task<Status> Send(Outgoing& out);
  Status WriteError(const ErrorCode& ec, bool timed_out);
  Task<Status> SendClose(std::uint16_t code, std::string_view reason);

  net::Transport transport_;
  std::int64_t limit_ = kDefaultReadLimit;
  bool dropped_ = false;
  std::string drop_reason_;
  bool close_sent_ = false;
  bool peer_closed_ = false;
  std::uint16_t close_code_ = 0;
  std::string closed_text_;  // the error of the read that got the peer's close frame

  // What the server sent before this connection took the transport over.
  std::string early_;
  std::size_t early_used_ = 0;
  // Bytes read past the frame payload a read asked for: the next frames' heads, mostly.
  static constexpr std::size_t kAhead = 256;
  std::array<std::uint8_t, kAhead> ahead_;
  std::size_t ahead_begin_ = 0;
  std::size_t ahead_end_ = 0;
  // The data frame under way.
  bool in_frame_ = false;
  std::uint64_t frame_left_ = 0;
  bool frame_fin_ = false;
  bool in_message_ = false;
  bool message_binary_ = false;
  std::uint64_t message_size_ = 0;
  Utf8Check text_;
  ErrorCode pending_;  // what WaitReadable met, for the next read
  bool reading_ = false;
  // Ends when Close has read what it waited for; reads that come meanwhile wait for it.
  std::optional<Context> close_reading_;
  CancelFunc peer_close_seen_;  // set while Close waits for a read under way to see it

  std::deque<std::shared_ptr<Outgoing>> queue_;
  bool writer_running_ = false;
};

}  // namespace platform::ws
