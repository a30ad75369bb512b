// A clock that moves only when a test moves it, for code that waits on platform::Clock.
//
//   auto clock = std::make_shared<ManualClock>();
//   co_spawn(io, Ticker(clock), detached);
//   clock->RunFor(io, 12s);   // steps of 100 ms, running what each step wakes
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "internal/platform/async/clock.h"
#include "internal/platform/async/context.h"
#include "internal/platform/base/asio.h"

namespace testsupport {

class ManualClock final : public platform::Clock {
 public:
  // Starts within a second, not on its edge, so that whole-second arithmetic shows its rounding.
  ManualClock() : now_(std::chrono::hours(1) + std::chrono::milliseconds(250)) {}

  time_point Now() const override { return now_; }
  platform::Task<void> SleepUntil(time_point t) override;

  // Moves the time on by d and wakes every sleeper whose time has come; their tasks run on
  // the next turn of the event loop.
  void Advance(duration d);
  // Advances in steps, running the event loop's ready work after each one.
  void RunFor(asio::io_context& io, duration d, duration step = std::chrono::milliseconds(100));

  std::size_t Sleepers() const { return sleepers_.size(); }
  // The earliest time a sleeper waits for; none when nothing sleeps.
  std::optional<time_point> NextWake() const;

 private:
  struct Sleeper {
    time_point until;
    platform::CancelFunc wake;
  };
  time_point now_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Sleeper> sleepers_;
};

}  // namespace testsupport
