// Local Network privacy came with macOS 15; before it, EHOSTUNREACH on the LAN is a routing
// matter and names no permission the user could give.
#include <sys/sysctl.h>

#include <cstdlib>

#include "internal/platform/os/local_network.h"

namespace platform::os {

namespace {

constexpr int kFirstWithPrivacy = 15;

bool ReadLocalNetworkPrivacy() {
  char version[32] = {};  // "15.1.1"
  std::size_t size = sizeof version - 1;
  // A system that does not say is newer than this program, so it has the privacy too.
  if (sysctlbyname("kern.osproductversion", version, &size, nullptr, 0) != 0) return true;
  return std::atoi(version) >= kFirstWithPrivacy;
}

}  // namespace

bool LocalNetworkPrivacy() {
  static const bool applies = ReadLocalNetworkPrivacy();
  return applies;
}

}  // namespace platform::os
