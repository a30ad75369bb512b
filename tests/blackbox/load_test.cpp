// The agent under load in the namespace lab: 256 tunnels at once, each pairing of stream and
// device connection checked with its own bytes both ways, twice over without growth; and 16
// discovery requests at once, each answered once with the full result. The agent starts with
// the soft descriptor limit most desktop sessions give a program (1024), as a user would run it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "tests/support/agent_run.h"
#include "tests/support/byte_pattern.h"
#include "tests/support/fake_device.h"
#include "tests/support/fake_service.h"
#include "tests/support/lab.h"
#include "tests/support/proc_stats.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Checksum;
using testsupport::Clock;
using testsupport::ConnPtr;
using testsupport::DeviceConnPtr;
using testsupport::FakeDevice;
using testsupport::FakeService;
using testsupport::Pattern;
using testsupport::RunningAgent;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kDevice1 = "192.168.77.10";
constexpr const char* kDevice1b = "192.168.77.11";
constexpr const char* kDevice2 = "10.77.0.10";
constexpr int kAdbPort = 5555;
constexpr rlim_t kDesktopSoftLimit = 1024;

const Env kNoProxy = {{"HTTP_PROXY", ""},  {"HTTPS_PROXY", ""}, {"http_proxy", ""},
                      {"https_proxy", ""}, {"NO_PROXY", ""},    {"no_proxy", ""}};

std::string Target(const char* host) { return std::string(host) + ":" + std::to_string(kAdbPort); }

// Lowers this process's soft descriptor limit while it lives, so that a child started meanwhile
// inherits it; the hard limit stays.
class SoftFdLimit {
 public:
  explicit SoftFdLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~SoftFdLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  static rlim_t Hard() {
    rlimit l{};
    getrlimit(RLIMIT_NOFILE, &l);
    return l.rlim_max;
  }

 private:
  rlimit saved_{};
};

class Load : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!lab::Unavailable().empty()) return;
    lab_ = new lab::Lab;
    net_ = new lab::HomeNetwork(*lab_);
    lab_->Address(net_->lan1, lab::kDeviceIf, std::string(kDevice1) + "/24");
    lab_->Address(net_->lan1, lab::kDeviceIf, std::string(kDevice1b) + "/24");
    lab_->Address(net_->lan2, lab::kDeviceIf, std::string(kDevice2) + "/24");
    // The browse then sends its questions and listens its full time.
    lab_->MulticastRoute(net_->home, lab::kHomeLan1If);
  }
  static void TearDownTestSuite() {
    delete net_;
    delete lab_;
    net_ = nullptr;
    lab_ = nullptr;
  }

  void SetUp() override {
    ZRT_REQUIRE_LAB();
    if (SoftFdLimit::Hard() < 8 * kDesktopSoftLimit)
      GTEST_SKIP() << "the hard descriptor limit here is too low for this load";
    svc_ = std::make_unique<FakeService>();
    auto started = lab_->RunIn(net_->home, [&] { return svc_->Start(); });
    ASSERT_TRUE(started) << started.error().text;
    std::string why;
    {
      SoftFdLimit desktop(kDesktopSoftLimit);
      agent_ = RunningAgent::StartIn(net_->home, svc_->BaseUrl(), {}, kNoProxy, &why);
    }
    ASSERT_TRUE(agent_) << why;
    ASSERT_EQ(agent_->Sign("{}").status, 200);
    control_ = svc_->WaitAgent(5s);
    ASSERT_TRUE(control_);
    control_->SendText(R"({"type":"code","code":"123456","data":{"token":"tk"}})");
    ASSERT_TRUE(agent_->WaitPhase("code", 5s)) << agent_->StateJson();
  }

  // Port 5555 open on each of the lab's three devices, and the answer's list that names them.
  static std::vector<lab::Fd> ListenOnEveryDevice() {
    std::vector<lab::Fd> l;
    l.push_back(lab_->ListenTCP(net_->lan1, kDevice1, kAdbPort));
    l.push_back(lab_->ListenTCP(net_->lan1, kDevice1b, kAdbPort));
    l.push_back(lab_->ListenTCP(net_->lan2, kDevice2, kAdbPort));
    return l;
  }
  static constexpr const char* kEveryDevice = R"("devices":[)"
                                              R"({"addr":"10.77.0.10:5555","kind":"adb"},)"
                                              R"({"addr":"192.168.77.10:5555","kind":"adb"},)"
                                              R"({"addr":"192.168.77.11:5555","kind":"adb"}]})";

  bool WaitStreams(int n, testsupport::Millis timeout) {
    return agent_->WaitState("\"streams\":" + std::to_string(n) + "}", timeout);
  }

  static lab::Lab* lab_;
  static lab::HomeNetwork* net_;
  std::unique_ptr<FakeService> svc_;
  std::unique_ptr<RunningAgent> agent_;
  ConnPtr control_;
};

lab::Lab* Load::lab_ = nullptr;
lab::HomeNetwork* Load::net_ = nullptr;

// 256 tunnels at once, twice. Every device connection first names itself, so each stream is
// matched to its device; then both far ends send bytes of their own, and each must arrive
// whole at exactly its partner. All end (half by the device, half by the service); the count
// is back to 0 and the second round leaves the agent's descriptors and memory where the first
// did.
TEST_F(Load, TwoHundredFiftySixTunnelsCarryTheirOwnBytesAndLeaveNothingBehind) {
  constexpr int kTunnels = 256;
  constexpr std::size_t kBytes = 48 * 1024;  // each way per tunnel, more than one copy buffer
  constexpr std::size_t kName = 6;           // "D00042"
  FakeDevice dev1(lab_->ListenTCP(net_->lan1, kDevice1, kAdbPort));
  FakeDevice dev2(lab_->ListenTCP(net_->lan2, kDevice2, kAdbPort));
  const pid_t pid = agent_->process().pid();

  auto round = [&](int r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const std::size_t first = svc_->StreamCount();
    for (int k = 0; k < kTunnels; ++k) {
      control_->SendText(R"({"type":"open","stream":"r)" + std::to_string(r) + "-" +
                         std::to_string(k) + R"(","target":")" +
                         Target(k % 2 ? kDevice2 : kDevice1) + R"("})");
    }
    std::vector<DeviceConnPtr> devices;
    for (int k = 0; k < kTunnels; ++k) {
      auto d = (k % 2 ? dev2 : dev1).WaitConn(10s);
      ASSERT_TRUE(d) << "device connection " << k << "; " << agent_->StateJson();
      char name[kName + 1];
      std::snprintf(name, sizeof name, "D%05d", k);
      d->Send(name + Pattern(1000 * r + k, kBytes));
      devices.push_back(std::move(d));
    }
    ASSERT_TRUE(WaitStreams(kTunnels, 20s)) << agent_->StateJson();
    auto all = svc_->Streams();
    ASSERT_EQ(all.size(), first + kTunnels);
    std::vector<ConnPtr> streams(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    std::set<std::string> sids;
    for (const auto& s : streams) sids.insert(s->Param("sid"));
    EXPECT_EQ(sids.size(), static_cast<std::size_t>(kTunnels)) << "a stream id came twice";

    std::vector<int> partner(kTunnels, -1);  // stream index -> device index
    std::set<int> matched;
    for (int k = 0; k < kTunnels; ++k) {
      ASSERT_TRUE(streams[k]->WaitBytes(kName + kBytes, 15s))
          << "stream " << k << " has " << streams[k]->Bytes().size();
      const std::string got = streams[k]->Bytes();
      ASSERT_EQ(got.size(), kName + kBytes) << "stream " << k;
      const int d = std::stoi(got.substr(1, kName - 1));
      ASSERT_TRUE(d >= 0 && d < kTunnels && matched.insert(d).second) << got.substr(0, kName);
      EXPECT_EQ(Checksum(std::string_view(got).substr(kName)),
                Checksum(Pattern(1000 * r + d, kBytes)))
          << "device " << d << "'s bytes changed";
      partner[k] = d;
      streams[k]->SendBinary(Pattern(500000 + 1000 * r + k, kBytes));
    }
    for (int k = 0; k < kTunnels; ++k) {
      const auto& dev = devices[partner[k]];
      ASSERT_TRUE(dev->WaitBytes(kBytes, 15s))
          << "device " << partner[k] << " has " << dev->ByteCount();
      const std::string got = dev->Bytes();
      EXPECT_EQ(got.size(), kBytes);
      EXPECT_EQ(Checksum(got), Checksum(Pattern(500000 + 1000 * r + k, kBytes)))
          << "stream " << k << "'s bytes reached device " << partner[k] << " changed";
    }
    for (int k = 0; k < kTunnels; ++k) {
      if (k % 2) {
        devices[partner[k]]->Close();
      } else {
        streams[k]->Close(1000);
      }
    }
    ASSERT_TRUE(WaitStreams(0, 15s)) << agent_->StateJson();
    for (int k = 0; k < kTunnels; ++k) {
      ASSERT_TRUE(streams[k]->WaitClosed(5s)) << k;
      if (k % 2 == 0) {
        ASSERT_TRUE(devices[partner[k]]->WaitPeerClosed(5s)) << k;
      }
    }
  };

  const std::size_t fds0 = testsupport::SettledFds(pid);
  round(1);
  if (HasFatalFailure()) return;
  const std::size_t fds1 = testsupport::SettledFds(pid, fds0), rss1 = testsupport::RssKiB(pid);
  round(2);
  if (HasFatalFailure()) return;
  const std::size_t fds2 = testsupport::SettledFds(pid, fds0), rss2 = testsupport::RssKiB(pid);
  RecordProperty("rss_kib", std::to_string(rss1) + "/" + std::to_string(rss2));
  RecordProperty("peak_kib", std::to_string(testsupport::HwmKiB(pid)));
  EXPECT_EQ(fds1, fds0) << "descriptors left open by ended tunnels";
  EXPECT_EQ(fds2, fds0);
  // The allocator keeps what the first round took; a second round must fit in it. A sanitized
  // agent holds freed blocks back (its quarantine) and reuses memory less eagerly, and how much
  // a round takes depends on how many of its tunnels run at once, which a loaded machine varies:
  // its second round grew by up to 5.3 MiB in parallel runs. A leaked copy buffer per tunnel
  // would still be 8 MiB.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kRssSlackKiB = 6144;
#else
  constexpr std::size_t kRssSlackKiB = 2048;
#endif
  EXPECT_LE(rss2, rss1 + kRssSlackKiB) << "VmRSS " << rss1 << " -> " << rss2 << " KiB";
}

// 16 discovery requests at once, over both LANs (some 500 addresses each, most of them silent):
// 16 answers, one per request, each with every device, within the request's own time limit;
// the agent's memory and descriptors stay bounded and come back.
TEST_F(Load, SixteenScansAtOnceEachGetTheWholeAnswer) {
  constexpr int kScans = 16;
  constexpr auto kBrowseTime = 3s;  // each answer waits for the browse
  constexpr auto kSweepLimit = 8s;  // and never for more than the sweep's limit
  constexpr auto kSlack = 3s;       // a loaded two-core machine
  constexpr std::size_t kPeakGrowthKiB = 64 * 1024;
  const std::vector<lab::Fd> listeners = ListenOnEveryDevice();
  const std::string devices = kEveryDevice;
  const pid_t pid = agent_->process().pid();
  const std::size_t fds0 = testsupport::SettledFds(pid), peak0 = testsupport::HwmKiB(pid);

  const auto sent = Clock::now();
  for (int i = 0; i < kScans; ++i)
    control_->SendText(R"({"type":"scan","req":"q)" + std::to_string(i) + R"("})");
  std::map<std::string, int> answers;  // req -> how many
  for (int i = 0; i < kScans; ++i) {
    auto m = control_->WaitMessage(kSweepLimit + kSlack + 5s);
    ASSERT_TRUE(m) << "answers so far: " << i << "; agent output: " << agent_->process().Stderr();
    const auto took = m->at - sent;
    const std::string head = R"({"type":"scan_result","req":")";
    ASSERT_EQ(m->data.rfind(head, 0), 0u) << m->data;
    const std::string req =
        m->data.substr(head.size(), m->data.find('"', head.size()) - head.size());
    EXPECT_EQ(m->data, head + req + "\"," + devices) << "request " << req;
    EXPECT_GE(took, kBrowseTime) << req;
    EXPECT_LT(took, kSweepLimit + kSlack) << req;
    ++answers[req];
  }
  EXPECT_FALSE(control_->WaitMessage(1s)) << "more answers than requests";
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(kScans));
  for (const auto& [req, n] : answers) EXPECT_EQ(n, 1) << req;
  const std::size_t peak = testsupport::HwmKiB(pid);
  RecordProperty("peak_growth_kib", std::to_string(peak - peak0));
  EXPECT_LE(peak, peak0 + kPeakGrowthKiB) << "VmHWM " << peak0 << " -> " << peak << " KiB";
  EXPECT_EQ(testsupport::SettledFds(pid, fds0), fds0) << "descriptors left by the requests";
  EXPECT_EQ(agent_->process().Stderr(), "") << "the agent logged";
}

// 80 scans at once: every sweep has its own 128 probes under way (the process's budget, its
// open-file limit less what the page and the control connection keep, holds them all), and the
// sweeps take turns starting them, so that each sweeps its /24s within its limit and every
// answer names every device, none only the luckier ones.
TEST_F(Load, EightyScansAtOnceEachFindEveryDevice) {
  constexpr int kScans = 80;
  const std::vector<lab::Fd> listeners = ListenOnEveryDevice();
  const std::string devices = kEveryDevice;
  for (int i = 0; i < kScans; ++i)
    control_->SendText(R"({"type":"scan","req":"e)" + std::to_string(i) + R"("})");
  std::set<std::string> whole;  // requests whose answer names every device
  for (int i = 0; i < kScans; ++i) {
    auto m = control_->WaitMessage(20s);
    ASSERT_TRUE(m) << "answers so far: " << i;
    const std::string head = R"({"type":"scan_result","req":")";
    ASSERT_EQ(m->data.rfind(head, 0), 0u) << m->data;
    const std::string req =
        m->data.substr(head.size(), m->data.find('"', head.size()) - head.size());
    EXPECT_EQ(m->data, head + req + "\"," + devices) << "request " << req;
    if (m->data == head + req + "\"," + devices) whole.insert(req);
  }
  EXPECT_EQ(whole.size(), static_cast<std::size_t>(kScans));
}

}  // namespace
