// The control connection as the service sees it: the dial, messages, state, reconnects, end.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "tests/support/agent_run.h"
#include "tests/support/fake_service.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ConnPtr;
using testsupport::FakeService;
using testsupport::RunningAgent;
using testsupport::UpgradeMode;

class Control : public ::testing::Test {
 protected:
  void Begin(std::vector<std::string> extra = {"-nets", "192.168.1.23/24,bogus, 10.0.0.5/8"}) {
    ASSERT_TRUE(svc_.Start());
    std::string why;
    agent_ = RunningAgent::Start(svc_.BaseUrl(), std::move(extra), {}, &why);
    ASSERT_TRUE(agent_) << why;
    ASSERT_EQ(agent_->Sign("{}").status, 200);
    conn_ = svc_.WaitAgent(5s);
    ASSERT_TRUE(conn_);
  }
  FakeService svc_;
  std::unique_ptr<RunningAgent> agent_;
  ConnPtr conn_;
};

TEST_F(Control, DialCarriesIdentityInSortedQueryAndSendsNothing) {
  Begin();
  const std::string& t = conn_->Target();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      t, m,
      std::regex(
          R"(/ws/agent\?consent=consent-1&id=([0-9a-f]{12})&nets=192\.168\.1\.23%2F24%2C10\.0\.0\.5%2F8&os=([a-z]+)%2F([a-z0-9]+)&resume=&v=([0-9a-f]{7}(-dirty)?|unknown))")))
      << t;
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(m[2].str() + "/" + m[3].str(), "linux/amd64");
#elif defined(__APPLE__) && (defined(__aarch64__) || defined(__arm64__))
  EXPECT_EQ(m[2].str() + "/" + m[3].str(), "darwin/arm64");
#elif defined(__APPLE__) && defined(__x86_64__)
  EXPECT_EQ(m[2].str() + "/" + m[3].str(), "darwin/amd64");
#endif
  // Only the RFC's upgrade headers: no subprotocol, no compression offered.
  EXPECT_FALSE(conn_->Header("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(conn_->Header("Sec-WebSocket-Extensions"));
  EXPECT_FALSE(conn_->Header("Cookie"));
  EXPECT_FALSE(conn_->Header("Authorization"));
  EXPECT_FALSE(conn_->WaitMessage(500ms)) << "the agent announces itself only through the query";
}

TEST_F(Control, StateFollowsTheMessages) {
  Begin();
  struct Step {
    std::string send;
    bool binary;
    std::string state;
  } steps[] = {
      {R"({"type":"code","code":"123456","data":{"token":"t1"}})", false,
       R"({"phase":"code","code":"123456","streams":0})"},
      {R"({"type":"joined"})", false, R"({"phase":"joined","code":"123456","streams":0})"},
      {R"({"type":"code","code":"654321"})", false,
       R"({"phase":"joined","code":"654321","streams":0})"},
      {R"({"type":"operator_off"})", true, R"({"phase":"away","code":"654321","streams":0})"},
      {R"({"type":"Code","code":"999"})", false, R"({"phase":"away","code":"654321","streams":0})"},
      {R"({"Type":"joined"})", false, R"({"phase":"joined","code":"654321","streams":0})"},
      {R"({"type":"code"})", false, R"({"phase":"joined","streams":0})"},
      {"not json", false, R"({"phase":"joined","streams":0})"},
      {R"({"type":5})", false, R"({"phase":"joined","streams":0})"},
      {R"({"type":"code","code":"777000","zzz":[1,{"a":null}]})", false,
       R"({"phase":"joined","code":"777000","streams":0})"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.send);
    if (s.binary)
      conn_->SendBinary(s.send);
    else
      conn_->SendText(s.send);
    EXPECT_TRUE(agent_->WaitState(s.state, 3s)) << agent_->StateJson();
  }
  // Malformed messages did not cost the connection.
  EXPECT_EQ(svc_.AgentCount(), 1u);
  EXPECT_FALSE(conn_->Closed());
}

TEST_F(Control, ResumeTokenOnTheNextConnectionAndEmptiedAgain) {
  Begin();
  conn_->SendText(R"({"type":"code","code":"1","data":{"token":"tok 1/+"}})");
  ASSERT_TRUE(agent_->WaitState("\"code\":\"1\"", 3s));
  conn_->Drop();
  auto second = svc_.WaitAgent(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Param("resume"), "tok 1/+");
  EXPECT_NE(second->Target().find("resume=tok+1%2F%2B&"), std::string::npos) << second->Target();
  second->SendText(R"({"type":"code","code":"2"})");
  ASSERT_TRUE(agent_->WaitState("\"code\":\"2\"", 3s));
  second->Close(1000);
  auto third = svc_.WaitAgent(6s);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->HasParam("resume"));
  EXPECT_EQ(third->Param("resume"), "");
}

TEST_F(Control, ReadLimitIsOneMebibyte) {
  Begin();
  auto padded = [](std::size_t total, const std::string& type) {
    std::string head = "{\"type\":\"" + type + "\",\"pad\":\"";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  conn_->SendText(padded(1048576, "joined"));
  ASSERT_TRUE(agent_->WaitPhase("joined", 5s));
  EXPECT_FALSE(conn_->Closed());
  conn_->SendText(padded(1048577, "operator_off"));
  ASSERT_TRUE(conn_->WaitClosed(5s));
  EXPECT_EQ(conn_->CloseCode(), 1009);
  EXPECT_EQ(conn_->CloseReason(), "read limited at 1048577 bytes");
  EXPECT_TRUE(agent_->WaitState("Нет связи с сервером, переподключаемся… (", 3s))
      << agent_->StateJson();
  EXPECT_TRUE(agent_->WaitPhase("joined", 1s)) << "the phase stays";
}

TEST_F(Control, EndRouteSendsExactlyEndAndExits) {
  Begin();
  EXPECT_EQ(agent_->End().body, "ok");
  auto m = conn_->WaitMessage(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"type":"end"})");
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(agent_->process().Wait(5s), 0);
}

// Each signal that ends a session from outside: an interrupt, a termination, and the hang-up
// of a closed terminal window.
class ControlEndSignal : public Control, public testing::WithParamInterface<int> {};

TEST_P(ControlEndSignal, SendsEndAndExitsZero) {
  Begin();
  agent_->process().Signal(GetParam());
  auto m = conn_->WaitMessage(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"type":"end"})");
  EXPECT_EQ(agent_->process().Wait(5s), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ControlEndSignal, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& p) {
                           return p.param == SIGINT    ? std::string("Sigint")
                                  : p.param == SIGTERM ? std::string("Sigterm")
                                                       : std::string("Sighup");
                         });

TEST_F(Control, RedirectedDialIsFollowed) {
  FakeService other;
  ASSERT_TRUE(other.Start());
  svc_.QueueAgentMode(UpgradeMode::Redirect(other.BaseUrl() + "/ws/agent?moved=1"));
  ASSERT_TRUE(svc_.Start());
  auto agent = RunningAgent::Start(svc_.BaseUrl());
  ASSERT_TRUE(agent);
  ASSERT_EQ(agent->Sign("{}").status, 200);
  auto conn = other.WaitAgent(5s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Param("moved"), "1");
  conn->SendText(R"({"type":"code","code":"42"})");
  EXPECT_TRUE(agent->WaitState("\"code\":\"42\"", 3s));
}

// Slow by nature (the pauses are the behaviour): about 16 s.
TEST_F(Control, PausesGrowOneTwoFourEightAndShowTheLostText) {
  svc_.SetAgentMode(UpgradeMode::Refuse(503, "down"));
  ASSERT_TRUE(svc_.Start());
  auto agent = RunningAgent::Start(svc_.BaseUrl());
  ASSERT_TRUE(agent);
  ASSERT_EQ(agent->Sign("{}").status, 200);
  ASSERT_TRUE(agent->WaitState(R"("error":"Нет связи с сервером, переподключаемся… ()", 5s))
      << agent->StateJson();
  EXPECT_TRUE(agent->WaitState(")\",\"streams\"", 1s)) << agent->StateJson();
  ASSERT_TRUE(svc_.WaitAgentCount(5, 20s));
  auto t = svc_.AgentDialTimes();
  const double want[] = {1, 2, 4, 8};
  for (int i = 0; i < 4; ++i) {
    double gap = std::chrono::duration<double>(t[i + 1] - t[i]).count();
    EXPECT_NEAR(gap, want[i], 0.4) << "gap " << i;
  }
}

// One server frame as it goes on the wire, unmasked unless asked.
std::string Frame(unsigned first, std::string payload, bool masked = false) {
  std::string f(1, static_cast<char>(first));
  f += static_cast<char>((masked ? 0x80 : 0) | payload.size());  // short payloads only
  if (masked) {
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
  }
  return f + payload;
}

// Agents side by side, each with a service that answers every dial as scripted (so the lost
// text comes back after every attempt); the rows wait for their outcome together, so that the
// slowest one bounds the test, not their sum.
struct ScriptedDial {
  FakeService svc;
  std::unique_ptr<RunningAgent> agent;

  void Begin(UpgradeMode every) {
    svc.SetAgentMode(std::move(every));
    ASSERT_TRUE(svc.Start());
    std::string why;
    agent = RunningAgent::Start(svc.BaseUrl(), {}, {}, &why);
    ASSERT_TRUE(agent) << why;
    ASSERT_EQ(agent->Sign("{}").status, 200);
  }
};

constexpr const char* kLost = R"("error":"Нет связи с сервером, переподключаемся… ()";

// A service that breaks the protocol and then neither answers the agent's close nor closes TCP
// must not keep the agent waiting: the connection goes (within the closing handshake's bound),
// the lost text shows, and the agent dials again after its pause.
TEST(ControlBrokenService, ProtocolErrorDropsTheConnectionAndTheAgentRedials) {
  struct Row {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"masked server frame", Frame(0x81, R"({"type":"joined"})", true)},
      {"reserved opcode", Frame(0x83, "")},
      {"bad close code", Frame(0x88, std::string("\x03\xe7", 2))},  // 999
  };
  std::vector<std::unique_ptr<ScriptedDial>> dials;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    dials.push_back(std::make_unique<ScriptedDial>());
    dials.back()->Begin(UpgradeMode::AcceptThenHold(r.bytes));
    if (HasFatalFailure()) return;
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    ScriptedDial& d = *dials[i];
    EXPECT_TRUE(d.agent->WaitState(std::string(kLost) + "websocket: read: ", 15s))
        << d.agent->StateJson();
    ASSERT_TRUE(d.svc.WaitAgentCount(2, 10s)) << "no new dial";
    EXPECT_TRUE(d.svc.Agents()[0]->WaitClosed(1s)) << "the held connection is still open";
  }
}

// The dial offers no extension and no subprotocol: a switch that names one fails the dial, and
// the lost text says which it was.
TEST(ControlBrokenService, SwitchWithSomethingUnaskedFailsTheDial) {
  struct Row {
    const char* name;
    testsupport::HeaderList headers;
    std::string text;
  } rows[] = {
      {"compression",
       {{"Sec-WebSocket-Extensions", "permessage-deflate"}},
       "websocket: bad handshake: extension not offered: permessage-deflate"},
      {"subprotocol",
       {{"Sec-WebSocket-Protocol", "chat"}},
       "websocket: bad handshake: subprotocol not offered: chat"},
  };
  std::vector<std::unique_ptr<ScriptedDial>> dials;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    dials.push_back(std::make_unique<ScriptedDial>());
    dials.back()->Begin(UpgradeMode::AcceptWith(r.headers));
    if (HasFatalFailure()) return;
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    ScriptedDial& d = *dials[i];
    EXPECT_TRUE(d.agent->WaitState(std::string(kLost) + rows[i].text + ")", 5s))
        << d.agent->StateJson();
    ASSERT_TRUE(d.svc.WaitAgentCount(2, 5s)) << "no new dial";
    EXPECT_TRUE(d.svc.Agents()[0]->WaitClosed(1s)) << "the first connection is still open";
  }
}

}  // namespace
