// The far ends of the tunnel benchmark (bench/tunnel.py), fast enough not to be what is measured.
//
//   tunnel_peer device ADDR BYTES
//   tunnel_peer service PORT BYTES ROUNDS TUNNELS TARGET AGENT_PID [CERT KEY]
//   tunnel_peer tcp HOST BASE_PORT BYTES ROUNDS [RELAY_PID x4, one per device port]
//
// "device" listens on ADDR:5555 (source), 5556 (sink), 5557 (echo) and 5558 (whole packets).
// "service" is the remote side as the agent sees it, on 127.0.0.1:PORT (TLS with CERT and KEY):
// it accepts the signature, holds the control connection, asks for tunnels to TARGET and runs
// the phases over them. "tcp" runs the same phases over plain TCP to HOST:BASE_PORT+0..3 (the
// device itself, or a relay in front of it). Each phase prints one JSON line: throughput up
// (device to service) and down, the round-trip times of small messages (one write each, and
// ADB-like: header and payload written apart, answered whole), and for the service the
// agent's resident memory with TUNNELS tunnels open. CPU seconds are taken from /proc for the
// process in the middle (the agent or the relay) and from getrusage for this one.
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
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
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

// CPU of the middle process and of this one over a phase.
struct CpuMeter {
  pid_t middle;
  ProcTimes middle0 = ProcCpu(middle);
  double self0 = SelfCpu();
  std::string Json() const {
    char out[160];
    const ProcTimes m = ProcCpu(middle);
    const bool known = m.user >= 0 && middle0.user >= 0;
    // The middle's user-space share apart: the kernel's copies are the same for every middle.
    std::snprintf(out, sizeof out, "\"middle_cpu\":%.3f,\"middle_user_cpu\":%.3f,\"self_cpu\":%.3f",
                  known ? m.Total() - middle0.Total() : -1.0, known ? m.user - middle0.user : -1.0,
                  SelfCpu() - self0);
    return out;
  }
};

// ---- the byte channels the phases run over

struct TcpChannel {
  tcp::socket sock;
  awaitable<void> Send(asio::const_buffer b) { co_await asio::async_write(sock, b, use_awaitable); }
  // 0 at the end.
  awaitable<std::size_t> RecvSome(asio::mutable_buffer b) {
    auto [ec, n] = co_await sock.async_read_some(b, use_tuple);
    co_return ec ? 0 : n;
  }
  awaitable<void> Close() {
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    co_return;
  }
};

template <class Next>
struct WsChannel {
  explicit WsChannel(Next&& n) : ws(std::move(n)) {
    ws.auto_fragment(false);
    ws.read_message_max(0);
    ws.binary(true);
  }
  websocket::stream<Next> ws;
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
  std::printf("{\"mode\":\"%s\",\"phase\":\"up\",\"bytes\":%zu,\"secs\":%.4f,%s}\n", mode.c_str(),
              got, secs, cpu.Json().c_str());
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
  std::printf("{\"mode\":\"%s\",\"phase\":\"down\",\"bytes\":%zu,\"secs\":%.4f,\"acked\":%s,%s}\n",
              mode.c_str(), bytes, secs, got ? "true" : "false", cpu.Json().c_str());
  std::fflush(stdout);
  co_await ch.Close();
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
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    return us.empty() ? -1.0 : us[static_cast<std::size_t>(p * (us.size() - 1))];
  };
  std::printf(
      "{\"mode\":\"%s\",\"phase\":\"%s\",\"rounds\":%zu,\"p50_us\":%.1f,\"p99_us\":%.1f,%s}\n",
      mode.c_str(), split ? "rtt_split" : "rtt", us.size(), pct(0.5), pct(0.99),
      cpu.Json().c_str());
  std::fflush(stdout);
  co_await ch.Close();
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
  for (unsigned short port : {kSourcePort, kSinkPort, kEchoPort, kPacketPort}) {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4(addr), port));
    asio::co_spawn(io, DeviceListen(std::move(a), port, bytes), asio::detached);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  io.run();
  return 0;
}

// ---- plain TCP, to the device or to a relay in front of it

int RunTcp(const std::string& host, unsigned short base, std::size_t bytes, int rounds,
           std::vector<pid_t> relays) {
  relays.resize(4, -1);
  asio::io_context io(1);
  auto dial = [&](int k) -> awaitable<TcpChannel> {
    tcp::socket s(io);
    co_await s.async_connect(
        tcp::endpoint(asio::ip::make_address_v4(host), static_cast<unsigned short>(base + k)),
        use_awaitable);
    s.set_option(tcp::no_delay(true));
    co_return TcpChannel{std::move(s)};
  };
  const std::string mode = relays[0] > 0 ? "relay" : "direct";
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto up = co_await dial(0);
        co_await Up(up, mode, bytes, relays[0]);
        auto down = co_await dial(1);
        co_await Down(down, mode, bytes, relays[1]);
        auto rtt = co_await dial(2);
        co_await Rtt(rtt, mode, rounds, relays[2]);
        auto packets = co_await dial(3);
        co_await Rtt(packets, mode, rounds, relays[3], /*split=*/true);
      },
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          std::fprintf(stderr, "tcp: %s\n", x.what());
          std::exit(1);
        }
      });
  io.run();
  return 0;
}

// ---- the service, over plain or TLS streams

template <class Next>
class Service {
 public:
  using Channel = WsChannel<Next>;

  Service(asio::io_context& io, std::optional<ssl::context>& tls, std::size_t bytes, int rounds,
          int tunnels, std::string target, pid_t agent)
      : io_(io),
        tls_(tls),
        bytes_(bytes),
        rounds_(rounds),
        tunnels_(tunnels),
        target_(std::move(target)),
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
    auto up = co_await Open("up", kSourcePort);
    co_await Up(*up, mode, bytes_, agent_);
    auto down = co_await Open("down", kSinkPort);
    co_await Down(*down, mode, bytes_, agent_);
    auto rtt = co_await Open("rtt", kEchoPort);
    co_await Rtt(*rtt, mode, rounds_, agent_);
    auto packets = co_await Open("packets", kPacketPort);
    co_await Rtt(*packets, mode, rounds_, agent_, /*split=*/true);
    co_await Many(mode);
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
        co_await t.async_handshake(ssl::stream_base::server, use_awaitable);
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
  pid_t agent_;
  asio::steady_timer arrived_;
  std::shared_ptr<Channel> control_;
  std::map<std::string, std::shared_ptr<Channel>> streams_;
};

template <class Next>
int RunService(unsigned short port, std::optional<ssl::context>& tls, std::size_t bytes, int rounds,
               int tunnels, const std::string& target, pid_t agent) {
  asio::io_context io(1);
  Service<Next> svc(io, tls, bytes, rounds, tunnels, target, agent);
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  asio::co_spawn(io, svc.Listen(std::move(a)), asio::detached);
  asio::co_spawn(io, svc.Phases(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "service: %s\n", x.what());
      std::exit(1);
    }
  });
  std::printf("ready\n");
  std::fflush(stdout);
  io.run();
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: tunnel_peer device ADDR BYTES\n"
               "       tunnel_peer service PORT BYTES ROUNDS TUNNELS TARGET AGENT_PID [CERT KEY]\n"
               "       tunnel_peer tcp HOST BASE_PORT BYTES ROUNDS [RELAY_PIDS x4]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 3 && a[0] == "device") return RunDevice(a[1], std::stoull(a[2]));
    if ((a.size() == 5 || a.size() == 9) && a[0] == "tcp") {
      std::vector<pid_t> relays;
      for (std::size_t i = 5; i < a.size(); ++i) relays.push_back(std::stoi(a[i]));
      return RunTcp(a[1], static_cast<unsigned short>(std::stoi(a[2])), std::stoull(a[3]),
                    std::stoi(a[4]), relays);
    }
    if ((a.size() == 7 || a.size() == 9) && a[0] == "service") {
      const auto port = static_cast<unsigned short>(std::stoi(a[1]));
      std::optional<ssl::context> tls;
      if (a.size() == 9) {
        tls.emplace(ssl::context::tls_server);
        tls->use_certificate_chain_file(a[7]);
        tls->use_private_key_file(a[8], ssl::context::pem);
        return RunService<ssl::stream<tcp::socket>>(port, tls, std::stoull(a[2]), std::stoi(a[3]),
                                                    std::stoi(a[4]), a[5], std::stoi(a[6]));
      }
      return RunService<tcp::socket>(port, tls, std::stoull(a[2]), std::stoi(a[3]), std::stoi(a[4]),
                                     a[5], std::stoi(a[6]));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunnel_peer: %s\n", e.what());
    return 1;
  }
  return Usage();
}
