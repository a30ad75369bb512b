// The local page server: listener, guard, routes, page watchdog, and opening the browser.
#include "internal/agent/ui.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/platform/base/log.h"
#include "internal/platform/http/local_request.h"
#include "internal/platform/http/server.h"
#include "internal/platform/net/hostport.h"
#include "internal/platform/os/browser_command.h"

extern char** environ;

namespace agent {

namespace http = platform::http;

namespace {

constexpr auto kWatchdogTick = std::chrono::seconds(5);

}  // namespace

Task<void> PageWatchdog(std::shared_ptr<Agent> agent, std::shared_ptr<LastPoll> last_poll) {
  auto& clock = last_poll->clock();
  auto next = clock.Now();
  for (;;) {
    next += kWatchdogTick;
    co_await clock.SleepUntil(next);
    if (PageTimeout <= std::chrono::nanoseconds::zero()) continue;
    std::int64_t idle = last_poll->IdleSeconds();
    std::int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(PageTimeout).count();
    if (idle > limit) {
      platform::Log("the page is closed, ending the session");
      co_await agent->End();
      co_return;
    }
  }
}

LastPoll::LastPoll(std::shared_ptr<platform::Clock> clock)
    : clock_(std::move(clock)), last_(NowSeconds()) {}

void LastPoll::Touch() { last_.store(NowSeconds()); }

std::int64_t LastPoll::IdleSeconds() const { return NowSeconds() - last_.load(); }

std::int64_t LastPoll::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
}

bool GuardAllows(const http::ServerRequest& req) {
  // On a listener that is not on loopback a peer on the LAN could forge the Host header.
  if (!http::FromLoopback(req)) return false;
  std::string host_text = http::RequestHost(req);
  auto hp = platform::SplitHostPort(host_text);
  std::string host = hp ? hp->host : std::string();
  if (host != "127.0.0.1") return false;
  std::string origin = req.Get("Origin");
  if (!origin.empty() && origin != "http://" + host_text) return false;
  return true;
}

http::Router Routes(std::shared_ptr<Agent> agent, std::shared_ptr<LastPoll> last_poll) {
  http::Router r;
  r.Handle("GET", "/", [](const http::ServerRequest&) -> Task<http::ServerResponse> {
    http::ServerResponse res;
    res.Set("Content-Type", "text/html; charset=utf-8");
    res.body = std::string(kPage);
    co_return res;
  });
  r.Handle("GET", "/api/state",
           [agent, last_poll](const http::ServerRequest&) -> Task<http::ServerResponse> {
             last_poll->Touch();
             co_return http::TextAnswer(EncodeState(agent->State()) + "\n");
           });
  r.Handle("GET", "/api/consent",
           [agent](const http::ServerRequest&) -> Task<http::ServerResponse> {
             auto terms = co_await agent->ConsentText();
             if (!terms)
               co_return http::ErrorAnswer(502, "Нет связи с сервером: " + terms.error().text);
             co_return http::TextAnswer(platform::json::EncodeStringMap(*terms) + "\n");
           });
  r.Handle("POST", "/api/sign",
           [agent](const http::ServerRequest& req) -> Task<http::ServerResponse> {
             // The only route that reads a body; the server keeps only its first 4096 bytes.
             auto signed_ = co_await agent->Sign(co_await req.ReadBody());
             if (!signed_) co_return http::ErrorAnswer(400, signed_.error().text);
             co_return http::TextAnswer("ok");
           });
  r.Handle("POST", "/api/end", [agent](const http::ServerRequest&) -> Task<http::ServerResponse> {
    // Not waited for: the answer must not wait for the "end" message to the service.
    asio::co_spawn(agent->executor(), agent->End(), platform::LogEscaped{"session end"});
    co_return http::TextAnswer("ok");
  });
  return r;
}

Result<std::string> Agent::ServeUI(std::string_view addr) {
  auto listener = http::Listen(ex_, addr);
  if (!listener) return listener.error();
  auto last_poll = std::make_shared<LastPoll>(Clock);
  auto self = shared_from_this();
  asio::co_spawn(ex_, PageWatchdog(self, last_poll), platform::LogEscaped{"page watchdog"});
  auto router = std::make_shared<http::Router>(Routes(self, last_poll));
  http::Serve(listener->acceptor,
              [router](const http::ServerRequest& req) -> Task<http::ServerResponse> {
                if (!GuardAllows(req)) co_return http::ErrorAnswer(403, "forbidden");
                co_return co_await router->Route(req);
              });
  return platform::Ok("http://" + listener->local.address().to_string() + ":" +
                      std::to_string(listener->local.port()) + "/");
}

void Agent::OpenPage(const std::string& url) {
  if (auto opened = Browser->Open(url); !opened) platform::Log("browser: " + opened.error().text);
}

std::shared_ptr<Browser> SystemBrowser() {
  struct System final : Browser {
    Status Open(const std::string& url) override { return OpenBrowser(url); }
  };
  return std::make_shared<System>();
}

Status OpenBrowser(const std::string& url) {
  const char* cmd = platform::os::BrowserCommand();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The browser must not inherit the page listener or the service connections.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  platform::os::CloseInheritedOnSpawn(fa, attr);
  std::string arg0 = cmd;
  char* argv[] = {arg0.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // No shell: the URL is one argument, whatever it holds.
  int rc = posix_spawnp(&pid, cmd, &fa, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return platform::Fail(std::string("exec: \"") + cmd + "\": " + std::strerror(rc));
  // Reap it in the background so it does not linger as a zombie.
  std::thread([pid] {
    int st;
    waitpid(pid, &st, 0);
  }).detach();
  return {};
}

}  // namespace agent
