#include "internal/platform/http/server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>

#include "internal/platform/async/event.h"
#include "internal/platform/base/ascii.h"
#include "internal/platform/base/log.h"
#include "internal/platform/net/hostport.h"
#include "internal/platform/net/ip.h"
#include "internal/platform/os/listen_options.h"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Browsers send far less; a bound keeps a hostile client from growing our memory.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

std::string GetHeader(const std::vector<Header>& hs, std::string_view name) {
  for (const auto& h : hs)
    if (EqualFoldAscii(h.name, name)) return h.value;
  return {};
}

// One connection being served, as the accept loop sees it.
struct Conn {
  beast::tcp_stream* stream = nullptr;  // set once its session runs
  bool busy = false;                    // a request's head is in and its answer not yet written
  bool closing = false;                 // the accept loop has asked it to close
  std::uint64_t waiting_since = 0;      // the turn at which it began to wait for a request
};

// Connections being served, and the accept loop waiting at the cap for one of them to end or
// to begin waiting (then it may be closed).
struct Sessions {
  std::list<Conn> conns;
  std::uint64_t turns = 0;  // waits begun so far: a smaller turn has waited longer
  Event freed;

  void Waiting(Conn& c) {
    c.busy = false;
    c.waiting_since = ++turns;
    freed.Set();
  }
  // Closes the connection that has waited longest without a request in progress, if one has
  // none (and is not closing already).
  void CloseLongestWaiting() {
    Conn* longest = nullptr;
    for (Conn& c : conns) {
      if (c.busy || c.closing || !c.stream) continue;
      if (!longest || c.waiting_since < longest->waiting_since) longest = &c;
    }
    if (!longest) return;
    longest->closing = true;
    boost::system::error_code ec;
    longest->stream->socket().cancel(ec);
  }
};

// The body of the request in hand: whether it is there at all, and how far it has been read.
struct BodyState {
  bool present = false;           // the head announced a body (a length above 0, or chunks)
  bool expects_continue = false;  // "Expect: 100-continue" on HTTP/1.1: no byte comes before 100
  bool read = false;              // ReadBody has run
  bool complete = false;          // read to its end, so the connection may serve another request
  std::string kept;
};

bool ExpectsContinue(const bhttp::request_parser<bhttp::buffer_body>::value_type& head) {
  if (head.version() < 11) return false;
  const auto expect = head[bhttp::field::expect];
  return EqualFoldAscii(std::string_view(expect.data(), expect.size()), "100-continue");
}

// Reads the body in pieces, keeping kBodyKeep bytes and discarding up to kBodyDrain more; a
// longer body, or one that breaks off, is left incomplete.
Task<void> ReadBodyOf(beast::tcp_stream& stream, beast::flat_buffer& buf,
                      bhttp::request_parser<bhttp::buffer_body>& parser, BodyState& body) {
  body.read = true;
  if (!body.present) {
    body.complete = true;
    co_return;
  }
  if (body.expects_continue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), use_tuple);
    if (ec) co_return;
  }
  std::size_t total = 0;
  char chunk[8192];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    auto [rec, rn] = co_await bhttp::async_read(stream, buf, parser, use_tuple);
    if (rec == bhttp::error::need_buffer) rec = {};
    if (rec) co_return;  // a body that breaks off ends early; the handler still gets what came
    std::size_t got = sizeof chunk - parser.get().body().size;
    if (body.kept.size() < kBodyKeep)
      body.kept.append(chunk, std::min(got, kBodyKeep - body.kept.size()));
    total += got;
    if (total > kBodyKeep + kBodyDrain) co_return;
  }
  body.complete = true;
}

// After the last answer on a connection whose request body was not read: the peer may still be
// sending it, and closing with unread bytes would reset the connection and could destroy the
// answer on its way. So stop sending, then read and discard for a bounded time and amount.
Task<void> LingerAndClose(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  char sink[8192];
  for (std::size_t total = 0; total <= kBodyDrain;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (rec) break;
    total += n;
  }
  stream.expires_never();
}

ServerResponse InternalError() {
  return ServerResponse{.status = 500,
                        .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                        .body = "internal error\n"};
}

// Serves one connection; with sessions, it tells them in conn when it waits for a request and
// when one is in progress, and ends when they ask it to close.
Task<void> Serve(tcp::socket socket, Handler handler, Sessions* sessions, Conn* conn) {
  beast::tcp_stream stream(std::move(socket));
  if (conn) conn->stream = &stream;
  beast::flat_buffer buf;
  boost::system::error_code ec;
  auto peer = stream.socket().remote_endpoint(ec);
  bool body_left = false;
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    // Waiting since it was accepted, or since its last answer: a head that comes in pieces is
    // no request in progress yet, so a peer that drips one keeps its connection no better
    // than one that says nothing.
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buf, parser, use_tuple);
    if (hec || (conn && conn->closing)) break;
    if (conn) conn->busy = true;

    const auto& head = parser.get();
    ServerRequest req;
    req.peer = peer;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    for (const auto& f : head)
      req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    bool keep_alive = head.keep_alive();
    BodyState body;
    body.present = !parser.is_done();
    body.expects_continue = body.present && ExpectsContinue(head);
    req.read_body = [&]() -> Task<std::string> {
      if (!body.read) co_await ReadBodyOf(stream, buf, parser, body);
      co_return body.kept;
    };

    ServerResponse res;
    try {
      res = co_await handler(req);
    } catch (const std::exception&) {
      // A handler fault must not take the server down; the client sees a plain failure.
      res = InternalError();
      keep_alive = false;
    }
    // The next request starts where this one's body ends; an unread body hides where that is.
    if (!body.read && body.present) body_left = true;
    if (body.read && !body.complete) body_left = true;
    if (body_left) keep_alive = false;

    const bool head_only = req.method == "HEAD";
    bhttp::response<bhttp::string_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(res.status));
    for (auto& h : res.headers) out.insert(h.name, h.value);
    if (!out.count(bhttp::field::date)) {
      char date[64];
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      gmtime_r(&now, &tm);
      std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      out.set(bhttp::field::date, date);
    }
    out.keep_alive(keep_alive);
    out.content_length(res.body.size());
    if (!head_only) out.body() = std::move(res.body);
    bhttp::response_serializer<bhttp::string_body> sr(out);
    if (head_only) sr.split(true);
    if (head_only) {
      auto [wec, wn] = co_await bhttp::async_write_header(stream, sr, use_tuple);
      if (wec) break;
    } else {
      auto [wec, wn] = co_await bhttp::async_write(stream, sr, use_tuple);
      if (wec) break;
    }
    if (!keep_alive) break;
    if (sessions) sessions->Waiting(*conn);
  }
  // Lingering is waiting too: the accept loop may cut it short.
  if (sessions) sessions->Waiting(*conn);
  if (body_left && !(conn && conn->closing)) co_await LingerAndClose(stream);
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
  if (conn) conn->stream = nullptr;
}

Task<void> CountedSession(tcp::socket socket, Handler handler, std::shared_ptr<Sessions> sessions,
                          std::list<Conn>::iterator conn) {
  // Counted out however the session ends.
  struct Slot {
    std::shared_ptr<Sessions> s;
    std::list<Conn>::iterator conn;
    ~Slot() {
      s->conns.erase(conn);
      s->freed.Set();
    }
  } slot{sessions, conn};
  co_await Serve(std::move(socket), std::move(handler), sessions.get(), &*conn);
}

Task<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor, Handler handler) {
  auto sessions = std::make_shared<Sessions>();
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec) {
      // Running out of descriptors is passing; anything else ends serving.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
        asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      co_return;
    }
    // At the cap, the connection that has waited longest for a request makes room for this
    // one, so that idle peers cannot keep the page's poll out. When every connection has a
    // request in progress, this one waits until one of them ends or has its answer, and those
    // behind it wait in the listen queue.
    while (sessions->conns.size() >= static_cast<std::size_t>(kMaxConnections)) {
      sessions->freed.Reset();
      sessions->CloseLongestWaiting();
      co_await sessions->freed.Wait();
    }
    auto conn = sessions->conns.emplace(sessions->conns.end());
    sessions->Waiting(*conn);
    asio::co_spawn(acceptor->get_executor(),
                   CountedSession(std::move(socket), handler, sessions, conn),
                   LogEscaped{"page request"});
  }
}

}  // namespace

Task<void> ServeConnection(tcp::socket socket, Handler handler) {
  co_await Serve(std::move(socket), std::move(handler), nullptr, nullptr);
}

std::string ServerRequest::Get(std::string_view name) const { return GetHeader(headers, name); }

Task<std::string> ServerRequest::ReadBody() const {
  if (!read_body) co_return body;
  co_return co_await read_body();
}

bool ServerRequest::Has(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFoldAscii(h.name, name)) return true;
  return false;
}

void ServerResponse::Set(std::string name, std::string value) {
  Remove(name);
  headers.push_back({std::move(name), std::move(value)});
}

void ServerResponse::Remove(std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return EqualFoldAscii(h.name, name); });
}

Result<Listener> Listen(Executor ex, std::string_view addr) {
  const std::string prefix = "listen tcp4 " + std::string(addr) + ": ";
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(prefix + "missing port in address");
  asio::ip::address_v4 host = asio::ip::address_v4::any();
  if (!hp->host.empty()) {
    if (hp->host == "localhost") {
      host = asio::ip::address_v4::loopback();
    } else {
      auto v4 = ParseIPv4Host(hp->host);
      if (!v4) return Fail(prefix + "not an IPv4 address");
      host = asio::ip::address_v4(*v4);
    }
  }
  // An empty port lets the system choose, like port 0.
  std::uint16_t port = 0;
  if (!hp->port.empty()) {
    auto parsed = ParsePort(hp->port);
    if (!parsed) return Fail(prefix + "invalid port");
    port = *parsed;
  }
  tcp::endpoint ep(host, port);
  auto acc = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  acc->open(tcp::v4(), ec);
  if (!ec && os::ListenerReusesAddress())
    acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) {
    acc->bind(ep, ec);
    if (ec) return Fail(prefix + "bind: " + ec.message());
  }
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(prefix + ec.message());
  return Listener{acc, acc->local_endpoint()};
}

void Serve(std::shared_ptr<tcp::acceptor> acceptor, Handler handler) {
  auto ex = acceptor->get_executor();
  asio::co_spawn(ex, AcceptLoop(std::move(acceptor), std::move(handler)),
                 LogEscaped{"page server"});
}

}  // namespace platform::http
