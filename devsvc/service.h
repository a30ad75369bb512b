// The side of the development service that the agent calls, on one listener: the terms
// (GET /api/consent/text), the signature (POST /api/consent), the control WebSocket
// (/ws/agent) and the stream WebSocket (/ws/stream), plain HTTP.
//
//   auto l = platform::http::Listen(ex, "127.0.0.1:8700");
//   devsvc::ServeAgents(l->acceptor, hub);
#pragma once

#include <memory>

#include "devsvc/hub.h"
#include "internal/platform/base/asio.h"

namespace devsvc {

// Starts the accepting task; it runs until the acceptor fails or is closed.
void ServeAgents(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Hub> hub);

}  // namespace devsvc
