#include "internal/platform/http/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <array>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "internal/platform/base/ascii.h"
#include "internal/platform/dns/resolver.h"
#include "internal/platform/http/redirect.h"
#include "internal/platform/net/hostport.h"

namespace platform::net {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// A proxy's answer to CONNECT is a status line and a few headers.
constexpr std::uint32_t kConnectReplyLimit = 64 * 1024;

void SetTCP(tcp::socket& s, int option, int value) {
  ::setsockopt(s.native_handle(), IPPROTO_TCP, option, &value, sizeof value);
}

// Every write is a whole message or request, so Nagle's algorithm could only hold back the
// second of two small ones (a tunnel's ADB header and payload) until an acknowledgement. The
// keep-alive and retransmission bounds are those of kKeepAliveIdle and kUnacknowledgedLimit.
void TuneSocket(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  const int idle = static_cast<int>(kKeepAliveIdle.count());
#if defined(TCP_KEEPIDLE)
  SetTCP(s, TCP_KEEPIDLE, idle);
#elif defined(TCP_KEEPALIVE)
  SetTCP(s, TCP_KEEPALIVE, idle);  // macOS's name for the same
#endif
#if defined(TCP_KEEPINTVL)
  SetTCP(s, TCP_KEEPINTVL, static_cast<int>(kKeepAliveInterval.count()));
#endif
#if defined(TCP_KEEPCNT)
  SetTCP(s, TCP_KEEPCNT, kKeepAliveProbes);
#endif
#if defined(TCP_USER_TIMEOUT)
  // In milliseconds. With it set, Linux also ends a keep-alive round by this time rather than
  // by the count of probes; both come to the same 30 s.
  SetTCP(s, TCP_USER_TIMEOUT,
         static_cast<int>(std::chrono::milliseconds(kUnacknowledgedLimit).count()));
#elif defined(TCP_RXT_CONNDROPTIME)
  // In seconds, checked when a retransmission is due, so the drop may come one back-off later.
  SetTCP(s, TCP_RXT_CONNDROPTIME, static_cast<int>(kUnacknowledgedLimit.count()));
#endif
}

IPv6Bytes BytesOf(const asio::ip::address& a) {
  return a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes()
                   : a.to_v6().to_bytes();
}

// Why reach refuses the address ip (of the request for origin), or nothing.
std::optional<std::string> Refusal(const Reach& reach, const IPv6Bytes& ip, const std::string& text,
                                   const std::string& origin) {
  const AddressKind kind = KindOf(ip);
  if (reach.Allows(kind)) return std::nullopt;
  return platform::http::RefusedText(origin, text + " is " + std::string(KindText(kind)));
}

// Resolves host and connects to its addresses in turn until one accepts, passing over those
// that reach refuses (a refusal is the error when no address is left). dctx carries the
// connect deadline; ctx is the caller's, whose end is reported as such.
Task<Result<tcp::socket>> DialTCP(const Context& ctx, const Context& dctx, const std::string& host,
                                  const std::string& port_text, const Reach& reach = {},
                                  const std::string& origin = {}) {
  auto ex = co_await asio::this_coro::executor;
  const std::string where = JoinHostPort(host, port_text);
  const auto port = ParsePort(port_text);
  if (!port) co_return Fail("dial tcp " + where + ": invalid port");

  auto addrs = co_await dns::Lookup(dctx, host);
  if (ctx.Done()) co_return Fail(ctx.Err());
  if (dctx.Done()) co_return Fail("dial tcp " + where + ": i/o timeout");
  if (!addrs) co_return Fail("dial tcp: " + addrs.error().text);

  // g++ 12 destroys loop locals twice when a co_return leaves a loop body, so the loop only
  // breaks and every co_return stands after it.
  std::string first_error, refused;
  std::optional<tcp::socket> connected;
  bool cancelled = false;
  std::string timed_out;
  for (const auto& addr : *addrs) {
    if (auto why = Refusal(reach, BytesOf(addr), addr.to_string(), origin)) {
      if (refused.empty()) refused = std::move(*why);
      continue;
    }
    tcp::endpoint ep(addr, *port);
    const std::string name = "dial tcp " + JoinHostPort(addr.to_string(), port_text) + ": ";
    tcp::socket s(ex);
    boost::system::error_code ec;
    s.open(ep.protocol(), ec);
    if (ec) {
      if (first_error.empty()) first_error = name + "socket: " + ErrorText(ec);
      continue;
    }
    auto watch = dctx.OnDone([&s] {
      boost::system::error_code ignored;
      s.close(ignored);
    });
    auto [cec] = co_await s.async_connect(ep, use_tuple);
    watch.Release();
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    if (dctx.Done()) {
      timed_out = name + "i/o timeout";
      break;
    }
    if (!cec) {
      TuneSocket(s);
      connected.emplace(std::move(s));
      break;
    }
    if (first_error.empty()) first_error = name + "connect: " + ErrorText(cec);
  }
  if (cancelled) co_return Fail(ctx.Err());
  if (!timed_out.empty()) co_return Fail(timed_out);
  if (connected) co_return std::move(*connected);
  if (first_error.empty() && !refused.empty()) co_return Fail(refused);
  co_return Fail(first_error.empty() ? "dial tcp " + where + ": no address" : first_error);
}

// Asks the proxy on s for a tunnel to t.
Task<Status> Tunnel(const Context& ctx, const Context& dctx, tcp::socket& s, const Target& t,
                    const Proxy& proxy) {
  const std::string authority = JoinHostPort(t.host, t.port);
  const std::string what = "proxy CONNECT " + authority + ": ";
  auto watch = dctx.OnDone([&s] {
    boost::system::error_code ignored;
    s.close(ignored);
  });
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
  auto [wec, wn] = co_await http::async_write(s, req, use_tuple);
  if (ctx.Done()) co_return Fail(ctx.Err());
  if (dctx.Done()) co_return Fail(what + "i/o timeout");
  if (wec) co_return Fail(what + "write: " + ErrorText(wec));

  beast::flat_buffer buf;
  http::response_parser<http::empty_body> p;
  p.header_limit(kConnectReplyLimit);
  p.skip(true);  // a successful CONNECT answer has no body, whatever its headers say
  auto [rec, rn] = co_await http::async_read_header(s, buf, p, use_tuple);
  if (ctx.Done()) co_return Fail(ctx.Err());
  if (dctx.Done()) co_return Fail(what + "i/o timeout");
  if (rec == http::error::end_of_stream || rec == asio::error::eof)
    co_return Fail(what + "connection closed by proxy");
  if (rec) co_return Fail(what + rec.message());
  const auto& res = p.get();
  if (res.result_int() != 200) {
    co_return Fail(what + std::to_string(res.result_int()) + " " + std::string(res.reason()));
  }
  // The tunnel's first bytes belong to the target; a proxy has no business sending any first.
  if (buf.size() != 0) co_return Fail(what + "unexpected data after the answer");
  co_return Status{};
}

Task<Result<Transport>> Handshake(const Context& ctx, tcp::socket s, const Target& t) {
  auto ex = co_await asio::this_coro::executor;
  auto tls_ctx = ClientTLS();
  if (!tls_ctx) co_return tls_ctx.error();
  auto tls = std::make_unique<TlsSocket>(std::move(s), std::move(*tls_ctx));
  if (auto st = SetPeerName(*tls, t.host); !st) co_return st.error();

  auto hctx = WithTimeout(ctx, ex, kTLSHandshakeTimeout).first;
  auto watch = hctx.OnDone([&tls] {
    boost::system::error_code ignored;
    tls->next_layer().close(ignored);
  });
  auto ec = co_await tls->Handshake();
  watch.Release();
  if (ctx.Done()) co_return Fail(ctx.Err());
  if (ec && hctx.Done()) co_return Fail("tls: handshake timeout");
  if (ec) co_return Fail(HandshakeError(*tls, ec, t.host));
  co_return Transport(std::move(tls));
}

}  // namespace

std::string ErrorText(const boost::system::error_code& ec) {
  // Only the system's texts begin with a capital; the libraries' own are kept as written.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return LowerFirst(ec.message());
  return ec.message();
}

Result<Target> ParseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Fail("invalid URL: " + u.error().message());
  Target t;
  t.scheme = LowerAscii(u->scheme());
  const bool known =
      t.scheme == "http" || t.scheme == "https" || t.scheme == "ws" || t.scheme == "wss";
  if (!known) return Fail("unsupported protocol scheme \"" + std::string(u->scheme()) + "\"");
  if (u->encoded_host().empty()) return Fail("no Host in request URL");
  t.host = u->host_type() == boost::urls::host_type::ipv6 ? u->host_address() : u->host();
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : t.TLS() ? "443" : "80";
  t.host_header = std::string(u->encoded_host_and_port());
  t.resource = std::string(u->encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (u->has_query()) t.resource += "?" + std::string(u->encoded_query());
  return t;
}

Transport::Transport(tcp::socket s) : plain_(std::move(s)) {}

Transport::Transport(std::unique_ptr<TlsSocket> s) : tls_(std::move(s)) {}

void Transport::Close() {
  boost::system::error_code ignored;
  Socket().close(ignored);
}

namespace {

// op, after the loop has had a turn. An awaitable starts only when awaited, so op waits too.
template <class T>
Task<T> AfterTurn(Task<T> op) {
  co_await YieldTurn();
  co_return co_await std::move(op);
}

}  // namespace

// Read and Write are not coroutines themselves: the socket's operation is awaited directly by
// the caller, one coroutine less per message.
Task<std::pair<boost::system::error_code, std::size_t>> Transport::Read(
    asio::mutable_buffer into, asio::mutable_buffer spare) {
  auto op = tls_ ? tls_->ReadNow(into) : ReadNow(*plain_, into, spare);
  if (TurnIsDue()) return AfterTurn(std::move(op));
  return op;
}

Task<boost::system::error_code> Transport::Write(asio::const_buffer b) {
  auto op = tls_ ? tls_->Write(b) : WriteNow(*plain_, b);
  if (TurnIsDue()) return AfterTurn(std::move(op));
  return op;
}

void teardown(boost::beast::role_type role, Transport& t, boost::system::error_code& ec) {
  if (auto* tls = t.TLS())
    tls->teardown(role, ec);
  else
    boost::beast::websocket::teardown(role, t.Socket(), ec);
}

namespace {

Task<void> ReadUntilPeerEnds(tcp::socket& s) {
  std::array<char, 1024> junk;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(junk), use_tuple);
    if (ec) co_return;
  }
}

}  // namespace

Task<boost::system::error_code> Teardown(Transport& t) {
  if (auto* tls = t.TLS()) {
    // A lost alert does not stop the TCP teardown.
    co_await tls->async_close_notify(use_tuple);
  }
  tcp::socket& s = t.Socket();
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return ec;
  // The wait's end cancels the read; the socket stays open for the caller to close.
  auto limit = WithTimeout(Context(), s.get_executor(), kTeardownWait).first;
  auto watch = limit.OnDone([&s] {
    boost::system::error_code ignored;
    s.cancel(ignored);
  });
  co_await ReadUntilPeerEnds(s);
  co_return boost::system::error_code{};
}

Task<Result<Connection>> Connect(Context ctx, Target t, Reach reach) {
  auto ex = co_await asio::this_coro::executor;
  if (ctx.Done()) co_return Fail(ctx.Err());
  auto proxy = ProxyFor(ProxyEnv::FromEnvironment(), t.scheme, t.host, t.port);
  if (!proxy) co_return proxy.error();
  const std::string origin = t.Origin();
  // Through a proxy the address in the URL is all there is to judge; the proxy's own address
  // is the user's choice, not the redirect's.
  AddressKind reached = AddressKind::kPublic;
  if (auto ip = ParseIP(t.host); ip && *proxy) {
    if (auto why = Refusal(reach, ip->bytes, t.host, origin)) co_return Fail(*why);
    reached = KindOf(ip->bytes);
  }

  auto dctx = WithTimeout(ctx, ex, kConnectTimeout).first;
  // Not a conditional expression: g++ 12 mishandles co_await inside one.
  const std::string& host = *proxy ? (*proxy)->host : t.host;
  const std::string& port = *proxy ? (*proxy)->port : t.port;
  auto sock = co_await DialTCP(ctx, dctx, host, port, *proxy ? Reach{} : reach, origin);
  if (!sock) {
    if (*proxy && !ctx.Done()) co_return Fail("proxyconnect tcp: " + sock.error().text);
    co_return sock.error();
  }
  if (!*proxy) {
    boost::system::error_code ec;
    const auto peer = sock->remote_endpoint(ec);
    if (!ec) reached = KindOf(BytesOf(peer.address()));
  }
  if (*proxy && t.scheme == "http") {
    // Plain HTTP goes to the proxy as it is, the request naming the whole URL.
    co_return Connection{Transport(std::move(*sock)), std::move(*proxy), reached};
  }
  if (*proxy) {
    if (auto st = co_await Tunnel(ctx, dctx, *sock, t, **proxy); !st) co_return st.error();
  }
  if (!t.TLS()) co_return Connection{Transport(std::move(*sock)), std::nullopt, reached};
  auto tls = co_await Handshake(ctx, std::move(*sock), t);
  if (!tls) co_return tls.error();
  co_return Connection{std::move(*tls), std::nullopt, reached};
}

}  // namespace platform::net
