#include "internal/platform/dns/resolver.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/support/lab.h"

namespace platform::dns {
namespace {

using Addrs = std::vector<asio::ip::address>;

asio::ip::address Ip(const char* s) { return asio::ip::make_address(s); }

Result<Addrs> RunLookup(std::string host, Context ctx = {}) {
  asio::io_context io;
  std::optional<Result<Addrs>> out;
  asio::co_spawn(io, Lookup(ctx, std::move(host)), [&](std::exception_ptr e, Result<Addrs> r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

TEST(DnsServerList, JoinsEachPieceWithPort53) {
  struct Case {
    const char* name;
    const char* option;
    std::vector<std::string> want;
  } cases[] = {
      {"two servers with blanks", "1.1.1.1, 9.9.9.9", {"1.1.1.1:53", "9.9.9.9:53"}},
      {"IPv6 in brackets", "2001:db8::53", {"[2001:db8::53]:53"}},
      // A port of its own is not recognised: the colon makes it an IPv6 piece.
      {"own port ends up in brackets", "1.1.1.1:5353", {"[1.1.1.1:5353]:53"}},
      {"order and duplicates kept",
       "9.9.9.9,1.1.1.1,9.9.9.9",
       {"9.9.9.9:53", "1.1.1.1:53", "9.9.9.9:53"}},
      {"tabs and line ends trimmed", "\t10.0.0.1\r\n,,  ", {"10.0.0.1:53"}},
      {"Unicode white space trimmed",
       "127.0.0.2\u00a0,\u2003127.0.0.3\u0085",
       {"127.0.0.2:53", "127.0.0.3:53"}},
      {"host name taken as it is", "dns.example", {"dns.example:53"}},
      {"empty", "", {}},
      {"blanks and commas only", " , ,\t,", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DnsServerList(c.option), c.want);
  }
}

class ResolvConf : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zrt-resolver-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    present_ = dir_ / "resolv.conf";
    std::ofstream(present_) << "nameserver 127.0.0.1\n";
    absent_ = dir_ / "missing" / "resolv.conf";
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    UseSystemResolver();
  }
  std::filesystem::path dir_, present_, absent_;
};

TEST_F(ResolvConf, DecidesBetweenSystemOptionAndFallback) {
  const std::vector<std::string> fallback = {"77.88.8.8:53", "8.8.8.8:53"};
  struct Case {
    const char* name;
    const char* option;
    bool file_exists;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"option wins over the file", "10.0.0.1", true, std::vector<std::string>{"10.0.0.1:53"}},
      {"option without the file", "10.0.0.1", false, std::vector<std::string>{"10.0.0.1:53"}},
      {"no servers, file present: system resolver", " , ", true, std::nullopt},
      {"no servers, no file: fallback in order", " , ", false, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StubServersFor(c.option, c.file_exists ? present_ : absent_), c.want);
  }
}

TEST_F(ResolvConf, UseDnsInstallsTheStubOnlyWhenServersResult) {
  UseDNS("", present_);
  EXPECT_FALSE(StubInstalled());
  UseDNS("127.0.0.1", present_);
  EXPECT_TRUE(StubInstalled());
}

// Literals and localhost never reach a resolver: the stub installed here points at a UDP
// socket of ours, which must stay empty.
TEST(Lookup, AnswersLiteralsAndLocalhostWithoutQuery) {
  asio::io_context io;
  asio::ip::udp::socket server(io, {asio::ip::address_v4::loopback(), 0});
  UseStub({"127.0.0.1:" + std::to_string(server.local_endpoint().port())},
          {.attempts = 1, .timeout = std::chrono::milliseconds(200)});
  struct Case {
    const char* host;
    Addrs want;
  } cases[] = {
      {"10.1.2.3", {Ip("10.1.2.3")}},
      {"2001:db8::1", {Ip("2001:db8::1")}},
      {"::ffff:10.1.2.3", {Ip("::ffff:10.1.2.3")}},
      {"localhost", {Ip("127.0.0.1"), Ip("::1")}},
      {"LocalHost.", {Ip("127.0.0.1"), Ip("::1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = RunLookup(c.host);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(server.available(), 0u);
  UseSystemResolver();
}

TEST(Lookup, ErrorsNameTheHost) {
  // None of these may reach the system's resolver, which would ask the real network.
  UseStub({"127.0.0.1:9"}, {.attempts = 1, .timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(StubInstalled());
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"", "lookup : no such host"},
      {"bad..name", "lookup bad..name: no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = RunLookup(c.host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
  }

  auto [ctx, cancel] = WithCancel(Context{});
  cancel();
  auto r = RunLookup("one.test", ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "lookup one.test: context canceled");
  UseSystemResolver();
}

// The system's resolver runs in a network namespace of the test's own, with only loopback
// up, so a question that gets past the hosts file cannot leave the machine.
TEST(Lookup, SystemResolverInsideOwnNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (!lab::UnshareNetwork()) GTEST_SKIP() << "unshare(CLONE_NEWNET) failed";
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
  ifr.ifr_flags |= IFF_UP;
  ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
  close(fd);

  // A name that the hosts file gives an IPv4 address.
  std::ifstream hosts("/etc/hosts");
  std::string line, name;
  asio::ip::address addr;
  while (name.empty() && std::getline(hosts, line)) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string ip, first;
    boost::system::error_code ec;
    if (!(fields >> ip >> first)) continue;
    addr = asio::ip::make_address(ip, ec);
    if (!ec && addr.is_v4() && first != "localhost") name = first;
  }
  if (name.empty()) GTEST_SKIP() << "the hosts file names no host but localhost";

  UseSystemResolver();
  auto r = RunLookup(name);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_NE(std::find(r->begin(), r->end(), addr), r->end()) << name;

  auto missing = RunLookup("nosuch.invalid");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text.rfind("lookup nosuch.invalid: ", 0), 0u) << missing.error().text;
}

}  // namespace
}  // namespace platform::dns
