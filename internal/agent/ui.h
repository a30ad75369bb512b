// The local page server's pieces that tests reach directly: the guard and the route table.
//
//   auto res = co_await agent::Answer(router, req);   // 403 "forbidden" for other hosts/origins
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/agent/agent.h"
#include "internal/platform/async/clock.h"
#include "internal/platform/http/router.h"

namespace agent {

// The page document, compiled in from page.html.
extern const std::string_view kPage;

// Host must be exactly 127.0.0.1 (any port), Origin absent, empty or "http://" + Host, the
// peer a loopback address, and a request of another site's page a top-level navigation
// (platform::http::FetchMetadataAllows); otherwise 403 "forbidden".
bool GuardAllows(const platform::http::ServerRequest& req);

// What the page server answers: the guard's 403 "forbidden" or the router's answer, either
// with "X-Frame-Options: DENY" and a Content-Security-Policy of "frame-ancestors 'none'" (the
// page's own policy, which also says so, stays).
Task<platform::http::ServerResponse> Answer(const platform::http::Router& router,
                                            const platform::http::ServerRequest& req);

// The page's last poll, shared by the state route and the page watchdog: whole seconds of a
// monotonic clock, so that setting the wall clock neither ends a session nor keeps one for good.
class LastPoll {
 public:
  // Starts at the clock's present time.
  explicit LastPoll(std::shared_ptr<platform::Clock> clock);
  void Touch();
  // Whole seconds now minus whole seconds at the last touch.
  std::int64_t IdleSeconds() const;
  platform::Clock& clock() const { return *clock_; }

 private:
  std::int64_t NowSeconds() const;
  std::shared_ptr<platform::Clock> clock_;
  std::atomic<std::int64_t> last_;
};

// The routes of the page server, with the last poll they share with the page watchdog.
platform::http::Router Routes(std::shared_ptr<Agent> agent, std::shared_ptr<LastPoll> last_poll);

// Ticks every 5 s on the last poll's clock; at the first tick that finds the page idle for more
// whole seconds than PageTimeout (read afresh each tick; 0 or less: never), logs and calls End.
Task<void> PageWatchdog(std::shared_ptr<Agent> agent, std::shared_ptr<LastPoll> last_poll);

// Starts the command that opens url in the default browser, without waiting for it.
Status OpenBrowser(const std::string& url);

}  // namespace agent
