// The page server's watchdog and state route, in process, on a clock the test moves by hand.
#include "internal/agent/ui.h"

#include <gtest/gtest.h>

#include "internal/platform/http/client.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_loop.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testsupport::ManualClock;

// PageTimeout is the package's one setting; each test sets it and puts it back.
class PageWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Agent::New(io.get_executor(), "http://127.0.0.1:1", "v1");
    ASSERT_TRUE(made);
    agent = *made;
    agent->Clock = clock;
  }
  void TearDown() override { PageTimeout = saved_; }

  // The watchdog and the routes as ServeUI wires them, sharing one last poll.
  void Start() {
    last_poll = std::make_shared<LastPoll>(clock);
    router = std::make_shared<platform::http::Router>(Routes(agent, last_poll));
    asio::co_spawn(io, PageWatchdog(agent, last_poll), asio::detached);
  }

  // One request to the routes, run to its answer.
  int Request(std::string method, std::string target) {
    platform::http::ServerRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers.push_back({"Host", "127.0.0.1:1"});
    int status = 0;
    asio::co_spawn(
        io, router->Route(req),
        [&](std::exception_ptr, platform::http::ServerResponse res) { status = res.status; });
    io.restart();
    io.poll();
    return status;
  }

  // The same through the guard, as the server hands it a request from this computer.
  platform::http::ServerResponse Guarded(std::vector<platform::http::Header> headers) {
    platform::http::ServerRequest req;
    req.method = "GET";
    req.target = "/api/state";
    req.peer = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 40000);
    req.headers = {{"Host", "127.0.0.1:1"}};
    req.headers.insert(req.headers.end(), headers.begin(), headers.end());
    platform::http::ServerResponse out;
    asio::co_spawn(io, Answer(*router, req),
                   [&](std::exception_ptr, platform::http::ServerResponse res) { out = res; });
    io.restart();
    io.poll();
    return out;
  }

  bool Ended() const { return agent->Done().Done(); }

  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Agent> agent;
  std::shared_ptr<LastPoll> last_poll;
  std::shared_ptr<platform::http::Router> router;

 private:
  std::chrono::nanoseconds saved_ = PageTimeout;
};

TEST_F(PageWatchdogTest, EndsTheSessionWhenThePageStopsPolling) {
  PageTimeout = 1s;
  ASSERT_TRUE(agent->ServeUI("127.0.0.1:0"));
  // The first tick that finds more than 1 whole second idle: the tick at 5 s.
  clock->RunFor(io, 4900ms);
  EXPECT_FALSE(Ended());
  clock->RunFor(io, 200ms);
  EXPECT_TRUE(Ended());
  EXPECT_EQ(agent->State().Phase, "ended");
}

TEST_F(PageWatchdogTest, ZeroTimeoutNeverEnds) {
  PageTimeout = 0s;
  ASSERT_TRUE(agent->ServeUI("127.0.0.1:0"));
  clock->RunFor(io, 1h, 1s);
  EXPECT_FALSE(Ended());
  // It still ticks: one sleeper waits for the next tick.
  EXPECT_EQ(clock->Sleepers(), 1u);
}

TEST_F(PageWatchdogTest, DefaultTimeoutEndsAtTheFirstTickPastItsWholeSeconds) {
  PageTimeout = 150s;
  Start();
  // At 150 s the idle time equals the limit, which is not yet past it.
  clock->RunFor(io, 154900ms, 1s);
  EXPECT_FALSE(Ended());
  clock->RunFor(io, 200ms);
  EXPECT_TRUE(Ended());
  // Stopped for good: nothing sleeps on the clock any more.
  EXPECT_EQ(clock->Sleepers(), 0u);
}

TEST_F(PageWatchdogTest, LimitIsTruncatedToWholeSeconds) {
  PageTimeout = 5999ms;  // counts as 5 s: the tick at 10 s ends it, not the one at 5 s
  Start();
  clock->RunFor(io, 9900ms);
  EXPECT_FALSE(Ended());
  clock->RunFor(io, 200ms);
  EXPECT_TRUE(Ended());
}

TEST_F(PageWatchdogTest, PollingEverySecondKeepsTheSessionThenSilenceEndsIt) {
  PageTimeout = 3s;
  Start();
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(Request("GET", "/api/state"), 200);
    clock->RunFor(io, 1s, 1s);
  }
  EXPECT_FALSE(Ended());
  // After the last poll: ticks come every 5 s, so the end falls between 3 and 10 s later.
  clock->RunFor(io, 3s);
  EXPECT_FALSE(Ended());
  clock->RunFor(io, 7s);
  EXPECT_TRUE(Ended());
}

TEST_F(PageWatchdogTest, OnlyTheStateRouteCountsAsAPollHeadIncluded) {
  struct Case {
    const char* method;
    const char* target;
    bool counts;
  } cases[] = {
      {"GET", "/api/state", true},   {"HEAD", "/api/state", true},  {"GET", "/", false},
      {"GET", "/api/state/", false}, {"POST", "/api/state", false}, {"GET", "/favicon.ico", false},
  };
  PageTimeout = 0s;
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    clock->RunFor(io, 2s);
    ASSERT_EQ(last_poll->IdleSeconds(), 2);
    Request(c.method, c.target);
    EXPECT_EQ(last_poll->IdleSeconds() == 0, c.counts);
    last_poll->Touch();
  }
}

// A foreign page's request of the state route is refused before it reaches the route, so it
// neither reads the state nor keeps a closed page's session.
TEST_F(PageWatchdogTest, ForeignPagesRequestsAreRefusedBeforeTheyCountAsPolls) {
  struct Case {
    const char* name;
    const char* site;
    const char* mode;
    const char* dest;
    int status;
    bool counts;
  } cases[] = {
      {"the page's own poll", "same-origin", "cors", "empty", 200, true},
      {"a no-cors fetch of another site", "cross-site", "no-cors", "empty", 403, false},
      {"an image of another port", "same-site", "no-cors", "image", 403, false},
      {"a frame of another port", "same-site", "navigate", "iframe", 403, false},
      // Following a link is the user's own doing, and shows the state as text.
      {"a link on another site", "cross-site", "navigate", "document", 200, true},
  };
  PageTimeout = 0s;
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock->RunFor(io, 2s);
    ASSERT_EQ(last_poll->IdleSeconds(), 2);
    auto res = Guarded(
        {{"Sec-Fetch-Site", c.site}, {"Sec-Fetch-Mode", c.mode}, {"Sec-Fetch-Dest", c.dest}});
    EXPECT_EQ(res.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res.body, "forbidden\n");
    }
    EXPECT_EQ(last_poll->IdleSeconds() == 0, c.counts);
    last_poll->Touch();
  }
}

TEST_F(PageWatchdogTest, ReadsTheTimeoutAfreshAtEveryTick) {
  PageTimeout = 0s;
  Start();
  clock->RunFor(io, 20s);
  EXPECT_FALSE(Ended());
  PageTimeout = 1s;
  // The tick at 25 s is the first to see the new setting.
  clock->RunFor(io, 4900ms);
  EXPECT_FALSE(Ended());
  clock->RunFor(io, 200ms);
  EXPECT_TRUE(Ended());
}

// A browser that records what it is asked to open and answers as scripted.
class RecordingBrowser final : public Browser {
 public:
  explicit RecordingBrowser(Status answer) : answer_(std::move(answer)) {}
  Status Open(const std::string& url) override {
    urls.push_back(url);
    return answer_;
  }
  std::vector<std::string> urls;

 private:
  Status answer_;
};

TEST(OpenPage, OpensTheServedAddressOnceAndOnlyLogsAFailure) {
  struct Case {
    const char* name;
    Status answer;
    std::string want_log_end;  // empty: nothing logged
  } cases[] = {
      {"started", {}, ""},
      {"no opener on the path", platform::Fail("exec: \"xdg-open\": No such file or directory"),
       "browser: exec: \"xdg-open\": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto made = Agent::New(io.get_executor(), "http://127.0.0.1:1", "v1");
    ASSERT_TRUE(made);
    auto agent = *made;
    agent->Clock = std::make_shared<testsupport::ManualClock>();
    auto browser = std::make_shared<RecordingBrowser>(c.answer);
    agent->Browser = browser;
    auto url = agent->ServeUI("127.0.0.1:0");
    ASSERT_TRUE(url);

    ::testing::internal::CaptureStderr();
    agent->OpenPage(*url);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(browser->urls, std::vector<std::string>{*url});
    if (c.want_log_end.empty())
      EXPECT_EQ(log, "");
    else
      EXPECT_TRUE(log.ends_with(c.want_log_end) && log.find('\n') == log.size() - 1) << log;

    // What the browser was given is the page itself: its host passes the guard.
    testsupport::RunLoop(io, [&]() -> Task<void> {
      platform::http::Request req;
      req.url = browser->urls[0];
      auto res = co_await platform::http::Do(Context(), std::move(req), 1 << 20);
      CO_ASSERT_TRUE(res, res.error().text);
      EXPECT_EQ(res->status, 200);
      EXPECT_TRUE(res->body == kPage) << res->body.size() << " bytes: " << res->body.substr(0, 60);
    });
    EXPECT_FALSE(agent->Done().Done());
  }
}

}  // namespace
}  // namespace agent
