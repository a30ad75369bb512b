// The discovery request in process, inside a lab namespace (the sweep and the browse never run
// anywhere else): home has legs on two LANs with a device on each, while the interfaces the
// agent reads are the test's, so the answers show which networks each sweep takes.
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "tests/agent/signed_in.h"
#include "tests/support/fake_service.h"
#include "tests/support/fixed_interfaces.h"
#include "tests/support/lab.h"
#include "tests/support/occurrences.h"
#include "tests/support/run_loop.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeService;
using testsupport::FixedInterfaces;
using testsupport::Until;

const netx::Net kLan1{{192, 168, 77, 2}, {255, 255, 255, 0}};
const netx::Net kLan2{{10, 77, 0, 2}, {255, 255, 255, 0}};

TEST(Discovery, SweepsTheNetworksOfTheConnectionItAnswersOn) {
  ZRT_REQUIRE_LAB();
  lab::Lab lab;
  lab::HomeNetwork net(lab);
  lab.Address(net.lan1, lab::kDeviceIf, "192.168.77.10/24");
  lab.Address(net.lan2, lab::kDeviceIf, "10.77.0.10/24");
  lab::Fd device1 = lab.ListenTCP(net.lan1, "192.168.77.10", 5555);
  lab::Fd device2 = lab.ListenTCP(net.lan2, "10.77.0.10", 5555);

  lab.RunIn(net.home, [&] {
    FakeService svc;
    ASSERT_TRUE(svc.Start());
    asio::io_context io;
    auto made = Agent::New(io.get_executor(), svc.BaseUrl(), "v1");
    ASSERT_TRUE(made);
    auto a = *made;
    // The first connection sees only the first LAN; the one after it sees both.
    auto interfaces =
        std::make_shared<FixedInterfaces>(std::vector<netx::NetList>{{kLan1}, {kLan2, kLan1}});
    a->Interfaces = interfaces;

    testsupport::RunLoop(
        io,
        [&]() -> Task<void> {
          auto first = co_await testsupport::SignIn(*a, svc);
          CO_ASSERT_TRUE(first);
          first->Send(R"({"type":"scan","req":"r1"})");
          CO_ASSERT_TRUE(co_await Until([&] { return first->Received().size() == 1; }, 30s));
          EXPECT_EQ(first->Received()[0].data, R"({"type":"scan_result","req":"r1","devices":[)"
                                               R"({"addr":"192.168.77.10:5555","kind":"adb"}]})");

          // The service drops the connection; the next one reads the interfaces again, and its
          // sweep covers what they now say, in address text order.
          first->Drop();
          CO_ASSERT_TRUE(co_await Until([&] { return svc.AgentCount() == 2; }, 20s));
          CO_ASSERT_TRUE(co_await Until([&] { return svc.NewestOpenAgent() != nullptr; }, 10s));
          auto second = svc.NewestOpenAgent();
          EXPECT_EQ(second->Param("nets"), "10.77.0.2/24,192.168.77.2/24");
          second->Send(R"({"type":"scan","req":"r2"})");
          CO_ASSERT_TRUE(co_await Until([&] { return second->Received().size() == 1; }, 30s));
          EXPECT_EQ(second->Received()[0].data, R"({"type":"scan_result","req":"r2","devices":[)"
                                                R"({"addr":"10.77.0.10:5555","kind":"adb"},)"
                                                R"({"addr":"192.168.77.10:5555","kind":"adb"}]})");
          EXPECT_EQ(interfaces->Calls(), 2u);
          co_await a->End();
        },
        90s);
  });
}

// Unreachable routes fail connects at once with "no route to host", as macOS does for the whole
// LAN while it keeps a program off the local network; blackhole routes fail them at once with
// another error. Only the device's address is reached through the LAN, so no connect waits for
// an ARP answer that never comes (Linux says "no route to host" then too, after about 3 s).
// Where the system may refuse, each request that meets a refusal says so once in the log and
// on the page, until one meets none; the answer is what it would be anyway.
TEST(Discovery, LocalNetworkRefusalIsToldOncePerRequest) {
  ZRT_REQUIRE_LAB();
  lab::Lab lab;
  lab::HomeNetwork net(lab);
  lab.Address(net.lan1, lab::kDeviceIf, "192.168.77.10/24");
  lab::Fd device = lab.ListenTCP(net.lan1, "192.168.77.10", 5555);
  lab.Ip(net.home, {"route", "add", "192.168.77.10/32", "dev", lab::kHomeLan1If});
  auto lanRoutes = [&](const char* type) {
    for (const char* half : {"192.168.77.0/25", "192.168.77.128/25"})
      lab.Ip(net.home, {"route", "replace", type, half});
  };
  const std::string answer = R"({"type":"scan_result","req":"r","devices":[)"
                             R"({"addr":"192.168.77.10:5555","kind":"adb"}]})";

  for (bool privacy : {true, false}) {
    SCOPED_TRACE(privacy ? "a system that refuses" : "a system that never does");
    lanRoutes("unreachable");
    lab.RunIn(net.home, [&] {
      FakeService svc;
      ASSERT_TRUE(svc.Start());
      asio::io_context io;
      auto made = Agent::New(io.get_executor(), svc.BaseUrl(), "v1");
      ASSERT_TRUE(made);
      auto a = *made;
      a->Interfaces = std::make_shared<FixedInterfaces>(std::vector<netx::NetList>{{kLan1}});
      a->LocalNetworkPrivacy = privacy;

      testsupport::RunLoop(
          io,
          [&]() -> Task<void> {
            auto conn = co_await testsupport::SignIn(*a, svc);
            CO_ASSERT_TRUE(conn);
            auto scan = [&]() -> Task<std::string> {
              const std::size_t before = conn->Received().size();
              conn->Send(R"({"type":"scan","req":"r"})");
              if (!co_await Until([&] { return conn->Received().size() > before; }, 30s))
                co_return "no answer";
              co_return conn->Received().back().data;
            };
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(co_await scan(), answer);
            EXPECT_EQ(co_await scan(), answer);
            std::string log = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(testsupport::Occurrences(log, kLocalNetworkRefusedLog), privacy ? 2u : 0u)
                << log;
            EXPECT_EQ(a->State().Error, privacy ? std::string(kLocalNetworkRefusedText) : "");

            // Allowed now: the next request meets no refusal and takes the text away.
            lanRoutes("blackhole");
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(co_await scan(), answer);
            log = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(testsupport::Occurrences(log, kLocalNetworkRefusedLog), 0u) << log;
            EXPECT_EQ(a->State().Error, "");
            co_await a->End();
          },
          90s);
    });
  }
}

}  // namespace
}  // namespace agent
