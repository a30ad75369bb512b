// The relay of one tunnel: bytes both ways between the technician's TCP connection and the
// agent's stream WebSocket, binary messages towards the agent.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <string>

#include "devsvc/tech_port.h"
#include "internal/platform/base/asio.h"

namespace devsvc {

// Copies until either side ends, then ends the other: the technician's end becomes a close
// 1000 towards the agent, the agent's close (or a broken stream) closes the technician's
// connection, and a text message from the agent is answered with a close 1003. Counts the
// bytes in stats; returns why the tunnel ended.
platform::Task<std::string> Splice(boost::beast::websocket::stream<boost::beast::tcp_stream>& ws,
                                   tcp::socket& tech, PortStats& stats);

}  // namespace devsvc
