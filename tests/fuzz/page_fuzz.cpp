// libFuzzer target for the page server's request handling: the guard, then the router with the
// real route table. The input's lines are the request target, the Host header, the Origin
// header, the method (GET when absent), the peer address (127.0.0.1 when absent or not an
// address), and the Sec-Fetch-Site, Sec-Fetch-Mode and Sec-Fetch-Dest headers; a header whose
// line is missing is not sent. Every answer must be one of the statuses the page server gives,
// refuse to be framed, and a redirect must stay on this server and be final.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/ui.h"
#include "internal/platform/http/router.h"
#include "internal/platform/http/server.h"
#include "internal/platform/text/json.h"
#include "internal/platform/text/pathclean.h"

namespace {

namespace http = platform::http;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<std::string_view> Lines(std::string_view in) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto nl = in.find('\n');
    out.push_back(in.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    in.remove_prefix(nl + 1);
  }
}

std::string Header(const http::ServerResponse& res, std::string_view name) {
  for (const auto& h : res.headers)
    if (h.name == name) return h.value;
  return {};
}

// Moves only when told to; nothing here sleeps on it.
struct StepClock final : platform::Clock {
  time_point now{std::chrono::hours(1)};
  time_point Now() const override { return now; }
  platform::Task<void> SleepUntil(time_point) override { co_return; }
};

bool IsStandardError(const http::ServerResponse& res, std::string_view text) {
  return res.body == std::string(text) + "\n" &&
         Header(res, "Content-Type") == "text/plain; charset=utf-8" &&
         Header(res, "X-Content-Type-Options") == "nosniff";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  const auto lines = Lines(std::string_view(reinterpret_cast<const char*>(data), size));
  auto line = [&](std::size_t i) -> std::optional<std::string_view> {
    if (i < lines.size()) return lines[i];
    return std::nullopt;
  };

  http::ServerRequest req;
  req.target = std::string(lines[0]);
  if (auto host = line(1)) req.headers.push_back({"Host", std::string(*host)});
  if (auto origin = line(2)) req.headers.push_back({"Origin", std::string(*origin)});
  req.method = line(3) ? std::string(*line(3)) : "GET";
  asio::ip::address peer = asio::ip::make_address_v4("127.0.0.1");
  if (auto p = line(4)) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(std::string(*p), ec);
    if (!ec) peer = a;
  }
  req.peer = asio::ip::tcp::endpoint(peer, 40000);
  if (auto site = line(5)) req.headers.push_back({"Sec-Fetch-Site", std::string(*site)});
  if (auto mode = line(6)) req.headers.push_back({"Sec-Fetch-Mode", std::string(*mode)});
  if (auto dest = line(7)) req.headers.push_back({"Sec-Fetch-Dest", std::string(*dest)});

  // One agent for the run: a request changes at most its phase (the end route), which no
  // check looks at, and making one per input would fuzz the random source's set-up.
  static const auto page_agent = [] {
    auto made = agent::Agent::New(io.get_executor(), "http://127.0.0.1:1", "fuzz");
    check(made.has_value());
    return *made;
  }();
  // The clock stands still until the request is routed, so that a poll shows as no idle time.
  auto clock = std::make_shared<StepClock>();
  auto last_poll = std::make_shared<agent::LastPoll>(clock);
  clock->now += std::chrono::seconds(7);
  const http::Router router = agent::Routes(page_agent, last_poll);

  // As the page server answers: the guard sees the request before the router.
  const bool allowed = agent::GuardAllows(req);
  std::optional<http::ServerResponse> res;
  asio::co_spawn(io, agent::Answer(router, req), [&](std::exception_ptr e, http::ServerResponse r) {
    check(!e);  // nothing a request holds may throw past its task
    res = std::move(r);
  });
  io.restart();
  io.run();
  check(res.has_value());
  // No answer may show in a frame.
  check(Header(*res, "X-Frame-Options") == "DENY");
  check(Header(*res, "Content-Security-Policy").ends_with("frame-ancestors 'none'"));

  const int status = res->status;
  check(status == 200 || status == 307 || status == 400 || status == 403 || status == 405);
  if (!allowed) {
    check(status == 403 && IsStandardError(*res, "forbidden"));
    return 0;
  }
  // Past the guard: the peer is on loopback, and a foreign Origin never gets through.
  check(peer.is_loopback() ||
        (peer.is_v6() && peer.to_v6().is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()).is_loopback()));
  const std::string origin = req.Get("Origin");
  check(origin.empty() || origin.starts_with("http://127.0.0.1:") ||
        origin.starts_with("http://[127.0.0.1]:"));
  // Another site's page gets through only by a top-level navigation.
  const std::string site = req.Get("Sec-Fetch-Site");
  if (site == "cross-site" || site == "same-site")
    check(req.method == "GET" && req.Get("Sec-Fetch-Mode") == "navigate");
  check(status != 403);

  const auto cleaned = platform::CleanTarget(req.target);
  const bool get = req.method == "GET" || req.method == "HEAD";
  const bool post_route = cleaned.path == "/api/sign" || cleaned.path == "/api/end";
  switch (status) {
    case 307: {
      const std::string loc = Header(*res, "Location");
      check(cleaned.redirect && loc == *cleaned.redirect);
      // Same server (never "//host"), and the path it names is clean: no redirect loop.
      check(loc.starts_with("/") && !loc.starts_with("//"));
      const auto again = platform::CleanTarget(loc);
      check(!again.malformed && !again.redirect && again.path == cleaned.path);
      break;
    }
    case 400:
      check(cleaned.malformed || (req.method == "POST" && cleaned.path == "/api/sign"));
      if (cleaned.malformed) check(IsStandardError(*res, "Bad Request"));
      break;
    case 405:
      check(!get && !(req.method == "POST" && post_route));
      check(IsStandardError(*res, "Method Not Allowed"));
      check(Header(*res, "Allow") == (post_route ? "GET, HEAD, POST" : "GET, HEAD"));
      break;
    case 200:
      check(get || (req.method == "POST" && post_route));
      break;
  }
  // Only the state route counts as a poll, HEAD included, and it answers one line of JSON.
  const bool poll = status == 200 && get && cleaned.path == "/api/state";
  check((last_poll->IdleSeconds() == 0) == poll);
  if (poll) {
    check(res->body.ends_with("\n"));
    auto v = platform::json::Parse(std::string_view(res->body).substr(0, res->body.size() - 1));
    check(v && v->IsObject());
  }
  return 0;
}
