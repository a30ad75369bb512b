// The TCP sweep against hosts in a lab of network namespaces; every sweep runs on a thread
// inside the lab's home namespace, so it can only ever reach lab addresses.
//
//   home  lan1 192.168.77.2/24, 203.0.113.2/24 ── lan1: .9 .10 .100 listen, .20 refuses,
//                                                       .30 listens but never answers;
//                                                       203.0.113.10 listens
//         lan2 10.77.0.2/24 ── lan2: 10.77.0.10 listens; 10.77.1.10 listens (routed from
//                                    home); 10.77.2.0/24 routed from home, nobody there
//   home itself listens on every address.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/netx/netx.h"
#include "internal/netx/refusal.h"
#include "tests/support/lab.h"

namespace {

using netx::Net;
using netx::NetList;
using Mask = std::vector<std::uint8_t>;
using Texts = std::vector<std::string>;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 5555;
const Mask k24{255, 255, 255, 0};

Mask Mask16(int ones) {
  Mask m(16, 0);
  for (int i = 0; i < ones; ++i) m[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return m;
}

std::string At(const char* host) { return std::string(host) + ":" + std::to_string(kPort); }

// Connects to kPort still waiting for their handshake, in the calling thread's namespace, each
// named by its local address and socket inode.
std::set<std::string> PendingConnectList() {
  std::ifstream f("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(f, line);  // header
  std::set<std::string> out;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", kPort);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    if (state == "02" /* SYN_SENT */ && remote.ends_with(want)) out.insert(local + " " + inode);
  }
  return out;
}

int PendingConnects() { return static_cast<int>(PendingConnectList().size()); }

// Connects surely under way at one moment. One read of the table is no snapshot: the kernel
// hands it out in pieces, so a connect that ends and one that starts meanwhile can both be
// counted. A connect in two reads made one after the other was under way from the first to the
// second, so all of those were under way at once between the two.
int PendingConnectsAtOnce() {
  const auto first = PendingConnectList();
  const auto second = PendingConnectList();
  return static_cast<int>(std::count_if(first.begin(), first.end(),
                                        [&](const std::string& c) { return second.contains(c); }));
}

struct Outcome {
  Texts found;
  Clock::duration took{};
  int most_pending = 0;   // the largest number of connects surely under way at once
  int pending_after = 0;  // connects still under way when Scan returned
};

enum class Ctx { kOpen, kCancelled, kDeadline200ms };

class Sweep : public testing::Test {
 protected:
  void SetUp() override {
    ZRT_REQUIRE_LAB();
    net_.emplace(lab_);
    const auto& n = *net_;
    for (const char* a : {"192.168.77.9", "192.168.77.10", "192.168.77.100", "192.168.77.20",
                          "192.168.77.30", "203.0.113.10"})
      lab_.Address(n.lan1, lab::kDeviceIf, std::string(a) + "/24");
    for (const char* a : {"10.77.0.10", "10.77.1.10"})
      lab_.Address(n.lan2, lab::kDeviceIf, std::string(a) + "/24");
    lab_.Address(n.home, lab::kHomeLan1If, "203.0.113.2/24");
    lab_.Ip(n.home, {"route", "add", "10.77.1.0/24", "dev", lab::kHomeLan2If});
    lab_.Ip(n.home, {"route", "add", "10.77.2.0/24", "dev", lab::kHomeLan2If});

    for (const char* a :
         {"192.168.77.9", "192.168.77.10", "192.168.77.100", "192.168.77.30", "203.0.113.10"})
      listeners_.push_back(lab_.ListenTCP(n.lan1, a, kPort));
    for (const char* a : {"10.77.0.10", "10.77.1.10"})
      listeners_.push_back(lab_.ListenTCP(n.lan2, a, kPort));
    listeners_.push_back(lab_.ListenTCP(n.home, "0.0.0.0", kPort));
    lab_.BlackHole(n.lan1, "192.168.77.30");
  }

  // Runs one Scan on an event loop inside home; with sample, a second thread in home counts
  // the connects under way meanwhile.
  Outcome Run(const NetList& nets, Ctx how = Ctx::kOpen, bool sample = false,
              netx::Refusals* refusals = nullptr) {
    Outcome out;
    std::atomic<bool> sweeping{true};
    std::thread sampler;
    if (sample) {
      sampler = std::thread([&] {
        lab::Lab::Enter(net_->home);
        while (sweeping) {
          out.most_pending = std::max(out.most_pending, PendingConnectsAtOnce());
          std::this_thread::sleep_for(5ms);
        }
      });
    }
    lab_.RunIn(net_->home, [&] {
      asio::io_context io;
      platform::Context root;
      auto [ctx, cancel] = how == Ctx::kDeadline200ms
                               ? platform::WithTimeout(root, io.get_executor(), 200ms)
                               : platform::WithCancel(root);
      if (how == Ctx::kCancelled) cancel();
      std::exception_ptr err;
      const auto start = Clock::now();
      asio::co_spawn(io, netx::Scan(ctx, std::make_shared<const NetList>(nets), kPort, refusals),
                     [&, &cancel = cancel](std::exception_ptr e, Texts found) {
                       out.took = Clock::now() - start;
                       out.pending_after = PendingConnects();
                       err = e;
                       out.found = std::move(found);
                       cancel();  // lets a pending deadline timer go
                     });
      io.run();
      if (err) std::rethrow_exception(err);
    });
    sweeping = false;
    if (sampler.joinable()) sampler.join();
    return out;
  }

  lab::Lab lab_;
  std::optional<lab::HomeNetwork> net_;
  std::vector<lab::Fd> listeners_;
};

const Texts kLan1Hosts{At("192.168.77.100"), At("192.168.77.10"), At("192.168.77.9")};

TEST_F(Sweep, FindsHostsOnEveryLocalNetworkSortedAsText) {
  auto nets = lab_.RunIn(net_->home, [] { return netx::LocalNets(); });
  ASSERT_EQ(nets->size(), 2u);
  // Own address skipped although home listens on it; .20 refuses; .30 never answers.
  // Text order: "10.77…" first, and "….100:" before "….10:" before "….9:".
  EXPECT_EQ(Run(*nets).found, (Texts{At("10.77.0.10"), At("192.168.77.100"), At("192.168.77.10"),
                                     At("192.168.77.9")}));
}

TEST_F(Sweep, WhichEntriesAndCandidates) {
  struct Case {
    const char* name;
    NetList nets;
    Texts want;
  };
  const Case cases[] = {
      {"a /28 is swept over its whole /24",
       {Net{{192, 168, 77, 2}, {255, 255, 255, 240}}},
       kLan1Hosts},
      {"a non-canonical mask counts as prefix 0 and is swept",
       {Net{{192, 168, 77, 2}, {255, 0, 255, 0}}},
       kLan1Hosts},
      {"prefixes over 30 are skipped, 16-byte masks counted over 128 bits",
       {Net{{192, 168, 77, 2}, {255, 255, 255, 254}}, Net{{192, 168, 77, 2}, {255, 255, 255, 255}},
        Net{{192, 168, 77, 2}, Mask16(120)}, Net{{192, 168, 77, 2}, Mask16(112)}},
       {}},
      {"a 16-byte mask of prefix 24 is swept", {Net{{192, 168, 77, 2}, Mask16(24)}}, kLan1Hosts},
      {"the candidates do not depend on the entry being this computer's",
       {Net{{10, 77, 1, 2}, k24}},
       {At("10.77.1.10")}},
      {"a /16 is swept only in the /24 around the address",
       {Net{{10, 77, 0, 2}, {255, 255, 0, 0}}},
       {At("10.77.0.10")}},
      {"a network that is not private is swept all the same",
       {Net{{203, 0, 113, 2}, k24}},
       {At("203.0.113.10")}},
      {"an empty list", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.nets).found, c.want);
  }
}

TEST_F(Sweep, TwoEntriesOnOneNetworkAreSweptTwice) {
  lab_.Address(net_->home, lab::kHomeLan1If, "192.168.77.3/24");
  // Each entry's sweep also tries the other entry's address, where home itself listens.
  auto found = Run({Net{{192, 168, 77, 2}, k24}, Net{{192, 168, 77, 3}, k24}}).found;
  EXPECT_EQ(found, (Texts{At("192.168.77.100"), At("192.168.77.100"), At("192.168.77.10"),
                          At("192.168.77.10"), At("192.168.77.2"), At("192.168.77.3"),
                          At("192.168.77.9"), At("192.168.77.9")}));
}

TEST_F(Sweep, SilentNetworkTakesTwoRoundsOfTimeOutsWithAtMost128AtOnce) {
  // 253 candidates that nobody answers: each attempt lasts its whole time-out.
  auto out = Run({Net{{10, 77, 2, 2}, k24}}, Ctx::kOpen, /*sample=*/true);
  EXPECT_TRUE(out.found.empty());
  EXPECT_GE(out.took, 750ms);   // a second round had to wait for free slots
  EXPECT_LT(out.took, 2500ms);  // far below the unreachable-host error after ~3 s
  EXPECT_LE(out.most_pending, 128);
  EXPECT_GE(out.most_pending, 100) << "attempts did not run side by side";
  EXPECT_EQ(out.pending_after, 0) << "Scan returned before every attempt had ended";
}

TEST_F(Sweep, UnroutableNetworkFailsEveryAttemptAtOnce) {
  auto out = Run({Net{{192, 168, 78, 2}, k24}});
  EXPECT_TRUE(out.found.empty());
  EXPECT_LT(out.took, 400ms);
}

TEST_F(Sweep, EndedContextGivesNothingAtOnce) {
  auto out = Run({Net{{192, 168, 77, 2}, k24}}, Ctx::kCancelled);
  EXPECT_TRUE(out.found.empty());
  EXPECT_LT(out.took, 400ms);
}

TEST_F(Sweep, ContextEndingMidSweepKeepsWhatWasFound) {
  // The hosts answer within the first round; the rest is cut off at 200 ms, well before the
  // attempts' own 400 ms and the ~800 ms of a full sweep.
  auto out = Run({Net{{192, 168, 77, 2}, k24}}, Ctx::kDeadline200ms);
  EXPECT_EQ(out.found, kLan1Hosts);
  EXPECT_GE(out.took, 190ms);
  EXPECT_LT(out.took, 600ms);
  EXPECT_EQ(out.pending_after, 0);
}

// An unreachable route fails connects at once with "no route to host", as macOS does for a
// program it keeps off the local network. Such failures inside the swept network are noted;
// the sweep finds what it finds all the same.
TEST_F(Sweep, NotesUnreachableHostsInsideTheSweptNetwork) {
  lab_.Ip(net_->home, {"route", "add", "unreachable", "192.168.77.192/26"});
  struct Case {
    const char* name;
    NetList nets;
    bool privacy;
    bool refused;
    Texts found;
  } cases[] = {
      // First, while no neighbour has failed yet: Linux also says "no route to host" to a
      // connect that is waiting when the neighbour's ARP gives up, after about 3 s.
      // .192 to .254 are swept, but they are not on the /28, so a router would have said it.
      {"beyond a /28 swept over its /24",
       {Net{{192, 168, 77, 2}, {255, 255, 255, 240}}},
       true,
       false,
       kLan1Hosts},
      {"inside the /24", {Net{{192, 168, 77, 2}, k24}}, true, true, kLan1Hosts},
      {"a system without the privacy", {Net{{192, 168, 77, 2}, k24}}, false, false, kLan1Hosts},
      // Silent hosts time out, unroutable ones fail with "network is unreachable".
      {"timed out and unroutable networks",
       {Net{{10, 77, 2, 2}, k24}, Net{{192, 168, 78, 2}, k24}},
       true,
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    netx::Refusals refusals(c.privacy);
    EXPECT_EQ(Run(c.nets, Ctx::kOpen, false, &refusals).found, c.found);
    EXPECT_EQ(refusals.Any(), c.refused);
  }
}

TEST_F(Sweep, FindsAServiceStartedAsAProcessInTheLab) {
  if (lab::Exec({"socat", "-V"}).status != 0) GTEST_SKIP() << "socat is not installed";
  lab_.Address(net_->lan2, lab::kDeviceIf, "10.77.0.20/24");
  auto& device = lab_.Start(
      net_->lan2,
      {"socat", "-d", "-d",
       "TCP4-LISTEN:" + std::to_string(kPort) + ",bind=10.77.0.20,reuseaddr,fork", "/dev/null"});
  ASSERT_TRUE(device.WaitFor("listening on", 5s)) << device.Output();
  EXPECT_EQ(Run({Net{{10, 77, 0, 2}, k24}}).found, (Texts{At("10.77.0.10"), At("10.77.0.20")}));
  EXPECT_TRUE(device.Running());
}

}  // namespace
