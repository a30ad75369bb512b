// fake-service: the test fake of the remote service as a program, for scripts and browser tests.
//
//   fake-service [--bind ADDR] [--port N] [--tls-cert FILE --tls-key FILE | --tls-dir DIR]
//
// Serves what the agent calls (GET /api/consent/text, POST /api/consent, WebSocket /ws/agent and
// /ws/stream; see tests/support/fake_service.h) and, on the same port, a JSON control API under
// /_fake/. Prints exactly one line, "listening http://127.0.0.1:PORT" (or https), then serves
// until SIGINT or SIGTERM. --tls-dir makes a throwaway CA and server certificate (SAN
// DNS:localhost, IP:127.0.0.1) in DIR as ca.pem, server.pem and server.key, and serves TLS.
//
// Control API. Bodies are JSON objects; every field is optional. Answers are JSON; errors are
// {"error":"..."} with 400 (bad body), 404 (unknown path), 405 (wrong method) or 409 (no open
// connection to act on).
//   POST /_fake/terms          {"status":200,"body":"...","content_type":"application/json",
//                               "delay_ms":0,"stall":false}
//                              the answer to GET /api/consent/text → {"ok":true}
//   POST /_fake/sign           the same fields, for POST /api/consent → {"ok":true}
//   POST /_fake/reset          default answers and upgrade modes again; records stay
//   GET  /_fake/requests       every recorded request, in order:
//                              [{"method","target","path","query":{k:v},"headers":{lower-case
//                              name:value},"body"}]
//   GET  /_fake/agents         every /ws/agent dial, in order: [{"index","target","query":{k:v},
//                              "mode","accepted","open","close_code","close_reason"}]
//   GET  /_fake/agent/messages messages from every control connection in arrival order:
//                              [{"agent":index,"binary":false,"data":"..."}]
//   POST /_fake/agent/send     {"text":"..."} a text message, or {"binary":"..."} a binary one,
//                              to the newest open control connection → {"ok":true,"agent":index}
//   POST /_fake/agent/close    {"code":1000,"reason":""} a close frame to it
//   POST /_fake/agent/drop     closes its TCP connection without a close frame
//   POST /_fake/agent/mode     {"mode":"accept|refuse|stall|redirect|close|drop","status":403,
//                              "body":"","location":"","code":1000,"reason":"","once":false}
//                              how later dials are answered; "once" applies it to the next dial
//                              only ("close": accept, then close with code and reason)
//   GET  /_fake/streams        every /ws/stream dial, as /_fake/agents plus "bytes" (received)
//   POST /_fake/stream/send    as agent/send, to the newest open stream connection
//   POST /_fake/stream/close   as agent/close
//   POST /_fake/stream/drop    as agent/drop
//   POST /_fake/stream/mode    as agent/mode
#include <algorithm>
#include <boost/json.hpp>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/asio.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_certs.h"

namespace json = boost::json;
using testsupport::ConnPtr;
using testsupport::FakeService;
using testsupport::HttpAnswer;
using testsupport::HttpRecord;
using testsupport::UpgradeMode;

namespace {

HttpAnswer Reply(int status, const json::value& v) {
  return HttpAnswer::Json(status, json::serialize(v));
}

HttpAnswer Fail(int status, std::string_view text) {
  return Reply(status, json::object{{"error", text}});
}

const HttpAnswer kOk = HttpAnswer::Json(200, R"({"ok":true})");

// Typed reads of optional fields; a field of the wrong type is an error, not a default.
struct Body {
  const json::object& o;
  std::string error;

  std::string Str(std::string_view key, std::string def = {}) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return def;
    if (!v->is_string()) {
      error = std::string(key) + ": want a string";
      return def;
    }
    return std::string(v->as_string());
  }
  std::int64_t Int(std::string_view key, std::int64_t def) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return def;
    if (!v->is_int64()) {
      error = std::string(key) + ": want an integer";
      return def;
    }
    return v->as_int64();
  }
  bool Bool(std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return false;
    if (!v->is_bool()) {
      error = std::string(key) + ": want true or false";
      return false;
    }
    return v->as_bool();
  }
};

json::object QueryJson(const testsupport::QueryMap& q) {
  json::object o;
  for (const auto& [k, v] : q) o[k] = v;
  return o;
}

std::string ModeName(UpgradeMode::Kind k) {
  switch (k) {
    case UpgradeMode::Kind::kAccept:
      return "accept";
    case UpgradeMode::Kind::kRefuse:
      return "refuse";
    case UpgradeMode::Kind::kStall:
      return "stall";
    case UpgradeMode::Kind::kRedirect:
      return "redirect";
    case UpgradeMode::Kind::kCloseAfterAccept:
      return "close";
    case UpgradeMode::Kind::kDrop:
      return "drop";
    case UpgradeMode::Kind::kAcceptThenHold:
      return "hold";
  }
  return "?";
}

json::array ConnsJson(const std::vector<ConnPtr>& conns, bool with_bytes) {
  json::array out;
  for (const auto& c : conns) {
    json::object o{{"index", c->Index()},
                   {"target", c->Target()},
                   {"query", QueryJson(c->Query())},
                   {"mode", ModeName(c->Mode())},
                   {"accepted", c->Accepted()},
                   {"open", c->Accepted() && !c->Closed()},
                   {"close_code", c->CloseCode()},
                   {"close_reason", c->CloseReason()}};
    if (with_bytes) o["bytes"] = c->Bytes().size();
    out.push_back(std::move(o));
  }
  return out;
}

HttpAnswer SetAnswer(FakeService& svc, Body& b, bool terms) {
  HttpAnswer a = terms ? FakeService::DefaultTerms() : FakeService::DefaultSign();
  a.status = static_cast<int>(b.Int("status", a.status));
  a.body = b.Str("body", a.body);
  a.content_type = b.Str("content_type", a.content_type);
  a.delay = testsupport::Millis(b.Int("delay_ms", 0));
  a.stall = b.Bool("stall");
  if (!b.error.empty()) return Fail(400, b.error);
  if (a.status < 100 || a.status > 999) return Fail(400, "status: want 100 to 999");
  terms ? svc.SetTerms(std::move(a)) : svc.SetSign(std::move(a));
  return kOk;
}

std::optional<UpgradeMode> ParseMode(Body& b) {
  std::string m = b.Str("mode", "accept");
  auto status = static_cast<int>(b.Int("status", 0));
  if (m == "accept") return UpgradeMode::Accept();
  if (m == "refuse") return UpgradeMode::Refuse(status ? status : 403, b.Str("body"));
  if (m == "stall") return UpgradeMode::Stall();
  if (m == "redirect") return UpgradeMode::Redirect(b.Str("location"), status ? status : 307);
  if (m == "close") {
    return UpgradeMode::CloseAfterAccept(static_cast<std::uint16_t>(b.Int("code", 1000)),
                                         b.Str("reason"));
  }
  if (m == "drop") return UpgradeMode::Drop();
  b.error = "mode: want accept, refuse, stall, redirect, close or drop";
  return std::nullopt;
}

// The actions on one endpoint's newest open connection, and its mode.
struct EndpointOps {
  std::function<ConnPtr()> newest;
  std::function<void(UpgradeMode)> set_mode, queue_mode;
  const char* none;  // the 409 text

  HttpAnswer Act(std::string_view what, Body& b) {
    if (what == "mode") {
      auto mode = ParseMode(b);
      if (!mode || !b.error.empty()) return Fail(400, b.error);
      b.Bool("once") ? queue_mode(std::move(*mode)) : set_mode(std::move(*mode));
      return kOk;
    }
    ConnPtr c = newest();
    if (what == "send") {
      std::string text = b.Str("text"), binary = b.Str("binary");
      if (!b.error.empty()) return Fail(400, b.error);
      if (!c) return Fail(409, none);
      b.o.contains("binary") ? c->SendBinary(std::move(binary)) : c->SendText(std::move(text));
    } else if (what == "close") {
      auto code = b.Int("code", 1000);
      std::string reason = b.Str("reason");
      if (!b.error.empty()) return Fail(400, b.error);
      if (!c) return Fail(409, none);
      c->Close(static_cast<std::uint16_t>(code), std::move(reason));
    } else if (what == "drop") {
      if (!c) return Fail(409, none);
      c->Drop();
    } else {
      return Fail(404, "unknown control path");
    }
    return Reply(200, json::object{{"ok", true}, {"index", c->Index()}});
  }
};

json::array RequestsJson(const std::vector<HttpRecord>& reqs) {
  json::array out;
  for (const auto& r : reqs) {
    json::object headers;
    for (auto [k, v] : r.headers) {
      std::transform(k.begin(), k.end(), k.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      headers[k] = v;
    }
    out.push_back(json::object{{"method", r.method},
                               {"target", r.target},
                               {"path", r.path},
                               {"query", QueryJson(r.query)},
                               {"headers", std::move(headers)},
                               {"body", r.body}});
  }
  return out;
}

json::array AgentMessagesJson(const std::vector<ConnPtr>& agents) {
  struct Item {
    std::uint64_t seq;
    std::size_t agent;
    testsupport::WsMessage m;
  };
  std::vector<Item> all;
  for (const auto& a : agents) {
    for (auto& m : a->Received()) all.push_back({m.seq, a->Index(), std::move(m)});
  }
  std::sort(all.begin(), all.end(), [](const Item& x, const Item& y) { return x.seq < y.seq; });
  json::array out;
  for (const auto& i : all) {
    out.push_back(json::object{{"agent", i.agent}, {"binary", i.m.binary}, {"data", i.m.data}});
  }
  return out;
}

// The control API: a plain function from request to answer, run on the service's loop thread,
// so it uses only the non-waiting calls of FakeService.
HttpAnswer Control(FakeService& svc, const HttpRecord& r) {
  std::string_view path = r.path;
  path.remove_prefix(std::string_view("/_fake/").size());

  if (r.method == "GET") {
    if (path == "requests") return Reply(200, RequestsJson(svc.Requests()));
    if (path == "agents") return Reply(200, ConnsJson(svc.Agents(), false));
    if (path == "streams") return Reply(200, ConnsJson(svc.Streams(), true));
    if (path == "agent/messages") return Reply(200, AgentMessagesJson(svc.Agents()));
    return Fail(404, "unknown control path");
  }
  if (r.method != "POST") return Fail(405, "use GET or POST");

  json::object empty;
  json::value parsed;
  if (!r.body.empty()) {
    boost::system::error_code ec;
    parsed = json::parse(r.body, ec);
    if (ec || !parsed.is_object()) return Fail(400, "body: want a JSON object");
  }
  Body b{parsed.is_object() ? parsed.as_object() : empty, {}};

  if (path == "terms") return SetAnswer(svc, b, true);
  if (path == "sign") return SetAnswer(svc, b, false);
  if (path == "reset") {
    svc.ResetScript();
    return kOk;
  }
  EndpointOps agent{
      [&] { return svc.NewestOpenAgent(); }, [&](UpgradeMode m) { svc.SetAgentMode(std::move(m)); },
      [&](UpgradeMode m) { svc.QueueAgentMode(std::move(m)); }, "no open control connection"};
  EndpointOps stream{[&] { return svc.NewestOpenStream(); },
                     [&](UpgradeMode m) { svc.SetStreamMode(std::move(m)); },
                     [&](UpgradeMode m) { svc.QueueStreamMode(std::move(m)); },
                     "no open stream connection"};
  if (path.starts_with("agent/")) return agent.Act(path.substr(6), b);
  if (path.starts_with("stream/")) return stream.Act(path.substr(7), b);
  return Fail(404, "unknown control path");
}

int Usage(const std::string& why) {
  std::cerr << "fake-service: " << why << "\n"
            << "usage: fake-service [--bind ADDR] [--port N] "
               "[--tls-cert FILE --tls-key FILE | --tls-dir DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  FakeService::Options opt;
  std::string tls_dir;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) return Usage("missing value or unknown flag " + a);
    const std::string& v = args[++i];
    if (a == "--bind") {
      opt.bind = v;
    } else if (a == "--port") {
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return Usage("bad port " + v);
      opt.port = static_cast<std::uint16_t>(p);
    } else if (a == "--tls-cert") {
      opt.tls_cert_file = v;
    } else if (a == "--tls-key") {
      opt.tls_key_file = v;
    } else if (a == "--tls-dir") {
      tls_dir = v;
    } else {
      return Usage("unknown flag " + a);
    }
  }

  std::optional<testsupport::TestCerts> certs;
  if (!tls_dir.empty()) {
    auto made = testsupport::TestCerts::Make({}, tls_dir);
    if (!made) {
      std::cerr << "fake-service: " << made.error().text << "\n";
      return 1;
    }
    certs.emplace(std::move(*made));
    opt.tls_cert_file = certs->ServerCert();
    opt.tls_key_file = certs->ServerKey();
  }

  // Signals are caught before the line that tells a script it may start sending them.
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});

  FakeService svc(opt);
  svc.AddRoute("/_fake/", [&svc](const HttpRecord& r) { return Control(svc, r); });
  if (auto s = svc.Start(); !s) {
    std::cerr << s.error().text << "\n";
    return 1;
  }
  std::cout << "listening " << svc.BaseUrl() << "\n" << std::flush;
  io.run();
  svc.Stop();
  return 0;
}
