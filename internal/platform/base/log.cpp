#include "internal/platform/base/log.h"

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

void LogEscaped::operator()(std::exception_ptr escaped) const {
  if (!escaped) return;
  std::string cause;
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
    cause = "an exception of unknown type";
  }
  // One line whatever the cause holds.
  for (char& c : cause)
    if (c == '\n' || c == '\r') c = ' ';
  Log(std::string(task) + " failed: " + cause);
}

}  // namespace platform
