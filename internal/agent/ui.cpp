// The local page server: listener, guard, routes, page watchdog, and opening the browser.
#include "internal/agent/ui.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/platform/base/ascii.h"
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

// No answer may show in another page's frame: an invisible frame of the page under a hostile
// page's buttons would end the session, or walk the user through the form, on the user's clicks.
constexpr std::string_view kFrameOptions = "DENY";
constexpr std::string_view kAnswerPolicy = "frame-ancestors 'none'";

std::string Sha256Base64(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  std::string out(4 * ((n + 2) / 3), '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, static_cast<int>(n))));
  return out;
}

// The hash sources of the page's inline <tag> elements, each "'sha256-…'" after a blank: what
// the browser hashes is the element's text as it stands between its tags.
std::string InlineHashes(std::string_view page, std::string_view tag) {
  const std::string open = std::string("<").append(tag).append(">");
  const std::string close = std::string("</").append(tag).append(">");
  std::string out;
  for (std::size_t at = page.find(open); at != std::string_view::npos; at = page.find(open, at)) {
    const std::size_t start = at + open.size();
    const std::size_t end = page.find(close, start);
    if (end == std::string_view::npos) break;
    out += " 'sha256-" + Sha256Base64(page.substr(start, end - start)) + "'";
    at = end + close.size();
  }
  return out;
}

// The page's own inline style and script and nothing else: no other script, style, frame,
// form target or base, and requests to its own origin only. Hashed once from the embedded page,
// so that the policy follows every edit of page.html.
const std::string& PagePolicy() {
  static const std::string policy =
      "default-src 'self'; script-src" + InlineHashes(kPage, "script") + "; style-src" +
      InlineHashes(kPage, "style") + "; base-uri 'none'; form-action 'none'; " +
      std::string(kAnswerPolicy);
  return policy;
}

void RefuseFraming(http::ServerResponse& res) {
  res.Set("X-Frame-Options", std::string(kFrameOptions));
  const bool has_policy = std::any_of(res.headers.begin(), res.headers.end(), [](const auto& h) {
    return platform::EqualFoldAscii(h.name, "Content-Security-Policy");
  });
  if (!has_policy) res.Set("Content-Security-Policy", std::string(kAnswerPolicy));
}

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
  // A foreign page's request that carries no Origin (an image, a no-cors fetch, a frame) is
  // told by its Fetch Metadata, and must neither read nor count as the page's poll.
  return http::FetchMetadataAllows(req);
}

Task<http::ServerResponse> Answer(const http::Router& router, const http::ServerRequest& req) {
  http::ServerResponse res;
  if (GuardAllows(req))
    res = co_await router.Route(req);
  else
    res = http::ErrorAnswer(403, "forbidden");
  RefuseFraming(res);
  co_return res;
}

http::Router Routes(std::shared_ptr<Agent> agent, std::shared_ptr<LastPoll> last_poll) {
  http::Router r;
  r.Handle("GET", "/", [](const http::ServerRequest&) -> Task<http::ServerResponse> {
    http::ServerResponse res;
    res.Set("Content-Type", "text/html; charset=utf-8");
    res.Set("Content-Security-Policy", PagePolicy());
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
                co_return co_await Answer(*router, req);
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
