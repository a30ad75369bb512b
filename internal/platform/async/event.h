// A flag that tasks wait for. Set wakes every waiter and the flag stays set until Reset, so a
// Set that comes before the Wait is not lost. Each round between Resets is a cancellable
// Context whose cancel is Set; a wait is Context::Wait on a child of the waiter's own context
// that the round's end ends too, so that every wait of the tree goes the one way.
//
//   platform::Event freed;
//   while (open >= kMax) {                     // checked and waited for with no turn between
//     freed.Reset();
//     if (!co_await freed.Wait(ctx)) co_return;  // ctx ended first
//   }
//   ...; freed.Set();                          // elsewhere, when one goes
//
// Single event-loop thread, as contexts are.
#pragma once

#include <cstddef>

#include "internal/platform/async/context.h"
#include "internal/platform/base/asio.h"

namespace platform {

class Event {
 public:
  Event();
  // One flag, one owner: a copy would share the round until a Reset parted them.
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Wakes every waiter of the round.
  void Set();
  // Starts a new round when set; the waiters of the old one still see it set.
  void Reset();
  bool IsSet() const { return round_.Done(); }

  // Returns true once the event is set (at once when it already is), false when ctx ends
  // first.
  Task<bool> Wait(Context ctx) const;
  // Returns once the event is set.
  Task<void> Wait() const;

  // Waiters of the round; for tests and diagnostics.
  std::size_t Waiters() const { return round_.Watchers(); }

 private:
  Context round_;
  CancelFunc set_;
};

}  // namespace platform
