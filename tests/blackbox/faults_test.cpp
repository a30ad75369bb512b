// Faults between the agent and the service, end to end: the control server killed and brought
// back, the network to the service cut and mended (in the namespace lab), a proxy that drops
// its tunnels, and a server whose certificate changes between connections. In each the agent
// keeps to its pause schedule, carries on with what survives, loses no tunnel bytes and never
// connects where it should not.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/support/agent_run.h"
#include "tests/support/byte_pattern.h"
#include "tests/support/fake_device.h"
#include "tests/support/fake_service.h"
#include "tests/support/lab.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/test_certs.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Checksum;
using testsupport::Clock;
using testsupport::ConnPtr;
using testsupport::DeviceConnPtr;
using testsupport::FakeConn;
using testsupport::FakeDevice;
using testsupport::FakeService;
using testsupport::Pattern;
using testsupport::RunningAgent;
using testsupport::TcpRelay;
using testsupport::UpgradeMode;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kDevice = "192.168.77.10";
constexpr int kAdbPort = 5555;
constexpr const char* kLost = "Нет связи с сервером, переподключаемся… (";
// How far a measured gap between two attempts may stray from its pause on a loaded machine.
constexpr double kGapSlack = 0.5;

// The proxy variables of whoever runs the tests must not reach the agent.
const Env kNoProxy = {{"HTTP_PROXY", ""},  {"HTTPS_PROXY", ""}, {"http_proxy", ""},
                      {"https_proxy", ""}, {"NO_PROXY", ""},    {"no_proxy", ""}};

// env with the entries of more, which replace those of the same name.
Env With(Env env, const Env& more) {
  for (const auto& [k, v] : more) {
    std::erase_if(env, [&name = k](const auto& e) { return e.first == name; });
    env.emplace_back(k, v);
  }
  return env;
}

std::string CodeMessage(const std::string& code, const std::string& token) {
  return R"({"type":"code","code":")" + code + R"(","data":{"token":")" + token + R"("}})";
}

std::string OpenMessage(const std::string& stream) {
  return R"({"type":"open","stream":")" + stream + R"(","target":")" + kDevice + ":" +
         std::to_string(kAdbPort) + R"("})";
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Both far ends of one running tunnel.
struct Ends {
  ConnPtr service;
  DeviceConnPtr device;
};

// Asks for a tunnel to the device on control and waits until both its far ends are up.
Ends OpenTunnel(FakeConn& control, FakeService& streams, FakeDevice& device,
                const std::string& sid) {
  // Connections that came before (a discovery request's probes) are not this tunnel's.
  while (device.WaitConn(0ms)) {
  }
  const std::size_t before = streams.StreamCount();
  control.SendText(OpenMessage(sid));
  Ends e;
  e.device = device.WaitConn(5s);
  EXPECT_TRUE(e.device) << "the device was not connected for " << sid;
  EXPECT_TRUE(streams.WaitStreamCount(before + 1, 5s)) << "no stream dial for " << sid;
  auto all = streams.Streams();
  if (all.size() > before) e.service = all[before];
  for (auto until = Clock::now() + 5s; e.service && !e.service->Accepted() && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(e.service && e.service->Accepted());
  return e;
}

// n bytes each way through a running tunnel, checked whole at both far ends.
::testing::AssertionResult Exchange(const Ends& e, std::uint64_t seed, std::size_t n,
                                    testsupport::Millis timeout = 10s) {
  if (!e.service || !e.device) return ::testing::AssertionFailure() << "no tunnel";
  const std::size_t d0 = e.device->ByteCount(), s0 = e.service->Bytes().size();
  const std::string down = Pattern(seed, n), up = Pattern(seed + 1000, n);
  e.service->SendBinary(down);
  e.device->Send(up);
  if (!e.device->WaitBytes(d0 + n, timeout))
    return ::testing::AssertionFailure()
           << "device got " << e.device->ByteCount() - d0 << " of " << n;
  if (!e.service->WaitBytes(s0 + n, timeout))
    return ::testing::AssertionFailure()
           << "service got " << e.service->Bytes().size() - s0 << " of " << n;
  const std::string got_down = e.device->Bytes().substr(d0), got_up = e.service->Bytes().substr(s0);
  if (got_down.size() != n || Checksum(got_down) != Checksum(down))
    return ::testing::AssertionFailure() << "bytes towards the device changed";
  if (got_up.size() != n || Checksum(got_up) != Checksum(up))
    return ::testing::AssertionFailure() << "bytes towards the service changed";
  return ::testing::AssertionSuccess();
}

// The distinct error texts that the state shows until done() holds or the time runs out.
template <class Done>
std::set<std::string> ErrorsUntil(RunningAgent& agent, testsupport::Millis timeout, Done done) {
  std::set<std::string> seen;
  for (auto until = Clock::now() + timeout; !done() && Clock::now() < until;) {
    const std::string s = agent.StateJson();
    if (auto at = s.find(R"("error":")"); at != std::string::npos) {
      at += 9;
      seen.insert(s.substr(at, s.find("\",\"", at) - at));
    }
    std::this_thread::sleep_for(40ms);
  }
  return seen;
}

bool AnyContains(const std::set<std::string>& texts, const std::string& part) {
  for (const auto& t : texts) {
    if (t.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string Join(const std::set<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += "\n  " + t;
  return out;
}

// The home namespace of the common lab, with the device on lan1.
struct HomeLab {
  lab::Lab lab;
  lab::HomeNetwork net{lab};
  std::unique_ptr<FakeDevice> device;
  HomeLab() {
    lab.Address(net.lan1, lab::kDeviceIf, std::string(kDevice) + "/24");
    device = std::make_unique<FakeDevice>(lab.ListenTCP(net.lan1, kDevice, kAdbPort));
  }
  platform::Status StartIn(const std::string& ns, FakeService& s) {
    return lab.RunIn(ns, [&] { return s.Start(); });
  }
};

// The home lab with the service in a namespace of its own behind one link:
//   home  wan0 10.88.0.2/24 ── eth0 10.88.0.1/24  svc (the service)
struct RemoteService : HomeLab {
  std::string svc_ns = lab.Namespace("svc");
  RemoteService() {
    lab.Veth(net.home, "wan0", svc_ns, lab::kDeviceIf);
    lab.Address(net.home, "wan0", "10.88.0.2/24");
    lab.Address(svc_ns, lab::kDeviceIf, "10.88.0.1/24");
    // A discovery answer then waits for the browse's listening time.
    lab.MulticastRoute(net.home, lab::kHomeLan1If);
  }
  void Cut() { lab.Ip(net.home, {"link", "set", "wan0", "down"}); }
  void Mend() { lab.Ip(net.home, {"link", "set", "wan0", "up"}); }
  // The service's host drops every established connection without a word reaching the agent,
  // as a reboot would. The resets that this sends are discarded by a route: behind a cut
  // link alone they would wait for the neighbour lookup and go out once the link is back.
  ::testing::AssertionResult Forget() {
    lab.Ip(svc_ns, {"route", "add", "blackhole", "10.88.0.2/32"});
    auto r = lab.Exec(svc_ns, {"ss", "-K", "-t", "state", "established", "src", "10.88.0.1"});
    lab.Ip(svc_ns, {"route", "del", "blackhole", "10.88.0.2/32"});
    if (r.status != 0) return ::testing::AssertionFailure() << "ss -K: " << r.text;
    return ::testing::AssertionSuccess();
  }
  // The agent in home against svc, which runs on the service's host: signed, with its control
  // connection up and showing the code 111111 (token tk1).
  struct Signed {
    std::unique_ptr<RunningAgent> agent;
    ConnPtr control;
  };
  ::testing::AssertionResult SignIn(FakeService& svc, Signed& out) {
    std::string why;
    out.agent = RunningAgent::StartIn(net.home, svc.BaseUrl(), {}, kNoProxy, &why);
    if (!out.agent) return ::testing::AssertionFailure() << why;
    if (out.agent->Sign("{}").status != 200) return ::testing::AssertionFailure() << "not signed";
    out.control = svc.WaitAgent(5s);
    if (!out.control) return ::testing::AssertionFailure() << "no control connection";
    out.control->SendText(CodeMessage("111111", "tk1"));
    if (!out.agent->WaitPhase("code", 5s))
      return ::testing::AssertionFailure() << out.agent->StateJson();
    return ::testing::AssertionSuccess();
  }
};

// The control server dies twice. The first time only the control server goes: the tunnel,
// whose stream runs through the front server, goes on carrying bytes while every dial fails
// and after the agent is back, and the new connection presents the token of the last code.
// The second time the whole service goes: the tunnels end at both far ends, and the next dial
// waits the next pause of the schedule (8 s), not the first one again.
TEST(ServiceRestart, PausesFollowTheScheduleTunnelsLiveOnAndTheCodeFlowResumes) {
  ZRT_REQUIRE_LAB();
  HomeLab h;
  auto control = std::make_unique<FakeService>();
  ASSERT_TRUE(h.StartIn(h.net.home, *control));
  const std::uint16_t control_port = control->Port();
  const std::string control_url = control->BaseUrl() + "/ws/agent";
  // The front server answers the consent and stream endpoints and sends every control dial on.
  auto front = std::make_unique<FakeService>();
  front->SetAgentMode(UpgradeMode::Redirect(control_url));
  ASSERT_TRUE(h.StartIn(h.net.home, *front));
  const std::uint16_t front_port = front->Port();

  std::string why;
  auto agent = RunningAgent::StartIn(h.net.home, front->BaseUrl(), {}, kNoProxy, &why);
  ASSERT_TRUE(agent) << why;
  ASSERT_EQ(agent->Sign("{}").status, 200);
  ConnPtr c1 = control->WaitAgent(5s);
  ASSERT_TRUE(c1);
  c1->SendText(CodeMessage("111111", "tk1"));
  ASSERT_TRUE(agent->WaitPhase("code", 5s)) << agent->StateJson();
  Ends t1 = OpenTunnel(*c1, *front, *h.device, "s1");
  ASSERT_TRUE(Exchange(t1, 1, 64 * 1024));

  SCOPED_TRACE("the control server killed");
  const auto killed = Clock::now();
  const std::size_t dials = front->AgentCount();
  control->Stop();
  ASSERT_TRUE(c1->WaitClosed(2s));
  EXPECT_EQ(c1->CloseCode(), 0) << "the agent answered with a close frame";
  ASSERT_TRUE(agent->WaitState(kLost, 3s)) << agent->StateJson();
  // Down: the tunnel carries on, and is counted.
  EXPECT_TRUE(Exchange(t1, 2, 256 * 1024));
  EXPECT_TRUE(agent->WaitState(R"("streams":1})", 1s)) << agent->StateJson();
  // Two attempts are refused (at 1 s and 3 s); the server is back before the third (at 7 s).
  ASSERT_TRUE(front->WaitAgentCount(dials + 2, 5s));
  std::this_thread::sleep_until(killed + 3500ms);
  EXPECT_EQ(front->AgentCount(), dials + 2) << "an attempt came early";
  control = std::make_unique<FakeService>(FakeService::Options{.port = control_port});
  ASSERT_TRUE(h.StartIn(h.net.home, *control));
  ConnPtr c2 = control->WaitAgent(6s);
  ASSERT_TRUE(c2) << agent->StateJson();
  auto at = front->AgentDialTimes();
  ASSERT_EQ(at.size(), dials + 3);
  EXPECT_NEAR(Seconds(at[dials] - killed), 1, kGapSlack);
  EXPECT_NEAR(Seconds(at[dials + 1] - at[dials]), 2, kGapSlack);
  EXPECT_NEAR(Seconds(at[dials + 2] - at[dials + 1]), 4, kGapSlack);
  for (std::size_t i = dials; i < at.size(); ++i)
    EXPECT_EQ(front->Agents()[i]->Param("resume"), "tk1") << "attempt " << i;
  // Back: the code flow goes on, the old tunnel still carries bytes, new ones get the new token.
  c2->SendText(CodeMessage("222222", "tk2"));
  ASSERT_TRUE(agent->WaitState(R"("phase":"code","code":"222222")", 3s)) << agent->StateJson();
  EXPECT_TRUE(Exchange(t1, 3, 64 * 1024));
  Ends t2 = OpenTunnel(*c2, *front, *h.device, "s2");
  ASSERT_TRUE(t2.service);
  EXPECT_EQ(t2.service->Param("token"), "tk2");
  EXPECT_TRUE(Exchange(t2, 4, 64 * 1024));
  EXPECT_TRUE(agent->WaitState(R"("streams":2})", 2s)) << agent->StateJson();

  SCOPED_TRACE("the whole service killed");
  const auto killed2 = Clock::now();
  front->Stop();
  control->Stop();
  for (const Ends* t : {&t1, &t2}) {
    EXPECT_TRUE(t->device->WaitPeerClosed(5s)) << "a device connection outlived its stream";
    EXPECT_EQ(t->service->CloseCode(), 0);
  }
  EXPECT_TRUE(agent->WaitState(R"("streams":0})", 5s)) << agent->StateJson();
  front = std::make_unique<FakeService>(FakeService::Options{.port = front_port});
  front->SetAgentMode(UpgradeMode::Redirect(control_url));
  ASSERT_TRUE(h.StartIn(h.net.home, *front));
  control = std::make_unique<FakeService>(FakeService::Options{.port = control_port});
  ASSERT_TRUE(h.StartIn(h.net.home, *control));
  ConnPtr c3 = control->WaitAgent(12s);
  ASSERT_TRUE(c3) << agent->StateJson();
  ASSERT_EQ(front->AgentCount(), 1u);
  EXPECT_NEAR(Seconds(front->AgentDialTimes()[0] - killed2), 8, kGapSlack)
      << "the pause started over after a connection that had stood";
  EXPECT_EQ(front->Agents()[0]->Param("resume"), "tk2");
  c3->SendText(CodeMessage("333333", "tk3"));
  EXPECT_TRUE(agent->WaitState(R"("phase":"code","code":"333333")", 3s)) << agent->StateJson();
  Ends t3 = OpenTunnel(*c3, *front, *h.device, "s3");
  EXPECT_TRUE(Exchange(t3, 5, 64 * 1024));
  EXPECT_EQ(agent->process().Stderr(), "") << "the agent logged";
}

// The link between the agent and a service in another namespace goes down three times.
// 1. A short cut: nothing is noticed, and what both ends wrote meanwhile arrives whole after.
// 2. The service restarts behind the cut: its kernel's closing segments arrive once the link
//    is back, the tunnel ends at both far ends and the agent dials the new service.
// 3. The service's host forgets its connections behind the cut (as after a reboot): the agent
//    cannot know until it writes; its next write on each connection meets a reset, the tunnel
//    ends and the control connection is dialled again.
TEST(NetworkCut, ShortCutLosesNothingAndDeadPeersAreFoundByTheNextWrite) {
  ZRT_REQUIRE_LAB();
  RemoteService h;
  const std::string& svc_ns = h.svc_ns;
  auto cut = [&] { h.Cut(); };
  auto mend = [&] { h.Mend(); };

  const FakeService::Options where{.bind = "10.88.0.1"};
  auto svc = std::make_unique<FakeService>(where);
  ASSERT_TRUE(h.StartIn(svc_ns, *svc));
  const FakeService::Options again{.bind = "10.88.0.1", .port = svc->Port()};
  RemoteService::Signed signed_in;
  ASSERT_TRUE(h.SignIn(*svc, signed_in));
  auto& agent = signed_in.agent;
  ConnPtr& c1 = signed_in.control;
  Ends t1 = OpenTunnel(*c1, *svc, *h.device, "s1");
  ASSERT_TRUE(Exchange(t1, 1, 64 * 1024));

  {
    SCOPED_TRACE("a short cut");
    constexpr std::size_t kQueued = 256 * 1024;
    const std::string down = Pattern(10, kQueued), up = Pattern(11, kQueued);
    const std::size_t d0 = t1.device->ByteCount(), s0 = t1.service->Bytes().size();
    cut();
    t1.service->SendBinary(down);
    t1.device->Send(up);
    c1->SendText(R"({"type":"joined"})");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(t1.device->ByteCount(), d0) << "bytes crossed a cut link";
    EXPECT_EQ(t1.service->Bytes().size(), s0) << "bytes crossed a cut link";
    EXPECT_TRUE(agent->WaitPhase("code", 10ms)) << agent->StateJson();
    mend();
    ASSERT_TRUE(t1.device->WaitBytes(d0 + kQueued, 15s)) << t1.device->ByteCount() - d0;
    ASSERT_TRUE(t1.service->WaitBytes(s0 + kQueued, 15s));
    EXPECT_EQ(Checksum(t1.device->Bytes().substr(d0)), Checksum(down));
    EXPECT_EQ(Checksum(t1.service->Bytes().substr(s0)), Checksum(up));
    EXPECT_TRUE(agent->WaitPhase("joined", 5s)) << agent->StateJson();
    EXPECT_EQ(svc->AgentCount(), 1u) << "the agent dialled again";
    EXPECT_TRUE(Exchange(t1, 12, 64 * 1024));
  }

  ConnPtr c2;
  Ends t2;
  {
    SCOPED_TRACE("the service restarts behind the cut");
    cut();
    svc->Stop();
    svc = std::make_unique<FakeService>(again);
    ASSERT_TRUE(h.StartIn(svc_ns, *svc));
    mend();
    const auto mended = Clock::now();
    EXPECT_TRUE(t1.device->WaitPeerClosed(15s)) << "the tunnel outlived its stream";
    EXPECT_TRUE(agent->WaitState(R"("streams":0})", 5s)) << agent->StateJson();
    c2 = svc->WaitAgent(15s);
    ASSERT_TRUE(c2) << agent->StateJson();
    EXPECT_LT(Seconds(c2->DialedAt() - mended), 10) << "slow to notice the restart";
    EXPECT_EQ(c2->Param("resume"), "tk1");
    c2->SendText(CodeMessage("222222", "tk2"));
    ASSERT_TRUE(agent->WaitState(R"("phase":"code","code":"222222")", 3s)) << agent->StateJson();
    t2 = OpenTunnel(*c2, *svc, *h.device, "s2");
    ASSERT_TRUE(Exchange(t2, 20, 64 * 1024));
  }

  {
    SCOPED_TRACE("the service's host forgets its connections behind the cut");
    // A discovery request whose answer, some 3 s later, is the agent's next control write.
    c2->SendText(R"({"type":"scan","req":"r1"})");
    std::this_thread::sleep_for(200ms);
    cut();
    ASSERT_TRUE(h.Forget());
    mend();
    ASSERT_TRUE(c2->WaitClosed(2s));
    ASSERT_TRUE(t2.service->WaitClosed(2s));
    // Half-open: nothing tells the agent yet.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(t2.device->PeerClosed());
    EXPECT_TRUE(agent->WaitState(R"("phase":"code","code":"222222","streams":1})", 10ms))
        << agent->StateJson();
    // The device writes, the agent relays it and meets the reset.
    t2.device->Send("anyone there?");
    EXPECT_TRUE(t2.device->WaitPeerClosed(10s)) << "the tunnel outlived its dead stream";
    EXPECT_TRUE(agent->WaitState(R"("streams":0})", 5s)) << agent->StateJson();
    ConnPtr c3 = svc->WaitAgent(15s);
    ASSERT_TRUE(c3) << "not dialled again after the discovery answer; " << agent->StateJson();
    EXPECT_EQ(c3->Param("resume"), "tk2");
    // The answer went into the dead connection; the service that asked is gone with it.
    for (const auto& m : c2->Received()) EXPECT_EQ(m.data.find("scan_result"), std::string::npos);
    c3->SendText(CodeMessage("333333", "tk3"));
    EXPECT_TRUE(agent->WaitState(R"("phase":"code","code":"333333")", 3s)) << agent->StateJson();
    Ends t3 = OpenTunnel(*c3, *svc, *h.device, "s3");
    EXPECT_TRUE(Exchange(t3, 30, 64 * 1024));
  }
  EXPECT_EQ(agent->process().Stderr().find("terminate"), std::string::npos)
      << agent->process().Stderr();
}

// Without anything to write, only TCP keep-alive finds a control connection whose peer has
// forgotten it: the first probe, 15 s after the last segment, meets a reset, and the agent
// dials again after its pause. Slow by nature (some 17 s).
TEST(NetworkCut, KeepAliveFindsAControlConnectionWhosePeerForgotIt) {
  ZRT_REQUIRE_LAB();
  RemoteService h;
  FakeService svc({.bind = "10.88.0.1"});
  ASSERT_TRUE(h.StartIn(h.svc_ns, svc));
  RemoteService::Signed signed_in;
  ASSERT_TRUE(h.SignIn(svc, signed_in));
  auto& agent = signed_in.agent;
  ConnPtr& c1 = signed_in.control;
  const auto last = Clock::now();  // the last segment on the connection: the code and its ack
  // The acknowledgement must be out before the cut, or its retry after the cut meets the reset.
  std::this_thread::sleep_for(500ms);
  h.Cut();
  ASSERT_TRUE(h.Forget());
  h.Mend();
  ConnPtr c2;
  auto errors = ErrorsUntil(*agent, 45s, [&] { return (c2 = svc.NewestOpenAgent()) != c1 && c2; });
  ASSERT_TRUE(c2 && c2 != c1) << "the dead connection was never noticed; " << agent->StateJson();
  EXPECT_EQ(errors.size(), 1u) << Join(errors);
  const double took = Seconds(c2->DialedAt() - last);
  RecordProperty("redial_after_s", std::to_string(took));
  // Keep-alive after 15 s idle, then the first pause (1 s).
  EXPECT_GE(took, 15);
  EXPECT_LE(took, 20);
  EXPECT_EQ(c2->Param("resume"), "tk1");
}

// The path to the service goes silent: the service's host drops every packet it sends, and
// nothing tells the agent. Its control connection is idle, and keep-alive's probes go
// unanswered; its tunnel's device goes on writing, and what the agent relays is never
// acknowledged, which keep-alive does not cover but the bound on unacknowledged data does.
// Each is given up within 30 s of the last word heard, and the page shows the loss of the
// control connection. Slow by nature (some 32 s): the bound itself.
TEST(NetworkCut, SilentPathIsNoticedWithinThirtySeconds) {
  ZRT_REQUIRE_LAB();
  RemoteService h;
  FakeService svc({.bind = "10.88.0.1"});
  ASSERT_TRUE(h.StartIn(h.svc_ns, svc));
  RemoteService::Signed signed_in;
  ASSERT_TRUE(h.SignIn(svc, signed_in));
  auto& agent = signed_in.agent;
  ConnPtr& c1 = signed_in.control;
  const auto last_heard = Clock::now();  // the control connection's last segment: the "open"
  Ends t = OpenTunnel(*c1, svc, *h.device, "s1");
  ASSERT_TRUE(Exchange(t, 1, 16 * 1024));
  // The acknowledgements must be out before the path goes silent.
  std::this_thread::sleep_for(500ms);
  h.lab.Ip(h.svc_ns, {"route", "add", "blackhole", "10.88.0.2/32"});
  const auto sent = Clock::now();
  t.device->Send(Pattern(2, 64 * 1024));

  std::string lost;
  for (auto until = sent + 40s; lost.empty() && Clock::now() < until;) {
    const std::string st = agent->StateJson();
    if (st.find(kLost) != std::string::npos) lost = st;
    std::this_thread::sleep_for(100ms);
  }
  const double lost_after = Seconds(Clock::now() - last_heard);
  ASSERT_FALSE(lost.empty()) << "the silent path was never noticed; " << agent->StateJson();
  RecordProperty("control_lost_after_s", std::to_string(lost_after));
  EXPECT_GE(lost_after, 25) << lost;
  EXPECT_LE(lost_after, 35) << lost;
  EXPECT_NE(lost.find("timed out"), std::string::npos) << lost;
  EXPECT_TRUE(t.device->WaitPeerClosed(
      std::chrono::duration_cast<testsupport::Millis>(sent + 35s - Clock::now())))
      << "the tunnel outlived its silent stream";
  RecordProperty("stream_lost_after_s", std::to_string(Seconds(Clock::now() - sent)));
  EXPECT_TRUE(agent->WaitState(R"("streams":0})", 2s)) << agent->StateJson();
}

// An HTTPS proxy that drops what it carries. The service is on a private address (loopback is
// never proxied) with its own CA; the agent reaches it only through the proxy. The proxy resets
// the running control connection and tunnel, then fails the next two CONNECTs in two ways: the
// tunnel ends at both far ends, each failure is shown in the state, the attempts follow the
// schedule, and the third attempt connects with the resume token.
TEST(ProxyDrops, EveryDropIsRetriedOnScheduleAndShownClearly) {
  ZRT_REQUIRE_LAB();
  HomeLab h;
  constexpr const char* kServiceAddr = "10.66.0.1";
  h.lab.Address(h.net.home, "lo", std::string(kServiceAddr) + "/32");
  auto certs = testsupport::TestCerts::Make({.dns = {}, .ips = {kServiceAddr}});
  ASSERT_TRUE(certs) << certs.error().text;
  FakeService svc({.bind = kServiceAddr,
                   .tls_cert_file = certs->ServerCert(),
                   .tls_key_file = certs->ServerKey()});
  ASSERT_TRUE(h.StartIn(h.net.home, svc));
  TcpRelay proxy({.mode = TcpRelay::Mode::kProxy});
  ASSERT_TRUE(h.lab.RunIn(h.net.home, [&] { return proxy.Start(); }));
  const std::string authority = std::string(kServiceAddr) + ":" + std::to_string(svc.Port());

  std::string why;
  auto agent = RunningAgent::StartIn(
      h.net.home, svc.BaseUrl(), {},
      With(kNoProxy, {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.Port())},
                      {"SSL_CERT_FILE", certs->CaCert()}}),
      &why);
  ASSERT_TRUE(agent) << why;
  ASSERT_EQ(agent->Sign("{}").status, 200);
  ConnPtr c1 = svc.WaitAgent(5s);
  ASSERT_TRUE(c1);
  c1->SendText(CodeMessage("111111", "tk1"));
  ASSERT_TRUE(agent->WaitPhase("code", 5s)) << agent->StateJson();
  Ends t1 = OpenTunnel(*c1, svc, *h.device, "s1");
  ASSERT_TRUE(Exchange(t1, 1, 64 * 1024));
  for (const auto& a : proxy.Accepted()) EXPECT_EQ(a.target, authority);
  const std::size_t accepted = proxy.AcceptCount();  // sign, control, stream

  proxy.QueueFate(TcpRelay::Fate::kCloseUnanswered);
  proxy.QueueFate(TcpRelay::Fate::kCloseAfter200);
  const auto dropped = Clock::now();
  EXPECT_EQ(proxy.ResetAll(), 2u);
  EXPECT_TRUE(t1.device->WaitPeerClosed(5s)) << "the tunnel outlived its dropped stream";
  EXPECT_TRUE(t1.service->WaitClosed(5s));
  ConnPtr c2;
  auto errors = ErrorsUntil(*agent, 12s, [&] { return (c2 = svc.NewestOpenAgent()) != c1 && c2; });
  ASSERT_TRUE(c2 && c2 != c1) << "no new control connection; errors seen:" << Join(errors);
  EXPECT_EQ(c2->Param("resume"), "tk1");
  for (const auto& part :
       {std::string("reset by peer"), "proxy CONNECT " + authority + ": connection closed by proxy",
        std::string("tls: handshake: connection closed by peer")}) {
    EXPECT_TRUE(AnyContains(errors, part)) << "no error with \"" << part << "\":" << Join(errors);
  }
  for (const auto& e : errors) EXPECT_EQ(e.rfind(kLost, 0), 0u) << e;

  auto all = proxy.Accepted();
  ASSERT_EQ(all.size(), accepted + 3) << "one CONNECT per attempt";
  EXPECT_NEAR(Seconds(all[accepted].at - dropped), 1, kGapSlack);
  EXPECT_NEAR(Seconds(all[accepted + 1].at - all[accepted].at), 2, kGapSlack);
  EXPECT_NEAR(Seconds(all[accepted + 2].at - all[accepted + 1].at), 4, kGapSlack);
  EXPECT_EQ(agent->StateJson(), R"({"phase":"connect","code":"111111","streams":0})");
  Ends t2 = OpenTunnel(*c2, svc, *h.device, "s2");
  EXPECT_TRUE(Exchange(t2, 2, 64 * 1024));
  EXPECT_EQ(agent->process().Stderr(), "") << "the agent logged";
}

// The server behind the agent's address changes its certificate between two connections, to
// one of another CA and to one for other names: every attempt is refused during the TLS
// handshake (the server never sees a request) and says why; back to the right certificate,
// the next attempt connects. Both cases run side by side, each with its own agent.
TEST(CertificateChange, UntrustedOrMismatchedIsRefusedEveryTime) {
  auto certs = testsupport::TestCerts::Make();
  ASSERT_TRUE(certs) << certs.error().text;
  auto stranger = testsupport::TestCerts::Make();  // a CA that nobody trusts
  ASSERT_TRUE(stranger) << stranger.error().text;
  auto wrong = certs->Issue({.dns = {"other.example"}, .ips = {"127.0.0.2"}}, "other");
  ASSERT_TRUE(wrong) << wrong.error().text;

  FakeService good({.tls_cert_file = certs->ServerCert(), .tls_key_file = certs->ServerKey()});
  FakeService untrusted(
      {.tls_cert_file = stranger->ServerCert(), .tls_key_file = stranger->ServerKey()});
  FakeService mismatched({.tls_cert_file = wrong->cert, .tls_key_file = wrong->key});
  for (FakeService* s : {&good, &untrusted, &mismatched}) ASSERT_TRUE(s->Start());

  struct Case {
    const char* name;
    FakeService* bad;
    std::string error;  // the whole error; the state shows its first 80 bytes
    std::unique_ptr<TcpRelay> front;
    std::unique_ptr<RunningAgent> agent;
    ConnPtr conn;
    std::size_t accepted = 0;
    Clock::time_point reset;
  } cases[] = {
      {"untrusted", &untrusted,
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {"mismatched", &mismatched,
       "tls: certificate verify failed: IP address mismatch: certificate is not valid for "
       "127.0.0.1"},
  };
  // The agents dial a relay; what is behind it changes.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.front = std::make_unique<TcpRelay>(TcpRelay::Options{.upstream_port = good.Port()});
    ASSERT_TRUE(c.front->Start());
    std::string why;
    c.agent = RunningAgent::Start("https://127.0.0.1:" + std::to_string(c.front->Port()), {},
                                  With(kNoProxy, {{"SSL_CERT_FILE", certs->CaCert()}}), &why);
    ASSERT_TRUE(c.agent) << why;
    ASSERT_EQ(c.agent->Sign("{}").status, 200);
    c.conn = good.WaitAgent(5s);
    ASSERT_TRUE(c.conn);
  }
  const std::size_t good_dials = good.AgentCount();
  for (auto& c : cases) {
    c.front->SetUpstream("127.0.0.1", c.bad->Port());
    c.accepted = c.front->AcceptCount();
    c.reset = Clock::now();
    EXPECT_EQ(c.front->ResetAll(), 1u);
  }
  // Two refused attempts each, at 1 s and 3 s; the error stays on show through each pause.
  for (std::size_t attempt = 0; attempt < 2; ++attempt) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " attempt " + std::to_string(attempt + 1));
      ASSERT_TRUE(c.front->WaitAcceptCount(c.accepted + attempt + 1, 5s)) << c.agent->StateJson();
      EXPECT_TRUE(c.agent->WaitState(kLost + c.error.substr(0, 80) + ")\"", 2s))
          << c.agent->StateJson();
    }
  }
  for (auto& c : cases) c.front->SetUpstream("127.0.0.1", good.Port());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.front->WaitAcceptCount(c.accepted + 3, 6s));
    auto at = c.front->Accepted();
    EXPECT_NEAR(Seconds(at[c.accepted].at - c.reset), 1, kGapSlack);
    EXPECT_NEAR(Seconds(at[c.accepted + 1].at - at[c.accepted].at), 2, kGapSlack);
    EXPECT_NEAR(Seconds(at[c.accepted + 2].at - at[c.accepted + 1].at), 4, kGapSlack);
    EXPECT_EQ(c.bad->Requests().size(), 0u) << "a request reached a server that failed the check";
    EXPECT_EQ(c.bad->AgentCount(), 0u);
  }
  ASSERT_TRUE(good.WaitAgentCount(good_dials + 2, 3s)) << "not back on the right certificate";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.agent->WaitState(R"({"phase":"connect","streams":0})", 2s))
        << "the error text outlived the connection: " << c.agent->StateJson();
  }
}

}  // namespace
