#include "internal/platform/os/proxy_settings.h"

namespace platform::os {

// Desktop proxy settings on Linux live in each desktop's own store; the environment variables
// are what every program there follows.
std::optional<ProxySettings> SystemProxySettings() { return std::nullopt; }

}  // namespace platform::os
