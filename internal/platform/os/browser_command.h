// What differs by system in starting the browser: the command that opens a URL in the user's
// default browser, and how the child is kept from inheriting this process's descriptors.
//
//   posix_spawnp(&pid, platform::os::BrowserCommand(), &fa, &attr, argv, environ);
#pragma once

#include <spawn.h>

namespace platform::os {

// The command, looked up on the search path, that takes the URL as its one argument.
const char* BrowserCommand();

// Sets up a spawn so that the child starts with no descriptor of this process above 2 (the page
// listener and the service connections stay here).
void CloseInheritedOnSpawn(posix_spawn_file_actions_t& fa, posix_spawnattr_t& attr);

}  // namespace platform::os
