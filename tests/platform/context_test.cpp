// The cancellation context on its own: how an end reaches children and callbacks, what a
// throwing callback does, and that nothing stays behind when contexts come and go.
#include "internal/platform/async/context.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Context, EndRunsEachCallbackOnceAndGivesTheReason) {
  asio::io_context io;
  struct Case {
    const char* name;
    bool by_deadline;
    std::string_view want;
  } cases[] = {{"cancel", false, kCanceled}, {"deadline", true, kDeadlineExceeded}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Context(), io.get_executor(), c.by_deadline ? 1ms : 1h);
    std::vector<int> order;
    auto w1 = ctx.OnDone([&] { order.push_back(1); });
    auto w2 = ctx.OnDone([&] { order.push_back(2); });
    EXPECT_EQ(ctx.Err(), "");
    if (c.by_deadline) {
      io.restart();
      io.run_for(5s);
    } else {
      cancel();
    }
    cancel();  // a second end changes nothing
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(ctx.Err(), c.want);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // Registered after the end: runs at once.
    bool late = false;
    auto w3 = ctx.OnDone([&] { late = true; });
    EXPECT_TRUE(late);
  }
}

TEST(Context, ADeadlineAlreadyPastEndsTheContextAtOnce) {
  // Nothing started under such a context may get a first go on the loop's next turn.
  asio::io_context io;
  auto [cancelled, cancel] = WithCancel(Context());
  cancel();
  struct Case {
    const char* name;
    Context parent;
    std::chrono::steady_clock::duration d;
    std::string_view want;
  } cases[] = {
      {"zero", Context(), 0ms, kDeadlineExceeded},
      {"negative", Context(), -1s, kDeadlineExceeded},
      {"an ended parent's reason comes first", cancelled, 0ms, kCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, unused] = WithTimeout(c.parent, io.get_executor(), c.d);
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(ctx.Err(), c.want);
  }
  EXPECT_EQ(io.poll(), 0u) << "an ended context left a timer on the loop";
}

TEST(Context, ChildEndsWithItsParentsReasonAndNotTheOtherWayRound) {
  asio::io_context io;
  auto [parent, cancel_parent] = WithTimeout(Context(), io.get_executor(), 1ms);
  auto [child, cancel_child] = WithCancel(parent);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  io.run_for(5s);
  EXPECT_EQ(sibling.Err(), kDeadlineExceeded);
  EXPECT_EQ(child.Err(), kCanceled);
  // A child of an ended parent is born ended, with the parent's reason.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_EQ(late.Err(), kDeadlineExceeded);
}

TEST(Context, ThrowingCallbackNeitherSkipsTheOthersNorEscapes) {
  asio::io_context io;
  auto [ctx, cancel] = WithTimeout(Context(), io.get_executor(), 1h);
  auto [child, cancel_child] = WithCancel(ctx);
  int ran = 0;
  auto w1 = ctx.OnDone([&] { ++ran; });
  auto w2 = ctx.OnDone([] { throw std::runtime_error("boom"); });
  auto w3 = ctx.OnDone([] { throw 42; });
  auto w4 = ctx.OnDone([&] { ++ran; });
  auto wc = child.OnDone([] { throw std::logic_error("child boom"); });
  EXPECT_NO_THROW(cancel());
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(child.Err(), kCanceled);
  // Registering on an ended context runs the callback at once, guarded the same way.
  EXPECT_NO_THROW({ auto w = ctx.OnDone([] { throw std::runtime_error("late"); }); });

  // Ended by its deadline, inside a timer handler: nothing reaches the event loop.
  auto [timed, unused] = WithTimeout(Context(), io.get_executor(), 1ms);
  bool after = false;
  auto t1 = timed.OnDone([] { throw std::runtime_error("in a handler"); });
  auto t2 = timed.OnDone([&] { after = true; });
  EXPECT_NO_THROW(io.run_for(5s));
  EXPECT_TRUE(after);
}

TEST(Context, WatchesLetGoBeforeTheEndTakeOnlyTheirOwnCallbacks) {
  // Five watches; those let go (first, middle, last, and one twice) must not run, and the
  // others run once, in the order they were made.
  auto [ctx, cancel] = WithCancel(Context());
  std::vector<int> order;
  std::vector<Context::Watch> watches;
  for (int i = 0; i < 5; ++i) watches.push_back(ctx.OnDone([&order, i] { order.push_back(i); }));
  for (int i : {0, 2, 4, 2}) watches[static_cast<std::size_t>(i)].Release();
  EXPECT_EQ(ctx.Watchers(), 2u);
  cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(ctx.Watchers(), 0u);
}

TEST(Context, CallbackWhoseWatchAnEarlierCallbackDroppedDoesNotRun) {
  // The first callback tears down what the second one would touch, Watch included.
  auto [ctx, cancel] = WithCancel(Context());
  auto target = std::make_unique<int>(0);
  std::optional<Context::Watch> second;
  auto first = ctx.OnDone([&] {
    second.reset();
    target.reset();
  });
  second.emplace(ctx.OnDone([&] { ++*target; }));
  cancel();
  EXPECT_EQ(target, nullptr);
}

TEST(Context, CallbackMayCaptureItsOwnContextWithoutKeepingItAlive) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<Context::State> state;
  {
    auto [ctx, cancel] = WithCancel(Context());
    state = ctx.state();
    auto watch = ctx.OnDone([self = ctx, token] { (void)self.Err(); });
    cancel = nullptr;
    ctx = Context();
    // Only the Watch holds the callback, and with it the context it captured.
    EXPECT_FALSE(state.expired());
  }
  EXPECT_TRUE(state.expired());
  EXPECT_EQ(token.use_count(), 1);

  // Ended while its Watch lives on: what the callback captured goes with the end.
  auto [ctx, cancel] = WithCancel(Context());
  state = ctx.state();
  auto watch = ctx.OnDone([self = ctx, token] { (void)self.Err(); });
  cancel();
  ctx = Context();
  EXPECT_TRUE(state.expired());
  EXPECT_EQ(token.use_count(), 1);
}

// An operation of several steps, each bound to the caller's context the way the platform's
// operations are: a child context with a deadline per step and a Watch that ends the step's
// wait (here a timer standing in for a socket). The peer answers every step at once except
// step n, which only the context can end. Returns the steps finished and the error.
struct Outcome {
  int finished = 0;
  std::string err;
};

Task<Outcome> Steps(Context ctx, int steps, int n, std::chrono::milliseconds step_limit,
                    std::function<void(int)> at_step) {
  auto ex = co_await asio::this_coro::executor;
  Outcome out;
  for (int k = 0; k < steps; ++k) {
    at_step(k);
    auto step = WithTimeout(ctx, ex, k == n ? step_limit : std::chrono::milliseconds(1h)).first;
    asio::steady_timer peer(
        ex, k == n ? asio::steady_timer::time_point::max() : asio::steady_timer::time_point::min());
    // Like closing a socket: the pending wait and every later one finish at once.
    auto watch = step.OnDone([&peer] { peer.expires_at(asio::steady_timer::time_point::min()); });
    co_await peer.async_wait(use_tuple);
    if (step.Done()) {
      out.err = step.Err();
      co_return out;
    }
    ++out.finished;
  }
  co_return out;
}

TEST(Context, CancelledAtEveryStepTheOperationStopsThereAndLeavesNothingRegistered) {
  constexpr int kSteps = 6;
  enum How { kBeforeTheStep, kWhileWaiting, kStepDeadline };
  for (How how : {kBeforeTheStep, kWhileWaiting, kStepDeadline}) {
    for (int n = 0; n <= kSteps; ++n) {
      SCOPED_TRACE("how " + std::to_string(how) + ", step " + std::to_string(n));
      asio::io_context io;
      auto [root, cancel] = WithCancel(Context());
      std::optional<Outcome> got;
      auto at_step = [&, cancel = cancel](int k) {
        if (k != n) return;
        if (how == kBeforeTheStep) cancel();
        if (how == kWhileWaiting) asio::post(io, cancel);
      };
      asio::co_spawn(io, Steps(root, kSteps, n, how == kStepDeadline ? 1ms : 1h, at_step),
                     [&](std::exception_ptr e, Outcome o) {
                       EXPECT_FALSE(e);
                       got = o;
                     });
      io.run_for(10s);
      ASSERT_TRUE(got) << "the operation hung";
      if (n == kSteps) {
        EXPECT_EQ(got->finished, kSteps);
        EXPECT_EQ(got->err, "");
      } else {
        EXPECT_EQ(got->finished, n);
        EXPECT_EQ(got->err, how == kStepDeadline ? kDeadlineExceeded : kCanceled);
        EXPECT_EQ(root.Done(), how != kStepDeadline);
      }
      EXPECT_EQ(root.Watchers(), 0u) << "a step left a registration behind";
    }
  }
}

TEST(Context, HundredThousandChildrenLeaveNothingBehind) {
  asio::io_context io;
  auto [root, cancel_root] = WithCancel(Context());
  std::vector<std::weak_ptr<Context::State>> sample;
  for (int i = 0; i < 100000; ++i) {
    // Children of three kinds: cancelled, let go running, and with a deadline never reached;
    // each with a callback that holds its own context.
    auto [child, cancel] = i % 3 == 2 ? WithTimeout(root, io.get_executor(), 1h) : WithCancel(root);
    auto [grandchild, unused] = WithCancel(child);
    auto watch = grandchild.OnDone([self = grandchild] { (void)self.Err(); });
    if (i % 3 == 0) cancel();
    if (i % 1000 == 0) sample.push_back(child.state());
  }
  io.run();  // the cancelled deadline timers' handlers
  EXPECT_EQ(root.Watchers(), 0u);
  for (const auto& s : sample) EXPECT_TRUE(s.expired());
  cancel_root();
}

}  // namespace
}  // namespace platform
