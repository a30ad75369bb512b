// What differs by system in making a listening socket: whether it sets SO_REUSEADDR.
//
// On Linux the option only lets a program that listens again on a fixed port bind while
// connections of its last run are in TIME_WAIT; a port that another socket listens on, on any
// address, stays refused. Under BSD rules (macOS) it also lets a bind to one address succeed
// while another program listens on the same port of the wildcard address, and then both
// listen; so there it stays off, and a restart on a fixed port may find it in use until the
// last run's connections leave TIME_WAIT (30 s).
//
//   if (platform::os::ListenerReusesAddress())
//     acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#pragma once

namespace platform::os {

bool ListenerReusesAddress();

}  // namespace platform::os
