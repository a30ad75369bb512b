#include "internal/platform/http/client.h"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <optional>

#include "internal/platform/base/ascii.h"
#include "internal/platform/http/redirect.h"
#include "internal/platform/http/transport.h"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kUserAgent = "zrt-agent";
// Room for the status line and headers of an answer; the body has a limit of its own.
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// The body is read in pieces of at most this many bytes.
constexpr std::size_t kBodyChunk = 64 * 1024;

// "GET" -> "Get": error texts name the operation this way.
std::string Operation(std::string_view method) {
  std::string op = LowerAscii(method.empty() ? "GET" : method);
  op[0] = UpperAscii(op[0]);
  return op;
}

// The URL as error texts show it: a password never appears.
std::string Shown(const std::string& url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u || !u->has_password()) return url;
  boost::urls::url copy(*u);
  copy.set_password("xxxxx");
  return std::string(copy.buffer());
}

bool SameOrigin(const net::Target& a, const net::Target& b) {
  return a.scheme == b.scheme && EqualFoldAscii(a.host, b.host) && a.port == b.port;
}

bool IsInterim(int status) { return status >= 100 && status < 200 && status != 101; }

void Remove(std::vector<Header>& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return EqualFoldAscii(h.name, name); });
}

bool NeedsLength(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

bhttp::request<bhttp::string_body> Build(const net::Target& t, const Request& req,
                                         const std::optional<net::Proxy>& forward) {
  bhttp::request<bhttp::string_body> r;
  r.method_string(req.method);
  r.target(forward ? t.Absolute() : t.resource);
  r.version(11);
  r.set(bhttp::field::host, t.host_header);
  r.set(bhttp::field::user_agent, kUserAgent);
  for (const auto& h : req.headers) {
    // The URL decides the host; the length follows the body.
    if (EqualFoldAscii(h.name, "Host") || EqualFoldAscii(h.name, "Content-Length")) continue;
    if (EqualFoldAscii(h.name, "User-Agent"))
      r.set(bhttp::field::user_agent, h.value);
    else
      r.insert(h.name, h.value);
  }
  if (forward && !forward->authorization.empty())
    r.set(bhttp::field::proxy_authorization, forward->authorization);
  if (!req.body.empty() || NeedsLength(req.method))
    r.set(bhttp::field::content_length, std::to_string(req.body.size()));
  // One request per connection: nothing is kept for later.
  r.set(bhttp::field::connection, "close");
  r.body() = req.body;
  return r;
}

// One request and its answer on a connection of its own, to an address that reach allows; the
// kind of address it reached goes into reached. The error is the cause alone.
Task<Result<Response>> RoundTrip(Context ctx, const net::Target& t, const Request& req,
                                 std::size_t body_limit, const net::Reach& reach,
                                 AddressKind& reached) {
  auto conn = co_await net::Connect(ctx, t, reach);
  if (!conn) co_return conn.error();
  reached = conn->reached;
  auto& stream = conn->stream;
  auto watch = ctx.OnDone([&stream] { stream.Close(); });

  auto r = Build(t, req, conn->forward);
  auto [wec, wn] = co_await bhttp::async_write(stream, r, use_tuple);
  if (ctx.Done()) co_return Fail(ctx.Err());
  if (wec) co_return Fail("write: " + net::ErrorText(wec));

  beast::flat_buffer buf;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  // Interim answers (100 Continue, 103 Early Hints) come before the final one and are skipped;
  // 101 ends the exchange like a final answer.
  for (;;) {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    if (req.method == "HEAD") parser->skip(true);
    auto [rec, rn] = co_await bhttp::async_read_header(stream, buf, *parser, use_tuple);
    if (ctx.Done()) co_return Fail(ctx.Err());
    if (rec == bhttp::error::end_of_stream || rec == asio::error::eof ||
        rec == asio::ssl::error::stream_truncated)
      co_return Fail("server closed the connection before answering");
    if (rec) co_return Fail("read response: " + net::ErrorText(rec));
    if (!IsInterim(static_cast<int>(parser->get().result_int()))) break;
  }
  auto& p = *parser;

  Response res;
  res.status = static_cast<int>(p.get().result_int());
  for (const auto& f : p.get())
    res.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  // A redirect's body is never looked at.
  if (IsRedirect(res.status) && !res.Get("Location").empty()) co_return res;

  // What lies beyond body_limit is left unread; the connection goes with it.
  while (!p.is_done() && res.body.size() < body_limit) {
    const std::size_t old = res.body.size();
    const std::size_t want = std::min(kBodyChunk, body_limit - old);
    res.body.resize(old + want);
    p.get().body().data = res.body.data() + old;
    p.get().body().size = want;
    auto [ec, n] = co_await bhttp::async_read(stream, buf, p, use_tuple);
    res.body.resize(old + want - p.get().body().size);
    if (ctx.Done()) co_return Fail(ctx.Err());
    if (ec == bhttp::error::need_buffer) continue;
    if (ec) break;  // a broken body ends early, as a reader of it would see
  }
  co_return res;
}

}  // namespace

std::string Response::Get(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFoldAscii(h.name, name)) return h.value;
  return {};
}

Task<Result<Response>> Do(Context ctx, Request req, std::size_t body_limit) {
  const std::string op = Operation(req.method);
  std::string url = req.url;
  RedirectFollower follow;
  net::Reach reach;  // the first request goes where it is sent
  for (;;) {
    const auto fail = [&](const std::string& cause) {
      return Error{op + " \"" + Shown(url) + "\": " + cause};
    };
    auto target = net::ParseTarget(url);
    if (!target) co_return fail(target.error().text);
    if (target->scheme != "http" && target->scheme != "https")
      co_return fail("unsupported protocol scheme \"" + target->scheme + "\"");

    AddressKind reached = AddressKind::kPublic;
    auto res = co_await RoundTrip(ctx, *target, req, body_limit, reach, reached);
    if (!res) co_return fail(res.error().text);
    if (!reach.redirected) reach = {.redirected = true, .home = reached};
    const std::string location = res->Get("Location");
    auto step = follow.Next(url, res->status, location);
    using Kind = RedirectStep::Kind;
    if (step.kind == Kind::kFinal) co_return std::move(*res);
    if (step.kind == Kind::kBadLocation)
      co_return fail("failed to parse Location header \"" + location + "\": " + step.why);
    if (step.kind == Kind::kUnresolvable)
      co_return fail("failed to resolve Location header \"" + location + "\"");
    auto next_target = net::ParseTarget(step.next);
    url = std::move(step.next);
    if (step.over_limit) co_return fail(std::string(RedirectFollower::kOverLimitText));
    if (step.kind == Kind::kRefused) co_return fail(step.why);
    const bool keeps_body = res->status == 307 || res->status == 308;
    if (keeps_body && !req.body.empty() && next_target && !SameOrigin(*target, *next_target)) {
      // What the user gave for this service goes to it alone.
      co_return fail(
          RefusedText(next_target->Origin(), "the request body is not sent to another origin"));
    }

    // 301, 302 and 303 make the next request a GET without body; 307 and 308 repeat it.
    if (!keeps_body) {
      if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
      if (!req.body.empty()) {
        req.body.clear();
        Remove(req.headers, "Content-Type");
      }
    }
    // Credentials meant for one host do not travel to another.
    if (next_target && next_target->host_header != target->host_header) {
      Remove(req.headers, "Authorization");
      Remove(req.headers, "Cookie");
    }
  }
}

}  // namespace platform::http
