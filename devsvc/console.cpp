#include "devsvc/console.h"

#include <boost/url/parse.hpp>

#include "internal/platform/http/local_request.h"
#include "internal/platform/http/router.h"
#include "internal/platform/net/hostport.h"
#include "internal/platform/text/json.h"

namespace devsvc {

extern const std::string_view kConsolePage;

namespace http = platform::http;
namespace json = platform::json;
using platform::Task;

namespace {

http::ServerResponse JsonAnswer(int status, std::string body) {
  http::ServerResponse r;
  r.status = status;
  r.Set("Content-Type", "application/json");
  r.Set("X-Content-Type-Options", "nosniff");
  r.Set("Cache-Control", "no-store");
  r.body = std::move(body) + "\n";
  return r;
}

http::ServerResponse ErrorJson(int status, std::string_view text) {
  json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.String(text);
  w.EndObject();
  return JsonAnswer(status, w.Take());
}

// A missing agent is 404, anything else that the hub refuses is a conflict with its state.
int StatusFor(const platform::Error& e) { return e.text == "no agent with this code" ? 404 : 409; }

http::ServerResponse Done(const platform::Status& s) {
  if (!s) return ErrorJson(StatusFor(s.error()), s.error().text);
  return JsonAnswer(200, R"({"ok":true})");
}

// The request body's object, with the typed fields the console sends.
struct Body {
  std::string code;
  std::string target;
  std::int64_t port = -1;
  std::string error;
};

Body ParseBody(std::string_view text) {
  Body b;
  auto v = json::Parse(text);
  if (!v || !v->IsObject()) {
    b.error = "body: want a JSON object";
    return b;
  }
  for (const auto& [k, m] : v->members) {
    if ((k == "code" || k == "target") && m.IsString()) {
      (k == "code" ? b.code : b.target) = m.str;
    } else if (k == "port" && m.kind == json::Value::Kind::kNumber) {
      char* end = nullptr;
      std::string raw(m.raw);
      long n = std::strtol(raw.c_str(), &end, 10);
      if (*end == '\0') b.port = n;
    }
  }
  if (b.code.empty()) b.error = "code: want the six digits";
  return b;
}

std::string QueryCode(const std::string& target) {
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return {};
  auto it = u->params().find("code");
  return it == u->params().end() ? std::string() : std::string((*it).value);
}

http::Router Routes(std::shared_ptr<Hub> hub) {
  http::Router r;
  r.Handle("GET", "/", [](const http::ServerRequest&) -> Task<http::ServerResponse> {
    http::ServerResponse res;
    res.Set("Content-Type", "text/html; charset=utf-8");
    res.Set("X-Content-Type-Options", "nosniff");
    res.Set("Content-Security-Policy",
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
            "connect-src 'self'; img-src data:; frame-ancestors 'none'");
    res.body = std::string(kConsolePage);
    co_return res;
  });
  r.Handle("GET", "/api/agent",
           [hub](const http::ServerRequest& req) -> Task<http::ServerResponse> {
             std::string code = QueryCode(req.target);
             const AgentRecord* a = hub->Find(code);
             if (!a) co_return ErrorJson(404, "no agent with this code");
             std::string view = AgentJson(*a);
             hub->Shown(code);
             co_return JsonAnswer(200, std::move(view));
           });
  // Each POST route reads the same body and calls one hub operation.
  auto post = [&r, hub](std::string path,
                        std::function<http::ServerResponse(Hub&, const Body&)> fn) {
    r.Handle("POST", std::move(path),
             [hub, fn](const http::ServerRequest& req) -> Task<http::ServerResponse> {
               Body b = ParseBody(co_await req.ReadBody());
               if (!b.error.empty()) co_return ErrorJson(400, b.error);
               co_return fn(*hub, b);
             });
  };
  post("/api/join", [](Hub& h, const Body& b) { return Done(h.Join(b.code)); });
  post("/api/leave", [](Hub& h, const Body& b) { return Done(h.Leave(b.code)); });
  post("/api/scan", [](Hub& h, const Body& b) {
    auto req = h.Scan(b.code);
    if (!req) return ErrorJson(StatusFor(req.error()), req.error().text);
    json::Writer w;
    w.BeginObject();
    w.Key("req");
    w.String(*req);
    w.EndObject();
    return JsonAnswer(200, w.Take());
  });
  post("/api/tunnel", [](Hub& h, const Body& b) {
    auto port = h.OpenPort(b.code, b.target);
    if (!port) return ErrorJson(StatusFor(port.error()), port.error().text);
    return JsonAnswer(200, R"({"port":)" + std::to_string(*port) + "}");
  });
  post("/api/tunnel/close", [](Hub& h, const Body& b) {
    if (b.port <= 0 || b.port > 65535) return ErrorJson(400, "port: want a number");
    return Done(h.ClosePort(b.code, static_cast<std::uint16_t>(b.port)));
  });
  return r;
}

}  // namespace

bool ConsoleGuardAllows(const http::ServerRequest& req) {
  if (!http::FromLoopback(req)) return false;
  // Only the literal loopback address (or localhost) as host: another name that resolves to
  // 127.0.0.1 is how a page of another site would reach us (DNS rebinding).
  std::string host_text = http::RequestHost(req);
  auto hp = platform::SplitHostPort(host_text);
  if (!hp || (hp->host != "127.0.0.1" && hp->host != "localhost")) return false;
  std::string origin = req.Get("Origin");
  return origin.empty() || origin == "http://" + host_text;
}

std::string AgentJson(const AgentRecord& a) {
  json::Writer w;
  w.BeginObject();
  auto str = [&](std::string_view k, std::string_view v) {
    w.Key(k);
    w.String(v);
  };
  auto flag = [&](std::string_view k, bool v) {
    w.Key(k);
    w.Bool(v);
  };
  str("code", a.code);
  str("id", a.id);
  str("os", a.os);
  str("version", a.version);
  str("consent", a.consent);
  w.Key("nets");
  w.BeginArray();
  for (const auto& n : a.nets) w.String(n);
  w.EndArray();
  str("client", a.signer.name);
  str("phone", a.signer.phone);
  flag("grey", a.signer.grey);
  flag("online", a.online);
  flag("joined", a.joined);
  flag("ended", a.ended);
  str("ended_at", a.ended_at);
  w.Key("connections");
  w.Int(a.connections);
  flag("scanning", a.scanning);
  w.Key("devices");
  w.BeginArray();
  for (const auto& d : a.devices) {
    w.BeginObject();
    str("addr", d.Addr);
    str("kind", d.Kind);
    str("name", d.Name);
    w.EndObject();
  }
  w.EndArray();
  w.Key("tunnels");
  w.BeginArray();
  for (const auto& p : a.ports) {
    const PortStats& s = p->Stats();
    w.BeginObject();
    str("host", s.host);
    w.Key("port");
    w.Int(s.port);
    str("target", s.target);
    for (auto [k, v] : {std::pair<std::string_view, std::int64_t>{"waiting", s.waiting},
                        {"open", s.open},
                        {"total", s.total},
                        {"up", static_cast<std::int64_t>(s.up)},
                        {"down", static_cast<std::int64_t>(s.down)}}) {
      w.Key(k);
      w.Int(v);
    }
    str("last_error", s.last_error);
    flag("closed", p->Closed());
    w.EndObject();
  }
  w.EndArray();
  w.Key("events");
  w.BeginArray();
  for (const auto& e : a.events) w.String(e);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

void ServeConsole(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Hub> hub) {
  auto router = std::make_shared<http::Router>(Routes(std::move(hub)));
  http::Serve(std::move(acceptor),
              [router](const http::ServerRequest& req) -> Task<http::ServerResponse> {
                if (!ConsoleGuardAllows(req)) co_return ErrorJson(403, "forbidden");
                co_return co_await router->Route(req);
              });
}

}  // namespace devsvc
