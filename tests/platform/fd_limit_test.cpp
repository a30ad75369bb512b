// The descriptor budget's waits: served in turn, ended by the waiter's context or timer, and
// never losing a descriptor however a wait ends.
#include "internal/platform/os/fd_limit.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace platform {
namespace {

using namespace std::chrono_literals;

struct Take {
  std::optional<bool> got;  // none while it waits
};

void StartTake(asio::io_context& io, DescriptorBudget& b, int n, const Context& ctx, Take* t) {
  asio::co_spawn(io, b.Take(n, ctx), [t](std::exception_ptr e, bool taken) {
    EXPECT_FALSE(e);
    t->got = taken;
  });
}

void Turn(asio::io_context& io) {
  io.restart();
  io.run_for(20ms);
}

TEST(DescriptorBudget, WaitersAreServedInTurn) {
  asio::io_context io;
  DescriptorBudget b(4);
  ASSERT_TRUE(b.TryTake(4));
  Take two, one;
  StartTake(io, b, 2, Context(), &two);
  Turn(io);
  StartTake(io, b, 1, Context(), &one);
  Turn(io);
  b.Give(1);
  Turn(io);
  // One is free, which the later waiter would fit, but the earlier one comes first.
  EXPECT_FALSE(two.got);
  EXPECT_FALSE(one.got) << "a later waiter went before an earlier one";
  EXPECT_FALSE(b.TryTake(1)) << "TryTake went before the waiters";
  b.Give(1);
  Turn(io);
  EXPECT_EQ(two.got, true);
  EXPECT_FALSE(one.got);
  b.Give(1);
  Turn(io);
  EXPECT_EQ(one.got, true);
  EXPECT_EQ(b.Free(), 0);
}

TEST(DescriptorBudget, AWaitThatEndsTakesNothingAndLetsTheOnesBehindThrough) {
  struct Case {
    const char* name;
    bool by_deadline;
  } cases[] = {{"its context cancelled", false}, {"its deadline passed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    DescriptorBudget b(4);
    ASSERT_TRUE(b.TryTake(3));
    auto [ctx, cancel] =
        c.by_deadline ? WithTimeout(Context(), io.get_executor(), 500ms) : WithCancel(Context());
    Take big, small;
    StartTake(io, b, 3, ctx, &big);
    Turn(io);
    StartTake(io, b, 1, Context(), &small);
    Turn(io);
    EXPECT_FALSE(small.got) << "went before the waiter in front";
    if (!c.by_deadline) cancel();
    io.restart();
    io.run_for(2s);
    EXPECT_EQ(big.got, false);
    EXPECT_EQ(small.got, true) << "the one behind was not served when the front left";
    EXPECT_EQ(b.Free(), 0);
    b.Give(4);
    EXPECT_EQ(b.Free(), 4) << "a descriptor was lost";
  }
}

TEST(DescriptorBudget, ImpossibleOrEndedWaitsFailAtOnce) {
  asio::io_context io;
  DescriptorBudget b(2);
  ASSERT_TRUE(b.TryTake(2));
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  Take too_big, late;
  StartTake(io, b, 3, Context(), &too_big);
  StartTake(io, b, 1, ended, &late);
  io.poll();
  EXPECT_EQ(too_big.got, false);
  EXPECT_EQ(late.got, false);
  b.Give(2);
  EXPECT_EQ(b.Free(), 2);
}

TEST(DescriptorBudget, AGrantTheWaiterNeverSawIsGivenBack) {
  DescriptorBudget b(2);
  ASSERT_TRUE(b.TryTake(2));
  {
    asio::io_context io;
    Take t;
    StartTake(io, b, 2, Context(), &t);
    Turn(io);
    b.Give(2);  // granted; the waiter would see it on the next turn
    EXPECT_EQ(b.Free(), 0);
  }  // the loop goes with the waiting task
  EXPECT_EQ(b.Free(), 2);
}

}  // namespace
}  // namespace platform
