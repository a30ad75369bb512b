#include "tests/support/proc_stats.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

namespace {
std::size_t StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
  }
  return 0;
}
}  // namespace

std::size_t OpenFds(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  std::size_t n = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

std::size_t SettledFds(pid_t pid, std::size_t want, std::chrono::milliseconds settle) {
  std::size_t low = OpenFds(pid);
  for (auto until = std::chrono::steady_clock::now() + settle;
       low > want && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    low = std::min(low, OpenFds(pid));
  }
  return low;
}

std::size_t RssKiB(pid_t pid) { return StatusKiB(pid, "VmRSS:"); }
std::size_t HwmKiB(pid_t pid) { return StatusKiB(pid, "VmHWM:"); }

}  // namespace testsupport
