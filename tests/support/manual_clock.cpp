#include "tests/support/manual_clock.h"

#include <vector>

namespace testsupport {

platform::Task<void> ManualClock::SleepUntil(time_point t) {
  if (t <= now_) co_return;
  auto [woken, wake] = platform::WithCancel(platform::Context());
  auto id = next_id_++;
  sleepers_.emplace(id, Sleeper{t, wake});
  // A sleeper whose task is destroyed before its time must not stay behind to be woken.
  struct Unregister {
    ManualClock* clock;
    std::uint64_t id;
    ~Unregister() { clock->sleepers_.erase(id); }
  } unregister{this, id};
  co_await woken.Wait();
}

void ManualClock::Advance(duration d) {
  now_ += d;
  std::vector<platform::CancelFunc> due;
  for (auto it = sleepers_.begin(); it != sleepers_.end();) {
    if (it->second.until <= now_) {
      due.push_back(std::move(it->second.wake));
      it = sleepers_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& wake : due) wake();
}

std::optional<platform::Clock::time_point> ManualClock::NextWake() const {
  std::optional<time_point> next;
  for (const auto& [id, s] : sleepers_)
    if (!next || s.until < *next) next = s.until;
  return next;
}

void ManualClock::RunFor(asio::io_context& io, duration d, duration step) {
  io.restart();
  io.poll();
  for (duration passed{}; passed < d; passed += step) {
    Advance(std::min(step, d - passed));
    io.restart();
    io.poll();
  }
}

}  // namespace testsupport
