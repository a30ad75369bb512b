// The running agent: its identity, public state, control connection, consent and signing,
// stream tunnels and discovery requests, and the local page server (ui.cpp).
//
// Everything runs on one event loop; the agent's fields are touched only from it, so the
// state and write locks of a threaded design become plain sequencing here, and one write in
// flight per WebSocket is the connection's own write queue.
//
//   auto a = agent::Agent::New(io.get_executor(), server, version);
//   auto url = (*a)->ServeUI("127.0.0.1:0");
//   co_await (*a)->Done().Wait();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/netx/netx.h"
#include "internal/platform/async/clock.h"
#include "internal/platform/async/context.h"
#include "internal/platform/base/asio.h"
#include "internal/platform/base/result.h"
#include "internal/platform/os/local_network.h"
#include "internal/platform/text/json.h"
#include "internal/platform/text/query.h"
#include "internal/platform/ws/websocket.h"
#include "internal/proto/msg.h"

namespace agent {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::Task;

// The public state the page polls.
struct State {
  std::string Phase;  // "consent", "connect", "code", "joined", "away", "ended"
  std::string Code;
  std::string Error;
  std::int64_t Streams = 0;
  friend bool operator==(const State&, const State&) = default;
};

// {"phase":…,"code":…,"error":…,"streams":…} with empty code and error left out.
std::string EncodeState(const State& s);

// A setter changes a State in place; it takes no lock and calls nothing.
using Setter = std::function<void(State&)>;
namespace setters {
Setter Connect();
Setter Code(std::string code);
Setter Joined();
Setter Away();
Setter ConnectionLost(std::string text);
Setter Ended();
// The system keeps the agent off the local network: the error text says what to allow.
Setter LocalNetworkRefused();
// The local network was reached: a refusal's text goes, any other error text stays.
Setter LocalNetworkReached();
}  // namespace setters

// What the page shows while the system keeps the agent off the local network (macOS's Local
// Network privacy, internal/platform/os/local_network.h), and the log line that goes with it.
extern const std::string_view kLocalNetworkRefusedText;
extern const std::string_view kLocalNetworkRefusedLog;

// The error shown while the control connection is down: "закрыто" for none, else the text cut
// to its first 80 bytes.
std::string short_(const std::optional<Error>& err);

// "<system>/<processor>" of this build, e.g. "linux/amd64".
std::string BuildOS();

// What opens the page in the user's browser, behind one seam so that tests can see the call
// instead of a browser starting.
class Browser {
 public:
  virtual ~Browser() = default;
  // Starts opening url without waiting for it; the error of starting, or none.
  virtual Status Open(const std::string& url) = 0;
};

// The system's default browser (OpenBrowser, ui.h).
std::shared_ptr<Browser> SystemBrowser();

// How long the page may go without polling before the session ends; 0 or less: never.
extern std::chrono::nanoseconds PageTimeout;

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // id from the secure random source; its failure is the caller's fatal error.
  static Result<std::shared_ptr<Agent>> New(platform::Executor ex, std::string server,
                                            std::string version);

  const std::string Server;
  const std::string Version;
  // Networks of the command line; written by start-up before ServeUI, then only read.
  netx::NetList Nets;
  // What the page watchdog and the pauses between control connections keep time on: the
  // system's monotonic clock unless a test puts its own here before ServeUI and Sign.
  std::shared_ptr<platform::Clock> Clock = platform::SteadyClock();
  // Where a control connection takes this computer's networks from when Nets is empty: the
  // system's interfaces unless a test puts its own here before Sign.
  std::shared_ptr<netx::Interfaces> Interfaces = netx::SystemInterfaces();
  // What OpenPage starts: the system's default browser unless a test puts its own here.
  std::shared_ptr<agent::Browser> Browser = SystemBrowser();
  // Whether the system may keep the agent off the local network (macOS 15 and later); a test
  // puts true here before Sign to see the agent's answer to such a refusal on Linux.
  bool LocalNetworkPrivacy = platform::os::LocalNetworkPrivacy();

  const std::string& id() const { return id_; }
  platform::Executor executor() const { return ex_; }

  agent::State State() const;
  void set(const Setter& s);
  // Writes m on the current control connection, or drops it silently when there is none.
  Task<void> send(proto::Msg m);
  // Sends "end", enters "ended", stops the connection loop, and closes Done (once).
  Task<void> End();
  // Ends (is cancelled) exactly once, by the first End.
  const Context& Done() const { return done_; }

  // Control connection.
  Task<void> run(Context ctx);
  Task<Error> session(Context ctx, std::string& resume);
  std::string wsURL(std::string_view path, const platform::QueryValues& query) const;

  // Consent and signing.
  Task<Result<std::optional<platform::json::StringMap>>> ConsentText();
  Task<Status> Sign(std::string signature);

  // A tunnel for one "open" message.
  Task<void> open(Context ctx, std::string stream, std::string target);
  // A discovery request for one "scan" message.
  Task<void> scan(std::string req);

  // Starts the local page server; returns the page URL.
  Result<std::string> ServeUI(std::string_view addr);
  // Opens url with Browser; a failure is logged as "browser: <its text>" and nothing else.
  void OpenPage(const std::string& url);

  // Read by the tests and the page routes.
  const std::string& consentID() const { return consent_id_; }
  netx::Nets nets() const { return nets_; }
  const std::string& token() const { return token_; }

 private:
  Agent(platform::Executor ex, std::string server, std::string version, std::string id);
  void dispatch(const Context& ctx, const proto::Msg& m, std::string& resume);
  // One log line and the page's error text: what to allow, and where.
  void localNetworkRefused();

  platform::Executor ex_;
  std::string id_;
  std::string consent_id_;
  netx::Nets nets_ = std::make_shared<const netx::NetList>();
  agent::State st_;
  std::string token_;
  platform::ws::ConnPtr conn_;
  std::int64_t streams_ = 0;
  platform::CancelFunc end_;
  Context done_;
  platform::CancelFunc close_done_;
};

}  // namespace agent
