#include "internal/platform/http_server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <strings.h>

#include "internal/platform/hostport.h"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Browsers send far less; a bound keeps a hostile client from growing our memory.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

bool NameIs(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string GetHeader(const std::vector<Header>& hs, std::string_view name) {
  for (const auto& h : hs)
    if (NameIs(h.name, name)) return h.value;
  return {};
}

// Reads one request: its head, then its body in pieces, keeping kBodyKeep bytes and discarding
// up to kBodyDrain more. Returns false in *drained when the body was longer than that, so the
// connection must close after the answer.
Task<boost::system::error_code> ReadRequest(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                            ServerRequest& out, bool& keep_alive, bool& drained) {
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  auto [ec, n] = co_await bhttp::async_read_header(stream, buf, parser, use_tuple);
  if (ec) co_return ec;
  const auto& head = parser.get();
  out.method = std::string(head.method_string());
  out.target = std::string(head.target());
  for (const auto& f : head) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  keep_alive = head.keep_alive();
  drained = true;
  std::size_t total = 0;
  char chunk[8192];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    auto [rec, rn] = co_await bhttp::async_read(stream, buf, parser, use_tuple);
    if (rec == bhttp::error::need_buffer) rec = {};
    if (rec) {
      // A body that breaks off ends early; the handler still gets what came.
      keep_alive = false;
      break;
    }
    std::size_t got = sizeof chunk - parser.get().body().size;
    if (out.body.size() < kBodyKeep)
      out.body.append(chunk, std::min(got, kBodyKeep - out.body.size()));
    total += got;
    if (total > kBodyKeep + kBodyDrain) {
      drained = false;
      keep_alive = false;
      break;
    }
  }
  co_return boost::system::error_code{};
}

Task<void> RunSession(tcp::socket socket, Handler handler) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  boost::system::error_code ec;
  auto peer = stream.socket().remote_endpoint(ec);
  for (;;) {
    ServerRequest req;
    req.peer = peer;
    bool keep_alive = false, drained = true;
    if (co_await ReadRequest(stream, buf, req, keep_alive, drained)) break;

    ServerResponse res;
    try {
      res = co_await handler(req);
    } catch (const std::exception&) {
      // A handler fault must not take the server down; the client sees a plain failure.
      res = ServerResponse{.status = 500, .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                           .body = "internal error\n"};
      keep_alive = false;
    }

    const bool head = req.method == "HEAD";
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
    if (!head) out.body() = std::move(res.body);
    bhttp::response_serializer<bhttp::string_body> sr(out);
    if (head) sr.split(true);
    if (head) {
      auto [wec, wn] = co_await bhttp::async_write_header(stream, sr, use_tuple);
      if (wec) break;
    } else {
      auto [wec, wn] = co_await bhttp::async_write(stream, sr, use_tuple);
      if (wec) break;
    }
    if (!keep_alive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

Task<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor, Handler handler) {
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
    asio::co_spawn(acceptor->get_executor(), RunSession(std::move(socket), handler), asio::detached);
  }
}

}  // namespace

std::string ServerRequest::Get(std::string_view name) const { return GetHeader(headers, name); }

bool ServerRequest::Has(std::string_view name) const {
  for (const auto& h : headers)
    if (NameIs(h.name, name)) return true;
  return false;
}

void ServerResponse::Set(std::string name, std::string value) {
  Remove(name);
  headers.push_back({std::move(name), std::move(value)});
}

void ServerResponse::Remove(std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return NameIs(h.name, name); });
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
      boost::system::error_code pec;
      host = asio::ip::make_address_v4(hp->host, pec);
      if (pec) return Fail(prefix + "not an IPv4 address");
    }
  }
  unsigned long port = 0;
  if (!hp->port.empty()) {
    char* end = nullptr;
    port = std::strtoul(hp->port.c_str(), &end, 10);
    if (*end != '\0' || port > 65535 || hp->port[0] == '-' || hp->port[0] == '+')
      return Fail(prefix + "invalid port");
  }
  tcp::endpoint ep(host, static_cast<unsigned short>(port));
  auto acc = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  acc->open(tcp::v4(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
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
  asio::co_spawn(ex, AcceptLoop(std::move(acceptor), std::move(handler)), asio::detached);
}

}  // namespace platform::http
