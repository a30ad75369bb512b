#include "internal/platform/http/router.h"

#include <algorithm>
#include <set>

#include "internal/platform/text/pathclean.h"

namespace platform::http {

ServerResponse ErrorAnswer(int status, std::string_view text) {
  ServerResponse r;
  r.status = status;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

ServerResponse TextAnswer(std::string body) {
  ServerResponse r;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

void Router::Handle(std::string method, std::string path, Handler h) {
  routes_.push_back({std::move(method), std::move(path), std::move(h)});
}

namespace {

bool MethodMatches(const std::string& pattern, const std::string& method) {
  return pattern == method || (pattern == "GET" && method == "HEAD");
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Task<ServerResponse> Router::Route(const ServerRequest& req) const {
  auto cleaned = CleanTarget(req.target);
  if (cleaned.malformed) co_return ErrorAnswer(400, "Bad Request");
  if (cleaned.redirect) {
    ServerResponse r;
    r.status = 307;
    r.Set("Location", *cleaned.redirect);
    if (req.method == "GET" || req.method == "HEAD")
      r.Set("Content-Type", "text/html; charset=utf-8");
    if (req.method == "GET")
      r.body = "<a href=\"" + HtmlEscape(*cleaned.redirect) + "\">Temporary Redirect</a>.\n\n";
    co_return r;
  }
  const std::string& path = cleaned.path;
  // An exact path wins over the catch-all "/".
  const Route_* chosen = nullptr;
  for (const auto& rt : routes_)
    if (!chosen && rt.path == path && MethodMatches(rt.method, req.method)) chosen = &rt;
  for (const auto& rt : routes_)
    if (!chosen && rt.path == "/" && MethodMatches(rt.method, req.method)) chosen = &rt;
  if (chosen) co_return co_await chosen->handler(req);
  std::set<std::string> allow;
  for (const auto& rt : routes_) {
    if (rt.path == path || rt.path == "/") {
      allow.insert(rt.method);
      if (rt.method == "GET") allow.insert("HEAD");
    }
  }
  if (allow.empty()) co_return ErrorAnswer(404, "404 page not found");
  std::string list;
  for (const auto& m : allow) list += (list.empty() ? "" : ", ") + m;
  auto r = ErrorAnswer(405, "Method Not Allowed");
  r.Set("Allow", list);
  co_return r;
}

}  // namespace platform::http
