#include "internal/platform/ws_conn.h"

#include <algorithm>
#include <cctype>

namespace platform::ws {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

// Messages are gathered in pieces of at most this many bytes.
constexpr std::size_t kReadChunk = 64 * 1024;
// The largest message a tunnel writes (its copy buffer), masked in one piece.
constexpr std::size_t kWholeMessage = 32 * 1024;
// RFC 6455 leaves 123 bytes for a close frame's reason.
constexpr std::size_t kMaxCloseReason = 123;

// Shared between an operation and its timer, so that a timer that fires after the operation
// ended does nothing.
struct Deadline {
  bool done = false;
  bool fired = false;
};

}  // namespace

struct BeastConn::Turn {
  explicit Turn(const Executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  bool granted = false;
};

BeastConn::BeastConn(net::Transport t) : ws_(std::move(t)) {
  // One frame per message, however long: the peer sees whole frames only.
  ws_.auto_fragment(false);
  // The limit is ours (Read), so that the close it sends can carry a reason.
  ws_.read_message_max(0);
  // Masked payload goes out in pieces of this size. A tunnel's message (32 KiB) fits whole, so
  // header and payload leave in one send (a writev, or one send of its TLS records) instead of
  // two; the buffer is taken at the first write, so a connection that never writes has none.
  ws_.write_buffer_bytes(kWholeMessage);
  ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    // Only the RFC's headers go out, in its order and spelling: no client identification of
    // our own.
    namespace http = beast::http;
    req.erase(http::field::user_agent);
    const std::string key(req[http::field::sec_websocket_key]);
    const std::string version(req[http::field::sec_websocket_version]);
    req.erase(http::field::connection);
    req.erase(http::field::sec_websocket_key);
    req.erase(http::field::sec_websocket_version);
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, key);
    req.set(http::field::sec_websocket_version, version);
  }));
}

Task<boost::system::error_code> BeastConn::Handshake(Context ctx, std::string host,
                                                     std::string target,
                                                     websocket::response_type& answer) {
  auto self = shared_from_this();
  auto watch = ctx.OnDone([this, ctx] { DropFor(ctx.Err()); });
  auto [ec] = co_await ws_.async_handshake(answer, host, target, use_tuple);
  co_return ec;
}

void BeastConn::DropFor(std::string why) {
  if (dropped_) return;
  dropped_ = true;
  drop_reason_ = std::move(why);
  ws_.next_layer().Close();
  // Writes still waiting for their turn fail; the one under way fails with the socket.
  for (auto& t : waiting_) t->wake.cancel();
  waiting_.clear();
}

std::string BeastConn::ReadError(const Context& ctx, const boost::system::error_code& ec) {
  if (ctx.Done()) return ctx.Err();
  if (ec == websocket::error::closed) {
    const auto& r = ws_.reason();
    close_code_ = r.code == websocket::close_code::none ? 1005 : r.code;
    closed_text_ = "websocket: close " + std::to_string(close_code_);
    if (!r.reason.empty()) closed_text_ += ": " + std::string(r.reason.data(), r.reason.size());
    return closed_text_;
  }
  if (dropped_) return drop_reason_;
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return "websocket: read: connection closed without a close frame";
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
    return "websocket: read: " + ShortText(ec);
  return "websocket: read: " + net::ErrorText(ec);
}

Task<Result<Message>> BeastConn::Read(Context ctx) {
  auto self = shared_from_this();
  if (ctx.Done()) {
    DropFor(ctx.Err());
    co_return Fail(ctx.Err());
  }
  // Once a close came, every later read repeats it.
  if (!closed_text_.empty()) co_return Fail(closed_text_);
  if (dropped_) co_return Fail(drop_reason_);
  auto watch = ctx.OnDone([this, ctx] { DropFor(ctx.Err()); });

  const auto limit = static_cast<std::size_t>(limit_);
  std::string data;
  for (;;) {
    std::size_t want = kReadChunk;
    // One byte beyond the limit is enough to know the message is too long.
    if (limit > 0) want = std::min(want, limit + 1 - data.size());
    const std::size_t old = data.size();
    data.resize(old + want);
    auto [ec, n] = co_await ws_.async_read_some(asio::buffer(data.data() + old, want), use_tuple);
    data.resize(old + n);
    if (ec) co_return Fail(ReadError(ctx, ec));
    if (limit > 0 && data.size() > limit) {
      std::string reason = "read limited at " + std::to_string(limit + 1) + " bytes";
      co_await Close(1009, reason, kFailCloseWait);
      if (ctx.Done()) co_return Fail(ctx.Err());
      co_return Fail("websocket: " + reason);
    }
    if (ws_.is_message_done())
      co_return Message{.binary = ws_.got_binary(), .data = std::move(data)};
  }
}

Task<Result<Conn::Piece>> BeastConn::ReadSome(Context ctx, asio::mutable_buffer buf) {
  auto self = shared_from_this();
  if (ctx.Done()) {
    DropFor(ctx.Err());
    co_return Fail(ctx.Err());
  }
  if (!closed_text_.empty()) co_return Fail(closed_text_);
  if (dropped_) co_return Fail(drop_reason_);
  if (buf.size() == 0) co_return Piece{};
  auto watch = ctx.OnDone([this, ctx] { DropFor(ctx.Err()); });
  auto [ec, n] = co_await ws_.async_read_some(buf, use_tuple);
  if (ec) co_return Fail(ReadError(ctx, ec));
  co_return Piece{.size = n, .binary = ws_.got_binary(), .last = ws_.is_message_done()};
}

Task<bool> BeastConn::AcquireTurn() {
  if (!writing_) {
    writing_ = true;
    co_return true;
  }
  auto turn = std::make_shared<Turn>(ws_.get_executor());
  waiting_.push_back(turn);
  co_await turn->wake.async_wait(use_tuple);
  co_return turn->granted;
}

void BeastConn::ReleaseTurn() {
  if (waiting_.empty()) {
    writing_ = false;
    return;
  }
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  next->granted = true;
  next->wake.cancel();
}

Task<Status> BeastConn::Write(std::string data, bool binary,
                              std::chrono::steady_clock::duration timeout) {
  auto self = shared_from_this();
  const asio::const_buffer view = asio::buffer(data);
  co_return co_await WriteView(view, binary, timeout);
}

Task<Status> BeastConn::WriteView(asio::const_buffer data, bool binary,
                                  std::chrono::steady_clock::duration timeout) {
  auto self = shared_from_this();
  if (dropped_) co_return Fail(drop_reason_);
  if (!co_await AcquireTurn()) co_return Fail(drop_reason_);
  struct Release {
    BeastConn* c;
    ~Release() { c->ReleaseTurn(); }
  } release{this};
  if (dropped_) co_return Fail(drop_reason_);
  if (!ws_.is_open() || close_sent_) co_return Fail("websocket: write: connection closed");

  auto deadline = std::make_shared<Deadline>();
  std::optional<asio::steady_timer> timer;
  if (timeout > std::chrono::steady_clock::duration::zero()) {
    timer.emplace(ws_.get_executor(), timeout);
    timer->async_wait([weak = weak_from_this(), deadline](boost::system::error_code ec) {
      if (ec || deadline->done) return;
      deadline->fired = true;
      if (auto c = weak.lock()) c->DropFor("websocket: write: i/o timeout");
    });
  }
  ws_.binary(binary);
  auto [ec, n] = co_await ws_.async_write(data, use_tuple);
  deadline->done = true;
  if (timer) timer->cancel();
  if (!ec) co_return Status{};
  if (deadline->fired) co_return Fail("websocket: write: i/o timeout");
  if (dropped_) co_return Fail(drop_reason_);
  if (!ws_.is_open()) co_return Fail("websocket: write: connection closed");
  co_return Fail("websocket: write: " + net::ErrorText(ec));
}

Task<void> BeastConn::Close(std::uint16_t code, std::string reason,
                            std::chrono::steady_clock::duration wait) {
  auto self = shared_from_this();
  if (dropped_) co_return;
  // Beast allows one close per stream; once one is under way or the peer's came, only the
  // transport is left to end.
  if (close_sent_ || !ws_.is_open()) {
    Drop();
    co_return;
  }
  close_sent_ = true;
  if (reason.size() > kMaxCloseReason) reason.resize(kMaxCloseReason);

  auto deadline = std::make_shared<Deadline>();
  asio::steady_timer timer(ws_.get_executor(), wait);
  timer.async_wait([weak = weak_from_this(), deadline](boost::system::error_code ec) {
    if (ec || deadline->done) return;
    if (auto c = weak.lock()) c->DropFor("websocket: connection closed");
  });
  websocket::close_reason cr;
  cr.code = code;
  cr.reason = reason;
  co_await ws_.async_close(cr, use_tuple);
  deadline->done = true;
  timer.cancel();
  DropFor("websocket: connection closed");
}

}  // namespace platform::ws
