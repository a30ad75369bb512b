// Log lines on standard error: "YYYY/MM/DD hh:mm:ss " + text + "\n", local time.
//   platform::Log("browser: " + err.text);
#pragma once

#include <string_view>

namespace platform {
void Log(std::string_view line);
}
