// The HTTP and HTTPS proxies of the system's own settings, for when no proxy environment
// variable is set: System Settings' (SystemConfiguration) on macOS; none on Linux, where the
// variables are the only source. Automatic configuration (PAC files, WPAD) is not read.
//
//   if (auto s = platform::os::SystemProxySettings()) use(s->https_host, s->https_port);
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::os {

struct ProxySettings {
  std::string http_host;  // empty: no HTTP proxy
  int http_port = 0;      // 0: not given
  std::string https_host;
  int https_port = 0;
  std::vector<std::string> exceptions;    // host and domain patterns that go direct
  bool exclude_simple_hostnames = false;  // host names without a dot go direct
};

// The settings now in force; nullopt where the system has none to give.
std::optional<ProxySettings> SystemProxySettings();

}  // namespace platform::os
