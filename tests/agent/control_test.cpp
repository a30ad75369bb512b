// The control connection's loop, in process: a service port that refuses every dial and a clock
// the test moves, so that the whole schedule of pauses shows in milliseconds.
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "tests/support/manual_clock.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

// A loopback port with nothing behind it: opened for its number, then closed again.
int RefusingPort(asio::io_context& io) {
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  int port = a.local_endpoint().port();
  a.close();
  return port;
}

// Runs the loop's real work (the refused dial) until it sleeps on the clock.
bool RunUntilAsleep(asio::io_context& io, const testsupport::ManualClock& clock) {
  auto give_up = std::chrono::steady_clock::now() + 20s;
  io.restart();
  while (clock.Sleepers() == 0 && std::chrono::steady_clock::now() < give_up) io.run_one_for(50ms);
  return clock.Sleepers() == 1;
}

TEST(ControlLoop, PausesGrowOneTwoFourEightSixteenAndStayThereUntilTheEnd) {
  asio::io_context io;
  auto made =
      Agent::New(io.get_executor(), "http://127.0.0.1:" + std::to_string(RefusingPort(io)), "v1");
  ASSERT_TRUE(made);
  auto a = *made;
  auto clock = std::make_shared<testsupport::ManualClock>();
  a->Clock = clock;
  a->Nets = {netx::Net{{192, 168, 1, 23}, {255, 255, 255, 0}}};

  auto [ctx, cancel] = platform::WithCancel(Context());
  bool finished = false;
  asio::co_spawn(io, a->run(ctx), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    finished = true;
  });
  // The first dial goes out at once; each failure is followed by the next pause.
  for (auto pause : {1s, 2s, 4s, 8s, 16s, 16s, 16s}) {
    SCOPED_TRACE(std::to_string(pause.count()) + " s");
    ASSERT_TRUE(RunUntilAsleep(io, *clock));
    EXPECT_EQ(*clock->NextWake() - clock->Now(), pause);
    EXPECT_EQ(a->State().Phase, "connect");
    EXPECT_TRUE(a->State().Error.starts_with("Нет связи с сервером, переподключаемся… ("))
        << a->State().Error;
    clock->Advance(pause - 1ms);
    io.restart();
    io.poll();
    EXPECT_EQ(clock->Sleepers(), 1u) << "woke before its time";
    clock->Advance(1ms);
  }
  // Ended while it pauses: it stops once the pause is over, without another dial.
  ASSERT_TRUE(RunUntilAsleep(io, *clock));
  cancel();
  clock->Advance(16s);
  io.restart();
  io.run_for(10s);
  EXPECT_TRUE(finished);
  EXPECT_EQ(clock->Sleepers(), 0u);
}

}  // namespace
}  // namespace agent
