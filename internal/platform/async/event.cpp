#include "internal/platform/async/event.h"

#include <tuple>

namespace platform {

Event::Event() { std::tie(round_, set_) = WithCancel(Context()); }

void Event::Set() { set_(); }

void Event::Reset() {
  if (IsSet()) std::tie(round_, set_) = WithCancel(Context());
}

Task<bool> Event::Wait(Context ctx) const {
  // Held by the frame: a Reset meanwhile starts a new round without stranding this wait.
  const Context round = round_;
  if (round.Done()) co_return true;
  if (ctx.Done()) co_return false;
  auto [either, end] = WithCancel(ctx);
  auto on_set = round.OnDone(end);
  co_await either.Wait();
  co_return round.Done();
}

Task<void> Event::Wait() const { co_await Wait(Context()); }

}  // namespace platform
