#include "internal/platform/ws/frame_conn.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace platform::ws {

namespace websocket = boost::beast::websocket;

namespace {

// Messages are gathered in pieces of at most this many bytes.
constexpr std::size_t kReadChunk = 64 * 1024;
// A payload that may not be masked where it lies is masked through a buffer of this size, held
// for that write only.
constexpr std::size_t kMaskChunk = 32 * 1024;
// An owned payload up to this size gets its head in front of it (one buffer, one TLS record);
// a longer one leaves as head and payload in one gathered send.
constexpr std::size_t kJoinLimit = 4096;
// RFC 6455 leaves 123 bytes for a close frame's reason.
constexpr std::size_t kMaxCloseReason = 123;

constexpr std::uint16_t kNormalClosure = 1000;
constexpr std::uint16_t kNoStatus = 1005;
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kBadPayload = 1007;
constexpr std::uint16_t kTooBig = 1009;

bool IsData(Opcode op) { return op == Opcode::kText || op == Opcode::kBinary; }

// The outcome of a write refused for its arguments, for the writes that are not coroutines.
Task<Status> Finished(Status s) { co_return s; }

}  // namespace

struct FrameConn::Outgoing {
  enum class Kind { kOwned, kView, kInPlace };
  Opcode op = Opcode::kBinary;
  Kind kind = Kind::kOwned;
  std::string owned;           // kOwned: the payload, masked where it lies
  asio::const_buffer view;     // kView: the caller's payload, left as it is
  asio::mutable_buffer frame;  // kInPlace: room for the head, then the payload
  std::chrono::steady_clock::duration timeout{};
  Status result;
  CancelFunc finish;  // ends the wait of whoever queued it
};

FrameConn::FrameConn(net::Transport t, std::string early)
    : transport_(std::move(t)), early_(std::move(early)) {}

void FrameConn::DropFor(std::string why) {
  if (dropped_) return;
  dropped_ = true;
  drop_reason_ = std::move(why);
  // The frame being sent fails with the socket; the writer then fails those waiting behind it,
  // in their order.
  transport_.Close();
  if (peer_close_seen_) peer_close_seen_();
}

std::string FrameConn::ReadError(const Context& ctx, const ErrorCode& ec) {
  if (ctx.Done()) return ctx.Err();
  if (ec == websocket::error::closed) return closed_text_;
  if (dropped_) return drop_reason_;
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return "websocket: read: connection closed without a close frame";
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
    return "websocket: read: " + ShortText(ec);
  return "websocket: read: " + net::ErrorText(ec);
}

std::optional<std::string> FrameConn::ReadRefusal(const Context& ctx) {
  if (ctx.Done()) {
    DropFor(ctx.Err());
    return ctx.Err();
  }
  // Once a close came, every later read repeats it.
  if (!closed_text_.empty()) return closed_text_;
  if (dropped_) return drop_reason_;
  return std::nullopt;
}

Task<void> FrameConn::AwaitCloseReading() {
  const Context until = *close_reading_;
  co_await until.Wait();
}

// ---- Reading

// Not a coroutine: once the early bytes are used up, the transport's read is awaited directly.
Task<std::pair<boost::system::error_code, std::size_t>> FrameConn::ReadRaw(
    asio::mutable_buffer into, asio::mutable_buffer spare) {
  if (early_used_ < early_.size()) return ReadEarly(into, spare);
  return transport_.Read(into, spare);
}

Task<std::pair<boost::system::error_code, std::size_t>> FrameConn::ReadEarly(
    asio::mutable_buffer into, asio::mutable_buffer spare) {
  std::size_t n = 0;
  for (auto b : {into, spare}) {
    const std::size_t k = std::min(b.size(), early_.size() - early_used_);
    if (k > 0) std::memcpy(b.data(), early_.data() + early_used_, k);
    early_used_ += k;
    n += k;
  }
  if (early_used_ == early_.size()) {
    std::string().swap(early_);
    early_used_ = 0;
  }
  co_return std::pair{ErrorCode{}, n};
}

Task<boost::system::error_code> FrameConn::FillAhead(std::size_t n) {
  while (ahead_end_ - ahead_begin_ < n) {
    if (ahead_begin_ > 0) {
      std::memmove(ahead_.data(), ahead_.data() + ahead_begin_, ahead_end_ - ahead_begin_);
      ahead_end_ -= ahead_begin_;
      ahead_begin_ = 0;
    }
    auto [ec, got] =
        co_await ReadRaw(asio::buffer(ahead_.data() + ahead_end_, kAhead - ahead_end_), {});
    if (ec) co_return ec;
    ahead_end_ += got;
  }
  co_return ErrorCode{};
}

std::size_t FrameConn::TakeAhead(std::uint8_t* out, std::size_t n) {
  const std::size_t k = std::min(n, ahead_end_ - ahead_begin_);
  if (k > 0) std::memcpy(out, ahead_.data() + ahead_begin_, k);
  ahead_begin_ += k;
  if (ahead_begin_ == ahead_end_) ahead_begin_ = ahead_end_ = 0;
  return k;
}

Task<boost::system::error_code> FrameConn::NextDataFrame() {
  while (!in_frame_) {
    if (auto ec = co_await FillAhead(2)) co_return ec;
    auto parse =
        ParseServerHead({ahead_.data() + ahead_begin_, ahead_end_ - ahead_begin_}, in_message_);
    if (parse.need > 0) {
      if (auto ec = co_await FillAhead(parse.need)) co_return ec;
      parse =
          ParseServerHead({ahead_.data() + ahead_begin_, ahead_end_ - ahead_begin_}, in_message_);
    }
    if (parse.ec) co_return co_await FailConnection(parse.ec, kProtocolError);
    const ServerHead h = parse.head;
    ahead_begin_ += h.size;

    if (IsControl(h.op)) {
      std::array<std::uint8_t, kMaxControlPayload> payload;
      const auto len = static_cast<std::size_t>(h.length);
      std::size_t got = TakeAhead(payload.data(), len);
      while (got < len) {
        auto [ec, n] = co_await ReadRaw(asio::buffer(payload.data() + got, len - got), {});
        if (ec) co_return ec;
        got += n;
      }
      if (auto ec = co_await OnControl(h.op, {payload.data(), len})) co_return ec;
      continue;
    }

    if (h.op != Opcode::kContinuation) {
      message_binary_ = h.op == Opcode::kBinary;
      message_size_ = 0;
    } else if (message_size_ > std::numeric_limits<std::uint64_t>::max() - h.length) {
      co_return co_await FailConnection(websocket::error::message_too_big, kTooBig);
    }
    message_size_ += h.length;
    in_message_ = !h.fin;
    in_frame_ = true;
    frame_left_ = h.length;
    frame_fin_ = h.fin;
  }
  co_return ErrorCode{};
}

Task<boost::system::error_code> FrameConn::OnControl(Opcode op,
                                                     std::span<const std::uint8_t> payload) {
  if (op == Opcode::kPing) {
    // Answered in turn with the writes; the read goes on once the pong is out, so a peer that
    // pings without reading is held back instead of queueing pongs without end.
    if (close_sent_ || dropped_) co_return ErrorCode{};
    Outgoing pong;
    pong.op = Opcode::kPong;
    pong.owned.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
    co_await Enqueue(std::move(pong));
    co_return ErrorCode{};
  }
  if (op != Opcode::kClose) co_return ErrorCode{};

  auto close = ParseClose(payload);
  if (close.ec) co_return co_await FailConnection(close.ec, kProtocolError);
  peer_closed_ = true;
  close_code_ = close.code;
  closed_text_ = "websocket: close " + std::to_string(close_code_);
  if (!close.reason.empty()) closed_text_ += ": " + close.reason;
  if (peer_close_seen_) peer_close_seen_();
  if (!close_sent_) {
    // The answer repeats the status alone, as the closing handshake asks.
    close_sent_ = true;
    co_await SendClose(close.code == kNoStatus ? kNormalClosure : close.code, "");
    co_await EndTransport();
  }
  co_return websocket::error::closed;
}

Task<boost::system::error_code> FrameConn::FailConnection(ErrorCode why, std::uint16_t code) {
  const std::string text = "websocket: read: " + ShortText(why);
  if (!close_sent_ && !dropped_) {
    close_sent_ = true;
    co_await SendClose(code, "");
  }
  if (!dropped_) co_await EndTransport();
  // Every later operation fails as this read did.
  DropFor(text);
  co_return why;
}

Task<void> FrameConn::EndTransport() {
  co_await net::Teardown(transport_);
  transport_.Close();
}

Task<boost::system::error_code> FrameConn::ReadPiece(asio::mutable_buffer buf, Piece& piece) {
  for (;;) {
    if (pending_) {
      const ErrorCode ec = pending_;
      pending_ = {};
      co_return ec;
    }
    if (!in_frame_) {
      if (auto ec = co_await NextDataFrame()) co_return ec;
    }
    if (frame_left_ == 0) {
      // An empty frame: the message's end when final, nothing otherwise.
      in_frame_ = false;
      if (!frame_fin_) continue;
      if (!message_binary_ && !text_.Finish())
        co_return co_await FailConnection(websocket::error::bad_frame_payload, kBadPayload);
      piece = Piece{.size = 0, .binary = message_binary_, .last = true};
      co_return ErrorCode{};
    }
    auto* p = static_cast<std::uint8_t*>(buf.data());
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), frame_left_));
    std::size_t got = TakeAhead(p, want);
    // The rest of the frame is on its way (its sender wrote its length first), so it is taken
    // up to the buffer's end before the piece goes on: one piece for what arrives in several
    // records or segments, not one each.
    while (got < want) {
      // Straight into the caller's buffer. When that takes the frame to its end, what follows
      // (the next frame's head, mostly) comes along into ahead_, now empty, in the same read.
      asio::mutable_buffer spare;
      if (want == frame_left_) spare = asio::buffer(ahead_.data(), kAhead);
      auto [ec, n] = co_await ReadRaw(asio::buffer(p + got, want - got), spare);
      if (ec) {
        if (got == 0) co_return ec;
        pending_ = ec;  // the bytes before it go first
        break;
      }
      if (n > want - got) {
        ahead_end_ = n - (want - got);
        n = want - got;
      }
      got += n;
    }
    frame_left_ -= got;
    bool last = false;
    if (frame_left_ == 0) {
      in_frame_ = false;
      last = frame_fin_;
    }
    if (!message_binary_ && (!text_.Write(p, got) || (last && !text_.Finish())))
      co_return co_await FailConnection(websocket::error::bad_frame_payload, kBadPayload);
    piece = Piece{.size = got, .binary = message_binary_, .last = last};
    co_return ErrorCode{};
  }
}

Task<Result<Message>> FrameConn::Read(Context ctx) {
  auto self = shared_from_this();
  if (close_reading_) co_await AwaitCloseReading();
  if (auto refused = ReadRefusal(ctx)) co_return Fail(*refused);
  // The callback takes ctx, this coroutine's own copy that outlives the watch, by reference:
  // small enough that std::function holds it without an allocation.
  auto watch = ctx.OnDone([this, &ctx] { DropFor(ctx.Err()); });

  const auto limit = static_cast<std::size_t>(limit_);
  std::string data;
  for (;;) {
    std::size_t want = kReadChunk;
    // One byte beyond the limit is enough to know the message is too long.
    if (limit > 0) want = std::min(want, limit + 1 - data.size());
    const std::size_t old = data.size();
    data.resize(old + want);
    Piece piece;
    reading_ = true;
    const auto ec = co_await ReadPiece(asio::buffer(data.data() + old, want), piece);
    reading_ = false;
    data.resize(old + (ec ? 0 : piece.size));
    if (ec) co_return Fail(ReadError(ctx, ec));
    if (limit > 0 && data.size() > limit) {
      std::string reason = "read limited at " + std::to_string(limit + 1) + " bytes";
      co_await Close(kTooBig, reason, kFailCloseWait);
      if (ctx.Done()) co_return Fail(ctx.Err());
      co_return Fail("websocket: " + reason);
    }
    if (piece.last) co_return Message{.binary = piece.binary, .data = std::move(data)};
  }
}

Task<Result<Conn::Piece>> FrameConn::ReadSome(Context ctx, asio::mutable_buffer buf) {
  auto self = shared_from_this();
  if (close_reading_) co_await AwaitCloseReading();
  if (auto refused = ReadRefusal(ctx)) co_return Fail(*refused);
  if (buf.size() == 0) co_return Piece{};
  auto watch = ctx.OnDone([this, &ctx] { DropFor(ctx.Err()); });
  Piece piece;
  reading_ = true;
  const auto ec = co_await ReadPiece(buf, piece);
  reading_ = false;
  if (ec) co_return Fail(ReadError(ctx, ec));
  co_return piece;
}

Task<void> FrameConn::WaitReadable(Context ctx) {
  auto self = shared_from_this();
  if (close_reading_) co_await AwaitCloseReading();
  if (ctx.Done() || dropped_ || !closed_text_.empty() || pending_ || in_frame_) co_return;
  auto watch = ctx.OnDone([this, &ctx] { DropFor(ctx.Err()); });
  reading_ = true;
  pending_ = co_await NextDataFrame();
  reading_ = false;
}

// ---- Writing

Task<Status> FrameConn::Enqueue(Outgoing out) {
  auto self = shared_from_this();
  if (dropped_) co_return Fail(drop_reason_);
  // No data after a close, ours or the peer's.
  if (IsData(out.op) && (close_sent_ || peer_closed_))
    co_return Fail("websocket: write: connection closed");
  if (!writer_running_) {
    // Nothing ahead of this frame: its caller is the writer for this one turn, which spares a
    // busy tunnel a task, a wake-up and an allocation per message. Frames queued meanwhile go
    // to a writer task.
    writer_running_ = true;
    auto result = co_await Send(out);
    if (queue_.empty())
      writer_running_ = false;
    else
      asio::co_spawn(transport_.get_executor(), Drain(std::move(self)), asio::detached);
    co_return result;
  }
  auto queued = std::make_shared<Outgoing>(std::move(out));
  auto [done, finish] = WithCancel(Context());
  queued->finish = std::move(finish);
  queue_.push_back(queued);
  co_await done.Wait();
  co_return queued->result;
}

Task<void> FrameConn::Drain(std::shared_ptr<FrameConn> self) {
  (void)self;  // keeps the connection alive while frames wait
  while (!queue_.empty()) {
    auto out = std::move(queue_.front());
    queue_.pop_front();
    out->result = co_await Send(*out);
    out->finish();
  }
  writer_running_ = false;
}

Status FrameConn::WriteError(const ErrorCode& ec, bool timed_out) {
  if (!ec) return Status{};
  if (timed_out) return Fail("websocket: write: i/o timeout");
  if (dropped_) return Fail(drop_reason_);
  if (peer_closed_) return Fail("websocket: write: connection closed");
  return Fail("websocket: write: " + net::ErrorText(ec));
}

Task<Status> FrameConn::Send(Outgoing& out) {
  if (dropped_) co_return Fail(drop_reason_);
  // The peer's close ended the connection for data after this write was queued.
  if (IsData(out.op) && peer_closed_) co_return Fail("websocket: write: connection closed");

  bool timed_out = false;
  std::optional<Context> deadline;
  Context::Watch on_deadline;
  if (out.timeout > std::chrono::steady_clock::duration::zero()) {
    // Counted from this turn, not from the call.
    deadline = WithTimeout(Context(), transport_.get_executor(), out.timeout).first;
    on_deadline = deadline->OnDone([this, &timed_out] {
      timed_out = true;
      DropFor("websocket: write: i/o timeout");
    });
  }

  std::array<std::uint8_t, kMaxClientHead> head;
  const std::uint32_t key = NewMaskKey();
  ErrorCode ec;
  switch (out.kind) {
    case Outgoing::Kind::kInPlace: {
      auto* payload = static_cast<std::uint8_t*>(out.frame.data()) + kHeadRoom;
      const std::size_t n = out.frame.size() - kHeadRoom;
      const std::size_t hn = WriteClientHead(head.data(), out.op, n, key);
      std::memcpy(payload - hn, head.data(), hn);
      Mask(payload, n, key);
      ec = co_await transport_.Write(asio::buffer(payload - hn, hn + n));
      break;
    }
    case Outgoing::Kind::kOwned: {
      auto* payload = reinterpret_cast<std::uint8_t*>(out.owned.data());
      const std::size_t n = out.owned.size();
      const std::size_t hn = WriteClientHead(head.data(), out.op, n, key);
      Mask(payload, n, key);
      if (n <= kJoinLimit) {
        out.owned.insert(0, reinterpret_cast<const char*>(head.data()), hn);
        ec = co_await transport_.Write(asio::buffer(out.owned));
      } else {
        const std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), hn),
                                                     asio::buffer(out.owned)};
        auto [wec, wn] = co_await asio::async_write(transport_, bufs, use_tuple);
        ec = wec;
      }
      break;
    }
    case Outgoing::Kind::kView: {
      const auto* src = static_cast<const std::uint8_t*>(out.view.data());
      const std::size_t n = out.view.size();
      const std::size_t chunk = std::min(n, kMaskChunk);
      // Not zeroed: every byte sent is written first (make_unique_for_overwrite is missing
      // from older libc++).
      std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[kMaxClientHead + chunk]);
      std::size_t at = WriteClientHead(scratch.get(), out.op, n, key);
      std::size_t done = 0;
      do {
        const std::size_t k = std::min(chunk, n - done);
        if (k > 0) std::memcpy(scratch.get() + at, src + done, k);
        Mask(scratch.get() + at, k, key, done);
        ec = co_await transport_.Write(asio::buffer(scratch.get(), at + k));
        done += k;
        at = 0;
      } while (!ec && done < n);
      break;
    }
  }
  on_deadline.Release();
  co_return WriteError(ec, timed_out);
}

Task<Status> FrameConn::SendClose(std::uint16_t code, std::string_view reason) {
  Outgoing out;
  out.op = Opcode::kClose;
  out.owned.reserve(2 + reason.size());
  out.owned += static_cast<char>(code >> 8);
  out.owned += static_cast<char>(code & 0xFF);
  out.owned += reason;
  co_return co_await Enqueue(std::move(out));
}

FrameConn::Outgoing FrameConn::DataFrame(bool binary, std::chrono::steady_clock::duration timeout) {
  Outgoing out;
  out.op = binary ? Opcode::kBinary : Opcode::kText;
  out.timeout = timeout;
  return out;
}

// The data writes are not coroutines: the caller awaits Enqueue, which holds the frame and makes
// its checks when the write starts, directly.
Task<Status> FrameConn::Write(std::string data, bool binary,
                              std::chrono::steady_clock::duration timeout) {
  Outgoing out = DataFrame(binary, timeout);
  out.kind = Outgoing::Kind::kOwned;
  out.owned = std::move(data);
  return Enqueue(std::move(out));
}

Task<Status> FrameConn::WriteView(asio::const_buffer data, bool binary,
                                  std::chrono::steady_clock::duration timeout) {
  Outgoing out = DataFrame(binary, timeout);
  out.kind = Outgoing::Kind::kView;
  out.view = data;
  return Enqueue(std::move(out));
}

Task<Status> FrameConn::WriteInPlace(asio::mutable_buffer frame, bool binary,
                                     std::chrono::steady_clock::duration timeout) {
  if (frame.size() < kHeadRoom)
    return Finished(Fail("websocket: write: no room for the frame head"));
  Outgoing out = DataFrame(binary, timeout);
  out.kind = Outgoing::Kind::kInPlace;
  out.frame = frame;
  return Enqueue(std::move(out));
}

// ---- Closing

Task<void> FrameConn::Close(std::uint16_t code, std::string reason,
                            std::chrono::steady_clock::duration wait) {
  auto self = shared_from_this();
  if (dropped_) co_return;
  // One close per connection; once ours is under way or the peer's came, only the transport
  // is left to end.
  if (close_sent_ || peer_closed_) {
    Drop();
    co_return;
  }
  close_sent_ = true;
  if (reason.size() > kMaxCloseReason) reason.resize(kMaxCloseReason);

  auto deadline = WithTimeout(Context(), transport_.get_executor(), wait).first;
  std::weak_ptr<FrameConn> weak = self;
  auto on_deadline = deadline.OnDone([weak] {
    if (auto c = weak.lock()) c->DropFor("websocket: connection closed");
  });
  // Queued behind the writes under way, which go out first within the same wait.
  const auto sent = co_await SendClose(code, reason);
  if (sent && !dropped_ && !peer_closed_) {
    if (reading_) {
      // The read under way takes the peer's close (or ends with the connection).
      auto [seen, fire] = WithCancel(deadline);
      peer_close_seen_ = std::move(fire);
      co_await seen.Wait();
      peer_close_seen_ = nullptr;
    } else {
      // Read and drop what comes until the peer's close.
      std::array<std::uint8_t, 512> sink;
      auto [reading, done_reading] = WithCancel(Context());
      close_reading_ = reading;
      reading_ = true;
      for (;;) {
        Piece ignored;
        if (co_await ReadPiece(asio::buffer(sink), ignored)) break;
      }
      reading_ = false;
      close_reading_.reset();
      done_reading();
    }
  }
  if (!dropped_) co_await EndTransport();
  on_deadline.Release();
  DropFor("websocket: connection closed");
}

}  // namespace platform::ws
