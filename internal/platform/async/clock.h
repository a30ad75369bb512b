// The time that waiting code reads and sleeps on, behind one seam so that tests can move it
// by hand instead of waiting for it.
//
//   auto clock = platform::SteadyClock();
//   auto next = clock->Now() + 5s;
//   co_await clock->SleepUntil(next);
#pragma once

#include <chrono>
#include <memory>

#include "internal/platform/base/asio.h"

namespace platform {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Returns once Now() has reached t; at once when it already has.
  virtual Task<void> SleepUntil(time_point t) = 0;
};

// The monotonic clock of the system, with its sleeps on the caller's executor.
std::shared_ptr<Clock> SteadyClock();

}  // namespace platform
