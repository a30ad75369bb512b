// Signing and the control connection it starts, in process, against the fake service on
// loopback: what each dial carries, which loop dials, and where its networks come from.
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "tests/support/fake_service.h"
#include "tests/support/fixed_interfaces.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_loop.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeService;
using testsupport::FixedInterfaces;
using testsupport::HttpAnswer;
using testsupport::Until;

const netx::Net kHome{{192, 168, 5, 7}, {255, 255, 255, 0}};
const netx::Net kWork{{10, 1, 2, 3}, {255, 255, 0, 0}};
const netx::Net kGiven{{172, 16, 0, 1}, {255, 240, 0, 0}};

class ConsentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.Start());
    auto made = Agent::New(io.get_executor(), svc.BaseUrl(), "v1");
    ASSERT_TRUE(made);
    agent = *made;
  }

  asio::io_context io;
  FakeService svc;
  std::shared_ptr<Agent> agent;
};

TEST_F(ConsentTest, EachAcceptedSignatureReplacesTheLoopAndEndStopsIt) {
  agent->Interfaces = std::make_shared<FixedInterfaces>(std::vector<netx::NetList>{{kHome}});
  testsupport::RunLoop(io, [&]() -> Task<void> {
    svc.SetSign(HttpAnswer::Json(200, R"({"id":"c1"})"));
    auto first = co_await agent->Sign(R"({"name":"a"})");
    CO_ASSERT_TRUE(first, first.error().text);
    CO_ASSERT_TRUE(co_await Until([&] { return svc.NewestOpenAgent() != nullptr; }, 10s));
    auto c1 = svc.NewestOpenAgent();
    EXPECT_EQ(c1->Param("consent"), "c1");
    EXPECT_EQ(c1->Param("nets"), "192.168.5.7/24");
    EXPECT_EQ(agent->consentID(), "c1");

    // A second signature: its loop dials with its id, and the first loop's connection ends.
    svc.SetSign(HttpAnswer::Json(200, R"({"id":"c2"})"));
    auto second = co_await agent->Sign(R"({"name":"b"})");
    CO_ASSERT_TRUE(second, second.error().text);
    CO_ASSERT_TRUE(co_await Until([&] { return c1->Closed() && svc.AgentCount() == 2; }, 10s),
                   "first connection closed: " << c1->Closed() << ", dials: " << svc.AgentCount());
    CO_ASSERT_TRUE(co_await Until([&] { return svc.NewestOpenAgent() != nullptr; }, 10s));
    auto c2 = svc.NewestOpenAgent();
    EXPECT_EQ(c2->Param("consent"), "c2");

    // End says "end" on the live connection and nothing dials again after the first pause.
    co_await agent->End();
    CO_ASSERT_TRUE(co_await Until([&] { return c2->Received().size() == 1; }, 10s));
    EXPECT_EQ(c2->Received()[0].data, R"({"type":"end"})");
    EXPECT_TRUE(co_await Until([&] { return c2->Closed(); }, 10s));
    co_await testsupport::Sleep(1500ms);
    EXPECT_EQ(svc.AgentCount(), 2u);
    EXPECT_TRUE(agent->Done().Done());
  });
}

TEST(ControlDial, TakesTheNetworksAfreshEachTimeUnlessTheCommandLineGaveThem) {
  struct Case {
    const char* name;
    netx::NetList given;                 // Agent::Nets, as the command line fills it
    std::vector<netx::NetList> systems;  // what the interfaces say at each dial
    std::vector<std::string> want_nets;  // the "nets" parameter of dials 1 and 2
    netx::NetList want_current;          // the agent's networks after dial 2
    std::size_t want_interface_reads;
  } cases[] = {
      {"from the interfaces",
       {},
       {{kHome}, {kWork, kHome}},
       {"192.168.5.7/24", "10.1.2.3/16,192.168.5.7/24"},
       {kWork, kHome},
       2},
      {"interfaces gone between dials", {}, {{kHome}, {}}, {"192.168.5.7/24", ""}, {}, 2},
      {"given on the command line",
       {kGiven},
       {{kHome}, {kWork}},
       {"172.16.0.1/12", "172.16.0.1/12"},
       {kGiven},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeService service;
    ASSERT_TRUE(service.Start());
    auto made = Agent::New(io.get_executor(), service.BaseUrl(), "v1");
    ASSERT_TRUE(made);
    auto a = *made;
    auto clock = std::make_shared<testsupport::ManualClock>();
    auto interfaces = std::make_shared<FixedInterfaces>(c.systems);
    a->Clock = clock;
    a->Interfaces = interfaces;
    a->Nets = c.given;
    testsupport::RunLoop(io, [&]() -> Task<void> {
      auto signed_ = co_await a->Sign("{}");
      CO_ASSERT_TRUE(signed_, signed_.error().text);
      CO_ASSERT_TRUE(co_await Until([&] { return service.NewestOpenAgent() != nullptr; }, 10s));
      auto first = service.NewestOpenAgent();
      EXPECT_EQ(first->Param("nets"), c.want_nets[0]);
      // The service drops the connection; after the first pause the loop dials again.
      first->Drop();
      CO_ASSERT_TRUE(co_await Until([&] { return clock->Sleepers() == 1; }, 10s));
      clock->Advance(1s);
      CO_ASSERT_TRUE(co_await Until([&] { return service.AgentCount() == 2; }, 10s));
      CO_ASSERT_TRUE(co_await Until([&] { return service.NewestOpenAgent() != nullptr; }, 10s));
      EXPECT_EQ(service.NewestOpenAgent()->Param("nets"), c.want_nets[1]);
      EXPECT_EQ(*a->nets(), c.want_current);
      EXPECT_EQ(interfaces->Calls(), c.want_interface_reads);
      co_await a->End();
    });
  }
}

}  // namespace
}  // namespace agent
