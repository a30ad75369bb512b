// The process's limit on open descriptors, and the budget of descriptors that the sweeps,
// tunnels and mDNS browses may hold at once.
//
//   platform::RaiseOpenFileLimit();                       // first thing at start-up
//   auto& budget = platform::DescriptorBudget::Here();
//   if (co_await budget.Take(2, ctx)) { ...; budget.Give(2); }
#pragma once

#include <chrono>
#include <deque>

#include "internal/platform/async/context.h"
#include "internal/platform/async/event.h"
#include "internal/platform/base/asio.h"

namespace platform {

// Raises the soft limit on open descriptors to the hard limit (on macOS at most OPEN_MAX).
// Every tunnel holds two descriptors and every discovery request up to 130 at once, so the
// soft limit that desktop sessions start programs with (1024, or 256 on macOS) would make a
// few requests at once lose devices without a word. Failure leaves the limit as it was.
void RaiseOpenFileLimit();

// Descriptors left out of the budget: the page server's connections (at most 32), the control
// connection, the name lookups and TLS set-up of the service connections, the listener, the
// event loop's own, the standard streams, and room to spare.
inline constexpr int kDescriptorReserve = 128;

// Descriptors that the tasks started by the service (sweep probes, tunnels, mDNS sockets) may
// hold at once on this thread's event loop: the soft open-file limit when first asked, less
// kDescriptorReserve (half the limit when it is too low for that). So a flood of "scan" or
// "open" messages waits for room instead of taking what the page and the control connection
// need. Waiters are served in turn: a tunnel waiting behind busy sweeps gets the next freed
// descriptors, not the sweeps that ask after it. One per thread, so no lock.
class DescriptorBudget {
 public:
  using Clock = std::chrono::steady_clock;

  static DescriptorBudget& Here();
  explicit DescriptorBudget(int size) : size_(size), free_(size) {}
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  int Size() const { return size_; }
  int Free() const { return free_; }

  // Takes n at once when they are free and nobody waits before; false otherwise.
  bool TryTake(int n);
  // Takes n, waiting in turn until they are free. false when ctx ends before (a deadline is a
  // WithTimeout context); nothing is taken then.
  Task<bool> Take(int n, Context ctx);
  void Give(int n);

 private:
  struct Waiter {
    int n;
    Event granted;
  };
  void Grant();

  int size_;
  int free_;
  std::deque<Waiter*> waiting_;
};

// The error text of a connection that found no descriptor free, as the system would word it.
inline constexpr const char* kNoDescriptorText = "socket: too many open files";

}  // namespace platform
