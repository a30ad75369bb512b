// The connect path shared by the HTTP and WebSocket clients: parse the URL, pick the proxy from
// the environment, resolve through platform::dns and connect over TCP (30 s, addresses tried in
// order, TCP keep-alive tightened), open a CONNECT tunnel through the proxy where one is needed,
// and run the TLS handshake (10 s). The result is one stream type for plain and TLS connections.
//
//   auto t = platform::net::ParseTarget("https://api.example.com/x");
//   auto c = co_await platform::net::Connect(ctx, *t);
//   if (!c) fail(c.error().text);   // dial tcp 127.0.0.1:9: connect: connection refused
//   co_await http::async_write(c->stream, req, platform::use_tuple);
#pragma once

#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/async/context.h"
#include "internal/platform/base/asio.h"
#include "internal/platform/base/result.h"
#include "internal/platform/http/proxy.h"
#include "internal/platform/net/ip.h"
#include "internal/platform/net/tcp.h"
#include "internal/platform/net/tls.h"

namespace platform::net {

// Connecting, resolving included, may take this long; a dead address must not stall for ever.
inline constexpr auto kConnectTimeout = std::chrono::seconds(30);
// A TLS handshake that takes longer than this is given up.
inline constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
// The agent sends no pings of its own, so TCP alone notices a path that went silent: within
// kKeepAliveIdle + kKeepAliveProbes * kKeepAliveInterval = 30 s of hearing nothing on an idle
// connection, at the cost of one empty segment and its answer every 15 s; and, where the system
// bounds retransmission (TCP_USER_TIMEOUT on Linux, TCP_RXT_CONNDROPTIME on macOS), within
// kUnacknowledgedLimit of sending data that is never acknowledged, which keep-alive does not
// cover. A peer that keeps its receive window shut that long counts as dead too on Linux.
inline constexpr auto kKeepAliveIdle = std::chrono::seconds(15);
inline constexpr auto kKeepAliveInterval = std::chrono::seconds(5);
inline constexpr int kKeepAliveProbes = 3;
inline constexpr auto kUnacknowledgedLimit = std::chrono::seconds(30);

// Where a URL leads.
struct Target {
  std::string scheme;       // "http", "https", "ws" or "wss", lower case
  std::string host;         // without brackets, percent-decoded
  std::string port;         // as written, or the scheme's default
  std::string host_header;  // host and port as the URL writes them, the Host header's value
  std::string resource;     // path and query, "/" at least

  bool TLS() const { return scheme == "https" || scheme == "wss"; }
  // The URL in absolute form, as a request through a proxy names it.
  std::string Absolute() const { return scheme + "://" + host_header + resource; }
  // Scheme, host and port as the URL writes them: "https://api.example.com:8443".
  std::string Origin() const { return scheme + "://" + host_header; }
};

// Parses an absolute http, https, ws or wss URL. The error is the cause alone:
// "unsupported protocol scheme \"ftp\"", "no Host in request URL", "invalid URL: ...".
Result<Target> ParseTarget(std::string_view url);

// A connected TCP stream, with TLS on top or not: an AsyncStream for Beast's HTTP and WebSocket
// algorithms.
class Transport {
 public:
  using executor_type = asio::any_io_executor;

  explicit Transport(asio::ip::tcp::socket s);
  explicit Transport(std::unique_ptr<TlsSocket> s);
  Transport(Transport&&) noexcept = default;
  Transport& operator=(Transport&&) noexcept = default;

  executor_type get_executor() { return Socket().get_executor(); }
  asio::ip::tcp::socket& Socket() { return tls_ ? tls_->next_layer() : *plain_; }
  TlsSocket* TLS() { return tls_.get(); }
  // Closes the socket at once; operations under way complete with an error.
  void Close();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_)
            tls_->async_read_some(b, std::move(handler));
          else
            plain_->async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_)
            tls_->async_write_some(b, std::move(handler));
          else
            plain_->async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

  // The frame connection's reads and writes (ReadNow, WriteNow of tcp.h): they pass through
  // the loop only when they wait, and once every kTurnsPerYield calls, so that a peer that never
  // lets them wait cannot keep the loop's other tasks from running. A read over TLS fills into
  // alone.
  Task<std::pair<boost::system::error_code, std::size_t>> Read(asio::mutable_buffer into,
                                                               asio::mutable_buffer spare);
  Task<boost::system::error_code> Write(asio::const_buffer b);

  friend void beast_close_socket(Transport& t) { t.Close(); }

 private:
  static constexpr unsigned kTurnsPerYield = 16;
  // True once every kTurnsPerYield calls: the call gives the loop a turn first.
  bool TurnIsDue() { return ++turns_ % kTurnsPerYield == 0; }

  std::optional<asio::ip::tcp::socket> plain_;
  std::unique_ptr<TlsSocket> tls_;
  unsigned turns_ = 0;
};

// The WebSocket closing handshake's end of the transport (Beast finds these by argument lookup).
void teardown(boost::beast::role_type role, Transport& t, boost::system::error_code& ec);

// How long the end of a closing handshake waits for the peer to close TCP. A peer that never
// does (after a broken frame, say) must not hold the connection, and whoever waits on it, open.
inline constexpr auto kTeardownWait = std::chrono::seconds(5);

// The TLS closing alert where there is TLS, our half of TCP shut, then what the peer still sends
// is read and dropped until it closes its half or kTeardownWait has passed.
Task<boost::system::error_code> Teardown(Transport& t);

template <class Handler>
void async_teardown(boost::beast::role_type, Transport& t, Handler&& handler) {
  asio::co_spawn(
      t.get_executor(), Teardown(t),
      [h = std::forward<Handler>(handler)](
          std::exception_ptr, boost::system::error_code ec) mutable { std::move(h)(ec); });
}

struct Connection {
  Transport stream;
  // Set when requests go to this proxy in absolute form (plain http through a proxy); other
  // proxied connections are CONNECT tunnels and look direct.
  std::optional<Proxy> forward;
  // The kind of address connected to; through a proxy, that of the address the URL names, and
  // public for a name, which the proxy looks up.
  AddressKind reached = AddressKind::kPublic;
};

// Where a redirected request may connect. A redirect may lead to a public address, and of the
// others only to the kind that the chain's first request reached, the service's own: a service
// on loopback may send the client to another port of loopback, one on the internet may not
// send it into this computer or the networks around it. The address judged is the one that the
// connect uses, after the look-up, so a name that resolves elsewhere the second time is caught
// as well as an address in the URL; through a proxy, which looks names up itself, only an
// address in the URL can be judged.
struct Reach {
  bool redirected = false;  // false: the chain's first request, which goes where it is sent
  AddressKind home = AddressKind::kPublic;
  bool Allows(AddressKind k) const { return !redirected || k == AddressKind::kPublic || k == home; }
};

// Connects to t: directly or through the environment's proxy, with TLS for https and wss, to an
// address that reach allows. Ends with ctx (the error is then ctx's own text). Error texts:
//   dial tcp 127.0.0.1:9: connect: connection refused
//   dial tcp 10.0.0.1:443: i/o timeout
//   dial tcp: lookup example.invalid: no such host
//   proxyconnect tcp: dial tcp 127.0.0.1:3128: connect: connection refused
//   proxy CONNECT api.example.com:443: 403 Forbidden
//   tls: certificate verify failed: self-signed certificate
//   tls: handshake timeout
//   redirect to http://localhost:8080 refused: 127.0.0.1 is a loopback address
Task<Result<Connection>> Connect(Context ctx, Target t, Reach reach = {});

// The text of a system error as tools print it: "connection refused".
std::string ErrorText(const boost::system::error_code& ec);

}  // namespace platform::net
