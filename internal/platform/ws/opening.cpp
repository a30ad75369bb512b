#include "internal/platform/ws/opening.h"

#include <cstring>

#include "internal/platform/ws/frame_conn.h"

namespace platform::ws {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

std::size_t HeadStream::TakeFromRest(asio::mutable_buffer buf) {
  const std::size_t k = std::min(buf.size(), rest_.size());
  if (k > 0) std::memcpy(buf.data(), rest_.data(), k);
  rest_.erase(0, k);
  return k;
}

std::size_t HeadStream::CutAtHeadEnd(asio::mutable_buffer buf, std::size_t n) {
  if (head_done_) return n;
  static constexpr char kEnd[] = "\r\n\r\n";
  const char* p = static_cast<const char*>(buf.data());
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == kEnd[matched_])
      ++matched_;
    else
      matched_ = p[i] == '\r' ? 1 : 0;
    if (matched_ == 4) {
      head_done_ = true;
      rest_.assign(p + i + 1, n - i - 1);
      return i + 1;
    }
  }
  return n;
}

void teardown(beast::role_type role, HeadStream& s, boost::system::error_code& ec) {
  net::teardown(role, s.transport(), ec);
}

Opening::Opening(net::Transport t) : ws_(HeadStream(std::move(t))) {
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

Task<boost::system::error_code> Opening::Handshake(Context ctx, std::string host,
                                                   std::string target,
                                                   websocket::response_type& answer) {
  auto self = shared_from_this();
  auto watch = ctx.OnDone([this] { Drop(); });
  auto [ec] = co_await ws_.async_handshake(answer, host, target, use_tuple);
  co_return ec;
}

void Opening::Drop() { ws_.next_layer().transport().Close(); }

ConnPtr Opening::Open() {
  auto& head = ws_.next_layer();
  return std::make_shared<FrameConn>(std::move(head.transport()), head.TakeRest());
}

}  // namespace platform::ws
