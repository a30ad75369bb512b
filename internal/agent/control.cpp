// The control connection: the loop that keeps it up, one connection's life, and dispatch of the
// service's messages.
#include "internal/agent/agent.h"
#include "internal/platform/base/log.h"

namespace agent {

namespace {

// Pauses between attempts grow 1, 2, 4, 8, 16 s and stay there; never reset.
constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kPauseGrowthCap = std::chrono::seconds(15);
// Per received control message; a longer one closes the connection with 1009.
constexpr std::int64_t kControlReadLimit = 1048576;
// Bytes of an error text shown after the connection-lost prefix.
constexpr std::size_t kShortErrorBytes = 80;

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::string short_(const std::optional<Error>& err) {
  if (!err) return "закрыто";
  // The cut counts bytes; a split character is shown as U+FFFD by the JSON writer.
  return err->text.substr(0, kShortErrorBytes);
}

std::string Agent::wsURL(std::string_view path, const platform::QueryValues& query) const {
  std::string url = Server;
  if (auto at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
  url += path;
  url += '?';
  url += platform::EncodeQuery(query);
  return url;
}

Task<void> Agent::run(Context ctx) {
  auto self = shared_from_this();
  std::string resume;
  auto pause = std::chrono::steady_clock::duration(kFirstPause);
  while (!ctx.Done()) {
    set(setters::Connect());
    Error err = co_await session(ctx, resume);
    if (ctx.Done()) co_return;
    set(setters::ConnectionLost("Нет связи с сервером, переподключаемся… (" + short_(err) + ")"));
    // A plain wait: the end of the context is seen when it is over.
    co_await Clock->SleepUntil(Clock->Now() + pause);
    if (pause < kPauseGrowthCap) pause *= 2;
  }
}

Task<Error> Agent::session(Context ctx, std::string& resume) {
  auto self = shared_from_this();
  // Chosen and stored before dialling, so that tasks see this connection's networks even when
  // the dial then fails.
  netx::Nets nets =
      Nets.empty() ? Interfaces->LocalNets() : std::make_shared<const netx::NetList>(Nets);
  nets_ = nets;

  platform::QueryValues query{
      {"id", {id_}},
      {"os", {BuildOS()}},
      {"v", {Version}},
      {"nets", {Join(netx::CIDRs(*nets), ",")}},
      {"consent", {consent_id_}},
      {"resume", {resume}},
  };
  std::string url = wsURL("/ws/agent", query);
  auto dialled = co_await platform::ws::Dial(ctx, std::move(url));
  if (!dialled) co_return dialled.error();
  platform::ws::ConnPtr conn = *dialled;
  conn->SetReadLimit(kControlReadLimit);
  conn_ = conn;

  Error ended;
  for (;;) {
    auto in = co_await conn->Read(ctx);
    if (!in) {
      ended = in.error();
      break;
    }
    // Text or binary makes no difference; a message of the wrong shape is passed over.
    if (auto msg = proto::Decode(in->data, proto::Lists::kCheckOnly)) dispatch(ctx, *msg, resume);
  }
  conn->Drop();
  co_return ended;
}

void Agent::dispatch(const Context& ctx, const proto::Msg& m, std::string& resume) {
  if (m.Type == "code") {
    std::string token = proto::DecodeToken(m.Data).value_or("");
    token_ = token;
    resume = token;
    set(setters::Code(m.Code));
  } else if (m.Type == "open") {
    // Never waited for: a slow tunnel must not delay the next control message.
    asio::co_spawn(ex_, open(ctx, m.Stream, m.Target), platform::LogEscaped{"tunnel"});
  } else if (m.Type == "scan") {
    asio::co_spawn(ex_, scan(m.Req), platform::LogEscaped{"discovery request"});
  } else if (m.Type == "joined") {
    set(setters::Joined());
  } else if (m.Type == "operator_off") {
    set(setters::Away());
  }
}

}  // namespace agent
