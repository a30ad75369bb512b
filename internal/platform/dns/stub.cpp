#include "internal/platform/dns/stub.h"

#include <array>
#include <functional>
#include <memory>
#include <span>

#include "internal/platform/base/ascii.h"
#include "internal/platform/dns/wire.h"
#include "internal/platform/net/hostport.h"
#include "internal/platform/os/random.h"

namespace platform::dns {

namespace {

constexpr std::string_view kTimeout = "i/o timeout";
constexpr std::string_view kNoSuchHost = "no such host";
constexpr std::string_view kMisbehaving = "server misbehaving";

// A socket's time limit within the lookup's context: its end, by the time limit or the lookup's
// end, closes the socket, so that the pending operation and every later one fail at once.
// Declare it after the socket it guards, so that it goes first.
struct Limit {
  Limit(const Executor& ex, const Context& parent, std::chrono::steady_clock::duration d,
        std::function<void()> abort)
      : ctx(WithTimeout(parent, ex, d).first), watch(ctx.OnDone(std::move(abort))) {}
  Context ctx;
  Context::Watch watch;
};

template <class Socket>
std::function<void()> Closer(Socket& s) {
  return [&s] {
    boost::system::error_code ignored;
    s.close(ignored);
  };
}

// The system's text of an error, in lower case as our other causes are.
std::string ErrorText(const boost::system::error_code& ec) { return LowerFirst(ec.message()); }

// What made a socket operation fail: the lookup's end, the time limit, or the socket itself.
std::string Cause(const Context& ctx, const Limit& limit, const boost::system::error_code& ec) {
  if (ctx.Done()) return ctx.Err();
  if (limit.ctx.Done()) return std::string(kTimeout);
  return ErrorText(ec);
}

// Query ids are the only secret that keeps an off-path forger out, so they come from the
// secure random source.
Result<std::uint16_t> RandomId() {
  auto b = SecureRandom(2);
  if (!b) return b.error();
  return static_cast<std::uint16_t>(static_cast<unsigned char>((*b)[0]) << 8 |
                                    static_cast<unsigned char>((*b)[1]));
}

template <class Protocol>
Task<Result<typename Protocol::socket>> Connect(const Context& ctx, std::string_view net,
                                                const std::string& server,
                                                const typename Protocol::endpoint& ep) {
  auto ex = co_await asio::this_coro::executor;
  typename Protocol::socket s(ex);
  const std::string what = "dial " + std::string(net) + " " + server + ": ";
  if (ctx.Done()) co_return Error{what + ctx.Err()};
  Limit limit(ex, ctx, kDialTimeout, Closer(s));
  auto [ec] = co_await s.async_connect(ep, use_tuple);
  if (ec) co_return Error{what + Cause(ctx, limit, ec)};
  co_return std::move(s);
}

}  // namespace

// One question of a lookup (A or AAAA) across its tries.
struct Stub::Ask {
  std::uint16_t type = 0;
  std::uint16_t id = 0;                // of the query in flight
  std::optional<wire::Message> reply;  // the answer of the current try
  bool done = false;
  std::vector<asio::ip::address> addrs;
};

bool Stub::TakeAnswer(const std::vector<Ask*>& asks, const std::string& name,
                      wire::Message& reply) {
  for (Ask* a : asks) {
    if (!a->reply && wire::Answers(reply, a->id, name, a->type)) {
      a->reply = std::move(reply);
      return true;
    }
  }
  return false;
}

Stub::Stub(std::vector<std::string> servers, StubOptions options) : options_(options) {
  if (options_.attempts < 1) options_.attempts = 1;
  for (auto& text : servers) {
    Server s;
    s.text = std::move(text);
    if (auto hp = SplitHostPort(s.text)) {
      boost::system::error_code ec;
      auto addr = asio::ip::make_address(hp->host, ec);
      auto port = ParsePort(hp->port);
      if (!ec && port) {
        s.address = addr;
        s.port = *port;
      }
    }
    servers_.push_back(std::move(s));
  }
}

Result<const Stub::Server*> Stub::NextServer() {
  if (servers_.empty()) return Error{"no DNS servers"};
  const auto turn = static_cast<std::uint64_t>(turn_.fetch_add(1));
  return &servers_[turn % servers_.size()];
}

Task<Result<asio::ip::udp::socket>> Stub::DialUdp(const Context& ctx) {
  auto server = NextServer();
  if (!server) co_return server.error();
  const Server& s = **server;
  if (!s.address) co_return Error{"dial udp " + s.text + ": not an IP address and port"};
  co_return co_await Connect<asio::ip::udp>(ctx, "udp", s.text, {*s.address, s.port});
}

Task<Result<asio::ip::tcp::socket>> Stub::DialTcp(const Context& ctx) {
  auto server = NextServer();
  if (!server) co_return server.error();
  const Server& s = **server;
  if (!s.address) co_return Error{"dial tcp " + s.text + ": not an IP address and port"};
  co_return co_await Connect<asio::ip::tcp>(ctx, "tcp", s.text, {*s.address, s.port});
}

Task<Status> Stub::AskUdp(const Context& ctx, const std::string& name, std::vector<Ask*> asks) {
  auto dialed = co_await DialUdp(ctx);
  if (!dialed) co_return dialed.error();
  auto& sock = *dialed;
  Limit limit(sock.get_executor(), ctx, options_.timeout, Closer(sock));

  for (Ask* a : asks) {
    auto id = RandomId();
    if (!id) co_return id.error();
    a->id = *id;
    auto query = wire::EncodeQuery(a->id, name, a->type);
    if (!query) co_return query.error();
    auto [ec, n] = co_await sock.async_send(asio::buffer(*query), use_tuple);
    if (ec) co_return Error{Cause(ctx, limit, ec)};
  }

  // The socket is connected, so the kernel drops datagrams from any other source; what is
  // left must still carry our id and question, and anything else is ignored.
  std::vector<std::uint8_t> buf(wire::kMaxUdpMessage);
  std::size_t waiting = asks.size();
  while (waiting > 0) {
    auto [ec, n] = co_await sock.async_receive(asio::buffer(buf), use_tuple);
    if (ec) co_return Error{Cause(ctx, limit, ec)};
    auto m = wire::Decode(std::span(buf.data(), n));
    if (m && TakeAnswer(asks, name, *m)) --waiting;
  }
  co_return Status{};
}

Task<Status> Stub::AskTcp(const Context& ctx, const std::string& name, std::vector<Ask*> asks) {
  auto dialed = co_await DialTcp(ctx);
  if (!dialed) co_return dialed.error();
  auto& sock = *dialed;
  Limit limit(sock.get_executor(), ctx, options_.timeout, Closer(sock));

  // All questions go out at once, each with its 2-byte length (RFC 1035 4.2.2).
  std::vector<std::uint8_t> out;
  for (Ask* a : asks) {
    auto id = RandomId();
    if (!id) co_return id.error();
    a->id = *id;
    auto query = wire::EncodeQuery(a->id, name, a->type);
    if (!query) co_return query.error();
    out.push_back(static_cast<std::uint8_t>(query->size() >> 8));
    out.push_back(static_cast<std::uint8_t>(query->size()));
    out.insert(out.end(), query->begin(), query->end());
  }
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(out), use_tuple); ec) {
    co_return Error{Cause(ctx, limit, ec)};
  }

  std::vector<std::uint8_t> body;
  std::size_t waiting = asks.size();
  while (waiting > 0) {
    std::array<std::uint8_t, 2> prefix{};
    if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(prefix), use_tuple); ec) {
      co_return Error{Cause(ctx, limit, ec)};
    }
    // The prefix bounds a message at 64 KiB; anything shorter than a header is no answer.
    const std::size_t size = std::size_t{prefix[0]} << 8 | prefix[1];
    if (size < wire::kHeaderSize) co_return Error{std::string(kMisbehaving)};
    body.resize(size);
    if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(body), use_tuple); ec) {
      co_return Error{Cause(ctx, limit, ec)};
    }
    auto m = wire::Decode(body);
    if (m && TakeAnswer(asks, name, *m)) --waiting;
  }
  co_return Status{};
}

// Each try asks the questions still open on one UDP connection to the server of the next
// turn, then the truncated ones over TCP to the server of the turn after. NXDOMAIN ends the
// lookup; SERVFAIL, other error codes, time-outs and socket errors move on to the next try.
// Once a try has brought addresses of either family, the other is not asked again: a server
// that drops AAAA questions must not cost every remaining try.
Task<Result<std::vector<asio::ip::address>>> Stub::Lookup(Context ctx, std::string name) {
  if (ctx.Done()) co_return Error{ctx.Err()};
  if (!wire::EncodeQuery(0, name, wire::kTypeA)) co_return Error{std::string(kNoSuchHost)};

  std::array<Ask, 2> asks;
  asks[0].type = wire::kTypeA;
  asks[1].type = wire::kTypeAAAA;
  std::string last_error{kTimeout};
  const auto tries =
      static_cast<std::size_t>(options_.attempts) * std::max<std::size_t>(servers_.size(), 1);
  bool found = false;
  for (std::size_t t = 0; t < tries && !found; ++t) {
    std::vector<Ask*> open;
    for (auto& a : asks) {
      if (a.done) continue;
      a.reply.reset();
      open.push_back(&a);
    }
    if (open.empty()) break;

    auto udp = co_await AskUdp(ctx, name, open);
    if (ctx.Done()) co_return Error{ctx.Err()};
    if (!udp) last_error = udp.error().text;

    std::vector<Ask*> truncated;
    for (Ask* a : open) {
      if (a->reply && a->reply->truncated && a->reply->rcode == wire::kRcodeNoError) {
        a->reply.reset();
        truncated.push_back(a);
      }
    }
    if (!truncated.empty()) {
      auto tcp = co_await AskTcp(ctx, name, truncated);
      if (ctx.Done()) co_return Error{ctx.Err()};
      if (!tcp) last_error = tcp.error().text;
    }

    for (Ask* a : open) {
      if (!a->reply) continue;
      switch (a->reply->rcode) {
        case wire::kRcodeNoError:
          a->done = true;
          a->addrs = wire::Addresses(*a->reply, name, a->type);
          found = found || !a->addrs.empty();
          break;
        case wire::kRcodeNXDomain:
          co_return Error{std::string(kNoSuchHost)};
        default:
          last_error = kMisbehaving;
          break;
      }
    }
  }

  std::vector<asio::ip::address> out;
  for (const auto& a : asks) out.insert(out.end(), a.addrs.begin(), a.addrs.end());
  if (!out.empty()) co_return out;
  if (asks[0].done && asks[1].done) co_return Error{std::string(kNoSuchHost)};
  co_return Error{last_error};
}

}  // namespace platform::dns
