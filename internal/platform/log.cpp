#include "internal/platform/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace platform {

void Log(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = stamp;
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // One write per line so lines of concurrent writers never interleave.
  for (std::string_view rest = out; !rest.empty();) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace platform
