// The far ends of the tunnel benchmark (bench/tunnel.py), fast enough not to be what is measured.
//
//   tunnel_peer device ADDR BYTES
//   tunnel_peer service PORT BYTES ROUNDS TUNNELS TARGET PHASES AGENT_PID [CERT KEY]
//   tunnel_peer tcp HOST BASE_PORT BYTES ROUNDS PHASES [MIDDLE_PIDS]
//   tunnel_peer tls BASE_PORT BYTES ROUNDS PHASES CERT KEY [MIDDLE_PIDS]
//   tunnel_peer dial ADDR BASE_PORT BYTES PHASES
//
// "device" listens on ADDR:5555 (source), 5556 (sink), 5557 (echo), 5558 (whole packets) and
// 5559 (whole requests answered briefly). "service" is the remote side as the agent sees it, on
// 127.0.0.1:PORT (TLS with CERT and KEY): it accepts the signature, holds the control
// connection, asks for tunnels to TARGET and runs the phases over them. "tcp" runs the same
// phases over plain TCP to HOST:BASE_PORT+k, k the phase's device port less 5555 (the device
// itself, or a relay in front of it). "tls" is the service side of a TLS relay: it listens on
// 127.0.0.1:BASE_PORT+k with TLS and runs phase k over the connection that arrives there;
// "dial" is then the device, dialling the relay at ADDR:BASE_PORT+k for each phase instead of
// listening. PHASES is a comma list of up, down, rtt, rtt_split, exchange and (service) many;
// MIDDLE_PIDS a comma list of the relays' pids, one for all phases or one per device port.
//
// Each phase prints one JSON line: throughput up (device to service) and down, the round-trip
// times of small messages (one write each, and ADB-like: header and payload written apart,
// answered whole), request/answer exchanges (64 KiB from the service, 16 bytes back, the next
// only after the answer), and for the service the agent's resident memory with TUNNELS tunnels
// open. CPU seconds are taken from /proc for the process in the middle (the agent or the
// relay) and from getrusage for this one; the TLS channels name their negotiated suite.
#include <openssl/err.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(use_awaitable);

constexpr unsigned short kSourcePort = 5555;  // device -> service: waits for one byte, sends BYTES
constexpr unsigned short kSinkPort = 5556;    // service -> device: reads BYTES, answers one byte
constexpr unsigned short kEchoPort = 5557;    // every byte back
// Answers each whole 64-byte request with 64 bytes, as a device answers whole ADB packets.
constexpr unsigned short kPacketPort = 5558;
// Answers each whole request of kExchangeRequest bytes with kExchangeAnswer bytes: a push of
// one block and its acknowledgement.
constexpr unsigned short kExchangePort = 5559;
constexpr std::size_t kExchangeRequest = 64 * 1024;
constexpr std::size_t kExchangeAnswer = 16;
// An ADB packet's header, written before its payload.
constexpr std::size_t kAdbHeader = 24;
// The service's messages towards the device; the agent reads them in 32 KiB pieces anyway.
constexpr std::size_t kDownMessage = 64 * 1024;
constexpr std::size_t kIoBuffer = 1 << 20;  // device and reader buffers: never the limit
constexpr std::size_t kRttMessage = 64;     // bytes: one small ADB packet
constexpr int kRttWarmup = 50;              // round trips before timing starts
// A phase whose round trips stall (Nagle meeting delayed acknowledgements, some 40 ms each)
// stops after this long; the rounds it managed are reported.
constexpr auto kRttTimeLimit = std::chrono::seconds(5);
// Per tunnel in the many-tunnels phase: more than a copy buffer, so every buffer is touched.
constexpr std::size_t kManyBytes = 256 * 1024;
constexpr std::size_t kManyMessage = 16 * 1024;

// The phases in the order they run, with the device port each one talks to.
struct Phase {
  const char* name;
  unsigned short port;
};
constexpr Phase kPhases[] = {{"up", kSourcePort},
                             {"down", kSinkPort},
                             {"rtt", kEchoPort},
                             {"rtt_split", kPacketPort},
                             {"exchange", kExchangePort}};
constexpr unsigned short kFirstDevicePort = kSourcePort;

std::set<std::string> ParsePhases(const std::string& list) {
  std::set<std::string> out;
  std::stringstream in(list);
  for (std::string p; std::getline(in, p, ',');) {
    bool known = p == "many";
    for (const auto& ph : kPhases) known = known || p == ph.name;
    if (!known) throw std::runtime_error("unknown phase " + p);
    out.insert(p);
  }
  return out;
}

// The middle's pid for each phase: one pid for all, or one per device port.
std::vector<pid_t> ParsePids(const std::string& list) {
  std::vector<pid_t> pids;
  std::stringstream in(list);
  for (std::string p; std::getline(in, p, ',');) pids.push_back(std::stoi(p));
  if (pids.size() == 1) pids.resize(std::size(kPhases), pids[0]);
  pids.resize(std::size(kPhases), -1);
  return pids;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// utime and stime of a process, in seconds; -1 when they cannot be read.
struct ProcTimes {
  double user = -1, system = -1;
  double Total() const { return user < 0 ? -1 : user + system; }
};
ProcTimes ProcCpu(pid_t pid) {
  if (pid <= 0) return {};
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string s; rest >> s;) fields.push_back(s);
  // Field 3 (state) is fields[0]; utime and stime are fields 14 and 15.
  if (fields.size() < 13) return {};
  const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {std::stod(fields[11]) / tick, std::stod(fields[12]) / tick};
}

double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// How often the process's threads went to sleep (voluntary context switches), summed over the
// threads alive now; -1 when the process is not known.
long Sleeps(pid_t pid) {
  if (pid <= 0) return -1;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  long sum = 0;
  bool any = false;
  std::error_code gone;  // the process may have ended
  for (const auto& t : std::filesystem::directory_iterator(tasks, gone)) {
    std::ifstream f(t.path() / "status");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        sum += std::stol(line.substr(24));
        any = true;
      }
    }
  }
  return any ? sum : -1;
}

// CPU of the middle process and of this one over a phase, and the middle's sleeps: each one a
// wait for the socket that a wake-up ended.
struct CpuMeter {
  pid_t middle;
  ProcTimes middle0 = ProcCpu(middle);
  long sleeps0 = Sleeps(middle);
  double self0 = SelfCpu();
  std::string Json() const {
    char out[200];
    const ProcTimes m = ProcCpu(middle);
    const long sleeps = Sleeps(middle);
    const bool known = m.user >= 0 && middle0.user >= 0;
    // The middle's user-space share apart: the kernel's copies are the same for every middle.
    std::snprintf(out, sizeof out,
                  "\"middle_cpu\":%.3f,\"middle_user_cpu\":%.3f,\"middle_sleeps\":%ld,"
                  "\"self_cpu\":%.3f",
                  known ? m.Total() - middle0.Total() : -1.0, known ? m.user - middle0.user : -1.0,
                  sleeps >= 0 && sleeps0 >= 0 ? sleeps - sleeps0 : -1L, SelfCpu() - self0);
    return out;
  }
};

// ---- the byte channels the phases run over

// The service side's TLS: OpenSSL reads and writes the non-blocking socket itself, and each
// record goes out in its own send as it is made, as TLS servers commonly write (Go's crypto/tls,
// stunnel). asio::ssl::stream, used here before, passed every record through a memory BIO (two
// more copies), cut gathered writes at 8 KiB and went through the loop per record; that made
// this side the slower end of an exchange, with the middle waiting for it.
class TlsStream {
 public:
  using executor_type = tcp::socket::executor_type;

  TlsStream(tcp::socket s, ssl::context& ctx)
      : sock_(std::move(s)), ssl_(SSL_new(ctx.native_handle())) {
    sock_.non_blocking(true);
    SSL_set_fd(ssl_, sock_.native_handle());
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, kReadAhead);
    SSL_set_accept_state(ssl_);
  }
  TlsStream(TlsStream&& o) noexcept
      : sock_(std::move(o.sock_)), ssl_(std::exchange(o.ssl_, nullptr)) {}
  TlsStream& operator=(TlsStream&&) = delete;
  ~TlsStream() {
    if (ssl_) SSL_free(ssl_);
  }

  executor_type get_executor() { return sock_.get_executor(); }
  tcp::socket& next_layer() { return sock_; }
  SSL* native_handle() { return ssl_; }

  awaitable<void> Handshake() {
    for (;;) {
      const int r = SSL_do_handshake(ssl_);
      if (r == 1) co_return;
      const int e = SSL_get_error(ssl_, r);
      ERR_clear_error();
      if (e == SSL_ERROR_WANT_READ)
        co_await sock_.async_wait(tcp::socket::wait_read, use_awaitable);
      else if (e == SSL_ERROR_WANT_WRITE)
        co_await sock_.async_wait(tcp::socket::wait_write, use_awaitable);
      else
        throw std::runtime_error("tls handshake failed");
    }
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<false>{this, First<asio::mutable_buffer>(b)}, token, sock_);
  }

  // Gathered buffers (a frame's head and payload) are joined first, up to kJoin bytes.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    asio::const_buffer first = First<asio::const_buffer>(b);
    if (first.size() < kJoin && asio::buffer_size(b) > first.size()) {
      joined_.resize(std::min(asio::buffer_size(b), kJoin));
      joined_.resize(asio::buffer_copy(asio::buffer(joined_), b));
      first = asio::buffer(joined_);
    }
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<true>{this, asio::mutable_buffer(const_cast<void*>(first.data()), first.size())}, token,
        sock_);
  }

  // The closing alert, best effort, then the TCP teardown (Beast's closing handshake).
  friend void teardown(beast::role_type, TlsStream& s, boost::system::error_code& ec) {
    SSL_shutdown(s.ssl_);
    ERR_clear_error();
    s.sock_.shutdown(tcp::socket::shutdown_both, ec);
    s.sock_.close(ec);
  }
  template <class Handler>
  friend void async_teardown(beast::role_type role, TlsStream& s, Handler&& handler) {
    boost::system::error_code ec;
    teardown(role, s, ec);
    asio::post(s.get_executor(), asio::append(std::forward<Handler>(handler), ec));
  }

 private:
  static constexpr std::size_t kJoin = 64 * 1024;
  static constexpr int kReadAhead = 64 * 1024;

  template <class B, class Buffers>
  static B First(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it)
      if (B b = *it; b.size() != 0) return b;
    return B();
  }

  // SSL_read (as many records as are read already, up to the buffer's end) or SSL_write (its
  // records sent one by one); waits for the socket while OpenSSL asks for it.
  template <bool Write>
  struct Op {
    TlsStream* s;
    asio::mutable_buffer b;
    bool waited = false;
    bool done = false;
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n_done = 0) {
      if (done) return self.complete(ec, n_done);
      if (ec) return self.complete(ec, 0);
      if (b.size() == 0) return Done(self, {}, 0);
      auto* p = static_cast<char*>(b.data());
      const int len = static_cast<int>(std::min<std::size_t>(b.size(), 1 << 30));
      int n = Write ? SSL_write(s->ssl_, p, len) : SSL_read(s->ssl_, p, len);
      if (n > 0) {
        std::size_t got = static_cast<std::size_t>(n);
        if constexpr (!Write) {
          while (got < b.size() && SSL_has_pending(s->ssl_)) {
            const int more = SSL_read(s->ssl_, p + got, static_cast<int>(b.size() - got));
            if (more <= 0) {
              ERR_clear_error();
              break;
            }
            got += static_cast<std::size_t>(more);
          }
        }
        return Done(self, {}, got);
      }
      const int e = SSL_get_error(s->ssl_, n);
      ERR_clear_error();
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        waited = true;
        return s->sock_.async_wait(
            e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
            std::move(self));
      }
      const boost::system::error_code failed = e == SSL_ERROR_ZERO_RETURN
                                                   ? make_error_code(asio::error::eof)
                                                   : make_error_code(asio::error::connection_reset);
      Done(self, failed, 0);
    }
    // A completion that did not wait still goes through the loop, as asio's own do.
    template <class Self>
    void Done(Self& self, boost::system::error_code ec, std::size_t n) {
      if (waited) return self.complete(ec, n);
      done = true;
      asio::post(s->sock_.get_executor(), asio::append(std::move(self), ec, n));
    }
  };

  tcp::socket sock_;
  SSL* ssl_;
  std::vector<char> joined_;
};

// The suite a TLS stream negotiated; empty for plain TCP.
template <class S>
std::string CipherOf(S& s) {
  if constexpr (std::is_same_v<S, TlsStream>) {
    const SSL_CIPHER* c = SSL_get_current_cipher(s.native_handle());
    return c ? SSL_CIPHER_get_name(c) : "";
  } else {
    return "";
  }
}

// Plain TCP or TLS over it, as a relay's far end sees it.
template <class S>
struct StreamChannel {
  S sock;
  std::string Cipher() { return CipherOf(sock); }
  awaitable<void> Send(asio::const_buffer b) { co_await asio::async_write(sock, b, use_awaitable); }
  // 0 at the end.
  awaitable<std::size_t> RecvSome(asio::mutable_buffer b) {
    auto [ec, n] = co_await sock.async_read_some(b, use_tuple);
    co_return ec ? 0 : n;
  }
  awaitable<void> Close() {
    // No closing alert over TLS: the relay ends both sides when TCP ends, as it would after one.
    boost::system::error_code ignored;
    auto& s = boost::beast::get_lowest_layer(sock);
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
    co_return;
  }
};
using TcpChannel = StreamChannel<tcp::socket>;

template <class Next>
struct WsChannel {
  explicit WsChannel(Next&& n) : ws(std::move(n)) {
    ws.auto_fragment(false);
    ws.read_message_max(0);
    ws.binary(true);
  }
  websocket::stream<Next> ws;
  std::string Cipher() { return CipherOf(ws.next_layer()); }
  awaitable<void> Send(asio::const_buffer b) { co_await ws.async_write(b, use_awaitable); }
  awaitable<std::size_t> RecvSome(asio::mutable_buffer b) {
    auto [ec, n] = co_await ws.async_read_some(b, use_tuple);
    co_return ec ? 0 : n;
  }
  awaitable<void> Close() {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
    // Read on to the agent's answering close.
    beast::flat_buffer junk;
    while (!ec) std::tie(ec, std::ignore) = co_await ws.async_read(junk, use_tuple);
  }
};

// ---- the phases, the same over every channel

template <class Ch>
awaitable<std::size_t> RecvAtLeast(Ch& ch, std::vector<char>& buf, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    std::size_t n = co_await ch.RecvSome(asio::buffer(buf));
    if (n == 0) break;
    got += n;
  }
  co_return got;
}

template <class Ch>
awaitable<void> Up(Ch& ch, const std::string& mode, std::size_t bytes, pid_t middle) {
  std::vector<char> buf(kIoBuffer);
  CpuMeter cpu{middle};
  const auto t0 = Clock::now();
  char go = 'g';
  co_await ch.Send(asio::buffer(&go, 1));
  std::size_t got = co_await RecvAtLeast(ch, buf, bytes);
  const double secs = Seconds(Clock::now() - t0);
  std::printf(
      "{\"mode\":\"%s\",\"phase\":\"up\",\"bytes\":%zu,\"secs\":%.4f,\"cipher\":\"%s\",%s}\n",
      mode.c_str(), got, secs, ch.Cipher().c_str(), cpu.Json().c_str());
  std::fflush(stdout);
  co_await ch.Close();
}

template <class Ch>
awaitable<void> Down(Ch& ch, const std::string& mode, std::size_t bytes, pid_t middle) {
  std::vector<char> msg(kDownMessage, 'd'), ack(16);
  CpuMeter cpu{middle};
  const auto t0 = Clock::now();
  for (std::size_t sent = 0; sent < bytes;) {
    std::size_t n = std::min(msg.size(), bytes - sent);
    co_await ch.Send(asio::buffer(msg.data(), n));
    sent += n;
  }
  std::size_t got = co_await RecvAtLeast(ch, ack, 1);
  const double secs = Seconds(Clock::now() - t0);
  std::printf(
      "{\"mode\":\"%s\",\"phase\":\"down\",\"bytes\":%zu,\"secs\":%.4f,\"acked\":%s,\"cipher\":\"%"
      "s\","
      "%s}\n",
      mode.c_str(), bytes, secs, got ? "true" : "false", ch.Cipher().c_str(), cpu.Json().c_str());
  std::fflush(stdout);
  co_await ch.Close();
}

// The rounds' count and median and 99th percentile in microseconds, as JSON fields.
std::string Percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    return us.empty() ? -1.0 : us[static_cast<std::size_t>(p * (us.size() - 1))];
  };
  char out[128];
  std::snprintf(out, sizeof out, "\"rounds\":%zu,\"p10_us\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f",
                us.size(), pct(0.1), pct(0.5), pct(0.99));
  return out;
}

// split: each request goes out as a header write and a payload write, as ADB writes packets.
template <class Ch>
awaitable<void> Rtt(Ch& ch, const std::string& mode, int rounds, pid_t middle, bool split = false) {
  std::vector<char> msg(kRttMessage, 'r'), buf(kIoBuffer);
  std::vector<double> us;
  CpuMeter cpu{middle};
  const auto until = Clock::now() + kRttTimeLimit;
  for (int i = 0; i < kRttWarmup + rounds && Clock::now() < until; ++i) {
    const auto t0 = Clock::now();
    if (split) {
      co_await ch.Send(asio::buffer(msg.data(), kAdbHeader));
      co_await ch.Send(asio::buffer(msg.data() + kAdbHeader, msg.size() - kAdbHeader));
    } else {
      co_await ch.Send(asio::buffer(msg));
    }
    if (co_await RecvAtLeast(ch, buf, msg.size()) < msg.size()) break;
    if (i >= kRttWarmup) us.push_back(Seconds(Clock::now() - t0) * 1e6);
  }
  std::printf("{\"mode\":\"%s\",\"phase\":\"%s\",%s,%s}\n", mode.c_str(),
              split ? "rtt_split" : "rtt", Percentiles(us).c_str(), cpu.Json().c_str());
  std::fflush(stdout);
  co_await ch.Close();
}

// A request of kExchangeRequest bytes in one write, then nothing until the device's answer.
template <class Ch>
awaitable<void> Exchange(Ch& ch, const std::string& mode, int rounds, pid_t middle) {
  std::vector<char> request(kExchangeRequest, 'x'), buf(kIoBuffer);
  std::vector<double> us, send_us, after_us;
  CpuMeter cpu{middle};
  const auto until = Clock::now() + kRttTimeLimit;
  auto timed_from = Clock::now();
  for (int i = 0; i < kRttWarmup + rounds && Clock::now() < until; ++i) {
    const auto t0 = Clock::now();
    if (i == kRttWarmup) timed_from = t0;
    co_await ch.Send(asio::buffer(request));
    const auto sent = Clock::now();
    if (co_await RecvAtLeast(ch, buf, kExchangeAnswer) < kExchangeAnswer) break;
    if (i >= kRttWarmup) {
      const auto answered = Clock::now();
      us.push_back(Seconds(answered - t0) * 1e6);
      send_us.push_back(Seconds(sent - t0) * 1e6);
      after_us.push_back(Seconds(answered - sent) * 1e6);
    }
  }
  const double secs = Seconds(Clock::now() - timed_from);
  // How long this side took to hand the request to its socket (over TLS, its own encryption and
  // sends), and the rest: the middle's and the device's share.
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[v.size() / 2];
  };
  std::printf(
      "{\"mode\":\"%s\",\"phase\":\"exchange\",\"per_sec\":%.1f,\"send_p50_us\":%.1f,"
      "\"after_p50_us\":%.1f,%s,%s}\n",
      mode.c_str(), us.empty() ? 0.0 : static_cast<double>(us.size()) / secs, median(send_us),
      median(after_us), Percentiles(us).c_str(), cpu.Json().c_str());
  std::fflush(stdout);
  co_await ch.Close();
}

// Runs the named phase over ch; middle is the pid whose CPU time it counts.
template <class Ch>
awaitable<void> RunPhase(const std::string& phase, Ch& ch, const std::string& mode,
                         std::size_t bytes, int rounds, pid_t middle) {
  if (phase == "up") co_return co_await Up(ch, mode, bytes, middle);
  if (phase == "down") co_return co_await Down(ch, mode, bytes, middle);
  if (phase == "rtt") co_return co_await Rtt(ch, mode, rounds, middle);
  if (phase == "rtt_split") co_return co_await Rtt(ch, mode, rounds, middle, /*split=*/true);
  co_await Exchange(ch, mode, rounds / 4, middle);
}

// ---- device

awaitable<void> DeviceConn(tcp::socket s, unsigned short port, std::size_t bytes) {
  s.set_option(tcp::no_delay(true));
  std::vector<char> buf(kIoBuffer, 's');
  boost::system::error_code ec;
  std::size_t n = 0;
  if (port == kSourcePort) {
    std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    for (std::size_t sent = 0; !ec && sent < bytes;) {
      std::size_t part = std::min(buf.size(), bytes - sent);
      std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(buf.data(), part), use_tuple);
      sent += part;
    }
  } else if (port == kSinkPort) {
    for (std::size_t got = 0; !ec && got < bytes; got += n)
      std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    if (!ec) std::tie(ec, n) = co_await asio::async_write(s, asio::buffer("k", 1), use_tuple);
  } else if (port == kExchangePort) {
    while (!ec) {
      std::tie(ec, n) =
          co_await asio::async_read(s, asio::buffer(buf.data(), kExchangeRequest), use_tuple);
      if (!ec)
        std::tie(ec, n) =
            co_await asio::async_write(s, asio::buffer(buf.data(), kExchangeAnswer), use_tuple);
    }
  } else if (port == kPacketPort) {
    while (!ec) {
      std::tie(ec, n) =
          co_await asio::async_read(s, asio::buffer(buf.data(), kRttMessage), use_tuple);
      if (!ec)
        std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(buf.data(), n), use_tuple);
    }
  } else {
    while (!ec) {
      std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buf), use_tuple);
      if (!ec)
        std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(buf.data(), n), use_tuple);
    }
  }
  // Until the far end lets go.
  while (!ec) std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buf), use_tuple);
}

awaitable<void> DeviceListen(tcp::acceptor a, unsigned short port, std::size_t bytes) {
  for (;;) {
    auto s = co_await a.async_accept(use_awaitable);
    asio::co_spawn(a.get_executor(), DeviceConn(std::move(s), port, bytes), asio::detached);
  }
}

int RunDevice(const std::string& addr, std::size_t bytes) {
  asio::io_context io(1);
  for (const auto& phase : kPhases) {
    const unsigned short port = phase.port;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4(addr), port));
    asio::co_spawn(io, DeviceListen(std::move(a), port, bytes), asio::detached);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  io.run();
  return 0;
}

void ExitOnError(std::exception_ptr e, const char* who) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "%s: %s\n", who, x.what());
    std::exit(1);
  }
}

// The device dialling out, for a relay that only accepts: the same roles as its listening ports.
int RunDial(const std::string& addr, unsigned short base, std::size_t bytes,
            const std::set<std::string>& phases) {
  asio::io_context io(1);
  for (const auto& phase : kPhases) {
    if (!phases.contains(phase.name)) continue;
    const auto port = static_cast<unsigned short>(base + phase.port - kFirstDevicePort);
    asio::co_spawn(
        io,
        [&io, &addr, port, role = phase.port, bytes]() -> awaitable<void> {
          const tcp::endpoint to(asio::ip::make_address_v4(addr), port);
          // The relay may still be starting.
          for (int tries = 0;; ++tries) {
            tcp::socket s(io);
            auto [ec] = co_await s.async_connect(to, use_tuple);
            if (!ec) co_return co_await DeviceConn(std::move(s), role, bytes);
            if (tries == 50) throw boost::system::system_error(ec, "dial " + std::to_string(port));
            asio::steady_timer pause(io, std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
          }
        },
        [](std::exception_ptr e) { ExitOnError(e, "dial"); });
  }
  io.run();
  return 0;
}

// ---- plain TCP, to the device or to a relay in front of it

int RunTcp(const std::string& host, unsigned short base, std::size_t bytes, int rounds,
           const std::set<std::string>& phases, const std::vector<pid_t>& middles) {
  asio::io_context io(1);
  const std::string mode = middles[0] > 0 ? "relay" : "direct";
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (std::size_t k = 0; k < std::size(kPhases); ++k) {
          if (!phases.contains(kPhases[k].name)) continue;
          const auto port = static_cast<unsigned short>(base + kPhases[k].port - kFirstDevicePort);
          tcp::socket s(io);
          co_await s.async_connect(tcp::endpoint(asio::ip::make_address_v4(host), port),
                                   use_awaitable);
          s.set_option(tcp::no_delay(true));
          TcpChannel ch{std::move(s)};
          co_await RunPhase(kPhases[k].name, ch, mode, bytes, rounds, middles[k]);
        }
      },
      [](std::exception_ptr e) { ExitOnError(e, "tcp"); });
  io.run();
  return 0;
}

// ---- the service side of a TLS relay: it listens, the relay dials it

int RunTls(unsigned short base, ssl::context& tls, std::size_t bytes, int rounds,
           const std::set<std::string>& phases, const std::vector<pid_t>& middles) {
  asio::io_context io(1);
  std::vector<std::optional<tcp::acceptor>> listeners(std::size(kPhases));
  for (std::size_t k = 0; k < std::size(kPhases); ++k) {
    if (!phases.contains(kPhases[k].name)) continue;
    const auto port = static_cast<unsigned short>(base + kPhases[k].port - kFirstDevicePort);
    listeners[k].emplace(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (std::size_t k = 0; k < std::size(kPhases); ++k) {
          if (!listeners[k]) continue;
          auto s = co_await listeners[k]->async_accept(use_awaitable);
          s.set_option(tcp::no_delay(true));
          StreamChannel<TlsStream> ch{TlsStream(std::move(s), tls)};
          co_await ch.sock.Handshake();
          co_await RunPhase(kPhases[k].name, ch, "tls relay", bytes, rounds, middles[k]);
        }
      },
      [](std::exception_ptr e) { ExitOnError(e, "tls"); });
  std::printf("ready\n");
  std::fflush(stdout);
  io.run();
  return 0;
}

// ---- the service, over plain or TLS streams

template <class Next>
class Service {
 public:
  using Channel = WsChannel<Next>;

  Service(asio::io_context& io, std::optional<ssl::context>& tls, std::size_t bytes, int rounds,
          int tunnels, std::string target, std::set<std::string> phases, pid_t agent)
      : io_(io),
        tls_(tls),
        bytes_(bytes),
        rounds_(rounds),
        tunnels_(tunnels),
        target_(std::move(target)),
        phases_(std::move(phases)),
        agent_(agent),
        arrived_(io, Clock::time_point::max()) {}

  awaitable<void> Listen(tcp::acceptor a) {
    for (;;) {
      auto s = co_await a.async_accept(use_awaitable);
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }

  awaitable<void> Phases() {
    while (!control_) co_await Arrival();
    const std::string mode = tls_ ? "wss" : "ws";
    for (const auto& phase : kPhases) {
      if (!phases_.contains(phase.name)) continue;
      auto ch = co_await Open(phase.name, phase.port);
      co_await RunPhase(phase.name, *ch, mode, bytes_, rounds_, agent_);
    }
    if (phases_.contains("many")) co_await Many(mode);
    io_.stop();
  }

 private:
  awaitable<void> Arrival() {
    arrived_.expires_at(Clock::time_point::max());
    co_await arrived_.async_wait(use_tuple);
  }

  awaitable<std::shared_ptr<Channel>> Open(const std::string& sid, unsigned short port) {
    std::string msg = R"({"type":"open","stream":")" + sid + R"(","target":")" + target_ + ":" +
                      std::to_string(port) + R"("})";
    control_->ws.text(true);
    co_await control_->ws.async_write(asio::buffer(msg), use_awaitable);
    while (!streams_.contains(sid)) co_await Arrival();
    auto ch = streams_[sid];
    streams_.erase(sid);
    co_return ch;
  }

  // TUNNELS tunnels to the echo port at once, each carrying its bytes there and back; the
  // agent's memory is read while all of them are open.
  awaitable<void> Many(const std::string& mode) {
    std::vector<std::shared_ptr<Channel>> all;
    for (int k = 0; k < tunnels_; ++k)
      all.push_back(co_await Open("many" + std::to_string(k), kEchoPort));
    int running = tunnels_;
    asio::steady_timer done(io_, Clock::time_point::max());
    for (auto& ch : all) {
      asio::co_spawn(
          io_,
          [&, ch]() -> awaitable<void> {
            std::vector<char> msg(kManyMessage, 'm'), buf(kManyMessage);
            for (std::size_t sent = 0; sent < kManyBytes; sent += msg.size()) {
              co_await ch->Send(asio::buffer(msg));
              co_await RecvAtLeast(*ch, buf, msg.size());
            }
            if (--running == 0) done.cancel();
          },
          asio::detached);
    }
    co_await done.async_wait(use_tuple);
    const long rss = StatusKiB(agent_, "VmRSS"), hwm = StatusKiB(agent_, "VmHWM");
    for (auto& ch : all) co_await ch->Close();
    std::printf(
        "{\"mode\":\"%s\",\"phase\":\"many\",\"tunnels\":%d,\"rss_kib\":%ld,\"hwm_kib\":%ld}\n",
        mode.c_str(), tunnels_, rss, hwm);
    std::fflush(stdout);
  }

  awaitable<void> Serve(tcp::socket s) {
    try {
      if constexpr (std::is_same_v<Next, tcp::socket>) {
        co_await Route(std::move(s));
      } else {
        Next t(std::move(s), *tls_);
        co_await t.Handshake();
        co_await Route(std::move(t));
      }
    } catch (const std::exception&) {
      // A connection that ends mid-request: nothing to do.
    }
  }

  awaitable<void> Route(Next s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(s, buf, req, use_awaitable);
    std::string target(req.target());
    if (!websocket::is_upgrade(req)) {
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = target.starts_with("/api/consent/text") ? R"({"text":"bench","sha256":""})"
                                                           : R"({"id":"bench"})";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(s, res, use_awaitable);
      co_return;
    }
    auto ch = std::make_shared<Channel>(std::move(s));
    co_await ch->ws.async_accept(req, use_awaitable);
    if (target.starts_with("/ws/agent")) {
      ch->ws.text(true);
      std::string code = R"({"type":"code","code":"000000","data":{"token":"bench"}})";
      co_await ch->ws.async_write(asio::buffer(code), use_awaitable);
      control_ = ch;
      arrived_.cancel();
      // Anything the agent says here is a failed open: show it.
      for (;;) {
        beast::flat_buffer m;
        co_await ch->ws.async_read(m, use_awaitable);
        std::fprintf(stderr, "control: %s\n", beast::buffers_to_string(m.data()).c_str());
      }
    }
    auto at = target.find("sid=");
    std::string sid =
        at == std::string::npos ? "" : target.substr(at + 4, target.find('&', at) - at - 4);
    ch->ws.binary(true);
    streams_[sid] = ch;
    arrived_.cancel();
  }

  asio::io_context& io_;
  std::optional<ssl::context>& tls_;
  std::size_t bytes_;
  int rounds_, tunnels_;
  std::string target_;
  std::set<std::string> phases_;
  pid_t agent_;
  asio::steady_timer arrived_;
  std::shared_ptr<Channel> control_;
  std::map<std::string, std::shared_ptr<Channel>> streams_;
};

template <class Next>
int RunService(unsigned short port, std::optional<ssl::context>& tls, std::size_t bytes, int rounds,
               int tunnels, const std::string& target, const std::set<std::string>& phases,
               pid_t agent) {
  asio::io_context io(1);
  Service<Next> svc(io, tls, bytes, rounds, tunnels, target, phases, agent);
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  asio::co_spawn(io, svc.Listen(std::move(a)), asio::detached);
  asio::co_spawn(io, svc.Phases(), [](std::exception_ptr e) { ExitOnError(e, "service"); });
  std::printf("ready\n");
  std::fflush(stdout);
  io.run();
  return 0;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: tunnel_peer device ADDR BYTES\n"
      "       tunnel_peer service PORT BYTES ROUNDS TUNNELS TARGET PHASES AGENT_PID [CERT KEY]\n"
      "       tunnel_peer tcp HOST BASE_PORT BYTES ROUNDS PHASES [MIDDLE_PIDS]\n"
      "       tunnel_peer tls BASE_PORT BYTES ROUNDS PHASES CERT KEY [MIDDLE_PIDS]\n"
      "       tunnel_peer dial ADDR BASE_PORT BYTES PHASES\n");
  return 2;
}

ssl::context ServerTls(const std::string& cert, const std::string& key) {
  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain_file(cert);
  tls.use_private_key_file(key, ssl::context::pem);
  return tls;
}

unsigned short Port(const std::string& s) { return static_cast<unsigned short>(std::stoi(s)); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 3 && a[0] == "device") return RunDevice(a[1], std::stoull(a[2]));
    if (a.size() == 5 && a[0] == "dial")
      return RunDial(a[1], Port(a[2]), std::stoull(a[3]), ParsePhases(a[4]));
    if ((a.size() == 6 || a.size() == 7) && a[0] == "tcp")
      return RunTcp(a[1], Port(a[2]), std::stoull(a[3]), std::stoi(a[4]), ParsePhases(a[5]),
                    ParsePids(a.size() == 7 ? a[6] : "-1"));
    if ((a.size() == 7 || a.size() == 8) && a[0] == "tls") {
      auto tls = ServerTls(a[5], a[6]);
      return RunTls(Port(a[1]), tls, std::stoull(a[2]), std::stoi(a[3]), ParsePhases(a[4]),
                    ParsePids(a.size() == 8 ? a[7] : "-1"));
    }
    if ((a.size() == 8 || a.size() == 10) && a[0] == "service") {
      const auto port = Port(a[1]);
      std::optional<ssl::context> tls;
      const auto phases = ParsePhases(a[6]);
      const pid_t agent = std::stoi(a[7]);
      if (a.size() == 10) {
        tls.emplace(ServerTls(a[8], a[9]));
        return RunService<TlsStream>(port, tls, std::stoull(a[2]), std::stoi(a[3]), std::stoi(a[4]),
                                     a[5], phases, agent);
      }
      return RunService<tcp::socket>(port, tls, std::stoull(a[2]), std::stoi(a[3]), std::stoi(a[4]),
                                     a[5], phases, agent);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunnel_peer: %s\n", e.what());
    return 1;
  }
  return Usage();
}
