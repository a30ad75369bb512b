// The local page server's pieces that tests reach directly: the guard and the route table.
//
//   auto res = co_await agent::guard(router, req);   // 403 "forbidden" for other hosts/origins
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/agent/agent.h"
#include "internal/platform/router.h"

namespace agent {

// The page document, compiled in from page.html.
extern const std::string_view kPage;

// Host must be exactly 127.0.0.1 (any port), Origin absent, empty or "http://" + Host, and the
// peer a loopback address; otherwise 403 "forbidden".
bool GuardAllows(const platform::http::ServerRequest& req);

// The routes of the page server, with the last-poll time (Unix seconds) they share with the
// page watchdog.
platform::http::Router Routes(std::shared_ptr<Agent> agent, std::shared_ptr<std::atomic<std::int64_t>> last_poll);

// Starts the command that opens url in the default browser, without waiting for it.
Status OpenBrowser(const std::string& url);

std::int64_t UnixSeconds();

}  // namespace agent
