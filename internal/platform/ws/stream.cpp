// The byte-stream view of a WebSocket connection (websocket.h).
#include <string>

#include "internal/platform/ws/websocket.h"

namespace platform::ws {

namespace {
constexpr std::uint16_t kNormalClosure = 1000;
constexpr std::uint16_t kGoingAway = 1001;
constexpr std::uint16_t kUnsupportedData = 1003;
}  // namespace

Stream::Stream(ConnPtr conn, Context ctx) : conn_(std::move(conn)), ctx_(std::move(ctx)) {
  // Messages are read piece by piece into the caller's buffer, so no size needs a bound.
  conn_->SetReadLimit(0);
  std::weak_ptr<Conn> weak = conn_;
  drop_on_done_ = ctx_.OnDone([weak] {
    if (auto c = weak.lock()) c->Drop();
  });
}

Task<Result<std::size_t>> Stream::ReadSome(asio::mutable_buffer buf) {
  auto conn = conn_;
  if (ended_) co_return 0;
  if (ctx_.Done()) co_return Fail(ctx_.Err());
  if (buf.size() == 0) co_return 0;
  for (;;) {
    auto piece = co_await conn->ReadSome(ctx_, buf);
    if (!piece) {
      const auto code = conn->CloseCode();
      if (!ctx_.Done() && (code == kNormalClosure || code == kGoingAway)) {
        ended_ = true;
        co_return 0;
      }
      co_return piece.error();
    }
    if (!piece->binary) {
      co_await conn->Close(kUnsupportedData, "expected binary message", kCloseWait);
      co_return Fail("websocket: expected binary message");
    }
    // An empty message or frame carries nothing; 0 is kept for the end of the stream.
    if (piece->size > 0) co_return piece->size;
  }
}

Task<Status> Stream::Write(asio::const_buffer buf) {
  auto conn = conn_;
  if (ctx_.Done()) co_return Fail(ctx_.Err());
  auto st =
      co_await conn->WriteView(buf, /*binary=*/true, std::chrono::steady_clock::duration::zero());
  if (!st && ctx_.Done()) co_return Fail(ctx_.Err());
  co_return st;
}

Task<Status> Stream::WriteInPlace(asio::mutable_buffer frame) {
  auto conn = conn_;
  if (ctx_.Done()) co_return Fail(ctx_.Err());
  auto st = co_await conn->WriteInPlace(frame, /*binary=*/true,
                                        std::chrono::steady_clock::duration::zero());
  if (!st && ctx_.Done()) co_return Fail(ctx_.Err());
  co_return st;
}

Task<void> Stream::WaitReadable() {
  auto conn = conn_;
  if (ended_ || ctx_.Done()) co_return;
  co_await conn->WaitReadable(ctx_);
}

Task<void> Stream::Close() {
  auto conn = conn_;
  co_await conn->Close(kNormalClosure, "", kCloseWait);
}

}  // namespace platform::ws
