// Log lines on standard error: "YYYY/MM/DD hh:mm:ss " + text + "\n", local time.
//   platform::Log("browser: " + err.text);
//
// The completion of a task that nobody waits for: an exception that escapes it is logged as
// one line naming the task and the cause, and the event loop goes on with the other tasks.
//   asio::co_spawn(ex, open(ctx, stream, target), platform::LogEscaped{"tunnel"});
#pragma once

#include <exception>
#include <string_view>

namespace platform {

void Log(std::string_view line);

struct LogEscaped {
  const char* task;  // a short English name: "tunnel", "page request"
  void operator()(std::exception_ptr escaped) const;
};

}  // namespace platform
