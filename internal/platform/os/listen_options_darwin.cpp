#include "internal/platform/os/listen_options.h"

namespace platform::os {

bool ListenerReusesAddress() { return false; }

}  // namespace platform::os
