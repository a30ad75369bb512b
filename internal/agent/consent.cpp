// Consent and signing: the service's terms for the page, and the user's signature for the service.
#include <cctype>

#include "internal/agent/agent.h"
#include "internal/platform/base/log.h"
#include "internal/platform/http/client.h"
#include "internal/platform/text/space.h"

namespace agent {

namespace {
// The terms are a few kilobytes of text; a bound keeps a broken service from filling memory.
constexpr std::size_t kTermsLimit = 4 << 20;
// Only this much of the acceptance answer is read; a longer one is refused.
constexpr std::size_t kSignAnswerLimit = 4096;

}  // namespace

Task<Result<std::optional<platform::json::StringMap>>> Agent::ConsentText() {
  auto self = shared_from_this();
  platform::http::Request req;
  req.url = Server + "/api/consent/text";
  Context background;
  auto res = co_await platform::http::Do(background, std::move(req), kTermsLimit);
  if (!res) co_return res.error();
  // Whatever the status: a failure answer that is an object of strings is the terms all the same.
  auto map = platform::json::DecodeStringMap(res->body, /*whole=*/false);
  if (!map) co_return map.error();
  co_return *map;
}

Task<Status> Agent::Sign(std::string signature) {
  auto self = shared_from_this();
  platform::http::Request req;
  req.method = "POST";
  req.url = Server + "/api/consent";
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(signature);
  Context background;
  auto res = co_await platform::http::Do(background, std::move(req), kSignAnswerLimit + 1);
  if (!res) co_return res.error();
  std::string body = std::move(res->body);
  bool cut = body.size() > kSignAnswerLimit;
  if (cut) body.resize(kSignAnswerLimit);
  if (res->status != 200) co_return platform::Fail(std::string(platform::TrimSpace(body)));

  auto map = platform::json::DecodeStringMap(body, /*whole=*/true);
  if (cut || !map || !*map || (**map)["id"].empty()) co_return platform::Fail("bad server answer");

  // A signature accepted while a loop runs replaces that loop, so that only one loop ever
  // dials and End can always stop it.
  if (end_) end_();
  auto [ctx, cancel] = platform::WithCancel(Context());
  consent_id_ = (**map)["id"];
  end_ = cancel;
  asio::co_spawn(ex_, run(ctx), platform::LogEscaped{"control connection"});
  co_return Status{};
}

}  // namespace agent
