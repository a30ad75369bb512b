// Whether the system keeps a program off the local network until the user allows it.
//
// macOS 15 and later do (Local Network privacy): a program that the user has not allowed under
// System Settings → Privacy & Security → Local Network gets EHOSTUNREACH at once for every
// connect to an address of a local network and every multicast send. For a program started
// from a terminal the prompt and the list name the terminal app that started it (iTerm2, the
// VS Code terminal); Terminal.app itself, ssh sessions and root are exempt. Linux has no such
// thing: there EHOSTUNREACH only ever means an absent host.
//
//   if (platform::os::LocalNetworkPrivacy() && ec == asio::error::host_unreachable) ...
#pragma once

namespace platform::os {

// True on macOS 15 and later; false on Linux.
bool LocalNetworkPrivacy();

}  // namespace platform::os
