#include "internal/platform/fd_limit.h"

#include <sys/resource.h>

#include <climits>

namespace platform {

void RaiseOpenFileLimit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return;
  rlim_t want = l.rlim_max;
#if defined(__APPLE__)
  // The kernel refuses a soft limit above OPEN_MAX, whatever the hard limit says.
  if (want > OPEN_MAX) want = OPEN_MAX;
#endif
  if (l.rlim_cur >= want) return;
  l.rlim_cur = want;
  setrlimit(RLIMIT_NOFILE, &l);
}

}  // namespace platform
