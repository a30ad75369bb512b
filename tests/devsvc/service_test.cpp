// The development service over real sockets on loopback: an agent made of the platform's
// WebSocket client dials it as the real one does, and a technician's TCP connection to a
// tunnel port reaches that agent's stream, bytes both ways.
#include "devsvc/service.h"

#include <gtest/gtest.h>

#include <cctype>

#include "internal/platform/http/server.h"
#include "internal/platform/ws/websocket.h"
#include "tests/support/run_loop.h"

namespace devsvc {
namespace {

using namespace std::chrono_literals;
using platform::Task;
using platform::use_tuple;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = platform::http::Listen(io.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().text;
    base = "ws://127.0.0.1:" + std::to_string(l->local.port());
    ServeAgents(l->acceptor, hub);
    consent = *hub->Sign(R"({"name":"Анна","phone":"12345","text_sha256":")" +
                         hub->Terms().at("sha256") + R"(","accepted_terms":true,"grey":false})");
  }

  std::string AgentUrl(const std::string& consent_id) {
    return base + "/ws/agent?consent=" + consent_id +
           "&id=0123456789ab&nets=192.168.1.23%2F24&os=linux%2Famd64&resume=&v=test";
  }

  // The next control message; an empty type when the read fails.
  static Task<proto::Msg> Next(platform::ws::ConnPtr c) {
    platform::Context ctx;
    auto m = co_await c->Read(ctx);
    if (!m) co_return proto::Msg{};
    co_return proto::Decode(m->data).value_or(proto::Msg{});
  }

  // The technician: connects, writes everything, reads as much back, then hangs up.
  static Task<void> Technician(platform::Executor ex, std::uint16_t port, const std::string& sent,
                               std::string& echoed, bool& done) {
    tcp::socket s(ex);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    co_await s.async_connect(ep, use_tuple);
    co_await asio::async_write(s, asio::buffer(sent), use_tuple);
    std::string buf(sent.size(), '\0');
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf), use_tuple);
    echoed = buf.substr(0, n);
    s.close();
    done = true;
  }

  asio::io_context io;
  std::shared_ptr<Hub> hub = std::make_shared<Hub>(io.get_executor(), Hub::Options{});
  std::string base, consent;
};

TEST_F(ServiceTest, DialsWithoutConsentOrWithAWrongStreamTokenAreRefused) {
  testsupport::RunLoop(io, [&]() -> Task<void> {
    platform::Context ctx;
    std::string no_consent = AgentUrl("c-0000000000000000");
    auto refused = co_await platform::ws::Dial(ctx, no_consent);
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().text, "websocket: bad handshake: status 403");

    std::string url = AgentUrl(consent);
    auto agent = co_await platform::ws::Dial(ctx, url);
    CO_ASSERT_TRUE(agent, agent.error().text);
    proto::Msg code = co_await Next(*agent);
    CO_ASSERT_EQ(code.Type, std::string("code"));
    std::string wrong =
        base + "/ws/stream?role=agent&sid=s1&token=" + *proto::DecodeToken(code.Data);
    auto stream = co_await platform::ws::Dial(ctx, wrong);
    CO_ASSERT_TRUE(!stream);
    EXPECT_EQ(stream.error().text, "websocket: bad handshake: status 404");
  });
}

TEST_F(ServiceTest, TunnelPortCarriesBytesToTheAgentsStreamAndBack) {
  constexpr std::size_t kBytes = 100000;  // several of the agent's 32 KiB messages
  std::string sent;
  for (std::size_t i = 0; i < kBytes; ++i) sent += static_cast<char>('a' + i % 26);
  std::string echoed;
  bool agent_saw_end = false;
  std::string code_seen;

  testsupport::RunLoop(io, [&]() -> Task<void> {
    platform::Context ctx;
    std::string url = AgentUrl(consent);
    auto agent = co_await platform::ws::Dial(ctx, url);
    CO_ASSERT_TRUE(agent, agent.error().text);
    proto::Msg code = co_await Next(*agent);
    std::string token = *proto::DecodeToken(code.Data);
    code_seen = code.Code;
    CO_ASSERT_TRUE(hub->Join(code.Code));
    proto::Msg joined = co_await Next(*agent);
    CO_ASSERT_EQ(joined.Type, std::string("joined"));
    auto port = hub->OpenPort(code.Code, "192.168.1.50:5555");
    CO_ASSERT_TRUE(port, port.error().text);

    auto ex = co_await asio::this_coro::executor;
    bool tech_done = false;
    asio::co_spawn(ex, Technician(ex, *port, sent, echoed, tech_done), asio::detached);

    // The agent: on "open", dials the stream with the sid and its token and answers every byte
    // in upper case until the technician's end arrives as the end of the stream.
    proto::Msg open = co_await Next(*agent);
    CO_ASSERT_EQ(open.Type, std::string("open"));
    EXPECT_EQ(open.Target, "192.168.1.50:5555");
    std::string surl = base + "/ws/stream?role=agent&sid=" + open.Stream + "&token=" + token;
    auto sc = co_await platform::ws::Dial(ctx, surl);
    CO_ASSERT_TRUE(sc, sc.error().text);
    platform::ws::Stream stream(*sc, ctx);
    std::string chunk(32768, '\0');
    for (;;) {
      auto n = co_await stream.ReadSome(asio::buffer(chunk));
      CO_ASSERT_TRUE(n, n.error().text);
      if (*n == 0) {
        agent_saw_end = true;
        break;
      }
      std::string up = chunk.substr(0, *n);
      for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      auto w = co_await stream.Write(asio::buffer(up));
      CO_ASSERT_TRUE(w, w.error().text);
    }
    co_await stream.Close();
    for (int i = 0; i < 200 && !tech_done; ++i) co_await testsupport::Sleep(10ms);
    for (int i = 0; i < 200 && hub->Find(code.Code)->ports.at(0)->Stats().open; ++i)
      co_await testsupport::Sleep(10ms);
  });

  std::string want = sent;
  for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(echoed.size(), kBytes);
  EXPECT_TRUE(echoed == want) << "the bytes came back changed or out of order";
  EXPECT_TRUE(agent_saw_end) << "the technician's hang-up must reach the agent as close 1000";
  // The port's counters saw every byte in each direction, and the tunnel is over.
  const AgentRecord* a = hub->Find(code_seen);
  ASSERT_TRUE(a);
  const PortStats& st = a->ports.at(0)->Stats();
  EXPECT_EQ(st.up, kBytes);
  EXPECT_EQ(st.down, kBytes);
  EXPECT_EQ(st.total, 1);
  EXPECT_EQ(st.open, 0);
}

}  // namespace
}  // namespace devsvc
