#include "internal/platform/ws/websocket.h"

#include <algorithm>
#include <cstring>

#include "internal/platform/http/redirect.h"
#include "internal/platform/http/transport.h"
#include "internal/platform/ws/frame.h"
#include "internal/platform/ws/opening.h"

namespace platform::ws {

namespace websocket = boost::beast::websocket;

namespace {

// http and https URLs name the same endpoints as ws and wss ones.
std::string AsWebSocketURL(std::string url) {
  if (url.starts_with("http://")) return "ws://" + url.substr(7);
  if (url.starts_with("https://")) return "wss://" + url.substr(8);
  return url;
}

bool Blank(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// The dial offers no extension and no subprotocol, so a switch that names one is not ours to
// accept: its frames would mean something we cannot read.
Status Unasked(const websocket::response_type& answer) {
  namespace http = boost::beast::http;
  for (const auto& f : answer) {
    if (Blank(f.value())) continue;
    if (f.name() == http::field::sec_websocket_extensions)
      return Fail("websocket: bad handshake: extension not offered: " + std::string(f.value()));
    if (f.name() == http::field::sec_websocket_protocol)
      return Fail("websocket: bad handshake: subprotocol not offered: " + std::string(f.value()));
  }
  return Status{};
}

}  // namespace

Task<Status> Conn::WriteView(asio::const_buffer data, bool binary,
                             std::chrono::steady_clock::duration timeout) {
  std::string copy(static_cast<const char*>(data.data()), data.size());
  co_return co_await Write(std::move(copy), binary, timeout);
}

Task<Status> Conn::WriteInPlace(asio::mutable_buffer frame, bool binary,
                                std::chrono::steady_clock::duration timeout) {
  co_return co_await WriteView(frame + kHeadRoom, binary, timeout);
}

Task<void> Conn::WaitReadable(Context) { co_return; }

Task<Result<Conn::Piece>> Conn::ReadSome(Context ctx, asio::mutable_buffer buf) {
  if (rest_offset_ >= rest_.size()) {
    auto m = co_await Read(ctx);
    if (!m) co_return m.error();
    rest_ = std::move(m->data);
    rest_offset_ = 0;
    rest_binary_ = m->binary;
  }
  const std::size_t n = std::min(buf.size(), rest_.size() - rest_offset_);
  if (n > 0) std::memcpy(buf.data(), rest_.data() + rest_offset_, n);
  rest_offset_ += n;
  const bool last = rest_offset_ >= rest_.size();
  if (last) {
    rest_.clear();
    rest_offset_ = 0;
  }
  co_return Piece{.size = n, .binary = rest_binary_, .last = last};
}

Task<Result<ConnPtr>> Dial(Context ctx, std::string url) {
  url = AsWebSocketURL(std::move(url));
  http::RedirectFollower follow;
  net::Reach reach;  // the first request goes where it is sent
  for (;;) {
    auto target = net::ParseTarget(url);
    if (!target) co_return Fail("websocket: " + target.error().text);
    auto connection = co_await net::Connect(ctx, *target, reach);
    if (!connection) co_return connection.error();
    if (!reach.redirected) reach = {.redirected = true, .home = connection->reached};

    auto conn = std::make_shared<Opening>(std::move(connection->stream));
    websocket::response_type answer;
    auto ec = co_await conn->Handshake(ctx, target->host_header, target->resource, answer);
    if (!ec) {
      if (auto unasked = Unasked(answer); !unasked) {
        conn->Drop();
        co_return unasked.error();
      }
      co_return conn->Open();
    }
    conn->Drop();
    if (ctx.Done()) co_return Fail(ctx.Err());
    if (ec != websocket::error::upgrade_declined) {
      if (ec == boost::beast::http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::ssl::error::stream_truncated)
        co_return Fail("websocket: bad handshake: connection closed before the answer");
      co_return Fail("websocket: bad handshake: " + ShortText(ec));
    }

    const int status = static_cast<int>(answer.result_int());
    const std::string location(answer[boost::beast::http::field::location]);
    auto step = follow.Next(url, status, location);
    if (step.kind == http::RedirectStep::Kind::kFinal)
      co_return Fail("websocket: bad handshake: status " + std::to_string(status));
    if (step.over_limit)
      co_return Fail("websocket: " + std::string(http::RedirectFollower::kOverLimitText));
    // Worded as the connect path words the refusals it makes itself.
    if (step.kind == http::RedirectStep::Kind::kRefused) co_return Fail(step.why);
    if (step.kind != http::RedirectStep::Kind::kFollow)
      co_return Fail("websocket: bad redirect location \"" + location + "\"");
    url = AsWebSocketURL(std::move(step.next));
  }
}

}  // namespace platform::ws
