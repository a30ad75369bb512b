#include "internal/agent/agent.h"

#include "internal/platform/base/ascii.h"
#include "internal/platform/base/log.h"
#include "internal/platform/os/random.h"
#include "internal/platform/text/json.h"

namespace agent {

std::chrono::nanoseconds PageTimeout = std::chrono::seconds(150);

// A "-dirty" style version text and the server URL are fixed per run; the id is new each run.
Agent::Agent(platform::Executor ex, std::string server, std::string version, std::string id)
    : Server(std::move(server)),
      Version(std::move(version)),
      ex_(std::move(ex)),
      id_(std::move(id)) {
  st_.Phase = "consent";
  auto [done, close] = platform::WithCancel(Context());
  done_ = done;
  close_done_ = close;
}

Result<std::shared_ptr<Agent>> Agent::New(platform::Executor ex, std::string server,
                                          std::string version) {
  auto bytes = platform::SecureRandom(6);
  if (!bytes) return bytes.error();
  std::string id;
  for (unsigned char b : *bytes) platform::AppendHex(id, b, 2);
  while (!server.empty() && server.back() == '/') server.pop_back();
  return std::shared_ptr<Agent>(
      new Agent(std::move(ex), std::move(server), std::move(version), id));
}

State Agent::State() const {
  agent::State s = st_;
  s.Streams = streams_;
  return s;
}

void Agent::set(const Setter& s) { s(st_); }

// A write that does not finish in this time drops the connection; the loop then redials.
constexpr auto kWriteTimeout = std::chrono::seconds(10);

Task<void> Agent::send(proto::Msg m) {
  auto conn = conn_;
  if (!conn) co_return;
  // The outcome is not looked at: a lost message is lost silently.
  std::string json = proto::Encode(m);
  co_await conn->Write(std::move(json), false, kWriteTimeout);
}

Task<void> Agent::End() {
  auto self = shared_from_this();
  proto::Msg end;
  end.Type = "end";
  co_await send(std::move(end));
  set(setters::Ended());
  if (end_) end_();
  close_done_();  // a no-op after the first time
}

std::string EncodeState(const agent::State& s) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("phase");
  w.String(s.Phase);
  if (!s.Code.empty()) {
    w.Key("code");
    w.String(s.Code);
  }
  if (!s.Error.empty()) {
    w.Key("error");
    w.String(s.Error);
  }
  w.Key("streams");
  w.Int(s.Streams);
  w.EndObject();
  return w.Take();
}

namespace setters {
Setter Connect() {
  return [](agent::State& s) {
    s.Phase = "connect";
    s.Error.clear();
  };
}
Setter Code(std::string code) {
  return [code = std::move(code)](agent::State& s) {
    if (s.Phase != "joined" && s.Phase != "away") s.Phase = "code";
    s.Code = code;
    s.Error.clear();
  };
}
Setter Joined() {
  return [](agent::State& s) {
    s.Phase = "joined";
    s.Error.clear();
  };
}
Setter Away() {
  return [](agent::State& s) { s.Phase = "away"; };
}
Setter ConnectionLost(std::string text) {
  return [text = std::move(text)](agent::State& s) { s.Error = text; };
}
Setter Ended() {
  return [](agent::State& s) { s.Phase = "ended"; };
}
Setter LocalNetworkRefused() {
  return [](agent::State& s) { s.Error = kLocalNetworkRefusedText; };
}
Setter LocalNetworkReached() {
  return [](agent::State& s) {
    if (s.Error == kLocalNetworkRefusedText) s.Error.clear();
  };
}
}  // namespace setters

// For a program started from a terminal, macOS asks about (and lists) the terminal app, not the
// program; Terminal.app and ssh sessions are let through without asking.
const std::string_view kLocalNetworkRefusedText =
    "macOS не пускает программу в домашнюю сеть, поэтому мастер не видит телевизор. Откройте "
    "«Системные настройки» → «Конфиденциальность и безопасность» → «Локальная сеть», включите "
    "там приложение, из которого запущена программа (например, iTerm или Visual Studio Code), и "
    "попросите мастера повторить.";
const std::string_view kLocalNetworkRefusedLog =
    "local network: macOS keeps this program off the local network (no route to host); allow "
    "the app that started it (the terminal app) in System Settings > Privacy & Security > "
    "Local Network, then scan again";

void Agent::localNetworkRefused() {
  platform::Log(kLocalNetworkRefusedLog);
  set(setters::LocalNetworkRefused());
}

std::string BuildOS() {
#if defined(__APPLE__)
  std::string os = "darwin";
#elif defined(__linux__)
  std::string os = "linux";
#elif defined(__FreeBSD__)
  std::string os = "freebsd";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return os + "/amd64";
#elif defined(__aarch64__) || defined(__arm64__) || defined(_M_ARM64)
  return os + "/arm64";
#elif defined(__i386__)
  return os + "/386";
#elif defined(__arm__)
  return os + "/arm";
#else
  return os + "/unknown";
#endif
}

}  // namespace agent
