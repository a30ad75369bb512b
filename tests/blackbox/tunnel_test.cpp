// Stream tunnels end to end in the namespace lab: the agent runs in the home namespace, the fake
// service on home's loopback, fake devices on the two LANs. The service asks for tunnels on the
// control connection; bytes, ends, errors and the stream count are checked at both far ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
using testsupport::ConnPtr;
using testsupport::DeviceConn;
using testsupport::DeviceConnPtr;
using testsupport::FakeConn;
using testsupport::FakeDevice;
using testsupport::FakeService;
using testsupport::Pattern;
using testsupport::RssKiB;
using testsupport::RunningAgent;
using testsupport::SettledFds;
using testsupport::UpgradeMode;

// Lab addresses: devices listen on .10 of each LAN; .20 answers ARP but never completes a
// handshake; nobody answers ARP for .30; 192.168.2.5 lies on no local network. Home has a
// second address on LAN 1 (as a laptop with Wi-Fi and Ethernet to one router has), where a
// service of its own listens.
constexpr const char* kDevice1 = "192.168.77.10";
constexpr const char* kHomeSecond = "192.168.77.3";
constexpr const char* kDevice2 = "10.77.0.10";
constexpr const char* kSilent = "192.168.77.20";
constexpr const char* kAbsent = "192.168.77.30";
constexpr int kAdbPort = 5555;
constexpr std::size_t kCopyBuffer = 32768;  // the agent's per-read buffer, so its message bound

std::string Target(const char* host, int port = kAdbPort) {
  return std::string(host) + ":" + std::to_string(port);
}

std::string OpenMessage(const std::string& stream, const std::string& target) {
  return R"({"type":"open","stream":")" + stream + R"(","target":")" + target + R"("})";
}

class Tunnel : public ::testing::Test {
 protected:
  // One lab for the whole suite: namespaces are slow to make and tests leave nothing in them.
  static void SetUpTestSuite() {
    if (!lab::Unavailable().empty()) return;
    lab_ = new lab::Lab;
    net_ = new lab::HomeNetwork(*lab_);
    lab_->Address(net_->lan1, lab::kDeviceIf, std::string(kDevice1) + "/24");
    lab_->Address(net_->lan1, lab::kDeviceIf, std::string(kSilent) + "/24");
    lab_->BlackHole(net_->lan1, kSilent);
    lab_->Address(net_->lan2, lab::kDeviceIf, std::string(kDevice2) + "/24");
    lab_->Address(net_->home, lab::kHomeLan1If, std::string(kHomeSecond) + "/24");
  }
  static void TearDownTestSuite() {
    delete net_;
    delete lab_;
    net_ = nullptr;
    lab_ = nullptr;
  }

  void SetUp() override {
    ZRT_REQUIRE_LAB();
    device_ = std::make_unique<FakeDevice>(lab_->ListenTCP(net_->lan1, kDevice1, kAdbPort));
    device2_ = std::make_unique<FakeDevice>(lab_->ListenTCP(net_->lan2, kDevice2, kAdbPort));
    own_service_ = std::make_unique<FakeDevice>(lab_->ListenTCP(net_->home, kHomeSecond, kAdbPort));
    svc_ = std::make_unique<FakeService>();
    // The service's sockets are made in home, so the agent reaches it on home's loopback.
    auto started = lab_->RunIn(net_->home, [&] { return svc_->Start(); });
    ASSERT_TRUE(started) << started.error().text;
    std::string why;
    agent_ = RunningAgent::StartIn(net_->home, svc_->BaseUrl(), {}, {}, &why);
    ASSERT_TRUE(agent_) << why;
    ASSERT_EQ(agent_->Sign("{}").status, 200);
    control_ = svc_->WaitAgent(5s);
    ASSERT_TRUE(control_);
    control_->SendText(R"({"type":"code","code":"123456","data":{"token":"tk"}})");
    ASSERT_TRUE(agent_->WaitPhase("code", 5s)) << agent_->StateJson();
  }

  void Open(const std::string& stream, const std::string& target) {
    control_->SendText(OpenMessage(stream, target));
  }

  // A running tunnel to device 1: both far ends, once the stream WebSocket is up.
  struct Ends {
    ConnPtr service;
    DeviceConnPtr device;
  };
  Ends OpenTunnel(const std::string& stream) {
    const std::size_t before = svc_->StreamCount();
    Open(stream, Target(kDevice1));
    Ends e;
    e.device = device_->WaitConn(5s);
    EXPECT_TRUE(e.device) << "the device was not connected";
    EXPECT_TRUE(svc_->WaitStreamCount(before + 1, 5s)) << "no stream WebSocket was dialled";
    auto all = svc_->Streams();
    if (all.size() > before) e.service = all[before];
    for (auto until = testsupport::Clock::now() + 5s;
         e.service && !e.service->Accepted() && testsupport::Clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(e.service && e.service->Accepted());
    return e;
  }

  bool WaitStreams(int n, testsupport::Millis timeout = 5s) {
    return agent_->WaitState("\"streams\":" + std::to_string(n) + "}", timeout);
  }

  static lab::Lab* lab_;
  static lab::HomeNetwork* net_;
  // Destroyed bottom-up: the agent goes first, then the service and the devices.
  std::unique_ptr<FakeDevice> device_, device2_, own_service_;
  std::unique_ptr<FakeService> svc_;
  std::unique_ptr<RunningAgent> agent_;
  ConnPtr control_;
};

lab::Lab* Tunnel::lab_ = nullptr;
lab::HomeNetwork* Tunnel::net_ = nullptr;

TEST_F(Tunnel, BytesArriveUnchangedBothWays) {
  ZRT_REQUIRE_LAB();
  Open("s1", Target(kDevice1));
  auto device = device_->WaitConn(5s);
  ASSERT_TRUE(device);
  // Sent before the stream WebSocket is up: waits in the TCP connection, then is carried.
  device->Send("early");
  auto service = svc_->WaitStream(5s);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->Target(), "/ws/stream?role=agent&sid=s1&token=tk");
  ASSERT_TRUE(service->WaitBytes(5, 5s));
  EXPECT_EQ(service->Bytes(), "early");
  ASSERT_TRUE(WaitStreams(1)) << agent_->StateJson();

  // One device write larger than the copy buffer is cut into messages of at most its size.
  const std::string chunk = Pattern(1, 100000);
  device->Send(chunk);
  ASSERT_TRUE(service->WaitBytes(5 + chunk.size(), 5s));
  auto sizes = service->MessageSizes();
  ASSERT_GE(sizes.size(), 1 + 100000 / kCopyBuffer + 1);
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), kCopyBuffer);
  EXPECT_TRUE(service->Bytes().substr(5) == chunk) << "the chunk changed on its way";

  // Many small writes from both sides, interleaved; an empty message must not end the stream.
  std::string to_device, to_service = service->Bytes();
  for (int i = 0; i < 400; ++i) {
    std::string down = Pattern(1000 + i, static_cast<std::size_t>(i % 97));
    std::string up = Pattern(5000 + i, 1 + static_cast<std::size_t>(i % 61));
    service->SendBinary(down);
    device->Send(up);
    to_device += down;
    to_service += up;
  }
  ASSERT_TRUE(device->WaitBytes(to_device.size(), 10s)) << device->ByteCount();
  ASSERT_TRUE(service->WaitBytes(to_service.size(), 10s));
  EXPECT_TRUE(device->Bytes() == to_device) << "small writes towards the device changed";
  EXPECT_TRUE(service->Bytes() == to_service) << "small writes towards the service changed";

  // 64 MiB each way at once; the service's messages are of mixed sizes, read across boundaries.
  constexpr std::size_t kBulk = 64u << 20;
  const std::string up = Pattern(7, kBulk);
  const std::string down = Pattern(8, kBulk);
  const std::size_t up_from = to_service.size(), down_from = to_device.size();
  const std::size_t piece_sizes[] = {1, 1000, 32767, 32768, 32769, 100000, 1u << 20, 3u << 20};
  device->Send(up);
  for (std::size_t at = 0, i = 0; at < kBulk; ++i) {
    std::size_t n = std::min(piece_sizes[i % std::size(piece_sizes)], kBulk - at);
    service->SendBinary(down.substr(at, n));
    at += n;
  }
  ASSERT_TRUE(service->WaitBytes(up_from + kBulk, 60s)) << service->Bytes().size();
  ASSERT_TRUE(device->WaitBytes(down_from + kBulk, 60s)) << device->ByteCount();
  const std::string got_up = service->Bytes();
  const std::string got_down = device->Bytes();
  EXPECT_EQ(got_up.size(), up_from + kBulk);
  EXPECT_EQ(got_down.size(), down_from + kBulk);
  EXPECT_EQ(Checksum(std::string_view(got_up).substr(up_from)), Checksum(up));
  EXPECT_EQ(Checksum(std::string_view(got_down).substr(down_from)), Checksum(down));
  sizes = service->MessageSizes();
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), kCopyBuffer);
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 0u), 0) << "no empty messages to the service";
  EXPECT_TRUE(WaitStreams(1, 1s));
}

// Each way a running tunnel can end, seen from both far ends and in the stream count.
TEST_F(Tunnel, EachEndTakesDownBothSides) {
  ZRT_REQUIRE_LAB();
  constexpr int kAny = -1;  // the service closed first: its close code is its own echo
  struct Row {
    const char* name;
    std::function<void(FakeConn&, DeviceConn&)> end;
    int code_at_service;  // the agent's close status as the service saw it
    bool by_device;       // the device ended it; the bytes it sent last must still arrive
  } rows[] = {
      {"service closes 1000", [](FakeConn& s, DeviceConn&) { s.Close(1000); }, kAny, false},
      {"service closes 1001", [](FakeConn& s, DeviceConn&) { s.Close(1001); }, kAny, false},
      {"service sends text", [](FakeConn& s, DeviceConn&) { s.SendText("hello"); }, 1003, false},
      {"service closes 1011", [](FakeConn& s, DeviceConn&) { s.Close(1011, "oops"); }, kAny, false},
      {"service drops", [](FakeConn& s, DeviceConn&) { s.Drop(); }, kAny, false},
      {"device closes",
       [](FakeConn&, DeviceConn& d) {
         d.Send("last words");
         d.Close();
       },
       1000, true},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = OpenTunnel("end" + std::to_string(i++));
    ASSERT_TRUE(t.service && t.device);
    ASSERT_TRUE(WaitStreams(1)) << agent_->StateJson();
    // The tunnel carries data before it ends.
    t.service->SendBinary("ping");
    ASSERT_TRUE(t.device->WaitBytes(4, 5s));
    t.device->Send("pong");
    ASSERT_TRUE(t.service->WaitBytes(4, 5s));

    row.end(*t.service, *t.device);
    EXPECT_TRUE(t.service->WaitClosed(7s)) << "the stream WebSocket stayed open";
    if (!row.by_device) {
      EXPECT_TRUE(t.device->WaitPeerClosed(7s)) << "the device connection stayed open";
    }
    if (row.code_at_service != kAny) {
      EXPECT_EQ(t.service->CloseCode(), row.code_at_service) << t.service->CloseError();
    }
    if (row.by_device) {
      EXPECT_EQ(t.service->Bytes(), "ponglast words");
    }
    EXPECT_EQ(t.device->Bytes(), "ping") << "nothing after the end reaches the device";
    EXPECT_TRUE(WaitStreams(0)) << agent_->StateJson();
  }

  // The user ends: the stream is dropped without a close frame, the device connection closed.
  SCOPED_TRACE("End");
  auto t = OpenTunnel("end-last");
  ASSERT_TRUE(t.service && t.device);
  ASSERT_TRUE(WaitStreams(1));
  EXPECT_EQ(agent_->End().status, 200);
  EXPECT_TRUE(t.service->WaitClosed(5s));
  EXPECT_EQ(t.service->CloseCode(), 0) << "a close frame came: " << t.service->CloseReason();
  EXPECT_FALSE(t.service->CloseError().empty());
  EXPECT_TRUE(t.device->WaitPeerClosed(5s));
  EXPECT_EQ(agent_->process().Wait(5s), 0);
}

// Targets that are refused or do not answer are reported on the control connection, one
// "error" per stream; nothing reaches the devices or the stream endpoint.
TEST_F(Tunnel, UnreachableTargetsAreReported) {
  ZRT_REQUIRE_LAB();
  struct Row {
    const char* stream;
    std::string target;
    std::string error;  // whole text, or its beginning when prefix
    bool prefix;
    const char* reason;  // a word of the connect error that must follow
    testsupport::Millis at_least;
  } rows[] = {
      {"e-outside", "192.168.2.5:5555", "target 192.168.2.5 is outside the local network", false,
       "", 0ms},
      {"e-self", Target(lab::kHomeLan2Addr), "target 10.77.0.2 is this computer", false, "", 0ms},
      {"e-self-second", Target(kHomeSecond), "target 192.168.77.3 is this computer", false, "",
       0ms},
      {"e-closed", Target(kDevice1, kAdbPort + 1), "no answer from 192.168.77.10:5556: ", true,
       "refused", 0ms},
      {"e-silent", Target(kSilent), "no answer from 192.168.77.20:5555: ", true, "timeout", 4500ms},
      // Linux says "no route to host" once ARP has given up, as macOS does at once when it keeps
      // the agent off the LAN; here it is only an absent host, and the page says nothing of it.
      {"e-absent", Target(kAbsent), "no answer from 192.168.77.30:5555: ", true, "No route to host",
       2500ms},
      // Judged and dialled as the IPv4 address it carries: the refusal is that address's.
      {"e-mapped-closed", "[::ffff:192.168.77.10]:5556",
       "no answer from [::ffff:192.168.77.10]:5556: ", true, "refused", 0ms},
      {"e-blank-port", "192.168.77.10: 5555", "no answer from 192.168.77.10: 5555: ", true,
       "unknown port", 0ms},
  };
  const auto start = testsupport::Clock::now();
  // All at once: the silent one's 5 s bound the test, the others must not wait for it.
  for (const auto& r : rows) Open(r.stream, r.target);
  // Each message with the time it took, by stream id.
  std::map<std::string, std::pair<std::string, testsupport::Millis>> by_stream;
  for (std::size_t n = 0; n < std::size(rows); ++n) {
    auto m = control_->WaitMessage(8s);
    ASSERT_TRUE(m) << "only " << n << " error messages came";
    auto took = std::chrono::duration_cast<testsupport::Millis>(m->at - start);
    for (const auto& r : rows) {
      if (m->data.find("\"stream\":\"" + std::string(r.stream) + "\"") != std::string::npos)
        by_stream[r.stream] = {m->data, took};
    }
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.stream);
    ASSERT_TRUE(by_stream.contains(r.stream));
    const auto& [json, took] = by_stream[r.stream];
    const std::string head =
        R"({"type":"error","stream":")" + std::string(r.stream) + R"(","error":")" + r.error;
    if (r.prefix) {
      EXPECT_TRUE(json.starts_with(head)) << json;
      EXPECT_NE(json.find(r.reason, head.size()), std::string::npos) << json;
    } else {
      EXPECT_EQ(json, head + "\"}");
    }
    EXPECT_GE(took, r.at_least) << json;
    if (r.at_least == 0ms) {
      EXPECT_LT(took, 3s) << "waited for the silent target: " << json;
    }
  }
  EXPECT_FALSE(control_->WaitMessage(200ms)) << "one message per stream";
  EXPECT_EQ(device_->ConnCount(), 0u);
  EXPECT_EQ(own_service_->ConnCount(), 0u) << "a tunnel reached this computer's own service";
  EXPECT_EQ(svc_->StreamCount(), 0u);
  EXPECT_EQ(agent_->StateJson(), R"({"phase":"code","code":"123456","streams":0})");
  EXPECT_EQ(agent_->process().Stderr().find("local network:"), std::string::npos)
      << agent_->process().Stderr();
}

// A target in IPv4-mapped IPv6 form reaches the device at the IPv4 address it carries.
TEST_F(Tunnel, MappedTargetReachesTheCarriedAddress) {
  ZRT_REQUIRE_LAB();
  Open("m1", "[::ffff:192.168.77.10]:5555");
  auto device = device_->WaitConn(5s);
  ASSERT_TRUE(device) << "the device was not connected";
  auto service = svc_->WaitStream(5s);
  ASSERT_TRUE(service);
  device->Send("mapped");
  ASSERT_TRUE(service->WaitBytes(6, 5s));
  EXPECT_EQ(service->Bytes(), "mapped");
  EXPECT_FALSE(control_->WaitMessage(200ms)) << "no error message";
}

// A stream WebSocket that cannot be dialled is silent: the device sees a connection open and
// close, no message goes out, and the count never moves.
TEST_F(Tunnel, RefusedStreamWebSocketIsSilent) {
  ZRT_REQUIRE_LAB();
  svc_->QueueStreamMode(UpgradeMode::Refuse(403));
  Open("s1", Target(kDevice1));
  auto device = device_->WaitConn(5s);
  ASSERT_TRUE(device);
  // The state, sampled until the device has seen its connection end.
  std::set<std::string> states;
  for (auto until = testsupport::Clock::now() + 5s;
       !device->PeerClosed() && testsupport::Clock::now() < until;) {
    states.insert(agent_->StateJson());
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(device->PeerClosed()) << "the device connection stayed open";
  states.insert(agent_->StateJson());
  EXPECT_EQ(states, std::set<std::string>{R"({"phase":"code","code":"123456","streams":0})"});
  EXPECT_EQ(device->ByteCount(), 0u);
  ASSERT_EQ(svc_->StreamCount(), 1u);
  EXPECT_EQ(svc_->Streams()[0]->Param("sid"), "s1");
  EXPECT_FALSE(control_->WaitMessage(500ms)) << "the failed dial was reported";
  // The next tunnel is unaffected.
  auto t = OpenTunnel("s2");
  ASSERT_TRUE(t.service && t.device);
  EXPECT_TRUE(WaitStreams(1));
}

// Two "open"s with one id are two tunnels; the count follows each of them up and down.
TEST_F(Tunnel, SameIdTwiceGivesTwoTunnelsCountedEach) {
  ZRT_REQUIRE_LAB();
  EXPECT_TRUE(WaitStreams(0));
  auto a = OpenTunnel("s1");
  ASSERT_TRUE(a.service && a.device);
  EXPECT_TRUE(WaitStreams(1)) << agent_->StateJson();
  auto b = OpenTunnel("s1");
  ASSERT_TRUE(b.service && b.device);
  EXPECT_TRUE(WaitStreams(2)) << agent_->StateJson();
  EXPECT_EQ(a.service->Param("sid"), "s1");
  EXPECT_EQ(b.service->Param("sid"), "s1");
  ASSERT_NE(a.device, b.device);

  a.service->SendBinary("to a");
  b.service->SendBinary("to b");
  a.device->Send("from a");
  b.device->Send("from b");
  ASSERT_TRUE(a.device->WaitBytes(4, 5s));
  ASSERT_TRUE(b.device->WaitBytes(4, 5s));
  ASSERT_TRUE(a.service->WaitBytes(6, 5s));
  ASSERT_TRUE(b.service->WaitBytes(6, 5s));
  EXPECT_EQ(a.device->Bytes(), "to a");
  EXPECT_EQ(b.device->Bytes(), "to b");
  EXPECT_EQ(a.service->Bytes(), "from a");
  EXPECT_EQ(b.service->Bytes(), "from b");

  a.device->Close();
  EXPECT_TRUE(WaitStreams(1)) << agent_->StateJson();
  EXPECT_TRUE(a.service->WaitClosed(5s));
  EXPECT_FALSE(b.service->Closed()) << "the other tunnel with the same id ended too";
  b.service->SendBinary("still");
  EXPECT_TRUE(b.device->WaitBytes(4 + 5, 5s));
  b.service->Close(1000);
  EXPECT_TRUE(WaitStreams(0)) << agent_->StateJson();
  EXPECT_TRUE(b.device->WaitPeerClosed(5s));
}

// Tunnels hang on the agent's session, not on one control connection.
TEST_F(Tunnel, ControlReconnectionLeavesTunnelRunning) {
  ZRT_REQUIRE_LAB();
  auto t = OpenTunnel("s1");
  ASSERT_TRUE(t.service && t.device);
  ASSERT_TRUE(WaitStreams(1));
  control_->Drop();
  auto second = svc_->WaitAgent(5s);
  ASSERT_TRUE(second) << "the agent did not reconnect";
  EXPECT_EQ(second->Param("resume"), "tk");
  EXPECT_TRUE(WaitStreams(1)) << agent_->StateJson();
  EXPECT_FALSE(t.service->Closed());
  EXPECT_FALSE(t.device->PeerClosed());
  t.service->SendBinary("after");
  t.device->Send("reconnect");
  EXPECT_TRUE(t.device->WaitBytes(5, 5s));
  EXPECT_TRUE(t.service->WaitBytes(9, 5s));
  EXPECT_EQ(t.device->Bytes(), "after");
  EXPECT_EQ(t.service->Bytes(), "reconnect");
  t.device->Close();
  EXPECT_TRUE(WaitStreams(0)) << agent_->StateJson();
}

// Many tunnels at once, three times over: every one carries its own bytes, the count goes to 64
// and back to 0, and the later rounds cost the agent no descriptors and no lasting memory.
TEST_F(Tunnel, SixtyFourTunnelsLeaveNothingBehind) {
  ZRT_REQUIRE_LAB();
  constexpr int kTunnels = 64;
  constexpr std::size_t kBytes = 64 * 1024;  // each way per tunnel: more than one copy buffer
  const pid_t pid = agent_->process().pid();
  auto round = [&](int r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const std::size_t first = svc_->StreamCount();
    for (int k = 0; k < kTunnels; ++k)
      Open("m" + std::to_string(k), Target(k % 2 ? kDevice2 : kDevice1));
    std::vector<DeviceConnPtr> devices;
    for (int k = 0; k < kTunnels; ++k) {
      auto d = (k % 2 ? device2_ : device_)->WaitConn(5s);
      ASSERT_TRUE(d) << "device connection " << k;
      devices.push_back(d);
    }
    ASSERT_TRUE(WaitStreams(kTunnels, 10s)) << agent_->StateJson();
    auto all = svc_->Streams();
    ASSERT_EQ(all.size(), first + kTunnels);
    std::vector<ConnPtr> streams(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    // Each far end sends a pattern of its own; every pattern must arrive whole at exactly one
    // far end on the other side.
    std::map<std::uint64_t, int> sent_down, sent_up;
    for (int k = 0; k < kTunnels; ++k) {
      std::string down = Pattern(100 * r + k, kBytes), up = Pattern(10000 + 100 * r + k, kBytes);
      sent_down[Checksum(down)] = k;
      sent_up[Checksum(up)] = k;
      streams[k]->SendBinary(std::move(down));
      devices[k]->Send(std::move(up));
    }
    std::set<int> down_seen, up_seen;
    for (int k = 0; k < kTunnels; ++k) {
      ASSERT_TRUE(devices[k]->WaitBytes(kBytes, 10s)) << k;
      ASSERT_TRUE(streams[k]->WaitBytes(kBytes, 10s)) << k;
      auto d = sent_down.find(Checksum(devices[k]->Bytes()));
      auto u = sent_up.find(Checksum(streams[k]->Bytes()));
      ASSERT_NE(d, sent_down.end()) << "device " << k << " got bytes no stream sent";
      ASSERT_NE(u, sent_up.end()) << "stream " << k << " got bytes no device sent";
      down_seen.insert(d->second);
      up_seen.insert(u->second);
    }
    EXPECT_EQ(down_seen.size(), static_cast<std::size_t>(kTunnels));
    EXPECT_EQ(up_seen.size(), static_cast<std::size_t>(kTunnels));
    for (auto& d : devices) d->Close();
    ASSERT_TRUE(WaitStreams(0, 10s)) << agent_->StateJson();
    for (auto& s : streams) ASSERT_TRUE(s->WaitClosed(5s));
  };

  const std::size_t fds0 = SettledFds(pid), rss0 = RssKiB(pid);
  round(1);
  if (HasFatalFailure()) return;
  const std::size_t fds1 = SettledFds(pid, fds0), rss1 = RssKiB(pid);
  round(2);
  if (HasFatalFailure()) return;
  const std::size_t fds2 = SettledFds(pid, fds0), rss2 = RssKiB(pid);
  round(3);
  if (HasFatalFailure()) return;
  const std::size_t fds3 = SettledFds(pid, fds0), rss3 = RssKiB(pid);
  RecordProperty("rss_kib", std::to_string(rss0) + "/" + std::to_string(rss1) + "/" +
                                std::to_string(rss2) + "/" + std::to_string(rss3));
  EXPECT_EQ(fds1, fds0) << "descriptors left open by 64 ended tunnels";
  EXPECT_EQ(fds2, fds0);
  EXPECT_EQ(fds3, fds0);
  // The allocator keeps what a round took, and a busier moment (more buffers in use at once,
  // as timing under load gives) can raise that once; what a leak does is grow every round. So
  // one of the two later rounds must fit in what the round before it left.
  constexpr std::size_t kRssSlackKiB = 1024;
  EXPECT_TRUE(rss2 <= rss1 + kRssSlackKiB || rss3 <= rss2 + kRssSlackKiB)
      << "VmRSS " << rss0 << " -> " << rss1 << " -> " << rss2 << " -> " << rss3;
}

}  // namespace
