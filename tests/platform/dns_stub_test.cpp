#include "internal/platform/dns/stub.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "internal/platform/dns/resolver.h"
#include "internal/platform/dns/wire.h"
#include "tests/platform/dns_builder.h"
#include "tests/support/lab.h"

extern char** environ;

namespace platform::dns {
namespace {

using namespace std::chrono_literals;
using Addrs = std::vector<asio::ip::address>;
using Bytes = std::vector<std::uint8_t>;
using test::DnsBuilder;
using test::kResponseFlags;
using test::ReplyTo;

asio::ip::address Ip(const char* s) { return asio::ip::make_address(s); }

Bytes V4(const char* s) {
  auto b = Ip(s).to_v4().to_bytes();
  return Bytes(b.begin(), b.end());
}

// Short tries keep failure paths quick; the production values are the defaults.
constexpr StubOptions kQuick{.attempts = 2, .timeout = 300ms};

// The event loop of one test: runs a task to its end while fake servers keep serving.
class Loop {
 public:
  template <class T>
  T RunTask(Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
      io.stop();
    });
    io.restart();
    io.run();
    return std::move(*out);
  }
  Result<Addrs> Lookup(Stub& stub, std::string name, Context ctx = {}) {
    return RunTask(stub.Lookup(ctx, std::move(name)));
  }

  asio::io_context io;
};

// One question as a fake server received it.
struct Query {
  Bytes bytes;
  std::uint16_t type = 0;
  asio::ip::udp::endpoint from;
  bool tcp = false;
};

// A name server of the test's own on 127.0.0.1, UDP and TCP on one port: each question is
// answered with the messages that the script returns for it (none: stay silent).
class FakeServer {
 public:
  using Script = std::function<std::vector<Bytes>(const Query&)>;

  FakeServer(asio::io_context& io, Script script) : script_(std::move(script)), udp_(io), tcp_(io) {
    // One port number for both: the UDP socket's, unless another test holds it for TCP, which
    // a busy parallel run now and then does; then another number.
    for (int tries = 1;; ++tries) {
      udp_.open(asio::ip::udp::v4());
      udp_.bind({asio::ip::address_v4::loopback(), 0});
      boost::system::error_code ec;
      tcp_.open(asio::ip::tcp::v4());
      tcp_.set_option(asio::socket_base::reuse_address(true));
      tcp_.bind({asio::ip::address_v4::loopback(), udp_.local_endpoint().port()}, ec);
      if (!ec) break;
      if (tries == 100) throw boost::system::system_error(ec, "no port free for UDP and TCP");
      tcp_.close();
      udp_.close();
    }
    tcp_.listen();
    asio::co_spawn(io, ServeUdp(), asio::detached);
    asio::co_spawn(io, ServeTcp(), asio::detached);
  }

  std::string Address() const {
    return "127.0.0.1:" + std::to_string(udp_.local_endpoint().port());
  }
  int udp_queries = 0;
  int tcp_queries = 0;

 private:
  static std::uint16_t TypeOf(const Bytes& q) {
    return q.size() < 4 ? 0 : static_cast<std::uint16_t>(q[q.size() - 4] << 8 | q[q.size() - 3]);
  }

  Task<void> ServeUdp() {
    Bytes buf(4096);
    for (;;) {
      Query q;
      auto [ec, n] =
          co_await udp_.async_receive_from(asio::buffer(buf), q.from, platform::use_tuple);
      if (ec) co_return;
      ++udp_queries;
      q.bytes.assign(buf.begin(), buf.begin() + n);
      q.type = TypeOf(q.bytes);
      for (const auto& m : script_(q)) udp_.send_to(asio::buffer(m), q.from);
    }
  }

  Task<void> ServeTcp() {
    for (;;) {
      auto [ec, conn] = co_await tcp_.async_accept(platform::use_tuple);
      if (ec) co_return;
      for (;;) {
        std::array<std::uint8_t, 2> len{};
        auto [e1, n1] = co_await asio::async_read(conn, asio::buffer(len), platform::use_tuple);
        if (e1) break;
        Query q;
        q.tcp = true;
        q.bytes.resize(len[0] << 8 | len[1]);
        auto [e2, n2] = co_await asio::async_read(conn, asio::buffer(q.bytes), platform::use_tuple);
        if (e2) break;
        ++tcp_queries;
        q.type = TypeOf(q.bytes);
        for (const auto& m : script_(q)) {
          Bytes framed = {static_cast<std::uint8_t>(m.size() >> 8),
                          static_cast<std::uint8_t>(m.size())};
          framed.insert(framed.end(), m.begin(), m.end());
          boost::system::error_code ignored;
          asio::write(conn, asio::buffer(framed), ignored);
        }
      }
    }
  }

  Script script_;
  asio::ip::udp::socket udp_;
  asio::ip::tcp::acceptor tcp_;
};

// A: the given addresses; AAAA: none.
FakeServer::Script AnswerA(std::vector<const char*> addrs) {
  return [addrs](const Query& q) -> std::vector<Bytes> {
    if (q.type != wire::kTypeA) return {ReplyTo(q.bytes, kResponseFlags, {}, q.type)};
    std::vector<Bytes> rdatas;
    for (const char* a : addrs) rdatas.push_back(V4(a));
    return {ReplyTo(q.bytes, kResponseFlags, rdatas, wire::kTypeA)};
  };
}

FakeServer::Script Rcode(std::uint16_t rcode) {
  return [rcode](const Query& q) -> std::vector<Bytes> {
    return {ReplyTo(q.bytes, kResponseFlags | rcode, {}, q.type)};
  };
}

FakeServer::Script Silent() {
  return [](const Query&) -> std::vector<Bytes> { return {}; };
}

// A loopback UDP port where nothing listens: a question to it comes back as refused.
std::string ClosedPort(asio::io_context& io) {
  asio::ip::udp::socket s(io, {asio::ip::address_v4::loopback(), 0});
  return "127.0.0.1:" + std::to_string(s.local_endpoint().port());
}

class StubTest : public ::testing::Test, protected Loop {};

// Forged answers: from another port, with another id, another question, not a response, or
// not a DNS message at all. Each carries its own address, so a failure shows which got in.
TEST_F(StubTest, IgnoresForgedAndStrayAnswers) {
  asio::ip::udp::socket forger(io, {asio::ip::address_v4::loopback(), 0});
  FakeServer server(io, [&](const Query& q) -> std::vector<Bytes> {
    if (q.type != wire::kTypeA) return {ReplyTo(q.bytes, kResponseFlags, {}, q.type)};
    forger.send_to(asio::buffer(ReplyTo(q.bytes, kResponseFlags, {V4("6.6.6.1")}, wire::kTypeA)),
                   q.from);
    Bytes other_id = q.bytes;
    other_id[1] ^= 0x01;
    DnsBuilder other_name;
    other_name.Header(static_cast<std::uint16_t>(q.bytes[0] << 8 | q.bytes[1]), 0x0100, 1, 0)
        .Question("other.test", wire::kTypeA);
    Bytes other_type = q.bytes;
    other_type[other_type.size() - 3] = wire::kTypeAAAA;
    return {
        ReplyTo(other_id, kResponseFlags, {V4("6.6.6.2")}, wire::kTypeA),
        ReplyTo(other_name.bytes, kResponseFlags, {V4("6.6.6.3")}, wire::kTypeA),
        ReplyTo(other_type, kResponseFlags, {V4("6.6.6.4")}, wire::kTypeA),
        ReplyTo(q.bytes, 0x0180, {V4("6.6.6.5")}, wire::kTypeA),
        Bytes{0xde, 0xad},
        ReplyTo(q.bytes, kResponseFlags, {V4("10.9.9.9")}, wire::kTypeA),
    };
  });
  Stub stub({server.Address()}, kQuick);
  auto r = Lookup(stub, "host.test");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, Addrs{Ip("10.9.9.9")});
  EXPECT_EQ(stub.Turns(), 1);
}

// Whatever goes wrong with one server, the next try goes to the next server and succeeds.
TEST_F(StubTest, NextTryGoesToNextServer) {
  FakeServer good(io, AnswerA({"10.0.0.2"}));
  FakeServer silent(io, Silent());
  FakeServer servfail(io, Rcode(wire::kRcodeServFail));
  FakeServer refused(io, Rcode(5));
  struct Case {
    const char* name;
    std::string first;
  } cases[] = {
      {"silent", silent.Address()},
      {"SERVFAIL", servfail.Address()},
      {"REFUSED", refused.Address()},
      {"nothing listens", ClosedPort(io)},
      {"not an address and port", "[1.1.1.1:5353]:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stub stub({c.first, good.Address()}, kQuick);
    auto r = Lookup(stub, "host.test");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, Addrs{Ip("10.0.0.2")});
    EXPECT_EQ(stub.Turns(), 2);
  }
}

TEST_F(StubTest, FailsWithCauseAfterItsTries) {
  FakeServer silent(io, Silent());
  FakeServer servfail(io, Rcode(wire::kRcodeServFail));
  FakeServer nxdomain(io, Rcode(wire::kRcodeNXDomain));
  FakeServer nodata(io, AnswerA({}));
  struct Case {
    const char* name;
    std::string server;
    std::string want;
    std::int64_t turns;
  } cases[] = {
      {"silent", silent.Address(), "i/o timeout", 2},
      {"SERVFAIL", servfail.Address(), "server misbehaving", 2},
      // The name does not exist: asking again elsewhere would not change that.
      {"NXDOMAIN", nxdomain.Address(), "no such host", 1},
      {"no records", nodata.Address(), "no such host", 1},
      {"nothing listens", ClosedPort(io), "connection refused", 2},
      {"not an address and port", "dns.example:53",
       "dial udp dns.example:53: not an IP address and port", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stub stub({c.server}, kQuick);
    auto r = Lookup(stub, "host.test");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
    EXPECT_EQ(stub.Turns(), c.turns);
  }
}

// The TCP connection for a truncated answer is a connection like any other: it goes to the
// server of the next turn, not back to the one that truncated.
TEST_F(StubTest, TruncatedAnswerIsAskedAgainOverTcpOfNextTurn) {
  FakeServer truncating(io, [](const Query& q) -> std::vector<Bytes> {
    if (q.type != wire::kTypeA) return {ReplyTo(q.bytes, kResponseFlags, {}, q.type)};
    return {
        ReplyTo(q.bytes, kResponseFlags | test::kTruncatedFlag, {V4("10.3.0.1")}, wire::kTypeA)};
  });
  FakeServer full(io, AnswerA({"10.3.0.1", "10.3.0.2", "10.3.0.3"}));
  Stub stub({truncating.Address(), full.Address()}, kQuick);
  auto r = Lookup(stub, "big.test");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (Addrs{Ip("10.3.0.1"), Ip("10.3.0.2"), Ip("10.3.0.3")}));
  EXPECT_EQ(stub.Turns(), 2);
  EXPECT_EQ(truncating.udp_queries, 2);  // A and AAAA on one socket
  EXPECT_EQ(truncating.tcp_queries, 0);
  EXPECT_EQ(full.udp_queries, 0);
  EXPECT_EQ(full.tcp_queries, 1);  // only the truncated question
}

TEST_F(StubTest, ContextEndStopsTheWaitAtOnce) {
  FakeServer silent(io, Silent());
  struct Case {
    const char* name;
    bool deadline;
    std::string want;
  } cases[] = {
      {"cancelled", false, "context canceled"},
      {"deadline", true, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stub stub({silent.Address()}, {.attempts = 2, .timeout = 10s});
    std::pair<Context, CancelFunc> ctx =
        c.deadline ? WithTimeout(Context{}, io.get_executor(), 100ms) : WithCancel(Context{});
    asio::steady_timer later(io, 100ms);
    if (!c.deadline) later.async_wait([cancel = ctx.second](auto) { cancel(); });
    const auto start = std::chrono::steady_clock::now();
    auto r = Lookup(stub, "host.test", ctx.first);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "waited for the try's time-out";
  }
}

// ---------------------------------------------------------------------------------------------
// Against two real name servers (dnsmasq), each on port 53 of its own loopback address inside a
// network namespace that this process makes for itself.

constexpr const char* kServerA = "127.0.0.53";
constexpr const char* kServerB = "127.0.0.54";
constexpr const char* kNobody = "127.0.0.55";  // nothing listens here
constexpr int kBigRecords = 60;                // 60 A records need about 1 KB: over 512 bytes

std::string Port53(const char* ip) { return std::string(ip) + ":53"; }

std::string FindDnsmasq() {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/usr/local/sbin"}) {
    std::string p = std::string(dir) + "/dnsmasq";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

bool LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

class DnsmasqLab : public ::testing::Test, protected Loop {
 protected:
  static void SetUpTestSuite() {
    const std::string dnsmasq = FindDnsmasq();
    if (geteuid() != 0) {
      skip_ = "needs root for a network namespace and port 53";
      return;
    }
    if (dnsmasq.empty()) {
      skip_ = "dnsmasq is not installed (apt-get install dnsmasq)";
      return;
    }
    // Only this process's threads move; the test has started none yet.
    if (!lab::UnshareNetwork() || !LoopbackUp()) {
      skip_ = "cannot make a network namespace";
      return;
    }
    char tmpl[] = "/tmp/zrt-dnsmasq-XXXXXX";
    if (!mkdtemp(tmpl)) {
      skip_ = "cannot make a temporary folder";
      return;
    }
    dir_ = tmpl;
    {
      std::ofstream hosts(dir_ / "big.hosts");
      for (int i = 1; i <= kBigRecords; ++i) hosts << "10.2.0." << i << " big.test\n";
    }
    for (const char* ip : {kServerA, kServerB}) {
      // rr.test answers with the server's own address, to tell the servers apart.
      std::vector<std::string> args = {
          dnsmasq,
          "--conf-file=/dev/null",
          "--no-daemon",
          "--no-resolv",
          "--no-hosts",
          "--pid-file",
          "--user=root",
          "--group=root",
          "--bind-interfaces",
          std::string("--listen-address=") + ip,
          "--port=53",
          "--local=/test/",
          std::string("--host-record=rr.test,") + (ip == kServerA ? "10.0.0.53" : "10.0.0.54"),
          "--host-record=one.test,10.0.1.1,fd00::1:1",
          "--cname=alias.test,one.test",
          "--addn-hosts=" + (dir_ / "big.hosts").string(),
          "--log-queries",
      };
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      const std::string log = (dir_ / (std::string(ip) + ".log")).string();
      posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      pid_t pid = 0;
      const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      if (rc != 0) {
        skip_ = "cannot start dnsmasq";
        return;
      }
      pids_.push_back(pid);
    }
    // Ready once each answers; until it has bound its port a question is refused at once.
    Loop loop;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    for (const char* ip : {kServerA, kServerB}) {
      bool ready = false;
      while (!ready && std::chrono::steady_clock::now() < give_up) {
        Stub probe({Port53(ip)}, {.attempts = 1, .timeout = 100ms});
        ready = bool(loop.Lookup(probe, "one.test"));
        if (!ready) std::this_thread::sleep_for(20ms);
      }
      if (!ready) {
        skip_ =
            std::string("dnsmasq on ") + ip + " does not answer; see its log in " + dir_.string();
        return;
      }
    }
  }

  static void TearDownTestSuite() {
    for (pid_t pid : pids_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pids_.clear();
    // A folder that the skip message points to stays for a look at the logs.
    if (!dir_.empty() && skip_.empty()) std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static inline std::string skip_;
  static inline std::vector<pid_t> pids_;
  static inline std::filesystem::path dir_;
};

TEST_F(DnsmasqLab, AnswersIPv4First) {
  struct Case {
    const char* name;
    const char* host;
    Addrs want;
    std::string error;
  } cases[] = {
      {"A and AAAA", "one.test", {Ip("10.0.1.1"), Ip("fd00::1:1")}, ""},
      {"through a CNAME", "alias.test", {Ip("10.0.1.1"), Ip("fd00::1:1")}, ""},
      {"letter case", "ONE.Test.", {Ip("10.0.1.1"), Ip("fd00::1:1")}, ""},
      {"unknown name", "nosuch.test", {}, "no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stub stub({Port53(kServerA)}, kQuick);
    auto r = Lookup(stub, c.host);
    EXPECT_EQ(r ? "" : r.error().text, c.error);
    if (r) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST_F(DnsmasqLab, SuccessiveLookupsAlternateServers) {
  Stub stub({Port53(kServerA), Port53(kServerB)}, kQuick);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto r = Lookup(stub, "rr.test");
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->size(), 1u);
    got.push_back(r->front().to_string());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.53", "10.0.0.54", "10.0.0.53", "10.0.0.54"}));
}

TEST_F(DnsmasqLab, LargeAnswerComesOverTcp) {
  Stub stub({Port53(kServerA), Port53(kServerB)}, kQuick);
  auto r = Lookup(stub, "big.test");
  ASSERT_TRUE(r) << r.error().text;
  std::vector<std::string> got, want;
  for (const auto& a : *r) got.push_back(a.to_string());
  for (int i = 1; i <= kBigRecords; ++i) want.push_back("10.2.0." + std::to_string(i));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(stub.Turns(), 2) << "one UDP and one TCP connection";
}

TEST_F(DnsmasqLab, DeadServerIsSkippedOnTheNextTurn) {
  Stub stub({Port53(kNobody), Port53(kServerB)}, kQuick);
  auto r = Lookup(stub, "rr.test");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, Addrs{Ip("10.0.0.54")});
  EXPECT_EQ(stub.Turns(), 2);
}

TEST_F(DnsmasqLab, ProcessWideLookupUsesTheStub) {
  UseStub({Port53(kServerA), Port53(kServerB)}, kQuick);
  auto one = RunTask(dns::Lookup(Context{}, "one.test"));
  auto missing = RunTask(dns::Lookup(Context{}, "nosuch.test"));
  UseSystemResolver();
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_EQ(*one, (Addrs{Ip("10.0.1.1"), Ip("fd00::1:1")}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "lookup nosuch.test: no such host");
}

}  // namespace
}  // namespace platform::dns
