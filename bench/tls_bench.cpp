// Our TLS client socket (platform::net::TlsSocket) against asio::ssl::stream, over loopback to
// one server, with the product's client context, one certificate, TLS 1.3 and one cipher for
// both. Prints, per socket: the client's CPU seconds per GiB sent and per GiB received in
// 32 KiB writes (the tunnel's size), and its RSS with 64 idle connections open after one small
// exchange each (and how much that is above the same process with none open).
//
//   cmake --build --preset release --target tls_bench && build/release/bench/tls_bench [MiB]
//   [rounds]
//
// Every measurement runs in a fresh child process, so that neither socket inherits the other's
// heap; the two sockets take turns within each round and the medians of the rounds are printed.
// The server is an asio::ssl::stream in a process of its own, the same for both.
#include <openssl/x509v3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "internal/platform/base/asio.h"
#include "internal/platform/net/tls.h"
#include "internal/platform/net/tls_socket.h"
#include "tests/support/test_pki.h"

namespace {

using asio::ip::tcp;
using platform::Task;
using platform::use_tuple;

constexpr std::size_t kWrite = 32 * 1024;
constexpr int kIdleConnections = 64;
constexpr std::size_t kExchange = 200;
constexpr const char* kCipher = "TLS_AES_128_GCM_SHA256";

// What a client asks the server for, in a 9-byte header: an opcode and a byte count.
enum Op : char {
  kSink = 'S',    // the server reads count bytes, then answers one byte
  kSource = 'R',  // the server writes count bytes in kWrite pieces
  kEcho = 'E',    // the server reads count bytes and writes them back
};

std::array<char, 9> Header(Op op, std::uint64_t count) {
  std::array<char, 9> h{};
  h[0] = op;
  std::memcpy(h.data() + 1, &count, 8);
  return h;
}

void PinVersionAndCipher(asio::ssl::context& ctx) {
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(native, kCipher);
}

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long RssKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// ---- The server.

Task<void> Serve(asio::ssl::stream<tcp::socket> s) {
  auto [hs] = co_await s.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (hs) co_return;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    std::array<char, 9> h{};
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(h), use_tuple);
    if (ec) co_return;
    std::uint64_t count = 0;
    std::memcpy(&count, h.data() + 1, 8);
    if (h[0] == kSink) {
      for (std::uint64_t got = 0; got < count;) {
        auto [rec, m] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
        if (rec) co_return;
        got += m;
      }
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), 1), use_tuple);
      if (wec) co_return;
    } else if (h[0] == kSource) {
      for (std::uint64_t sent = 0; sent < count; sent += kWrite) {
        auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kWrite, count - sent));
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), len), use_tuple);
        if (wec) co_return;
      }
    } else if (h[0] == kEcho && count <= buf.size()) {
      auto [rec, m] = co_await asio::async_read(s, asio::buffer(buf.data(), count), use_tuple);
      if (rec) co_return;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), count), use_tuple);
      if (wec) co_return;
    } else {
      co_return;
    }
  }
}

Task<void> Accept(tcp::acceptor& acceptor, asio::ssl::context& ctx) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(),
                   Serve(asio::ssl::stream<tcp::socket>(std::move(sock), ctx)), asio::detached);
  }
}

[[noreturn]] void RunServer(int listen_fd, const testsupport::CertFiles& leaf) {
  asio::io_context io(1);
  auto ctx = testsupport::ServerTLS(leaf);
  PinVersionAndCipher(*ctx);
  tcp::acceptor acceptor(io, tcp::v4(), listen_fd);
  asio::co_spawn(io, Accept(acceptor, *ctx), asio::detached);
  io.run();
  _exit(0);
}

// ---- The two clients: the same steps over either socket.

struct Ours {
  using Stream = platform::net::TlsSocket;
  static constexpr const char* kName = "ours (TlsSocket)";
  static Task<bool> Connect(std::unique_ptr<Stream>& out, tcp::socket sock,
                            const std::shared_ptr<asio::ssl::context>& ctx) {
    out = std::make_unique<Stream>(std::move(sock), ctx);
    if (!platform::net::SetPeerName(*out, "127.0.0.1")) co_return false;
    co_return !(co_await out->Handshake());
  }
};

struct AsioSsl {
  using Stream = asio::ssl::stream<tcp::socket>;
  static constexpr const char* kName = "asio::ssl::stream";
  static Task<bool> Connect(std::unique_ptr<Stream>& out, tcp::socket sock,
                            const std::shared_ptr<asio::ssl::context>& ctx) {
    out = std::make_unique<Stream>(std::move(sock), *ctx);
    // The same peer check as SetPeerName gives ours.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(out->native_handle()), "127.0.0.1");
    auto [ec] = co_await out->async_handshake(asio::ssl::stream_base::client, use_tuple);
    co_return !ec;
  }
};

template <class Impl>
Task<std::unique_ptr<typename Impl::Stream>> Dial(tcp::endpoint server,
                                                  std::shared_ptr<asio::ssl::context> ctx) {
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [ec] = co_await sock.async_connect(server, use_tuple);
  if (ec) co_return nullptr;
  sock.set_option(tcp::no_delay(true));
  std::unique_ptr<typename Impl::Stream> s;
  if (!co_await Impl::Connect(s, std::move(sock), ctx)) co_return nullptr;
  co_return s;
}

template <class Stream>
Task<bool> Exchange(Stream& s) {
  std::string out(kExchange, 'x'), in(kExchange, '\0');
  auto h = Header(kEcho, kExchange);
  auto [e1, n1] = co_await asio::async_write(s, asio::buffer(h), use_tuple);
  auto [e2, n2] = co_await asio::async_write(s, asio::buffer(out), use_tuple);
  auto [e3, n3] = co_await asio::async_read(s, asio::buffer(in), use_tuple);
  co_return !e1 && !e2 && !e3 && in == out;
}

struct Figures {
  double send_cpu_per_gib = 0;
  double recv_cpu_per_gib = 0;
  long idle_rss_kib = 0;
  long idle_extra_kib = 0;
  bool ok = false;
};

template <class Impl>
Task<void> Bulk(tcp::endpoint server, std::uint64_t bytes, Figures& f) {
  auto ctx = platform::net::ClientTLS();
  if (!ctx) co_return;
  PinVersionAndCipher(**ctx);
  auto s = co_await Dial<Impl>(server, *ctx);
  if (!s || !co_await Exchange(*s)) co_return;
  const double gib = static_cast<double>(bytes) / (1024.0 * 1024 * 1024);
  std::vector<char> buf(kWrite, 'z');

  double start = CpuSeconds();
  auto h = Header(kSink, bytes);
  if (auto [ec, n] = co_await asio::async_write(*s, asio::buffer(h), use_tuple); ec) co_return;
  for (std::uint64_t sent = 0; sent < bytes; sent += kWrite) {
    auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kWrite, bytes - sent));
    auto [ec, n] = co_await asio::async_write(*s, asio::buffer(buf.data(), len), use_tuple);
    if (ec) co_return;
  }
  if (auto [ec, n] = co_await asio::async_read(*s, asio::buffer(buf.data(), 1), use_tuple); ec)
    co_return;
  f.send_cpu_per_gib = (CpuSeconds() - start) / gib;

  start = CpuSeconds();
  h = Header(kSource, bytes);
  if (auto [ec, n] = co_await asio::async_write(*s, asio::buffer(h), use_tuple); ec) co_return;
  for (std::uint64_t got = 0; got < bytes;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return;
    got += n;
  }
  f.recv_cpu_per_gib = (CpuSeconds() - start) / gib;
  f.ok = true;
}

template <class Impl>
Task<void> Idle(tcp::endpoint server, Figures& f) {
  auto ctx = platform::net::ClientTLS();
  if (!ctx) co_return;
  PinVersionAndCipher(**ctx);
  {
    // One connection made and dropped first, so that what OpenSSL sets up once per process
    // counts in the base, not against the connections.
    auto first = co_await Dial<Impl>(server, *ctx);
    if (!first || !co_await Exchange(*first)) co_return;
  }
  const long base = RssKiB();
  std::vector<std::unique_ptr<typename Impl::Stream>> open;
  for (int i = 0; i < kIdleConnections; ++i) {
    auto s = co_await Dial<Impl>(server, *ctx);
    if (!s || !co_await Exchange(*s)) co_return;
    open.push_back(std::move(s));
  }
  // Reads pending on every connection, as a tunnel's would be while the device is quiet.
  std::vector<std::array<char, 1>> one(open.size());
  for (std::size_t i = 0; i < open.size(); ++i)
    open[i]->async_read_some(asio::buffer(one[i]), [](boost::system::error_code, std::size_t) {});
  asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
  co_await settle.async_wait(use_tuple);
  f.idle_rss_kib = RssKiB();
  f.idle_extra_kib = f.idle_rss_kib - base;
  f.ok = true;
  boost::system::error_code ignored;
  for (auto& s : open) s->next_layer().close(ignored);
  // The cancelled reads finish before their streams and buffers go.
  settle.expires_after(std::chrono::milliseconds(50));
  co_await settle.async_wait(use_tuple);
}

// Runs one measurement in a child process and reads its figures back.
template <class Body>
Figures InChild(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Figures f;
    asio::io_context io(1);
    asio::co_spawn(io, body(f), asio::detached);
    io.run_for(std::chrono::minutes(10));
    (void)!write(fds[1], &f, sizeof f);
    _exit(0);
  }
  close(fds[1]);
  Figures f;
  if (read(fds[0], &f, sizeof f) != sizeof f) f.ok = false;
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Series {
  const char* name;
  std::vector<double> send, recv, rss, extra;
};

template <class Impl>
bool Round(tcp::endpoint server, std::uint64_t bytes, Series& out) {
  Figures bulk = InChild([&](Figures& f) { return Bulk<Impl>(server, bytes, f); });
  Figures idle = InChild([&](Figures& f) { return Idle<Impl>(server, f); });
  if (!bulk.ok || !idle.ok) {
    std::fprintf(stderr, "%s: a measurement failed\n", Impl::kName);
    return false;
  }
  out.send.push_back(bulk.send_cpu_per_gib);
  out.recv.push_back(bulk.recv_cpu_per_gib);
  out.rss.push_back(static_cast<double>(idle.idle_rss_kib));
  out.extra.push_back(static_cast<double>(idle.idle_extra_kib));
  std::printf("  %-18s send %.3f s/GiB  receive %.3f s/GiB  64 idle: RSS %ld KiB (+%ld)\n",
              Impl::kName, bulk.send_cpu_per_gib, bulk.recv_cpu_per_gib, idle.idle_rss_kib,
              idle.idle_extra_kib);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint64_t bytes = mib * 1024 * 1024;

  testsupport::TestPKI pki;
  auto leaf = pki.Issue("server", {"IP:127.0.0.1"});
  setenv("SSL_CERT_FILE", pki.CAFile().c_str(), 1);

  // The listener is made before the fork so that its port is known here.
  asio::io_context setup;
  tcp::acceptor listener(setup, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const tcp::endpoint server = listener.local_endpoint();
  pid_t server_pid = fork();
  if (server_pid == 0) RunServer(listener.release(), leaf);
  listener.close();

  std::printf("TLS 1.3 %s, %llu MiB each way in %zu-byte writes, %d idle connections\n", kCipher,
              static_cast<unsigned long long>(mib), kWrite, kIdleConnections);
  Series ours{Ours::kName}, theirs{AsioSsl::kName};
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    std::printf("round %d\n", r + 1);
    // Taking turns: the first of a round on the previous round's second place.
    if (r % 2 == 0)
      ok = Round<Ours>(server, bytes, ours) && Round<AsioSsl>(server, bytes, theirs);
    else
      ok = Round<AsioSsl>(server, bytes, theirs) && Round<Ours>(server, bytes, ours);
  }
  kill(server_pid, SIGTERM);
  waitpid(server_pid, nullptr, 0);
  if (!ok) return 1;
  std::printf("medians of %d rounds\n", rounds);
  for (const Series* s : {&ours, &theirs})
    std::printf("  %-18s send %.3f s/GiB  receive %.3f s/GiB  64 idle: RSS %.0f KiB (+%.0f)\n",
                s->name, Median(s->send), Median(s->recv), Median(s->rss), Median(s->extra));
  return 0;
}
