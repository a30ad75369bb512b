// What a local page server checks of a request before trusting it to come from this computer's
// own browser: the peer's address and the host the client names.
#pragma once

#include <string>

#include "internal/platform/http/server.h"

namespace platform::http {

// The request's host text: the host and port of an absolute-form target's authority (any
// scheme), else the Host header.
std::string RequestHost(const ServerRequest& req);

// The peer is a loopback address (IPv4-mapped loopback included). The Host header is the
// client's word; only a loopback peer makes it mean anything.
bool FromLoopback(const ServerRequest& req);

}  // namespace platform::http
