// The technician console: a page and a small JSON API on a loopback listener, guarded like the
// agent's own page (loopback peer, Host 127.0.0.1:PORT, no other site's Origin).
//
//   GET  /                     the console page
//   GET  /api/agent?code=C     what the service knows of the agent with code C
//   POST /api/join   {"code"}  the technician joins: the agent gets "joined"
//   POST /api/leave  {"code"}  the technician leaves: "operator_off", the agent's ports close
//   POST /api/scan   {"code"}  asks the agent for a discovery ("scan")
//   POST /api/tunnel {"code","target"}        a technician port for target → {"port":N}
//   POST /api/tunnel/close {"code","port"}    closes that port and its tunnels
// Failures answer {"error":"..."} with 400 (bad request), 404 (no such agent) or 409.
#pragma once

#include <memory>

#include "devsvc/hub.h"
#include "internal/platform/http/server.h"

namespace devsvc {

// Whether the console may answer: the request comes from loopback, names 127.0.0.1 (or
// localhost) as its host and, when it carries an Origin, comes from the console itself.
bool ConsoleGuardAllows(const platform::http::ServerRequest& req);

// The console's JSON view of one agent.
std::string AgentJson(const AgentRecord& a);

void ServeConsole(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Hub> hub);

}  // namespace devsvc
