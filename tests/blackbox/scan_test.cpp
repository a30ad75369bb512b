// The discovery request end to end: the agent binary runs inside a lab namespace against the
// fake service on that namespace's own loopback, sweeps fake devices on port 5555, browses a
// real avahi-daemon on one LAN and the lab's TV on the other, and answers each "scan" with one
// "scan_result".
//
//   home   lan1 192.168.77.2/24 ──┬─ switch ─ dev1   192.168.77.9, .10  listen on 5555
//          (route to 224.0.0.0/4) ├────────── avahi  192.168.77.20      avahi-daemon, and 5555
//                                 ├────────── home2  192.168.77.3/24    no multicast route;
//                                 │                                     10.200.0.0/16 via .99
//                                 └────────── sink   192.168.77.99      drops 10.200.0.0/16
//          lan2 10.77.0.2/24  ─── veth ────── dev2   10.77.0.7          listens on 5555, and
//          (no multicast route)                                         lab-device answers mDNS
//   alone  loopback only
//
// Every other address of both /24s is silent (no ARP answer), so each sweep is timed by its
// 400 ms attempts. One agent in home serves the cases that need a working browse: the group's
// route leads to lan1 only, so only questions asked on each interface reach both LANs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/adb_lab.h"
#include "tests/support/avahi.h"
#include "tests/support/fake_service.h"
#include "tests/support/http_probe.h"
#include "tests/support/lab.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Clock;
using testsupport::ConnPtr;
using testsupport::FakeService;

// Room for a loaded two-core machine on top of the times the agent itself takes.
constexpr auto kSlack = 2s;
// The request's own limits: the browse listens this long, the sweep is cut off after that.
constexpr auto kBrowseTime = 3s;
constexpr auto kSweepLimit = 8s;
constexpr auto kAnswerWait = kSweepLimit + kSlack + 5s;

constexpr const char* kConnect = "_adb-tls-connect._tcp";
constexpr const char* kPairing = "_adb-tls-pairing._tcp";

// What the sweep from home finds, in text order, and what the browse adds, in no defined order.
// The avahi host also listens on 5555, so it is listed once per finding.
const std::vector<std::string> kHomeSweep = {
    R"({"addr":"10.77.0.7:5555","kind":"adb"})",
    R"({"addr":"192.168.77.10:5555","kind":"adb"})",
    R"({"addr":"192.168.77.20:5555","kind":"adb"})",
    R"({"addr":"192.168.77.9:5555","kind":"adb"})",
};
const std::vector<std::string> kHomeBrowse = {
    R"({"addr":"192.168.77.20:37145","kind":"adb-tls","name":"Living Room TV"})",
    // The kind follows the service type, not the instance name.
    R"({"addr":"192.168.77.20:37146","kind":"adb-tls","name":"Den \u0026 pairing"})",
    R"({"addr":"192.168.77.20:41000","kind":"pairing","name":"Гостиная"})",
    // Announced on the other LAN, which the group's route does not lead to.
    R"({"addr":"10.77.0.7:37150","kind":"adb-tls","name":"Second TV"})",
    R"({"addr":"10.77.0.7:41050","kind":"pairing","name":"Second TV"})",
};
// The sweep of the shared LAN alone, as home2 sees it.
const std::vector<std::string> kLanSweep = {
    R"({"addr":"192.168.77.10:5555","kind":"adb"})",
    R"({"addr":"192.168.77.20:5555","kind":"adb"})",
    R"({"addr":"192.168.77.9:5555","kind":"adb"})",
};

std::string scanMessage(const std::string& req) {
  return R"({"type":"scan","req":")" + req + R"("})";
}

std::string answerText(const std::string& req, const std::vector<std::string>& devices) {
  std::string out = R"({"type":"scan_result")";
  if (!req.empty()) out += R"(,"req":")" + req + '"';
  if (!devices.empty()) {
    out += R"(,"devices":[)";
    for (std::size_t i = 0; i < devices.size(); ++i) out += (i ? "," : "") + devices[i];
    out += ']';
  }
  return out + '}';
}

// Whether got is the answer for req: the sweep's devices in their order, then the browse's in
// any order. *want gets one acceptable text, for the failure message.
bool isAnswer(const std::string& got, const std::string& req, const std::vector<std::string>& sweep,
              std::vector<std::string> browse, std::string* want = nullptr) {
  std::sort(browse.begin(), browse.end());
  if (want) {
    std::vector<std::string> all = sweep;
    all.insert(all.end(), browse.begin(), browse.end());
    *want = answerText(req, all);
  }
  do {
    std::vector<std::string> all = sweep;
    all.insert(all.end(), browse.begin(), browse.end());
    if (got == answerText(req, all)) return true;
  } while (std::next_permutation(browse.begin(), browse.end()));
  return false;
}

// The log lines "<date> <time> mdns: <text>" in the agent's output, texts only.
std::vector<std::string> mdnsLog(const std::string& output) {
  static const std::regex line(R"((?:^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d mdns: ([^\n]*))");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
       it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// The agent binary inside ns, signed through its page, with its control connection up to a fake
// service on ns's loopback. The lab owns the process; it must outlive the LabAgent.
class LabAgent {
 public:
  static std::unique_ptr<LabAgent> Start(lab::Lab& l, const std::string& ns,
                                         std::vector<std::string> extra, std::string* why) {
    auto a = std::unique_ptr<LabAgent>(new LabAgent);
    a->svc_ = std::make_unique<FakeService>();
    // Its sockets are made inside ns, so the agent there reaches it on 127.0.0.1.
    if (auto st = l.RunIn(ns, [&] { return a->svc_->Start(); }); !st) {
      *why = st.error().text;
      return nullptr;
    }
    std::vector<std::string> argv = {testsupport::AgentPath(), "-no-browser", "-keep", "-server",
                                     a->svc_->BaseUrl()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    a->proc_ = &l.Start(ns, argv);
    if (!a->proc_->WaitFor("/\n", 5s)) {
      *why = "no page line: " + a->proc_->Output();
      return nullptr;
    }
    std::smatch m;
    const std::string out = a->proc_->Output();
    if (!std::regex_search(out, m,
                           std::regex(R"(откройте в браузере (http://127\.0\.0\.1:\d+/))"))) {
      *why = "no page address: " + out;
      return nullptr;
    }
    const int port = testsupport::PortOf(m[1]);
    auto signed_ = l.RunIn(ns, [&] {
      return testsupport::Post(port, "/api/sign", "{}", "Content-Type: application/json\r\n");
    });
    if (signed_.status != 200) {
      *why = "sign: " + std::to_string(signed_.status) + " " + signed_.body;
      return nullptr;
    }
    if (!a->svc_->WaitAgent(5s)) {
      *why = "no control connection: " + a->proc_->Output();
      return nullptr;
    }
    return a;
  }

  ~LabAgent() {
    if (proc_) proc_->Stop();
    svc_->Stop();
  }

  FakeService& svc() { return *svc_; }
  ConnPtr conn() const { return svc_->NewestOpenAgent(); }
  std::string output() const { return proc_->Output(); }
  bool waitOutput(const std::string& text, std::chrono::milliseconds timeout) {
    return proc_->WaitFor(text, timeout);
  }

 private:
  LabAgent() = default;
  std::unique_ptr<FakeService> svc_;
  lab::Process* proc_ = nullptr;
};

class ScanLab : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!lab::Unavailable().empty()) return;
    try {
      auto l = std::make_unique<lab::Lab>();
      std::string sw = l->Switch("lan");
      auto join = [&](const std::string& tag, std::vector<std::string> addrs) {
        std::string ns = l->Namespace(tag);
        l->Plug(sw, ns, lab::kDeviceIf);
        for (const auto& a : addrs) l->Address(ns, lab::kDeviceIf, a + "/24");
        return ns;
      };

      home_ = l->Namespace("home");
      l->Plug(sw, home_, lab::kHomeLan1If);
      l->Address(home_, lab::kHomeLan1If, std::string(lab::kHomeLan1Addr) + "/24");
      l->MulticastRoute(home_, lab::kHomeLan1If);
      std::string dev2 = l->Namespace("dev2");
      l->Veth(home_, lab::kHomeLan2If, dev2, lab::kDeviceIf);
      l->Address(home_, lab::kHomeLan2If, std::string(lab::kHomeLan2Addr) + "/24");
      l->Address(dev2, lab::kDeviceIf, "10.77.0.7/24");

      std::string dev1 = join("dev1", {"192.168.77.9", "192.168.77.10"});
      std::string avahi = join("avahi", {"192.168.77.20"});
      l->MulticastRoute(avahi, lab::kDeviceIf);

      // The sink forwards nothing it gets for 10.200.0.0/16 and answers nothing about it (a
      // blackhole route drops silently only on a forwarding host), so home2's connects there
      // time out however many networks it is given.
      home2_ = join("home2", {"192.168.77.3"});
      l->Ip(home2_, {"route", "add", "10.200.0.0/16", "via", "192.168.77.99"});
      std::string sink = join("sink", {"192.168.77.99"});
      if (auto r = l->Exec(sink, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}); r.status != 0) {
        throw lab::Error("sysctl: " + r.text);
      }
      l->Ip(sink, {"route", "add", "blackhole", "10.200.0.0/16"});

      alone_ = l->Namespace("alone");

      const std::vector<std::pair<std::string, std::string>> listeners = {{dev1, "192.168.77.9"},
                                                                          {dev1, "192.168.77.10"},
                                                                          {avahi, "192.168.77.20"},
                                                                          {dev2, "10.77.0.7"}};
      for (const auto& [ns, ip] : listeners) devices_.push_back(l->ListenTCP(ns, ip, 5555));
      // Its ADB port is not the sweep's, so it is found only by what it announces.
      auto& tv = l->Start(dev2, {testsupport::LabDevicePath(), "-listen", "10.77.0.7:6000", "-mdns",
                                 "Second TV", "-tls-port", "37150", "-pairing-port", "41050"});
      if (!tv.WaitFor("listening", 5s)) throw lab::Error("lab-device: " + tv.Output());

      if (lab::AvahiInstalled()) {
        // Refused by the target policy: outside the agent's networks, this computer itself,
        // and a link-local address that is not private.
        avahi_ = std::make_unique<lab::Avahi>(
            *l, avahi,
            lab::AvahiConfig{.services = {{"Living Room TV", kConnect, 37145},
                                          {"Den & pairing", kConnect, 37146},
                                          {"Гостиная", kPairing, 41000},
                                          {"Far TV", kConnect, 5001, "far.local"},
                                          {"Self", kPairing, 5002, "self.local"},
                                          {"Link Local", kConnect, 5003, "linklocal.local"}},
                             .hosts = {{"172.16.9.9", "far.local"},
                                       {lab::kHomeLan1Addr, "self.local"},
                                       {"169.254.3.3", "linklocal.local"}}});
      }
      // The agent starts meanwhile; the daemon answers nothing until its names are probed.
      agent_ = LabAgent::Start(*l, home_, {}, &setup_error_);
      if (agent_ && avahi_ && !avahi_->WaitReady(15s)) {
        setup_error_ = "avahi-daemon did not come up: " + avahi_->Output();
        agent_.reset();
      }
      lab_ = std::move(l);
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }

  static void TearDownTestSuite() {
    agent_.reset();
    avahi_.reset();
    devices_.clear();
    lab_.reset();
  }

  void SetUp() override {
    ZRT_REQUIRE_LAB();
    ASSERT_TRUE(lab_) << setup_error_;
  }

  // The cases that browse a real responder.
  void RequireHomeAgent() {
    if (!avahi_) GTEST_SKIP() << "avahi-daemon is not installed";
    ASSERT_TRUE(agent_) << setup_error_;
  }

  static inline std::unique_ptr<lab::Lab> lab_;
  static inline std::unique_ptr<lab::Avahi> avahi_;
  static inline std::unique_ptr<LabAgent> agent_;
  static inline std::vector<lab::Fd> devices_;
  static inline std::string setup_error_, home_, home2_, alone_;
};

TEST_F(ScanLab, AnswerListsSweepThenAllowedBrowseDevicesAfterTheBrowse) {
  RequireHomeAgent();
  ConnPtr conn = agent_->conn();
  ASSERT_TRUE(conn);
  const auto sent = Clock::now();
  conn->SendText(scanMessage("r1"));
  auto m = conn->WaitMessage(kAnswerWait);
  ASSERT_TRUE(m) << "no answer; agent output:\n" << agent_->output();
  EXPECT_FALSE(m->binary);
  std::string want;
  EXPECT_TRUE(isAnswer(m->data, "r1", kHomeSweep, kHomeBrowse, &want))
      << "got  " << m->data << "\nwant " << want << "\n(browse devices in any order)";
  // Two silent /24s take four rounds of 400 ms, well within the limit; the answer waits for
  // the browse's listening time, which counts from its last question.
  EXPECT_GE(m->at - sent, kBrowseTime);
  EXPECT_LT(m->at - sent, kSweepLimit + kSlack);
  EXPECT_FALSE(conn->WaitMessage(1s)) << "a second message: " << conn->Received().back().data;
  EXPECT_TRUE(mdnsLog(agent_->output()).empty()) << agent_->output();
}

TEST_F(ScanLab, RequestsInARowGetOneAnswerEach) {
  RequireHomeAgent();
  ConnPtr conn = agent_->conn();
  ASSERT_TRUE(conn);
  // An empty req is answered without the key.
  std::vector<std::string> reqs = {"a", "b", "", "c"};
  for (const auto& r : reqs) conn->SendText(scanMessage(r));
  for (std::size_t i = 0; i < 4; ++i) {
    auto m = conn->WaitMessage(kAnswerWait);
    ASSERT_TRUE(m) << "answers so far: " << i << "; agent output:\n" << agent_->output();
    auto it = std::find_if(reqs.begin(), reqs.end(), [&](const std::string& r) {
      return isAnswer(m->data, r, kHomeSweep, kHomeBrowse);
    });
    ASSERT_TRUE(it != reqs.end()) << "not the answer of an unanswered request: " << m->data;
    reqs.erase(it);
  }
  EXPECT_FALSE(conn->WaitMessage(1s)) << "a fifth message: " << conn->Received().back().data;
}

TEST_F(ScanLab, RequestOutlivesItsConnectionAndAnswersOnTheNext) {
  RequireHomeAgent();
  ConnPtr first = agent_->conn();
  ASSERT_TRUE(first);
  const std::size_t heard = first->Received().size();
  first->SendText(scanMessage("r-drop"));
  first->Drop();
  // The agent dials again after a 1 s pause, before the 3 s browse is over.
  ConnPtr second = agent_->svc().WaitAgent(5s);
  ASSERT_TRUE(second) << agent_->output();
  auto m = second->WaitMessage(kAnswerWait);
  ASSERT_TRUE(m) << "no answer on the new connection; agent output:\n" << agent_->output();
  std::string want;
  EXPECT_TRUE(isAnswer(m->data, "r-drop", kHomeSweep, kHomeBrowse, &want))
      << "got  " << m->data << "\nwant " << want;
  EXPECT_EQ(first->Received().size(), heard);
}

// Without a route to the mDNS group and without an interface of the agent's networks to ask on,
// the browse's first send fails at once: one log line, and the answer then follows the sweep
// alone.
TEST_F(ScanLab, FailedBrowseIsLoggedOnceAndTheSweepStillAnswers) {
  // The LAN, by an address that is not home2's own (so no interface to ask on), then networks
  // on which every connect times out: 25 of them are 20 s of attempts at 128 at a time, far
  // past the limit.
  std::string wide = "192.168.77.5/24";
  for (int i = 1; i <= 25; ++i) wide += ",10.200." + std::to_string(i) + ".1/24";

  struct Case {
    const char* name;
    std::string ns;
    std::vector<std::string> extra;
    std::vector<std::string> sweep;
    std::chrono::milliseconds at_least, below;
  } cases[] = {
      // Nothing to sweep and nothing browsed: the answer comes at once and is bare.
      {"no networks", alone_, {}, {}, 0ms, kBrowseTime},
      // The limit cuts the sweep off; what it found before is still sent.
      {"sweep cut off by the limit",
       home2_,
       {"-nets", wide},
       kLanSweep,
       kSweepLimit,
       kSweepLimit + kSlack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto agent = LabAgent::Start(*lab_, c.ns, c.extra, &why);
    ASSERT_TRUE(agent) << why;
    ConnPtr conn = agent->conn();
    ASSERT_TRUE(conn);
    const auto sent = Clock::now();
    conn->SendText(scanMessage("r1"));
    auto m = conn->WaitMessage(kAnswerWait);
    ASSERT_TRUE(m) << "no answer; agent output:\n" << agent->output();
    EXPECT_EQ(m->data, answerText("r1", c.sweep));
    EXPECT_GE(m->at - sent, c.at_least);
    EXPECT_LT(m->at - sent, c.below);
    EXPECT_TRUE(agent->waitOutput("mdns: ", 2s)) << agent->output();
    EXPECT_EQ(mdnsLog(agent->output()),
              std::vector<std::string>{"sendto 224.0.0.251:5353: Network is unreachable"})
        << agent->output();
  }
}

}  // namespace
