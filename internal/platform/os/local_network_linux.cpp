// Linux keeps no program off the local network: EHOSTUNREACH there is an absent host (ARP gave
// up after about 3 s).
#include "internal/platform/os/local_network.h"

namespace platform::os {

bool LocalNetworkPrivacy() { return false; }

}  // namespace platform::os
