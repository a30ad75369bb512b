// Browse against real sockets in a lab of network namespaces made by the test:
//
//   browser   10.77.0.1/24, route 224.0.0.0/4 on its link      (runs Browse)
//   responder 10.77.0.2/24 and 10.77.0.3/24                    (the test's own mDNS responder)
//   avahi     10.77.0.4/24                                     (avahi-daemon, when installed)
//   isolated  loopback only, no routes                         (send failures)
//   refusing  loopback only, 224.0.0.0/4 unreachable           (sends refused at once)
//
// joined by a switch namespace. The browser has two more links of its own, without a route to
// the group: eth1 10.78.0.1/24 to responder2 10.78.0.2/24, and eth2 10.79.0.1/24, which is
// down. Nothing touches the root namespace's network.
#include "internal/netx/mdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/netx/mdns_codec.h"
#include "internal/netx/refusal.h"
#include "tests/netx/mdns_wire.h"
#include "tests/support/avahi.h"
#include "tests/support/lab.h"

namespace netx {
void PrintTo(const MDNSService& s, std::ostream* os) {
  *os << "{" << s.Service << " \"" << s.Name << "\" " << s.Addr << "}";
}
bool operator==(const MDNSService& a, const MDNSService& b) {
  return std::tie(a.Service, a.Name, a.Addr) == std::tie(b.Service, b.Name, b.Addr);
}
}  // namespace netx

namespace {

using namespace mdns_wire;
using namespace std::chrono_literals;
using netx::MDNSService;
using BrowseResult = platform::Result<std::vector<MDNSService>>;
using Addrs = std::vector<std::array<std::uint8_t, 4>>;

constexpr const char* kConnect = "_adb-tls-connect._tcp";
constexpr const char* kPairing = "_adb-tls-pairing._tcp";
constexpr std::uint16_t A = 1, PTR = 12, TXT = 16, SRV = 33;

constexpr const char* kBrowserIP = "10.77.0.1";
constexpr const char* kResponderIP = "10.77.0.2";
constexpr const char* kResponderIP2 = "10.77.0.3";
constexpr const char* kAvahiIP = "10.77.0.4";
constexpr const char* kResponder2IP = "10.78.0.2";
// The browser's addresses: on the switch, towards responder2, and on its link that is down.
constexpr std::array<std::uint8_t, 4> kBrowserAddr{10, 77, 0, 1}, kBrowserAddr2{10, 78, 0, 1},
    kBrowserDownAddr{10, 79, 0, 1};

// Long enough for a reply on a virtual link, short enough to run many cases.
constexpr auto kListen = 400ms;

// One Browse on an event loop of its own inside ns.
BrowseResult browseIn(lab::Lab& l, const std::string& ns, std::vector<std::string> types,
                      std::chrono::steady_clock::duration timeout,
                      std::function<void(asio::io_context&)> before = {}, Addrs interfaces = {},
                      netx::Refusals* refusals = nullptr) {
  return l.RunIn(ns, [&] {
    asio::io_context io;
    if (before) before(io);
    std::optional<BrowseResult> r;
    asio::co_spawn(io, netx::Browse(types, timeout, interfaces, refusals),
                   [&](std::exception_ptr e, BrowseResult v) {
                     if (e) std::rethrow_exception(e);
                     r = std::move(v);
                   });
    io.run();
    return std::move(*r);
  });
}

std::vector<MDNSService> sorted(std::vector<MDNSService> v) {
  std::sort(v.begin(), v.end(), [](const MDNSService& a, const MDNSService& b) {
    return std::tie(a.Service, a.Name, a.Addr) < std::tie(b.Service, b.Name, b.Addr);
  });
  return v;
}

// A datagram the responder sends, and the address it sends it from.
struct Reply {
  std::string from;
  Bytes msg;
};

// An mDNS responder of the test's own: a socket on port 5353 in the group (joined on the
// interface of address joined_on), which answers the first question it hears with a fixed
// script of datagrams, by unicast to the question's source (as responders answer a question
// that does not come from port 5353). It keeps every question it hears.
class Responder {
 public:
  Responder(std::string ns, std::vector<Reply> script, std::string joined_on = kResponderIP)
      : script_(std::move(script)), joined_on_(std::move(joined_on)) {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, ns, ready = std::move(ready)]() mutable {
      std::string err = enter(ns);
      ready.set_value(err);
      if (err.empty()) serve();
    });
    if (auto err = started.get(); !err.empty()) {
      stop();
      throw std::runtime_error(err);
    }
  }
  ~Responder() { stop(); }

  // The questions heard so far, in order of arrival.
  std::vector<Bytes> Questions() {
    std::lock_guard lock(mu_);
    return questions_;
  }

 private:
  static std::string fail(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
  }

  std::string enter(const std::string& ns) {
    try {
      lab::Lab::Enter(ns);
    } catch (const std::exception& e) {
      return e.what();
    }
    listen_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(5353);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return fail("bind");
    ip_mreq group{};
    inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
    inet_pton(AF_INET, joined_on_.c_str(), &group.imr_interface);
    if (::setsockopt(listen_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
      return fail("join");
    }
    for (const Reply& r : script_) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, r.from.c_str(), &from.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return fail("bind");
      senders_.push_back(fd);
    }
    return "";
  }

  void serve() {
    std::vector<std::uint8_t> buf(9000);
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in src{};
      socklen_t len = sizeof src;
      ssize_t n =
          ::recvfrom(listen_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
      if (n < 0) continue;
      bool first;
      {
        std::lock_guard lock(mu_);
        questions_.emplace_back(buf.begin(), buf.begin() + n);
        first = questions_.size() == 1;
      }
      if (!first) continue;
      for (std::size_t i = 0; i < script_.size(); ++i) {
        ::sendto(senders_[i], script_[i].msg.data(), script_[i].msg.size(), 0,
                 reinterpret_cast<sockaddr*>(&src), len);
      }
    }
  }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
    for (int fd : senders_) ::close(fd);
    listen_ = -1;
    senders_.clear();
  }

  std::vector<Reply> script_;
  std::string joined_on_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int listen_ = -1;
  std::vector<int> senders_;
  std::mutex mu_;
  std::vector<Bytes> questions_;
};

class BrowseLab : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!lab::Unavailable().empty()) return;
    try {
      auto l = std::make_unique<lab::Lab>();
      std::string sw = l->Switch("lan");
      browser_ = l->Namespace("browser");
      l->Plug(sw, browser_, "eth0");
      l->Address(browser_, "eth0", std::string(kBrowserIP) + "/24");
      l->MulticastRoute(browser_, "eth0");
      responder_ = l->Namespace("responder");
      l->Plug(sw, responder_, "eth0");
      l->Address(responder_, "eth0", std::string(kResponderIP) + "/24");
      l->Address(responder_, "eth0", std::string(kResponderIP2) + "/24");
      avahi_ = l->Namespace("avahi");
      l->Plug(sw, avahi_, "eth0");
      l->Address(avahi_, "eth0", std::string(kAvahiIP) + "/24");
      l->MulticastRoute(avahi_, "eth0");
      isolated_ = l->Namespace("isolated");
      refusing_ = l->Namespace("refusing");
      l->Ip(refusing_, {"route", "add", "unreachable", "224.0.0.0/4"});
      responder2_ = l->Namespace("responder2");
      l->Veth(browser_, "eth1", responder2_, "eth0");
      l->Address(browser_, "eth1", "10.78.0.1/24");
      l->Address(responder2_, "eth0", std::string(kResponder2IP) + "/24");
      l->Veth(browser_, "eth2", browser_, "eth2-peer");
      l->Address(browser_, "eth2", "10.79.0.1/24");
      l->Ip(browser_, {"link", "set", "eth2", "down"});
      lab_ = std::move(l);
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }

  static void TearDownTestSuite() { lab_.reset(); }

  void SetUp() override {
    ZRT_REQUIRE_LAB();
    ASSERT_TRUE(lab_) << setup_error_;
  }

  static BrowseResult browse(const std::string& ns, std::vector<std::string> types,
                             std::chrono::steady_clock::duration timeout,
                             std::function<void(asio::io_context&)> before = {},
                             Addrs interfaces = {}, netx::Refusals* refusals = nullptr) {
    return browseIn(*lab_, ns, std::move(types), timeout, std::move(before), std::move(interfaces),
                    refusals);
  }

  static inline std::unique_ptr<lab::Lab> lab_;
  static inline std::string setup_error_, browser_, responder_, avahi_, isolated_, refusing_,
      responder2_;
};

// Builders for the reply fixtures.
Bytes srvRecord(const std::string& owner, std::uint16_t port, const std::string& target) {
  return record(name(owner), SRV, srvData(port, name(target)));
}
Bytes aRecord(const std::string& owner, Bytes ip4) { return record(name(owner), A, ip4); }
Bytes answers(std::uint16_t count, std::initializer_list<Bytes> records) {
  Bytes m = header(0, count, 0, 0);
  for (const Bytes& r : records) m.insert(m.end(), r.begin(), r.end());
  return m;
}
// A message of exactly size bytes: one SRV record, then a TXT record padded out to fill it.
Bytes filled(const std::string& owner, std::size_t size) {
  Bytes m = answers(2, {srvRecord(owner, 5555, "tv.local")});
  Bytes txt_head = record(name("pad.local"), TXT, {});
  std::size_t pad = size - m.size() - txt_head.size();
  m.insert(m.end(), txt_head.begin(), txt_head.end());
  m[m.size() - 2] = static_cast<std::uint8_t>(pad >> 8), m[m.size() - 1] = pad & 0xFF;
  m.resize(size, 'x');
  return m;
}

TEST_F(BrowseLab, TablesFromCraftedReplies) {
  const std::string R1 = kResponderIP, R2 = kResponderIP2;
  const std::vector<std::string> both = {kConnect, kPairing};
  const std::string c = std::string(kConnect) + ".local", pg = std::string(kPairing) + ".local";
  // The first 9000 bytes of a datagram are all that count.
  Bytes fits = filled("Fits." + c, 9000);
  fits.resize(9500, 'x');
  Bytes cut = filled("Cut." + c, 9001);
  cut.resize(9500, 'x');

  struct Case {
    const char* name;
    std::vector<std::string> types;
    std::vector<Reply> replies;
    std::vector<MDNSService> want;
  } cases[] = {
      {"A record gives the address; both types",
       both,
       {{R1, answers(4, {record(name(c), PTR, name("Living Room." + c)),
                         srvRecord("Living Room." + c, 37145, "tv.local"),
                         aRecord("tv.local", {10, 77, 0, 50}),
                         record(name("Living Room." + c), TXT, {0})})},
        {R1, answers(1, {srvRecord("Living Room." + pg, 41000, "tv.local")})}},
       {{kConnect, "Living Room", "10.77.0.50:37145"},
        {kPairing, "Living Room", "10.77.0.50:41000"}}},
      {"no A record: the sender's address",
       both,
       {{R2, answers(1, {srvRecord("Den." + c, 37145, "den.local")})}},
       {{kConnect, "Den", "10.77.0.3:37145"}}},
      // The address lookup ignores case, and A records may come first, from anyone.
      {"A record before the SRV, from another sender",
       both,
       {{R1, answers(1, {aRecord("tv.local", {10, 77, 0, 60})})},
        {R2, answers(1, {srvRecord("TV." + c, 5000, "TV.local")})}},
       {{kConnect, "TV", "10.77.0.60:5000"}}},
      {"A record in a later datagram",
       both,
       {{R2, answers(1, {srvRecord("TV." + c, 5000, "tv.local")})},
        {R1, answers(1, {aRecord("TV.LOCAL", {10, 77, 0, 61})})}},
       {{kConnect, "TV", "10.77.0.61:5000"}}},
      {"later A record replaces",
       both,
       {{R2, answers(3, {aRecord("tv.local", {10, 77, 0, 62}), aRecord("tv.local", {10, 77, 0, 63}),
                         srvRecord("TV." + c, 5000, "tv.local")})}},
       {{kConnect, "TV", "10.77.0.63:5000"}}},
      {"A record of odd length replaces a good one: sender's address",
       both,
       {{R2, answers(3, {aRecord("tv.local", {10, 77, 0, 62}), aRecord("TV.local", {10, 77, 0}),
                         srvRecord("TV." + c, 5000, "tv.local")})}},
       {{kConnect, "TV", "10.77.0.3:5000"}}},
      {"owners differing in case are two instances",
       both,
       {{R1,
         answers(2, {srvRecord("Den." + c, 1, "x.local"), srvRecord("DEN." + c, 2, "x.local")})}},
       {{kConnect, "DEN", "10.77.0.2:2"}, {kConnect, "Den", "10.77.0.2:1"}}},
      // The match ignores case, the suffix taken off Name counts it.
      {"type matched without case, Name keeps the suffix",
       both,
       {{R1, answers(1, {srvRecord("Living Room._ADB-TLS-CONNECT._TCP.LOCAL", 7, "x.local")})}},
       {{kConnect, "Living Room._ADB-TLS-CONNECT._TCP.LOCAL", "10.77.0.2:7"}}},
      {"no dot needed before the type",
       both,
       {{R1, answers(2, {srvRecord("x" + c, 1, "x.local"), srvRecord(c, 2, "x.local")})}},
       {{kConnect, "_adb-tls-connect._tcp.local", "10.77.0.2:2"},
        {kConnect, "x_adb-tls-connect._tcp.local", "10.77.0.2:1"}}},
      {"last matching type wins (upper-case type last)",
       {kConnect, "_ADB-TLS-connect._tcp"},
       {{R1, answers(1, {srvRecord("Box." + c, 9, "x.local")})}},
       {{"_ADB-TLS-connect._tcp", "Box." + c, "10.77.0.2:9"}}},
      {"last matching type wins (exact type last)",
       {"_ADB-TLS-connect._tcp", kConnect},
       {{R1, answers(1, {srvRecord("Box." + c, 9, "x.local")})}},
       {{kConnect, "Box", "10.77.0.2:9"}}},
      {"later SRV replaces the instance and its sender",
       both,
       {{R1, answers(1, {srvRecord("TV." + c, 1, "gone.local")})},
        {R2, answers(1, {srvRecord("TV." + c, 2, "nowhere.local")})}},
       {{kConnect, "TV", "10.77.0.3:2"}}},
      {"SRV with 6 data bytes: empty host, port 0",
       both,
       {{R2, answers(1, {record(name("Short." + c), SRV, cat({u16(0), u16(0), u16(8080)}))})}},
       {{kConnect, "Short", "10.77.0.3:0"}}},
      // An empty host looks up the A record of the root name, if there is one.
      {"unreadable target: the A record of the empty name",
       both,
       {{R2, answers(2, {record(name("Odd." + c), SRV, srvData(8080, {0xC0, 0xFF})),
                         aRecord("", {10, 77, 0, 70})})}},
       {{kConnect, "Odd", "10.77.0.70:8080"}}},
      {"datagram with a cut last record is ignored whole",
       both,
       {{R1, cat({answers(2, {srvRecord("Lost." + c, 1, "x.local")}), name("y.local"), u16(A)})}},
       {}},
      {"other types and other services are ignored",
       {kPairing},
       {{R1, answers(4, {srvRecord("Printer._http._tcp.local", 631, "p.local"),
                         srvRecord("Living Room." + c, 1, "x.local"),
                         record(name(pg), PTR, name("Pair." + pg)),
                         srvRecord("Pair." + pg, 41000, "x.local")})}},
       {{kPairing, "Pair", "10.77.0.2:41000"}}},
      {"only 9000 bytes of a datagram are read",
       both,
       {{R1, fits}, {R1, cut}},
       {{kConnect, "Fits", "10.77.0.2:5555"}}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Responder responder(responder_, cs.replies);
    auto got = browse(browser_, cs.types, kListen);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(sorted(*got), sorted(cs.want));
    // One question per type, in the caller's order, exactly as the codec builds it.
    std::vector<Bytes> asked;
    for (const auto& t : cs.types) asked.push_back(netx::mdns_detail::query(t + ".local"));
    EXPECT_EQ(responder.Questions(), asked);
  }
}

TEST_F(BrowseLab, EmptyTypesListenTheWholeTimeout) {
  Responder responder(
      responder_,
      {{kResponderIP, answers(1, {srvRecord("TV._adb-tls-connect._tcp.local", 1, "x.local")})}});
  auto start = std::chrono::steady_clock::now();
  auto got = browse(browser_, {}, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(got->empty());
  EXPECT_GE(took, 300ms);
  EXPECT_TRUE(responder.Questions().empty());
}

// A deadline of zero still sends the question but ends at the first receive.
TEST_F(BrowseLab, ZeroTimeoutSendsButCollectsNothing) {
  Responder responder(
      responder_,
      {{kResponderIP, answers(1, {srvRecord("TV._adb-tls-connect._tcp.local", 1, "x.local")})}});
  auto got = browse(browser_, {kConnect}, 0s);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(got->empty());
  for (int i = 0; i < 100 && responder.Questions().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(responder.Questions().size(), 1u);
}

TEST_F(BrowseLab, SendFailureReturnsTheSocketError) {
  struct Case {
    const char* name;
    std::string ns;
    Addrs interfaces;
  } cases[] = {
      // No route to the group: the first send fails at once, without listening.
      {"no route to the group", isolated_, {}},
      {"the only interface given is down", browser_, {kBrowserDownAddr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto got = browse(c.ns, {kConnect, kPairing}, 20s, {}, c.interfaces);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "sendto 224.0.0.251:5353: Network is unreachable");
  }
}

// A multicast send leaves by one interface, the one the group's route names unless the socket
// names another: the questions go out on each interface given, so that responders on every
// network hear them, and a route to the group is needed only where none is given.
TEST_F(BrowseLab, AsksOnEveryInterfaceGiven) {
  const std::string c = std::string(kConnect) + ".local";
  const MDNSService one{kConnect, "One", "10.77.0.2:1"}, two{kConnect, "Two", "10.78.0.2:2"};
  const std::array<std::uint8_t, 4> foreign{10, 200, 0, 1};  // no interface of the browser
  struct Case {
    const char* name;
    Addrs interfaces;
    std::vector<MDNSService> want;
    std::size_t heard_on_switch, heard_on_eth1;  // the questions each responder heard
  } cases[] = {
      {"both networks", {kBrowserAddr, kBrowserAddr2}, {one, two}, 1, 1},
      {"a failed send loses only its own interface",
       {kBrowserDownAddr, kBrowserAddr2, kBrowserAddr},
       {one, two},
       1,
       1},
      {"an address of no interface is passed over, one given twice is asked once",
       {foreign, kBrowserAddr2, kBrowserAddr, kBrowserAddr2},
       {one, two},
       1,
       1},
      {"no interface among them: where the route sends it", {foreign}, {one}, 1, 0},
      {"none given: where the route sends it", {}, {one}, 1, 0},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Responder first(responder_,
                    {{kResponderIP, answers(1, {srvRecord("One." + c, 1, "x.local")})}});
    Responder second(responder2_,
                     {{kResponder2IP, answers(1, {srvRecord("Two." + c, 2, "y.local")})}},
                     kResponder2IP);
    auto got = browse(browser_, {kConnect}, kListen, {}, cs.interfaces);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(sorted(*got), sorted(cs.want));
    EXPECT_EQ(first.Questions().size(), cs.heard_on_switch);
    EXPECT_EQ(second.Questions().size(), cs.heard_on_eth1);
  }
}

// macOS answers every multicast send of a program it keeps off the local network with "no
// route to host"; an unreachable route to the group does the same here.
TEST_F(BrowseLab, RefusedSendsAreNoted) {
  struct Case {
    const char* name;
    std::string ns;
    bool privacy;
    const char* error;
    bool refused;
  } cases[] = {
      {"no route to host", refusing_, true, "sendto 224.0.0.251:5353: No route to host", true},
      {"on a system without the privacy", refusing_, false,
       "sendto 224.0.0.251:5353: No route to host", false},
      {"network unreachable is no refusal", isolated_, true,
       "sendto 224.0.0.251:5353: Network is unreachable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    netx::Refusals refusals(c.privacy);
    auto got = browse(c.ns, {kConnect, kPairing}, 1s, {}, {}, &refusals);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.error);
    EXPECT_EQ(refusals.Any(), c.refused);
  }
}

TEST_F(BrowseLab, SocketFailureReturnsTheSocketError) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime probes memory through a pipe of its own; without a free descriptor
  // its checks misfire.
  GTEST_SKIP() << "needs descriptors that a sanitized build's runtime takes for itself";
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  auto got = browse(isolated_, {kConnect}, 1s, [&](asio::io_context& io) {
    // The event loop opens its own descriptors on first use; let it do so now.
    asio::ip::udp::socket warm(io);
    asio::steady_timer timer(io);
    asio::post(io, [] {});
    io.run();
    io.restart();
    // With the limit at the lowest free descriptor, the next socket() fails with EMFILE. Only
    // the browse thread opens descriptors while the limit is low.
    int lowest = ::dup(0);
    ::close(lowest);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &low);
  });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "socket: Too many open files");
}

// Debian's avahi-daemon in its own namespace, publishing both services from service files.
TEST_F(BrowseLab, FindsAvahiServices) {
  if (!lab::AvahiInstalled()) GTEST_SKIP() << "avahi-daemon is not installed";
  lab::Avahi avahi(
      *lab_, avahi_,
      {.services = {{"Living Room TV", kConnect, 37145}, {"Гостиная", kPairing, 41000}}});
  ASSERT_TRUE(avahi.WaitReady(15s)) << avahi.Output();

  auto got = browse(browser_, {kConnect, kPairing}, 1s);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(sorted(*got), sorted({{kConnect, "Living Room TV", "10.77.0.4:37145"},
                                  {kPairing, "Гостиная", "10.77.0.4:41000"}}));
}

}  // namespace
