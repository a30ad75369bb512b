// macOS's "open"; its posix_spawn closes every descriptor that no file action names when the
// close-on-exec default flag is set.
#include "internal/platform/os/browser_command.h"

namespace platform::os {

const char* BrowserCommand() { return "open"; }

void CloseInheritedOnSpawn(posix_spawn_file_actions_t&, posix_spawnattr_t& attr) {
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_CLOEXEC_DEFAULT);
}

}  // namespace platform::os
