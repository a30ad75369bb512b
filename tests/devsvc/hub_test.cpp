// The development service's bookkeeping: signatures, codes and tokens, resume, and the pairing
// of a technician's connection with the agent's stream by stream id and token.
#include "devsvc/hub.h"

#include <gtest/gtest.h>

#include <regex>

#include "devsvc/console.h"
#include "internal/platform/text/json.h"
#include "tests/support/run_loop.h"

namespace devsvc {
namespace {

using namespace std::chrono_literals;

// A control connection as the hub sees it: what it was sent, and whether it was dropped.
struct FakeLink {
  std::vector<proto::Msg> sent;
  bool dropped = false;
  std::function<void(std::string)> Send() {
    return [this](std::string m) { sent.push_back(*proto::Decode(m)); };
  }
  std::function<void()> Drop() {
    return [this] { dropped = true; };
  }
};

std::string SignatureJson(std::string name, std::string phone, std::string digest, bool accepted) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("phone");
  w.String(phone);
  w.Key("text_sha256");
  w.String(digest);
  w.Key("accepted_terms");
  w.Bool(accepted);
  w.Key("grey");
  w.Bool(false);
  w.EndObject();
  return w.Take();
}

class HubTest : public ::testing::Test {
 protected:
  asio::io_context io;
  Hub hub{io.get_executor(), {}};
  std::string digest = hub.Terms().at("sha256");

  std::string SignedConsent() {
    auto id = hub.Sign(SignatureJson("Анна", "+7 900 000-00-00", digest, true));
    EXPECT_TRUE(id) << id.error().text;
    return id ? *id : std::string();
  }
  Query AgentQuery(const std::string& consent, const std::string& resume = "") {
    return {{"consent", consent},  {"id", "0123456789ab"}, {"nets", "192.168.1.23/24,10.0.0.5/8"},
            {"os", "linux/amd64"}, {"resume", resume},     {"v", "test"}};
  }
};

TEST_F(HubTest, SignatureNeedsAcceptanceNameAPhoneAndTheShownTerms) {
  struct Case {
    const char* what;
    std::string body;
    std::string want;  // the refusal, or "" for acceptance
  } cases[] = {
      {"accepted", SignatureJson(" Анна ", "12345", digest, true), ""},
      {"not JSON", "{", "неверный запрос"},
      {"an array", "[]", "неверный запрос"},
      {"terms not accepted", SignatureJson("Анна", "12345", digest, false),
       "нужно принять условия"},
      {"blank name", SignatureJson("  ", "12345", digest, true), "укажите имя"},
      {"phone of four", SignatureJson("Анна", " 1234 ", digest, true), "укажите телефон"},
      {"other terms", SignatureJson("Анна", "12345", std::string(64, '0'), true),
       "условия изменились, обновите страницу"},
  };
  for (const auto& c : cases) {
    auto id = hub.Sign(c.body);
    if (c.want.empty()) {
      ASSERT_TRUE(id) << c.what << ": " << id.error().text;
      EXPECT_TRUE(std::regex_match(*id, std::regex("c-[0-9a-f]{16}"))) << *id;
    } else {
      ASSERT_FALSE(id) << c.what;
      EXPECT_EQ(id.error().text, c.want) << c.what;
    }
  }
  auto refused = hub.CheckAgent(AgentQuery("c-unknown"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

TEST_F(HubTest, EachAgentGetsItsCodeAndTokenAndResumeKeepsThem) {
  std::string consent = SignedConsent();
  EXPECT_FALSE(hub.CheckAgent(AgentQuery(consent)));
  FakeLink first, other;
  auto c1 = hub.AttachAgent(AgentQuery(consent), first.Send(), first.Drop());
  auto c2 = hub.AttachAgent(AgentQuery(consent), other.Send(), other.Drop());
  ASSERT_NE(c1, 0u);
  ASSERT_NE(c2, 0u);
  ASSERT_EQ(first.sent.size(), 1u);
  ASSERT_EQ(other.sent.size(), 1u);
  const proto::Msg code = first.sent[0];
  EXPECT_EQ(code.Type, "code");
  EXPECT_TRUE(std::regex_match(code.Code, std::regex("[1-9][0-9]{5}"))) << code.Code;
  auto token = proto::DecodeToken(code.Data);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 32u);
  EXPECT_NE(other.sent[0].Code, code.Code);
  EXPECT_NE(*proto::DecodeToken(other.sent[0].Data), *token);

  const AgentRecord* a = hub.Find(code.Code);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->nets, (std::vector<std::string>{"192.168.1.23/24", "10.0.0.5/8"}));
  EXPECT_EQ(a->signer.name, "Анна");
  ASSERT_TRUE(hub.Join(code.Code));
  ASSERT_EQ(first.sent.back().Type, "joined");

  // The agent dials again with its token before the old connection was seen to end: the old
  // one is dropped, and the new one gets the same code and token, and "joined" again.
  FakeLink again;
  auto c3 = hub.AttachAgent(AgentQuery(consent, *token), again.Send(), again.Drop());
  EXPECT_TRUE(first.dropped);
  hub.AgentGone(c1);  // the old connection's late end changes nothing
  ASSERT_EQ(again.sent.size(), 2u);
  EXPECT_EQ(again.sent[0].Code, code.Code);
  EXPECT_EQ(proto::DecodeToken(again.sent[0].Data), token);
  EXPECT_EQ(again.sent[1].Type, "joined");
  EXPECT_TRUE(hub.Find(code.Code)->online);

  // A token the service does not know gives a new code.
  FakeLink stranger;
  hub.AttachAgent(AgentQuery(consent, "feedface"), stranger.Send(), stranger.Drop());
  ASSERT_FALSE(stranger.sent.empty());
  EXPECT_NE(stranger.sent[0].Code, code.Code);

  // After "end" the code is of no use, and its token no longer resumes.
  hub.AgentMessage(c3, R"({"type":"end"})");
  EXPECT_TRUE(hub.Find(code.Code)->ended);
  hub.AgentGone(c3);
  auto join = hub.Join(code.Code);
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error().text, "the session has ended");
  FakeLink late;
  hub.AttachAgent(AgentQuery(consent, *token), late.Send(), late.Drop());
  EXPECT_NE(late.sent.at(0).Code, code.Code);
  (void)c2;
}

TEST_F(HubTest, StreamIsPairedOnlyWithTheRightIdAndToken) {
  std::string consent = SignedConsent();
  FakeLink link;
  auto conn = hub.AttachAgent(AgentQuery(consent), link.Send(), link.Drop());
  std::string code = link.sent.at(0).Code;
  std::string token = *proto::DecodeToken(link.sent.at(0).Data);

  EXPECT_FALSE(hub.OpenPort(code, "192.168.1.50:5555")) << "only once joined";
  ASSERT_TRUE(hub.Join(code));
  auto port = hub.OpenPort(code, "192.168.1.50:5555");
  ASSERT_TRUE(port) << port.error().text;

  tcp::socket tech(io);
  testsupport::RunLoop(io, [&]() -> platform::Task<void> {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), *port);
    auto [ec] = co_await tech.async_connect(ep, platform::use_tuple);
    CO_ASSERT_TRUE(!ec, ec.message());
    for (int i = 0; i < 100 && link.sent.back().Type != "open"; ++i)
      co_await testsupport::Sleep(10ms);
  });
  const proto::Msg open = link.sent.back();
  ASSERT_EQ(open.Type, "open");
  EXPECT_EQ(open.Target, "192.168.1.50:5555");
  ASSERT_FALSE(open.Stream.empty());

  struct Case {
    const char* what;
    Query q;
    int status;
  } refused[] = {
      {"wrong token", {{"role", "agent"}, {"sid", open.Stream}, {"token", token + "0"}}, 403},
      {"no token", {{"role", "agent"}, {"sid", open.Stream}}, 403},
      {"unknown stream", {{"role", "agent"}, {"sid", "s0"}, {"token", token}}, 404},
      {"other role", {{"role", "tech"}, {"sid", open.Stream}, {"token", token}}, 400},
  };
  for (const auto& c : refused) {
    auto claim = hub.ClaimStream(c.q);
    EXPECT_FALSE(claim.claim) << c.what;
    EXPECT_EQ(claim.refusal.status, c.status) << c.what;
  }
  Query right{{"role", "agent"}, {"sid", open.Stream}, {"token", token}};
  auto claim = hub.ClaimStream(right);
  ASSERT_TRUE(claim.claim) << "a wrong token must leave the stream waiting";
  EXPECT_TRUE(claim.claim->tech->is_open());
  EXPECT_EQ(claim.claim->stats->open, 1);
  EXPECT_EQ(claim.claim->stats->waiting, 0);
  EXPECT_EQ(hub.ClaimStream(right).refusal.status, 404) << "a stream pairs once";

  // An "error" for a stream still waiting closes the technician's connection.
  tcp::socket tech2(io);
  testsupport::RunLoop(io, [&]() -> platform::Task<void> {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), *port);
    co_await tech2.async_connect(ep, platform::use_tuple);
    for (int i = 0; i < 100 && hub.PendingStreams() == 0; ++i) co_await testsupport::Sleep(10ms);
    std::string sid = link.sent.back().Stream;
    hub.AgentMessage(conn, R"({"type":"error","stream":")" + sid + R"(","error":"no answer"})");
    char b;
    auto [ec, n] = co_await tech2.async_read_some(asio::buffer(&b, 1), platform::use_tuple);
    EXPECT_EQ(ec, asio::error::eof);
  });
  EXPECT_EQ(hub.PendingStreams(), 0u);
  EXPECT_EQ(hub.Find(code)->ports.at(0)->Stats().last_error, "no answer");
}

TEST_F(HubTest, TheUsersEndKeepsTheClosedTunnelsInViewAndSaysWhen) {
  std::string consent = SignedConsent();
  FakeLink link;
  auto conn = hub.AttachAgent(AgentQuery(consent), link.Send(), link.Drop());
  std::string code = link.sent.at(0).Code;
  ASSERT_TRUE(hub.Join(code));
  auto port = hub.OpenPort(code, "192.168.1.50:5555");
  ASSERT_TRUE(port) << port.error().text;
  hub.Shown(code);
  EXPECT_TRUE(hub.Find(code)->followed);
  EXPECT_FALSE(hub.Find(code)->end_shown) << "nothing has ended yet";

  hub.AgentMessage(conn, R"({"type":"end"})");
  const AgentRecord* a = hub.Find(code);
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::regex_match(a->ended_at, std::regex(R"(\d\d:\d\d:\d\d)"))) << a->ended_at;
  ASSERT_EQ(a->ports.size(), 1u) << "the console still shows the tunnel";
  EXPECT_TRUE(a->ports[0]->Closed());
  const std::string view = AgentJson(*a);
  EXPECT_NE(view.find(R"("ended":true,"ended_at":")" + a->ended_at + "\""), std::string::npos)
      << view;
  EXPECT_NE(view.find(R"("closed":true)"), std::string::npos) << view;
  hub.Shown(code);
  EXPECT_TRUE(a->end_shown);

  // The port itself is gone: nobody reaches the device through it any more.
  tcp::socket tech(io);
  testsupport::RunLoop(io, [&]() -> platform::Task<void> {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), *port);
    auto [ec] = co_await tech.async_connect(ep, platform::use_tuple);
    EXPECT_EQ(ec, asio::error::connection_refused);
  });
  // And no new one is opened.
  auto again = hub.OpenPort(code, "192.168.1.50:5555");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "the session has ended");
}

}  // namespace
}  // namespace devsvc
