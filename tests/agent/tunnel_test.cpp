// Stream tunnels in process, inside a lab namespace (tunnels reach no real network): the device
// listens on a LAN of home and the fake service on home's loopback. For each way a tunnel ends,
// both far ends see it end, and the stream count and the descriptor budget come back.
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/platform/os/fd_limit.h"
#include "tests/agent/signed_in.h"
#include "tests/support/fake_service.h"
#include "tests/support/lab.h"
#include "tests/support/occurrences.h"
#include "tests/support/run_loop.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testsupport::ConnPtr;
using testsupport::FakeService;
using testsupport::Until;
using testsupport::UpgradeMode;

const netx::Net kLan1{{192, 168, 77, 2}, {255, 255, 255, 0}};

enum class Ending { kDeviceCloses, kServiceCloses, kServiceDrops, kStreamRefused };

// Whether the device's connection has ended (an end of file or an error), reading within limit.
Task<bool> DeviceSeesEnd(tcp::socket& device, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  std::array<char, 64> buf{};
  asio::steady_timer give_up(device.get_executor(), limit);
  for (;;) {
    auto done = co_await (device.async_read_some(asio::buffer(buf), platform::use_tuple) ||
                          give_up.async_wait(platform::use_tuple));
    if (done.index() == 1) co_return false;
    auto [ec, n] = std::get<0>(done);
    if (ec) co_return true;
  }
}

TEST(Tunnel, CopiesBothWaysAndEveryEndingGivesBackItsCountAndDescriptors) {
  ZRT_REQUIRE_LAB();
  lab::Lab lab;
  lab::HomeNetwork net(lab);
  lab.Address(net.lan1, lab::kDeviceIf, "192.168.77.10/24");
  lab::Fd listening = lab.ListenTCP(net.lan1, "192.168.77.10", 5555);

  struct Case {
    const char* name;
    Ending ending;
  } cases[] = {
      {"device closes", Ending::kDeviceCloses},
      {"service closes the stream", Ending::kServiceCloses},
      {"service drops the stream's connection", Ending::kServiceDrops},
      {"stream WebSocket refused", Ending::kStreamRefused},
  };

  lab.RunIn(net.home, [&] {
    FakeService svc;
    ASSERT_TRUE(svc.Start());
    asio::io_context io;
    tcp::acceptor devices(io, tcp::v4(), listening.Release());
    auto made = Agent::New(io.get_executor(), svc.BaseUrl(), "v1");
    ASSERT_TRUE(made);
    auto a = *made;
    a->Nets = {kLan1};
    auto& budget = platform::DescriptorBudget::Here();

    testsupport::RunLoop(
        io,
        [&]() -> Task<void> {
          auto control = co_await testsupport::SignIn(*a, svc);
          CO_ASSERT_TRUE(control);
          control->Send(R"({"type":"code","code":"123456","data":{"token":"t1"}})");
          CO_ASSERT_TRUE(co_await Until([&] { return a->token() == "t1"; }, 10s));
          const int free_before = budget.Free();

          for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            const std::string sid = "s" + std::to_string(i);
            if (c.ending == Ending::kStreamRefused) svc.QueueStreamMode(UpgradeMode::Refuse(403));
            control->Send(R"({"type":"open","stream":")" + sid +
                          R"(","target":"192.168.77.10:5555"})");
            auto [aec, device] = co_await devices.async_accept(platform::use_tuple);
            CO_ASSERT_TRUE(!aec, aec.message());
            CO_ASSERT_TRUE(co_await Until([&] { return svc.StreamCount() == i + 1; }, 10s));
            ConnPtr stream = svc.Streams()[i];
            EXPECT_EQ(stream->Param("sid"), sid);
            EXPECT_EQ(stream->Param("token"), "t1");

            if (c.ending == Ending::kStreamRefused) {
              // The device sees a connection that opens and closes, and nothing is reported.
              EXPECT_TRUE(co_await DeviceSeesEnd(device, 10s));
            } else {
              CO_ASSERT_TRUE(co_await Until([&] { return stream->Accepted(); }, 10s));
              CO_ASSERT_TRUE(co_await Until([&] { return a->State().Streams == 1; }, 10s));
              EXPECT_EQ(budget.Free(), free_before - 2);
              // One copy each way.
              auto [wec, wn] = co_await asio::async_write(
                  device, asio::buffer(std::string_view("from device")), platform::use_tuple);
              CO_ASSERT_TRUE(!wec, wec.message());
              EXPECT_TRUE(co_await Until([&] { return stream->Bytes() == "from device"; }, 10s))
                  << stream->Bytes();
              stream->SendBinary("from service");
              std::string got(12, '\0');
              auto [rec, rn] =
                  co_await asio::async_read(device, asio::buffer(got), platform::use_tuple);
              CO_ASSERT_TRUE(!rec, rec.message());
              EXPECT_EQ(got, "from service");

              switch (c.ending) {
                case Ending::kDeviceCloses:
                  device.close();
                  EXPECT_TRUE(co_await Until([&] { return stream->Closed(); }, 10s));
                  break;
                case Ending::kServiceCloses:
                  stream->Close();
                  EXPECT_TRUE(co_await DeviceSeesEnd(device, 10s));
                  EXPECT_TRUE(co_await Until([&] { return stream->Closed(); }, 10s));
                  break;
                case Ending::kServiceDrops:
                  stream->Drop();
                  EXPECT_TRUE(co_await DeviceSeesEnd(device, 10s));
                  break;
                case Ending::kStreamRefused:
                  break;
              }
            }
            EXPECT_TRUE(co_await Until(
                [&] { return a->State().Streams == 0 && budget.Free() == free_before; }, 10s))
                << "streams " << a->State().Streams << ", free " << budget.Free() << " of "
                << free_before;
          }
          // No tunnel reported an error on the control connection.
          for (const auto& m : control->Received())
            EXPECT_EQ(m.data.find("error"), std::string::npos) << m.data;
          co_await a->End();
        },
        90s);
  });
}

// An unreachable route fails the device's connect at once with "no route to host", as macOS does
// while it keeps a program off the local network. Where the system may do that, each such
// tunnel says so in the log and on the page, until a tunnel reaches its device; the service
// hears the same "error" either way.
TEST(Tunnel, LocalNetworkRefusalIsToldPerTunnel) {
  ZRT_REQUIRE_LAB();
  lab::Lab lab;
  lab::HomeNetwork net(lab);
  lab.Address(net.lan1, lab::kDeviceIf, "192.168.77.10/24");
  lab::Fd listening = lab.ListenTCP(net.lan1, "192.168.77.10", 5555);
  lab.Ip(net.home, {"route", "add", "unreachable", "192.168.77.128/25"});
  auto refused = [](const std::string& target) {
    return R"({"type":"error","stream":"s","error":"no answer from )" + target + ": dial tcp4 " +
           target + R"(: connect: No route to host"})";
  };

  for (bool privacy : {true, false}) {
    SCOPED_TRACE(privacy ? "a system that refuses" : "a system that never does");
    lab.RunIn(net.home, [&] {
      FakeService svc;
      ASSERT_TRUE(svc.Start());
      asio::io_context io;
      auto made = Agent::New(io.get_executor(), svc.BaseUrl(), "v1");
      ASSERT_TRUE(made);
      auto a = *made;
      a->Nets = {kLan1};
      a->LocalNetworkPrivacy = privacy;

      testsupport::RunLoop(
          io,
          [&]() -> Task<void> {
            auto control = co_await testsupport::SignIn(*a, svc);
            CO_ASSERT_TRUE(control);
            auto open = [&](std::string target) -> Task<std::string> {
              const std::size_t before = control->Received().size();
              control->Send(R"({"type":"open","stream":"s","target":")" + target + R"("})");
              if (!co_await Until([&] { return control->Received().size() > before; }, 10s))
                co_return "no message";
              co_return control->Received().back().data;
            };
            ::testing::internal::CaptureStderr();
            for (const std::string target : {"192.168.77.200:5555", "192.168.77.201:5555"})
              EXPECT_EQ(co_await open(target), refused(target));
            const std::string log = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(testsupport::Occurrences(log, kLocalNetworkRefusedLog), privacy ? 2u : 0u)
                << log;
            EXPECT_EQ(a->State().Error, privacy ? std::string(kLocalNetworkRefusedText) : "");

            // A tunnel that reaches its device takes the text away.
            control->Send(R"({"type":"open","stream":"t","target":"192.168.77.10:5555"})");
            EXPECT_TRUE(co_await Until([&] { return svc.StreamCount() == 1; }, 10s));
            EXPECT_EQ(a->State().Error, "");
            co_await a->End();
          },
          60s);
    });
  }
}

}  // namespace
}  // namespace agent
