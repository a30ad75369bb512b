// The agent's record and operations, in process: identity, setters, End, send.
#include "internal/agent/agent.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace agent {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Agent> Make(asio::io_context& io, std::string server = "https://host") {
  auto a = Agent::New(io.get_executor(), std::move(server), "v1");
  EXPECT_TRUE(a);
  return *a;
}

TEST(Agent, IdIsTwelveLowerHexDigitsAndNewEveryTime) {
  asio::io_context io;
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto a = Make(io);
    EXPECT_TRUE(std::regex_match(a->id(), std::regex("[0-9a-f]{12}"))) << a->id();
    ids.insert(a->id());
  }
  EXPECT_EQ(ids.size(), 20u);
}

TEST(Agent, ServerLosesEveryTrailingSlash) {
  asio::io_context io;
  EXPECT_EQ(Make(io, "https://host///")->Server, "https://host");
  EXPECT_EQ(Make(io, "///")->Server, "");
  EXPECT_EQ(Make(io, "https://host/base/")->Server, "https://host/base");
}

TEST(Agent, FreshStateIsConsent) {
  asio::io_context io;
  auto a = Make(io);
  EXPECT_EQ(EncodeState(a->State()), R"({"phase":"consent","streams":0})");
}

TEST(Setters, ChangeOnlyTheirFields) {
  struct Case {
    const char* name;
    State before;
    Setter setter;
    State after;
  } cases[] = {
      {"connect clears error",
       {"away", "123", "e", 0},
       setters::Connect(),
       {"connect", "123", "", 0}},
      {"code from connect",
       {"connect", "", "e", 0},
       setters::Code("654321"),
       {"code", "654321", "", 0}},
      {"code keeps joined", {"joined", "1", "e", 0}, setters::Code("2"), {"joined", "2", "", 0}},
      {"code keeps away", {"away", "1", "", 0}, setters::Code("2"), {"away", "2", "", 0}},
      {"empty code empties", {"code", "1", "", 0}, setters::Code(""), {"code", "", "", 0}},
      {"joined clears error", {"code", "1", "e", 0}, setters::Joined(), {"joined", "1", "", 0}},
      {"away keeps error", {"joined", "1", "e", 0}, setters::Away(), {"away", "1", "e", 0}},
      {"lost keeps phase",
       {"code", "1", "", 0},
       setters::ConnectionLost("x"),
       {"code", "1", "x", 0}},
      {"ended", {"code", "1", "e", 0}, setters::Ended(), {"ended", "1", "e", 0}},
      {"local network refused replaces the error",
       {"joined", "1", "e", 0},
       setters::LocalNetworkRefused(),
       {"joined", "1", std::string(kLocalNetworkRefusedText), 0}},
      {"local network reached clears the refusal",
       {"joined", "1", std::string(kLocalNetworkRefusedText), 0},
       setters::LocalNetworkReached(),
       {"joined", "1", "", 0}},
      // A lost connection's text is still true when a device answers.
      {"local network reached keeps another error",
       {"away", "1", "e", 0},
       setters::LocalNetworkReached(),
       {"away", "1", "e", 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s = c.before;
    c.setter(s);
    EXPECT_EQ(s, c.after);
  }
}

TEST(EncodeState, OmitsEmptyCodeAndErrorAndEscapes) {
  EXPECT_EQ(EncodeState({"code", "123456", "", 2}),
            R"({"phase":"code","code":"123456","streams":2})");
  EXPECT_EQ(EncodeState({"connect", "", "a<b>&\xe2\x80\xa8", 0}),
            R"({"phase":"connect","error":"a\u003cb\u003e\u0026\u2028","streams":0})");
}

TEST(Short, CutsAtEightyBytes) {
  EXPECT_EQ(short_(std::nullopt), "закрыто");
  EXPECT_EQ(short_(Error{std::string(100, 'x')}), std::string(80, 'x'));
  EXPECT_EQ(short_(Error{std::string(80, 'y')}), std::string(80, 'y'));
  // A two-byte character straddling byte 80 is split, not kept whole.
  std::string s = std::string(79, 'a') + "ж";
  EXPECT_EQ(short_(Error{s}).size(), 80u);
}

TEST(WsURL, MapsSchemeAndSortsQuery) {
  asio::io_context io;
  EXPECT_EQ(Make(io, "https://host")
                ->wsURL("/ws/agent", {{"v", {"1"}}, {"id", {"a b"}}, {"os", {"linux/amd64"}}}),
            "wss://host/ws/agent?id=a+b&os=linux%2Famd64&v=1");
  EXPECT_EQ(Make(io, "http://host:8080")->wsURL("/ws/stream", {{"token", {""}}}),
            "ws://host:8080/ws/stream?token=");
  EXPECT_EQ(Make(io, "ftp://host")->wsURL("/x", {}), "ftp://host/x?");
}

TEST(End, BeforeSigningSendsNothingAndClosesDoneOnceUnderRacingCalls) {
  asio::io_context io;
  auto a = Make(io);
  int released = 0;
  auto watch = a->Done().OnDone([&] { ++released; });
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, a->End(), asio::detached);
  io.run();
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(a->Done().Done());
  EXPECT_EQ(a->State().Phase, "ended");
  // A later call changes nothing and does not fail.
  asio::co_spawn(io, a->End(), asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(released, 1);
}

TEST(Send, WithoutConnectionReturnsAtOnce) {
  asio::io_context io;
  auto a = Make(io);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        proto::Msg m;
        m.Type = "error";
        co_await a->send(std::move(m));
        done = true;
      },
      asio::detached);
  io.run_for(1s);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace agent
