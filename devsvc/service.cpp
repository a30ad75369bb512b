#include "devsvc/service.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <deque>

#include "devsvc/splice.h"

namespace devsvc {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using platform::Task;
using platform::use_tuple;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kBodyLimit = 64 * 1024;    // a signature is a few hundred bytes
constexpr std::uint32_t kHeaderLimit = 64 * 1024;  // room for a long list of networks
constexpr std::size_t kControlLimit = 1 << 20;     // per control message
constexpr auto kIdle = 60s;                        // an HTTP connection that says nothing

using Request = http::request<http::string_body>;
using Ws = websocket::stream<beast::tcp_stream>;

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

Query QueryOf(std::string_view target) {
  Query q;
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return q;
  for (auto p : u->params()) q.emplace(p.key, p.value);  // the first of repeated keys counts
  return q;
}

Task<bool> Write(beast::tcp_stream& s, unsigned version, int status, std::string_view type,
                 std::string body, bool keep_alive) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  res.set(http::field::content_type, type);
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(s, res, use_tuple);
  co_return !ec;
}

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json";

// One control connection: the hub hands it whole messages, a writer sends them one at a time.
class ControlSession : public std::enable_shared_from_this<ControlSession> {
 public:
  explicit ControlSession(Ws ws) : ws_(std::move(ws)), wake_(ws_.get_executor()) {}

  Task<void> Run(std::shared_ptr<Hub> hub, const Query& q) {
    auto self = shared_from_this();
    std::weak_ptr<ControlSession> weak = self;
    conn_ = hub->AttachAgent(
        q,
        [weak](std::string m) {
          if (auto s = weak.lock()) s->Push(std::move(m));
        },
        [weak] {
          if (auto s = weak.lock()) s->Drop();
        });
    if (conn_ == 0) {
      websocket::close_reason why(websocket::close_code::policy_error);
      co_await ws_.async_close(why, use_tuple);
      co_return;
    }
    asio::co_spawn(ws_.get_executor(), Writer(self), asio::detached);
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws_.async_read(buf, use_tuple);
      if (ec) break;
      std::string data = beast::buffers_to_string(buf.data());
      hub->AgentMessage(conn_, data);
    }
    done_ = true;
    wake_.cancel();
    hub->AgentGone(conn_);
  }

 private:
  void Push(std::string m) {
    queue_.push_back(std::move(m));
    wake_.cancel();
  }

  void Drop() {
    done_ = true;
    wake_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

  Task<void> Writer(std::shared_ptr<ControlSession> /*keep*/) {
    while (!done_) {
      if (queue_.empty()) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(use_tuple);
        continue;
      }
      std::string m = std::move(queue_.front());
      queue_.pop_front();
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(m), use_tuple);
      if (ec) break;
    }
  }

  Ws ws_;
  asio::steady_timer wake_;
  std::deque<std::string> queue_;
  std::uint64_t conn_ = 0;
  bool done_ = false;
};

void ServerTimeouts(Ws& ws) {
  // Pings from our side find an agent that went away without a word.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = 30s;
  t.idle_timeout = 60s;
  t.keep_alive_pings = true;
  ws.set_option(t);
}

Task<void> Upgrade(std::shared_ptr<Hub> hub, beast::tcp_stream& stream, Request req) {
  std::string_view path = PathOf(req.target());
  Query q = QueryOf(req.target());
  if (path == "/ws/agent") {
    if (auto no = hub->CheckAgent(q)) {
      std::string body = no->text + "\n";
      co_await Write(stream, req.version(), no->status, kText, std::move(body), false);
      co_return;
    }
    stream.expires_never();
    Ws ws(std::move(stream));
    ServerTimeouts(ws);
    ws.read_message_max(kControlLimit);
    auto [ec] = co_await ws.async_accept(req, use_tuple);
    if (ec) co_return;
    auto session = std::make_shared<ControlSession>(std::move(ws));
    co_await session->Run(hub, q);
    co_return;
  }
  if (path == "/ws/stream") {
    auto claim = hub->ClaimStream(q);
    if (!claim.claim) {
      std::string body = claim.refusal.text + "\n";
      co_await Write(stream, req.version(), claim.refusal.status, kText, std::move(body), false);
      co_return;
    }
    StreamClaim c = std::move(*claim.claim);
    stream.expires_never();
    Ws ws(std::move(stream));
    ServerTimeouts(ws);
    auto [ec] = co_await ws.async_accept(req, use_tuple);
    if (ec) {
      boost::system::error_code ignored;
      c.tech->close(ignored);
      std::string why = "handshake: " + ec.message();
      hub->StreamEnded(c, why);
      co_return;
    }
    std::string why = co_await Splice(ws, *c.tech, *c.stats);
    hub->StreamEnded(c, why);
    co_return;
  }
  std::string body = "404 page not found\n";
  co_await Write(stream, req.version(), 404, kText, std::move(body), false);
}

Task<void> Session(std::shared_ptr<Hub> hub, tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    parser.header_limit(kHeaderLimit);
    stream.expires_after(kIdle);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, use_tuple);
    if (ec) co_return;
    Request req = parser.release();
    if (websocket::is_upgrade(req)) {
      co_await Upgrade(hub, stream, std::move(req));
      co_return;
    }
    std::string_view path = PathOf(req.target());
    bool keep = req.keep_alive();
    int status = 200;
    std::string_view type = kJson;
    std::string body;
    if (path == "/api/consent/text" && req.method() == http::verb::get) {
      body = platform::json::EncodeStringMap(hub->Terms());
    } else if (path == "/api/consent" && req.method() == http::verb::post) {
      if (auto id = hub->Sign(req.body())) {
        body = platform::json::EncodeStringMap(platform::json::StringMap{{"id", *id}});
      } else {
        status = 400;
        type = kText;
        body = id.error().text;
      }
    } else if (path == "/api/consent/text" || path == "/api/consent") {
      status = 405;
      type = kText;
      body = "method not allowed\n";
    } else {
      status = 404;
      type = kText;
      body = "404 page not found\n";
    }
    bool ok = co_await Write(stream, req.version(), status, type, std::move(body), keep);
    if (!ok || !keep) co_return;
  }
}

Task<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Hub> hub) {
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
        asio::steady_timer pause(acceptor->get_executor(), 100ms);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      co_return;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(acceptor->get_executor(), Session(hub, std::move(sock)), asio::detached);
  }
}

}  // namespace

void ServeAgents(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Hub> hub) {
  auto ex = acceptor->get_executor();
  asio::co_spawn(ex, AcceptLoop(std::move(acceptor), std::move(hub)), asio::detached);
}

}  // namespace devsvc
