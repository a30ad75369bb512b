#include "internal/platform/os/fd_limit.h"

#include <sys/resource.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <climits>

namespace platform {

void RaiseOpenFileLimit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return;
  rlim_t want = l.rlim_max;
#if defined(__APPLE__)
  // The kernel refuses a soft limit above OPEN_MAX or kern.maxfilesperproc, whatever the hard
  // limit says, and then leaves the old one in place.
  if (want > OPEN_MAX) want = OPEN_MAX;
  int per_process = 0;
  size_t size = sizeof per_process;
  if (sysctlbyname("kern.maxfilesperproc", &per_process, &size, nullptr, 0) == 0 &&
      per_process > 0 && want > static_cast<rlim_t>(per_process)) {
    want = static_cast<rlim_t>(per_process);
  }
#endif
  if (l.rlim_cur >= want) return;
  l.rlim_cur = want;
  setrlimit(RLIMIT_NOFILE, &l);
}

namespace {

int BudgetForLimit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return kDescriptorReserve;
  const rlim_t soft = std::min<rlim_t>(l.rlim_cur, INT_MAX);
  if (soft >= 2 * kDescriptorReserve) return static_cast<int>(soft) - kDescriptorReserve;
  return static_cast<int>(soft / 2);
}

}  // namespace

DescriptorBudget& DescriptorBudget::Here() {
  thread_local DescriptorBudget budget(BudgetForLimit());
  return budget;
}

bool DescriptorBudget::TryTake(int n) {
  if (!waiting_.empty() || free_ < n) return false;
  free_ -= n;
  return true;
}

Task<bool> DescriptorBudget::Take(int n, Context ctx) {
  if (TryTake(n)) co_return true;
  if (n > size_ || ctx.Done()) co_return false;  // would never fit, or nobody waits any more
  Waiter w{n, {}};
  waiting_.push_back(&w);
  // Leaves the queue however the wait ends, and gives back a grant that came too late to be
  // seen (the waiting task was destroyed with the event loop).
  struct Leave {
    DescriptorBudget& b;
    Waiter& w;
    bool seen = false;
    ~Leave() {
      if (!w.granted.IsSet()) {
        std::erase(b.waiting_, &w);
        b.Grant();  // the ones behind may fit now
      } else if (!seen) {
        b.Give(w.n);
      }
    }
  } leave{*this, w};
  const bool granted = co_await w.granted.Wait(ctx);
  leave.seen = true;
  co_return granted;
}

void DescriptorBudget::Give(int n) {
  free_ += n;
  Grant();
}

void DescriptorBudget::Grant() {
  while (!waiting_.empty() && waiting_.front()->n <= free_) {
    Waiter* w = waiting_.front();
    waiting_.pop_front();
    free_ -= w->n;
    w->granted.Set();
  }
}

}  // namespace platform
