#include "tests/support/http_test_server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

#include "internal/platform/http/transport.h"
#include "tests/support/server_stream.h"

namespace testsupport {

using asio::ip::tcp;
using platform::use_tuple;

namespace {

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

const char* Reason(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

std::optional<std::string> RawRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (SameText(n, name)) return v;
  return std::nullopt;
}

RawRequest ParseHead(std::string head) {
  RawRequest r;
  r.raw = head;
  std::string_view rest = head;
  auto line_end = rest.find("\r\n");
  std::string_view first = rest.substr(0, line_end);
  rest.remove_prefix(std::min(rest.size(), line_end + 2));
  auto sp1 = first.find(' ');
  auto sp2 = first.rfind(' ');
  r.method = std::string(first.substr(0, sp1));
  if (sp1 != std::string_view::npos && sp2 > sp1)
    r.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(
        std::min(rest.size(), end == std::string_view::npos ? rest.size() : end + 2));
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return r;
}

std::string Answer(int status, std::string_view body, const HeaderList& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

HttpTestServer::HttpTestServer(asio::any_io_executor ex, Handler handler,
                               std::shared_ptr<asio::ssl::context> tls, const std::string& address)
    : acceptor_(ex, tcp::endpoint(asio::ip::make_address(address), 0)),
      handler_(std::move(handler)),
      tls_(std::move(tls)),
      address_(address),
      port_(acceptor_.local_endpoint().port()) {}

std::shared_ptr<HttpTestServer> HttpTestServer::Start(asio::any_io_executor ex, Handler handler,
                                                      std::shared_ptr<asio::ssl::context> tls,
                                                      const std::string& address) {
  auto s = std::make_shared<HttpTestServer>(ex, std::move(handler), std::move(tls), address);
  asio::co_spawn(ex, s->Accept(), asio::detached);
  return s;
}

std::string HttpTestServer::Authority() const { return address_ + ":" + std::to_string(port_); }

std::string HttpTestServer::URL(std::string_view path) const {
  return std::string(tls_ ? "https://" : "http://") + Authority() + std::string(path);
}

platform::Task<void> HttpTestServer::Accept() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, s] = co_await acceptor_.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor_.get_executor(), Serve(std::move(s)), asio::detached);
  }
}

platform::Task<void> HttpTestServer::Serve(tcp::socket s) {
  auto self = shared_from_this();
  std::optional<ServerStream> t;
  std::string sni;
  if (tls_) {
    auto ts = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(s), *tls_);
    auto [ec] = co_await ts->async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    if (const char* n = SSL_get_servername(ts->native_handle(), TLSEXT_NAMETYPE_host_name)) sni = n;
    t.emplace(std::move(ts), tls_);
  } else {
    t.emplace(std::move(s));
  }

  std::string buf;
  auto [ec, n] =
      co_await asio::async_read_until(*t, asio::dynamic_buffer(buf), "\r\n\r\n", use_tuple);
  if (ec) co_return;
  RawRequest req = ParseHead(buf.substr(0, n));
  std::size_t length = 0;
  if (auto cl = req.Header("Content-Length")) length = std::stoul(*cl);
  std::string body = buf.substr(n);
  if (body.size() < length) {
    auto [bec, bn] = co_await asio::async_read(
        *t, asio::dynamic_buffer(body), asio::transfer_exactly(length - body.size()), use_tuple);
    if (bec) co_return;
  }
  req.body = body.substr(0, length);
  req.raw += req.body;
  req.sni = sni;
  requests_.push_back(req);

  auto answer = handler_(requests_.back());
  if (!answer) {
    // Hold the connection until the client gives up.
    char sink[256];
    for (;;) {
      auto [rec, rn] = co_await t->async_read_some(asio::buffer(sink), use_tuple);
      if (rec) co_return;
    }
  }
  co_await asio::async_write(*t, asio::buffer(*answer), use_tuple);
  boost::system::error_code ignored;
  t->Socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Give the client the time to read before the socket goes.
  char sink[256];
  for (;;) {
    auto [rec, rn] = co_await t->async_read_some(asio::buffer(sink), use_tuple);
    if (rec) co_return;
  }
}

unsigned short DeadPort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace testsupport
