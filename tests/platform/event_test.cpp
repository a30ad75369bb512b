// The event that tasks wait for: a Set is never lost, however it falls against the wait, and
// waits that end leave nothing behind.
#include "internal/platform/async/event.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Starts a wait on ev under ctx; its result lands in *out when the wait returns.
void StartWait(asio::io_context& io, const Event& ev, const Context& ctx,
               std::optional<bool>* out) {
  asio::co_spawn(io, ev.Wait(ctx), [out](std::exception_ptr e, bool set) {
    EXPECT_FALSE(e);
    *out = set;
  });
}

TEST(Event, EveryOrderOfSetResetAndTheWaitersEnd) {
  enum Step { kSet, kReset, kCancel, kStart, kRun };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<bool> want;  // none: still waiting
  } cases[] = {
      {"set before the wait is seen", {kSet, kStart, kRun}, true},
      {"set while it waits", {kStart, kRun, kSet, kRun}, true},
      {"set before the waiter first runs", {kStart, kSet, kRun}, true},
      {"set and reset before the woken waiter runs: still seen",
       {kStart, kRun, kSet, kReset, kRun},
       true},
      {"set then reset before the wait: a new round", {kSet, kReset, kStart, kRun}, std::nullopt},
      {"its context ended before the wait", {kCancel, kStart, kRun}, false},
      {"its context ended while it waits", {kStart, kRun, kCancel, kRun}, false},
      {"set and ended together: set wins", {kStart, kRun, kSet, kCancel, kRun}, true},
      {"a reset of an unset event changes nothing", {kStart, kRun, kReset, kSet, kRun}, true},
      {"nothing happens", {kStart, kRun}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Event ev;
    auto [ctx, cancel] = WithCancel(Context());
    std::optional<bool> got;
    for (Step s : c.steps) {
      switch (s) {
        case kSet:
          ev.Set();
          break;
        case kReset:
          ev.Reset();
          break;
        case kCancel:
          cancel();
          break;
        case kStart:
          StartWait(io, ev, ctx, &got);
          break;
        case kRun:
          io.restart();
          io.run_for(50ms);
          break;
      }
    }
    EXPECT_EQ(got, c.want);
    if (!got) {
      // A waiter of the current round: the next Set reaches it.
      EXPECT_EQ(ev.Waiters(), 1u);
      ev.Set();
      io.restart();
      io.run_for(1s);
      EXPECT_EQ(got, true);
    }
    EXPECT_EQ(ev.Waiters(), 0u);
    EXPECT_EQ(ctx.Watchers(), 0u) << "a wait left a registration on its context";
  }
}

TEST(Event, OneSetWakesEveryWaiterAndAnEndedWaiterLeavesTheOthersWaiting) {
  asio::io_context io;
  Event ev;
  constexpr int kWaiters = 20;
  std::vector<std::optional<bool>> got(kWaiters);
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < kWaiters; ++i) {
    auto [ctx, cancel] = WithCancel(Context());
    cancels.push_back(cancel);
    StartWait(io, ev, ctx, &got[i]);
  }
  io.run_for(50ms);
  EXPECT_EQ(ev.Waiters(), static_cast<std::size_t>(kWaiters));
  cancels[3]();
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(got[3], false);
  EXPECT_EQ(ev.Waiters(), static_cast<std::size_t>(kWaiters - 1));
  for (int i = 0; i < kWaiters; ++i)
    if (i != 3) {
      EXPECT_FALSE(got[i]) << "waiter " << i << " woke without a Set";
    }

  ev.Set();
  io.restart();
  io.run_for(1s);
  for (int i = 0; i < kWaiters; ++i)
    if (i != 3) {
      EXPECT_EQ(got[i], true) << "waiter " << i;
    }
  EXPECT_EQ(ev.Waiters(), 0u);
}

TEST(Event, WaitWithoutAContextReturnsOnlyOnSet) {
  asio::io_context io;
  Event ev;
  bool returned = false;
  asio::co_spawn(io, ev.Wait(), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    returned = true;
  });
  io.run_for(50ms);
  EXPECT_FALSE(returned);
  ev.Set();
  io.restart();
  io.run_for(1s);
  EXPECT_TRUE(returned);
}

TEST(Event, HundredThousandWaitsEndedByTheirContextsLeaveNothingBehind) {
  // A long-lived event that is rarely set, as a server's "a connection was freed": the waits
  // that their own context ended must not pile up on it.
  asio::io_context io;
  Event ev;
  auto [root, cancel_root] = WithCancel(Context());
  constexpr int kWaits = 100000;
  int ended = 0, seen_set = 0;
  for (int i = 0; i < kWaits; ++i) {
    auto [ctx, cancel] = WithCancel(root);
    asio::co_spawn(io, ev.Wait(ctx), [&](std::exception_ptr e, bool set) {
      EXPECT_FALSE(e);
      ++ended;
      seen_set += set;
    });
    // Every thousandth wait ends by a Set instead, and a new round starts.
    if (i % 1000 == 999) {
      io.poll();
      io.restart();
      ASSERT_EQ(ev.Waiters(), 1u);
      ev.Set();
      ev.Reset();
      io.poll();
      io.restart();
    } else {
      asio::post(io, cancel);
    }
  }
  io.run();
  EXPECT_EQ(ended, kWaits);
  EXPECT_EQ(seen_set, kWaits / 1000);
  EXPECT_EQ(ev.Waiters(), 0u);
  EXPECT_EQ(root.Watchers(), 0u);
  cancel_root();
}

}  // namespace
}  // namespace platform
