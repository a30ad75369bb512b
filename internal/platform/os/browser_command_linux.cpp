// The desktop's opener on Linux; glibc closes the inherited descriptors by a file action.
#include "internal/platform/os/browser_command.h"

namespace platform::os {

const char* BrowserCommand() { return "xdg-open"; }

void CloseInheritedOnSpawn(posix_spawn_file_actions_t& fa, posix_spawnattr_t&) {
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
}

}  // namespace platform::os
