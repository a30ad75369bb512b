// A WebSocket client (RFC 6455) and a byte-stream view of a connection.
//
// Dial sends only the RFC's upgrade headers (no subprotocol, no compression, no headers of our
// own) through the HTTP client's connect, proxy and TLS path, and follows redirects. On an open
// connection every write is one whole masked frame; pings are answered while a read is under
// way; the client sends no pings of its own.
//
//   auto c = co_await platform::ws::Dial(ctx, "wss://host/ws/agent?id=1");
//   (*c)->SetReadLimit(1 << 20);
//   auto m = co_await (*c)->Read(ctx);             // one whole message
//   co_await (*c)->Write(json, /*binary=*/false, std::chrono::seconds(10));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/platform/async/context.h"
#include "internal/platform/base/asio.h"
#include "internal/platform/base/result.h"

namespace platform::ws {

struct Message {
  bool binary = false;
  std::string data;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Per-message read limit in bytes (32768 until set); 0 lifts it. A message over the limit
  // makes Read send a close 1009 with the reason "read limited at <limit+1> bytes" and fail.
  virtual void SetReadLimit(std::int64_t bytes) = 0;

  // Reads one whole message. When ctx ends, the connection is dropped and Read fails.
  // A received close frame fails the read too (the error text carries the status).
  virtual Task<Result<Message>> Read(Context ctx) = 0;

  // Writes one whole text (or binary) message. Writes on one connection follow one another in
  // call order; timeout counts from the moment this write's turn comes. When it expires the
  // connection is dropped. A zero timeout means none.
  virtual Task<Status> Write(std::string data, bool binary,
                             std::chrono::steady_clock::duration timeout) = 0;
  // Write without a copy of the data, which must stay as it is until the write has ended.
  virtual Task<Status> WriteView(asio::const_buffer data, bool binary,
                                 std::chrono::steady_clock::duration timeout);
  // Room kept before a payload for the frame's head (2 bytes, a 64-bit length, the mask).
  static constexpr std::size_t kHeadRoom = 14;
  // Write of the payload that starts kHeadRoom bytes into frame, the room before it included:
  // the head is written into the room and the payload masked where it lies, so that both leave
  // in one send without a copy. The bytes are the connection's until the write has ended and
  // no longer hold the payload after it.
  virtual Task<Status> WriteInPlace(asio::mutable_buffer frame, bool binary,
                                    std::chrono::steady_clock::duration timeout);

  // Sends a close frame with code and reason (cut to 123 bytes), waits at most wait for the
  // peer's close, then drops the connection. A write under way goes out first, within the same
  // wait. Does nothing more than drop when a close was already sent or received.
  virtual Task<void> Close(std::uint16_t code, std::string reason,
                           std::chrono::steady_clock::duration wait) = 0;

  // Closes the transport at once, without a close handshake. Reads and writes under way fail.
  virtual void Drop() = 0;

  // Close status of the frame that ended the last read, or 0 when none came (1005 for a close
  // frame without status).
  virtual std::uint16_t CloseCode() const = 0;

  // A piece of a message, for readers that must not hold whole messages.
  struct Piece {
    std::size_t size = 0;  // bytes put into the buffer; may be 0 for an empty frame
    bool binary = false;   // the message's kind
    bool last = false;     // the message ends with this piece
  };
  // Reads the next bytes of the message under way, or of the next one, into buf; ignores the
  // read limit. Ends with ctx as Read does. The default goes through Read and keeps the rest of
  // the message until it has been taken.
  virtual Task<Result<Piece>> ReadSome(Context ctx, asio::mutable_buffer buf);
  // Waits until ReadSome has something to give (a message's bytes, its end or an error)
  // without needing a buffer; the default returns at once.
  virtual Task<void> WaitReadable(Context ctx);

 private:
  std::string rest_;  // the default ReadSome's part of a message not yet taken
  std::size_t rest_offset_ = 0;
  bool rest_binary_ = false;
};

using ConnPtr = std::shared_ptr<Conn>;

// Dials url (ws:// or wss://), following redirects as the HTTP client does (none from wss to
// ws, none to an address of a kind that the first request did not reach). Fails on anything
// but a proper 101 answer. Error texts:
//   websocket: bad handshake: status 403
//   dial tcp 127.0.0.1:9: connect: connection refused   (the connect path's own texts)
//   redirect to ws://127.0.0.1:8080 refused: 127.0.0.1 is a loopback address
// Errors of an open connection start with "websocket: " ("websocket: close 1001: going away",
// "websocket: read limited at 1048577 bytes", "websocket: write: i/o timeout"), except that the
// end of a context reads as that context's error ("context canceled").
Task<Result<ConnPtr>> Dial(Context ctx, std::string url);

// The byte-stream view: writes are binary messages; reads run across messages; a close with 1000
// or 1001 reads as the end (Read returns 0); a text message closes the connection with 1003 and
// fails the read; the read limit is lifted. When ctx ends, reads and writes under way fail and
// the connection is dropped without a close frame.
class Stream {
 public:
  // How long Close waits for the peer's answering close frame.
  static constexpr auto kCloseWait = std::chrono::seconds(5);

  Stream(ConnPtr conn, Context ctx);
  // Up to buf.size() bytes; 0 at the end of the stream.
  Task<Result<std::size_t>> ReadSome(asio::mutable_buffer buf);
  Task<Status> Write(asio::const_buffer buf);
  // Write of frame's payload after Conn::kHeadRoom bytes of room (Conn::WriteInPlace).
  Task<Status> WriteInPlace(asio::mutable_buffer frame);
  // Waits until ReadSome would not wait (Conn::WaitReadable).
  Task<void> WaitReadable();
  // Cancels reads and writes under way, sends close 1000 if the connection is still open, waits
  // at most 5 s for the answering close, then drops the connection.
  Task<void> Close();

 private:
  ConnPtr conn_;
  Context ctx_;
  Context::Watch drop_on_done_;
  bool ended_ = false;  // a close 1000 or 1001 came
};

}  // namespace platform::ws
