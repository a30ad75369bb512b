#include "tests/support/fake_service.h"

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "internal/platform/base/asio.h"

namespace testsupport {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using platform::Task;
using platform::use_tuple;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kBodyLimit = 64u << 20;   // bytes; far above anything the agent posts
constexpr std::uint32_t kHeaderLimit = 1u << 20;  // bytes; room for a long query in the target
constexpr auto kTlsHandshakeTimeout = 10s;        // a client that connects and never speaks TLS
constexpr auto kWsHandshakeTimeout = 30s;         // Beast's own suggestion for servers
constexpr auto kStopGrace = 5s;                   // for the loop to wind its sessions down on Stop
constexpr auto kAcceptRetry = 50ms;               // after a failed accept (out of descriptors)

// Everything of one endpoint (/ws/agent or /ws/stream): its script and its dials.
struct Endpoint {
  UpgradeMode mode;
  std::deque<UpgradeMode> queued;
  std::vector<ConnPtr> conns;
  std::size_t handed = 0;  // conns before this index are behind WaitAgent/WaitStream's cursor
};

using AnswerKey = std::pair<std::string, std::string>;  // path, method

std::map<AnswerKey, HttpAnswer> DefaultAnswers() {
  return {
      {{std::string(kTermsPath), "GET"}, FakeService::DefaultTerms()},
      {{std::string(kSignPath), "POST"}, FakeService::DefaultSign()},
  };
}

std::string Sha256Hex(std::string_view s) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md.data(), &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace

// The loop's side. Members under "loop thread only" are touched by the loop thread alone;
// the rest is guarded by mu. Lock order: mu before any FakeConn's own lock.
struct FakeService::Core {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::uint16_t port = 0;  // written before the loop thread starts

  // Loop thread only: how to cut short every connection and wait, for Stop.
  std::map<std::uint64_t, std::function<void()>> aborts;
  std::uint64_t next_abort = 0;
  bool stopping = false;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<AnswerKey, HttpAnswer> answers = DefaultAnswers();
  std::vector<std::pair<std::string, Route>> routes;
  std::vector<HttpRecord> requests;
  std::map<std::string, std::size_t, std::less<>> request_cursor;
  Endpoint agent, stream;
  bool loop_done = false;

  std::atomic<std::uint64_t> seq{0};  // message arrival order across connections

  void Record(const HttpRecord& r) {
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
    }
    cv.notify_all();
  }

  // Wakes waiters whose predicate reads state kept outside mu (a FakeConn's own fields): taking
  // mu once orders the change before any waiter's next look.
  void Notify() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }

  std::optional<HttpAnswer> RunRoutes(const HttpRecord& r) {
    std::vector<std::pair<std::string, Route>> copy;
    {
      std::lock_guard lock(mu);
      copy = routes;
    }
    for (auto& [prefix, route] : copy) {
      if (r.path.starts_with(prefix)) {
        if (auto a = route(r)) return a;
      }
    }
    return std::nullopt;
  }

  // The scripted answer for method + path; 405 or 404 when there is none.
  HttpAnswer Respond(const HttpRecord& r) {
    std::lock_guard lock(mu);
    if (auto it = answers.find({r.path, r.method}); it != answers.end()) return it->second;
    std::string allow;
    for (const auto& [key, a] : answers) {
      if (key.first == r.path) allow += (allow.empty() ? "" : ", ") + key.second;
    }
    if (allow.empty()) return HttpAnswer::Text(404, "404 page not found\n");
    auto a = HttpAnswer::Text(405, "method not allowed\n");
    a.headers.emplace_back("Allow", allow);
    return a;
  }

  // Picks the mode for a new dial on ep and records the dial.
  std::pair<ConnPtr, UpgradeMode> NewDial(Endpoint& ep, HttpRecord dial) {
    std::pair<ConnPtr, UpgradeMode> out;
    {
      std::lock_guard lock(mu);
      if (!ep.queued.empty()) {
        out.second = std::move(ep.queued.front());
        ep.queued.pop_front();
      } else {
        out.second = ep.mode;
      }
      out.first = std::make_shared<FakeConn>(ep.conns.size(), std::move(dial), out.second.kind);
      ep.conns.push_back(out.first);
    }
    cv.notify_all();
    return out;
  }

  void Shutdown() {
    stopping = true;
    beast::error_code ec;
    acceptor.close(ec);
    auto all = std::move(aborts);
    aborts.clear();
    for (auto& [id, fn] : all) {
      if (fn) fn();
    }
  }
};

namespace {

using Core = FakeService::Core;

// A connection's entry in Core::aborts for as long as it lives; Set replaces what Stop does to
// it (the stream it refers to changes hands during an upgrade).
class AbortSlot {
 public:
  explicit AbortSlot(Core& core) : core_(core), id_(core.next_abort++) {}
  AbortSlot(const AbortSlot&) = delete;
  AbortSlot& operator=(const AbortSlot&) = delete;
  ~AbortSlot() { core_.aborts.erase(id_); }

  void Set(std::function<void()> fn) {
    if (core_.stopping) {
      if (fn) fn();
      return;
    }
    core_.aborts[id_] = std::move(fn);
  }

 private:
  Core& core_;
  std::uint64_t id_;
};

template <class Stream>
void CloseTransport(Stream& s) {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(s).socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

// Reads and discards until the client goes away (or Stop closes the socket).
template <class Stream>
Task<void> WaitPeerGone(Stream& s) {
  std::array<char, 512> junk;
  auto& sock = beast::get_lowest_layer(s).socket();
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(junk), use_tuple);
    if (ec) co_return;
  }
}

HttpRecord MakeRecord(const http::request<http::string_body>& req) {
  HttpRecord r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.path = std::string(TargetPath(r.target));
  r.query = ParseQuery(r.target);
  for (const auto& f : req) r.headers.emplace_back(f.name_string(), f.value());
  r.body = req.body();
  r.at = Clock::now();
  return r;
}

template <class Stream>
Task<bool> WriteAnswer(Stream& s, const HttpAnswer& a, unsigned version, bool keep_alive) {
  for (int status : a.interim) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(status))) +
                       "\r\n";
    if (status == 103) head += "Link: </style.css>; rel=preload; as=style\r\n";
    head += "\r\n";
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), use_tuple);
    if (ec) co_return false;
  }
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(a.status));
  if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
  for (const auto& [k, v] : a.headers) res.insert(k, v);
  res.body() = a.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(s, res, use_tuple);
  co_return !ec;
}

// One accepted WebSocket: a reader that records what the client sends, and a writer that drains
// the queue of scripted actions, so that one write at a time is in flight.
template <class Stream>
class WsSession : public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(std::shared_ptr<Core> core, Stream&& s, ConnPtr conn)
      : core_(std::move(core)),
        ws_(std::move(s)),
        conn_(std::move(conn)),
        wake_(ws_.get_executor()),
        slot_(*core_) {}

  Task<void> Run(const http::request<http::string_body>& req, const UpgradeMode& mode) {
    auto self = this->shared_from_this();
    slot_.Set([this] { Abort(); });
    ws_.set_option(websocket::stream_base::timeout{kWsHandshakeTimeout,
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(0);  // no limit: the agent's stream writes may be of any size
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) detail::ConnAccess::Pong(*conn_);
    });
    ws_.set_option(
        websocket::stream_base::decorator([headers = mode.headers](websocket::response_type& res) {
          for (const auto& [k, v] : headers) res.insert(k, v);
        }));
    auto [ec] = co_await ws_.async_accept(req, use_tuple);
    if (ec) {
      detail::ConnAccess::Ended(*conn_, 0, {}, ec.message());
      core_->Notify();
      co_return;
    }
    detail::ConnAccess::Accepted(*conn_, PostFunction());
    core_->Notify();
    if (mode.kind == UpgradeMode::Kind::kAcceptThenHold) {
      // A failed write shows as the client's end below.
      co_await asio::async_write(ws_.next_layer(), asio::buffer(mode.raw), use_tuple);
      co_await WaitPeerGone(ws_.next_layer());
      detail::ConnAccess::Ended(*conn_, 0, {}, "held until the client closed");
      core_->Notify();
      // Not even the client's end makes it close its own half; only Stop does.
      if (!done_) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(use_tuple);
      }
      co_return;
    }
    if (mode.kind == UpgradeMode::Kind::kCloseAfterAccept) {
      Push({FakeConn::Action::Kind::kClose, mode.reason, mode.code});
    }
    asio::co_spawn(ws_.get_executor(), Writer(self), asio::detached);
    co_await Reader();
  }

  void Push(FakeConn::Action a) {
    queue_.push_back(std::move(a));
    wake_.cancel();
  }

 private:
  // Thread-safe: how a test's call reaches this session on the loop.
  std::function<void(FakeConn::Action)> PostFunction() {
    std::weak_ptr<WsSession> weak = this->shared_from_this();
    std::weak_ptr<Core> core = core_;
    return [weak, core](FakeConn::Action a) {
      auto c = core.lock();
      if (!c) return;
      asio::post(c->io, [weak, a = std::move(a)]() mutable {
        if (auto s = weak.lock()) s->Push(std::move(a));
      });
    };
  }

  Task<void> Reader() {
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws_.async_read(buf, use_tuple);
      if (ec == websocket::error::closed) {
        const auto& r = ws_.reason();
        detail::ConnAccess::Ended(*conn_, r.code, std::string(r.reason.data(), r.reason.size()),
                                  {});
        break;
      }
      // Once our close frame is out, Beast's close operation reads the client's answer and
      // aborts this read; the writer records the end.
      if (ec == asio::error::operation_aborted && closing_) break;
      if (ec) {
        detail::ConnAccess::Ended(*conn_, 0, {}, ec.message());
        break;
      }
      detail::ConnAccess::Message(*conn_, WsMessage{.binary = !ws_.got_text(),
                                                    .data = beast::buffers_to_string(buf.data()),
                                                    .at = Clock::now(),
                                                    .seq = core_->seq++});
    }
    done_ = true;
    wake_.cancel();
  }

  // self keeps the session alive while the writer runs detached.
  Task<void> Writer(std::shared_ptr<WsSession> /*self*/) {
    using Kind = FakeConn::Action::Kind;
    while (!done_) {
      if (queue_.empty()) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(use_tuple);
        continue;
      }
      FakeConn::Action a = std::move(queue_.front());
      queue_.pop_front();
      beast::error_code ec;
      switch (a.kind) {
        case Kind::kText:
        case Kind::kBinary: {
          ws_.binary(a.kind == Kind::kBinary);
          std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(a.data), use_tuple);
          break;
        }
        case Kind::kRaw:
          std::tie(ec, std::ignore) =
              co_await asio::async_write(ws_.next_layer(), asio::buffer(a.data), use_tuple);
          break;
        case Kind::kPing: {
          // A control frame carries at most 125 bytes.
          websocket::ping_data p(a.data.substr(0, websocket::ping_data::static_capacity));
          std::tie(ec) = co_await ws_.async_ping(p, use_tuple);
          break;
        }
        case Kind::kClose: {
          // The reason of a close frame fits in 123 bytes.
          websocket::close_reason cr(a.data.substr(0, 123));
          cr.code = a.code;
          closing_ = true;
          std::tie(ec) = co_await ws_.async_close(cr, use_tuple);
          const auto& r = ws_.reason();
          detail::ConnAccess::Ended(
              *conn_, ec ? 0 : r.code,
              ec ? std::string() : std::string(r.reason.data(), r.reason.size()),
              ec ? ec.message() : std::string());
          break;
        }
        case Kind::kDrop:
          CloseTransport(ws_);
          break;
      }
      if (ec) break;  // the reader sees the broken connection and records the end
    }
  }

  void Abort() {
    done_ = true;
    wake_.cancel();
    CloseTransport(ws_);
  }

  std::shared_ptr<Core> core_;
  websocket::stream<Stream> ws_;
  ConnPtr conn_;
  asio::steady_timer wake_;
  std::deque<FakeConn::Action> queue_;
  bool done_ = false;
  bool closing_ = false;  // our close frame is on its way
  AbortSlot slot_;
};

// An upgrade request: record the dial, then do what the endpoint's mode says.
template <class Stream>
Task<void> Upgrade(std::shared_ptr<Core> core, Stream& stream, AbortSlot& slot,
                   http::request<http::string_body> req, HttpRecord rec) {
  core->Record(rec);
  Endpoint* ep = rec.path == kAgentPath    ? &core->agent
                 : rec.path == kStreamPath ? &core->stream
                                           : nullptr;
  if (!ep) {
    co_await WriteAnswer(stream, HttpAnswer::Text(404, "404 page not found\n"), req.version(),
                         false);
    co_return;
  }
  auto [conn, mode] = core->NewDial(*ep, std::move(rec));
  using Kind = UpgradeMode::Kind;
  switch (mode.kind) {
    case Kind::kRefuse:
      co_await WriteAnswer(stream, HttpAnswer::Text(mode.status, mode.body), req.version(), false);
      detail::ConnAccess::Ended(*conn, 0, {}, "refused");
      co_return;
    case Kind::kRedirect: {
      auto a = HttpAnswer::Text(mode.status, {});
      a.headers.emplace_back("Location", mode.location);
      co_await WriteAnswer(stream, a, req.version(), false);
      detail::ConnAccess::Ended(*conn, 0, {}, "redirected");
      co_return;
    }
    case Kind::kStall:
      co_await WaitPeerGone(stream);
      detail::ConnAccess::Ended(*conn, 0, {}, "stalled");
      co_return;
    case Kind::kDrop:
      CloseTransport(stream);
      detail::ConnAccess::Ended(*conn, 0, {}, "dropped");
      co_return;
    case Kind::kAccept:
    case Kind::kCloseAfterAccept:
    case Kind::kAcceptThenHold:
      break;
  }
  // The session takes the stream; from here on it answers to Stop itself.
  slot.Set({});
  auto session = std::make_shared<WsSession<Stream>>(core, std::move(stream), conn);
  co_await session->Run(req, mode);
}

// HTTP requests on one connection, in order, until it closes or turns into a WebSocket.
template <class Stream>
Task<void> ServeHttp(std::shared_ptr<Core> core, Stream& stream, AbortSlot& slot) {
  slot.Set([&stream] { CloseTransport(stream); });
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    parser.header_limit(kHeaderLimit);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, use_tuple);
    if (ec) co_return;
    HttpRecord rec = MakeRecord(parser.get());
    if (websocket::is_upgrade(parser.get())) {
      co_await Upgrade(core, stream, slot, parser.release(), std::move(rec));
      co_return;
    }
    const auto version = parser.get().version();
    const bool keep_alive = parser.get().keep_alive();
    std::optional<HttpAnswer> answer = core->RunRoutes(rec);
    if (!answer) {
      core->Record(rec);
      answer = core->Respond(rec);
    }
    if (answer->stall) {
      co_await WaitPeerGone(stream);
      co_return;
    }
    if (answer->delay > Millis::zero()) {
      asio::steady_timer t(stream.get_executor(), answer->delay);
      slot.Set([&] {
        t.cancel();
        CloseTransport(stream);
      });
      co_await t.async_wait(use_tuple);
      slot.Set([&stream] { CloseTransport(stream); });
      if (core->stopping) co_return;
    }
    if (!co_await WriteAnswer(stream, *answer, version, keep_alive) || !keep_alive) co_return;
  }
}

Task<void> Serve(std::shared_ptr<Core> core, tcp::socket sock) {
  try {
    AbortSlot slot(*core);
    beast::tcp_stream tcp_stream(std::move(sock));
    if (!core->tls) {
      co_await ServeHttp(core, tcp_stream, slot);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_stream), *core->tls);
    slot.Set([&tls] { CloseTransport(tls); });
    beast::get_lowest_layer(tls).expires_after(kTlsHandshakeTimeout);
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    beast::get_lowest_layer(tls).expires_never();
    co_await ServeHttp(core, tls, slot);
  } catch (const std::exception&) {
    // A malformed scripted value (a status Beast refuses, say) ends this connection only.
  }
}

Task<void> Listen(std::shared_ptr<Core> core) {
  for (;;) {
    auto [ec, sock] = co_await core->acceptor.async_accept(use_tuple);
    if (core->stopping || !core->acceptor.is_open()) co_return;
    if (ec) {
      asio::steady_timer t(core->io, kAcceptRetry);
      co_await t.async_wait(use_tuple);
      continue;
    }
    asio::co_spawn(core->io, Serve(core, std::move(sock)), asio::detached);
  }
}

ConnPtr WaitNewest(Core& core, Endpoint& ep, Millis timeout) {
  std::unique_lock lock(core.mu);
  ConnPtr found;
  core.cv.wait_for(lock, timeout, [&] {
    for (std::size_t i = ep.conns.size(); i > ep.handed; --i) {
      const ConnPtr& c = ep.conns[i - 1];
      auto kind = c->Mode();
      if (kind != UpgradeMode::Kind::kAccept && kind != UpgradeMode::Kind::kCloseAfterAccept) {
        continue;
      }
      if (c->Accepted()) {
        found = c;
        ep.handed = i;
        return true;
      }
      // A handshake that failed is passed over; one still under way is waited for, so that a
      // client that has seen its 101 gets its own connection, not an older one.
      if (!c->Closed()) return false;
    }
    return false;
  });
  return found;
}

ConnPtr NewestOpen(const std::vector<ConnPtr>& conns) {
  for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
    if ((*it)->Accepted() && !(*it)->Closed()) return *it;
  }
  return nullptr;
}

}  // namespace

// ---- lifecycle

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options)
    : options_(std::move(options)), core_(std::make_shared<Core>()) {}

FakeService::~FakeService() { Stop(); }

platform::Status FakeService::Start() {
  if (started_) return platform::Fail("fake service: already started");
  Core& c = *core_;
  beast::error_code ec;
  if (!options_.tls_cert_file.empty() || !options_.tls_key_file.empty()) {
    c.tls.emplace(ssl::context::tls_server);
    c.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3);
    // Whatever certificate a test gives is served: judging it is the client's part.
    SSL_CTX_set_security_level(c.tls->native_handle(), 0);
    c.tls->use_certificate_chain_file(options_.tls_cert_file, ec);
    if (ec) return platform::Fail("fake service: certificate: " + ec.message());
    c.tls->use_private_key_file(options_.tls_key_file, ssl::context::pem, ec);
    if (ec) return platform::Fail("fake service: private key: " + ec.message());
  }
  auto addr = asio::ip::make_address(options_.bind, ec);
  if (ec) return platform::Fail("fake service: bad bind address " + options_.bind);
  tcp::endpoint ep(addr, options_.port);
  c.acceptor.open(ep.protocol(), ec);
  if (!ec) c.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) c.acceptor.bind(ep, ec);
  if (!ec) c.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return platform::Fail("fake service: listen: " + ec.message());
  c.port = c.acceptor.local_endpoint(ec).port();

  asio::co_spawn(c.io, Listen(core_), asio::detached);
  started_ = true;
  thread_ = std::thread([core = core_] {
    core->io.run();
    {
      std::lock_guard lock(core->mu);
      core->loop_done = true;
    }
    core->cv.notify_all();
  });
  return {};
}

void FakeService::Stop() {
  if (!thread_.joinable()) return;
  asio::post(core_->io, [core = core_.get()] { core->Shutdown(); });
  {
    std::unique_lock lock(core_->mu);
    if (!core_->cv.wait_for(lock, kStopGrace, [&] { return core_->loop_done; })) {
      // A session did not wind down; leave its frame behind rather than hang the test.
      core_->io.stop();
    }
  }
  thread_.join();
}

std::uint16_t FakeService::Port() const { return core_->port; }

std::string FakeService::BaseUrl() const {
  std::string host = options_.bind;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return (core_->tls ? "https://" : "http://") + host + ":" + std::to_string(core_->port);
}

// ---- HTTP

void FakeService::SetAnswer(std::string method, std::string path, HttpAnswer answer) {
  std::lock_guard lock(core_->mu);
  core_->answers[{std::move(path), std::move(method)}] = std::move(answer);
}

void FakeService::SetTerms(HttpAnswer answer) {
  SetAnswer("GET", std::string(kTermsPath), std::move(answer));
}

void FakeService::SetSign(HttpAnswer answer) {
  SetAnswer("POST", std::string(kSignPath), std::move(answer));
}

void FakeService::ResetScript() {
  std::lock_guard lock(core_->mu);
  core_->answers = DefaultAnswers();
  for (Endpoint* ep : {&core_->agent, &core_->stream}) {
    ep->mode = UpgradeMode::Accept();
    ep->queued.clear();
  }
}

void FakeService::AddRoute(std::string prefix, Route route) {
  std::lock_guard lock(core_->mu);
  core_->routes.emplace_back(std::move(prefix), std::move(route));
}

const std::string& FakeService::DefaultTermsText() {
  static const std::string text =
      "# Условия\n\n"
      "Агент открывает специалисту сервиса доступ к телевизору в вашей домашней сети, "
      "только пока вы не нажмёте «Завершить».\n\n"
      "## Что делает специалист\n\n"
      "Специалист ищет телевизор в вашей сети и подключается к нему для настройки. "
      "К другим устройствам и к этому компьютеру он доступа не получает.\n\n"
      "## Ваши данные\n\n"
      "Имя и телефон нужны, чтобы специалист мог с вами связаться. "
      "Мы не передаём их третьим лицам.\n";
  return text;
}

HttpAnswer FakeService::DefaultTerms() {
  boost::json::object o;
  o["text"] = DefaultTermsText();
  o["sha256"] = Sha256Hex(DefaultTermsText());
  return HttpAnswer::Json(200, boost::json::serialize(o));
}

HttpAnswer FakeService::DefaultSign() { return HttpAnswer::Json(200, R"({"id":"consent-1"})"); }

std::vector<HttpRecord> FakeService::Requests() const {
  std::lock_guard lock(core_->mu);
  return core_->requests;
}

std::size_t FakeService::RequestCount(std::string_view path) const {
  std::lock_guard lock(core_->mu);
  std::size_t n = 0;
  for (const auto& r : core_->requests) n += r.path == path;
  return n;
}

std::optional<HttpRecord> FakeService::WaitRequest(std::string_view path, Millis timeout) {
  std::unique_lock lock(core_->mu);
  auto cursor = core_->request_cursor.find(path);
  if (cursor == core_->request_cursor.end()) {
    cursor = core_->request_cursor.emplace(std::string(path), 0).first;
  }
  std::optional<HttpRecord> found;
  core_->cv.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& r : core_->requests) {
      if (r.path != path) continue;
      if (seen++ == cursor->second) {
        found = r;
        ++cursor->second;
        return true;
      }
    }
    return false;
  });
  return found;
}

// ---- WebSocket endpoints

void FakeService::SetAgentMode(UpgradeMode mode) {
  std::lock_guard lock(core_->mu);
  core_->agent.mode = std::move(mode);
}

void FakeService::QueueAgentMode(UpgradeMode mode) {
  std::lock_guard lock(core_->mu);
  core_->agent.queued.push_back(std::move(mode));
}

std::vector<ConnPtr> FakeService::Agents() const {
  std::lock_guard lock(core_->mu);
  return core_->agent.conns;
}

std::size_t FakeService::AgentCount() const {
  std::lock_guard lock(core_->mu);
  return core_->agent.conns.size();
}

std::vector<Clock::time_point> FakeService::AgentDialTimes() const {
  std::vector<Clock::time_point> out;
  for (const auto& c : Agents()) out.push_back(c->DialedAt());
  return out;
}

bool FakeService::WaitAgentCount(std::size_t n, Millis timeout) {
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_for(lock, timeout, [&] { return core_->agent.conns.size() >= n; });
}

ConnPtr FakeService::WaitAgent(Millis timeout) { return WaitNewest(*core_, core_->agent, timeout); }

ConnPtr FakeService::NewestOpenAgent() const { return NewestOpen(Agents()); }

void FakeService::SetStreamMode(UpgradeMode mode) {
  std::lock_guard lock(core_->mu);
  core_->stream.mode = std::move(mode);
}

void FakeService::QueueStreamMode(UpgradeMode mode) {
  std::lock_guard lock(core_->mu);
  core_->stream.queued.push_back(std::move(mode));
}

std::vector<ConnPtr> FakeService::Streams() const {
  std::lock_guard lock(core_->mu);
  return core_->stream.conns;
}

std::size_t FakeService::StreamCount() const {
  std::lock_guard lock(core_->mu);
  return core_->stream.conns.size();
}

bool FakeService::WaitStreamCount(std::size_t n, Millis timeout) {
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_for(lock, timeout, [&] { return core_->stream.conns.size() >= n; });
}

ConnPtr FakeService::WaitStream(Millis timeout) {
  return WaitNewest(*core_, core_->stream, timeout);
}

ConnPtr FakeService::NewestOpenStream() const { return NewestOpen(Streams()); }

}  // namespace testsupport
