// What a running process holds, read from /proc: open descriptors and memory, for tests and
// benchmarks that check that repeated work leaves nothing behind.
//
//   const std::size_t fds = testsupport::SettledFds(pid);
//   ... a round of work ...
//   EXPECT_EQ(testsupport::SettledFds(pid, fds), fds);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace testsupport {

// Entries of /proc/PID/fd; 0 when the process is gone.
std::size_t OpenFds(pid_t pid);

// The lowest descriptor count seen within settle, stopping early once it is down to want: a
// connection that the process is closing at this moment (the page server closes a finished
// request's connection a moment after the client went) is not counted as kept.
std::size_t SettledFds(pid_t pid, std::size_t want = 0,
                       std::chrono::milliseconds settle = std::chrono::seconds(1));

// VmRSS and VmHWM (peak resident size) of /proc/PID/status in KiB; 0 when unreadable.
std::size_t RssKiB(pid_t pid);
std::size_t HwmKiB(pid_t pid);

}  // namespace testsupport
