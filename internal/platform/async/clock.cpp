#include "internal/platform/async/clock.h"

namespace platform {

namespace {

class Steady final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  Task<void> SleepUntil(time_point t) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(use_tuple);
  }
};

}  // namespace

std::shared_ptr<Clock> SteadyClock() {
  static const auto clock = std::make_shared<Steady>();
  return clock;
}

}  // namespace platform
