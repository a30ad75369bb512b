// A scriptable stand-in for the remote service, for black-box and browser tests.
//
// It serves, over real sockets on loopback (plain or TLS), what the agent calls: the consent
// endpoints GET /api/consent/text and POST /api/consent, the control WebSocket /ws/agent and the
// stream WebSocket /ws/stream. It runs its own event loop on its own thread, so a test drives it
// with plain blocking calls while the agent under test runs as another process. Every request
// and dial is recorded; answers and upgrade behaviour are scripted per endpoint. All members are
// thread-safe; every wait takes a time-out.
//
//   testsupport::FakeService svc;
//   ASSERT_TRUE(svc.Start());
//   svc.SetSign(testsupport::HttpAnswer::Json(200, R"({"id":"c1"})"));
//   ... start the agent with -server svc.BaseUrl() ...
//   auto agent = svc.WaitAgent(5s);
//   ASSERT_TRUE(agent);
//   EXPECT_EQ(agent->Param("consent"), "c1");
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/base/result.h"
#include "tests/support/fake_conn.h"
#include "tests/support/fake_records.h"

namespace testsupport {

inline constexpr std::string_view kTermsPath = "/api/consent/text";
inline constexpr std::string_view kSignPath = "/api/consent";
inline constexpr std::string_view kAgentPath = "/ws/agent";
inline constexpr std::string_view kStreamPath = "/ws/stream";

// An extra HTTP route, run on the service's loop thread before the built-in ones for every
// non-upgrade request whose path starts with its prefix. It must not block (the Wait* calls
// are off limits there); nullopt passes the request on. Requests it answers are not recorded.
using Route = std::function<std::optional<HttpAnswer>(const HttpRecord&)>;

class FakeService {
 public:
  struct Options {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;     // 0: any free port
    std::string tls_cert_file;  // PEM chain; with tls_key_file switches the service to TLS
    std::string tls_key_file;   // PEM private key
  };

  FakeService();
  explicit FakeService(Options options);
  ~FakeService();  // Stop()
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Binds, listens and starts the loop thread. Once per object.
  platform::Status Start();
  // Ends every connection and the loop thread. Records and handles stay readable.
  void Stop();

  std::uint16_t Port() const;
  // "http://127.0.0.1:PORT", or "https://..." with TLS.
  std::string BaseUrl() const;

  // ---- HTTP
  // The answer for method + path, replacing the earlier one. A path that has answers for other
  // methods only gets 405; a path without any gets 404.
  void SetAnswer(std::string method, std::string path, HttpAnswer answer);
  void SetTerms(HttpAnswer answer);  // GET /api/consent/text
  void SetSign(HttpAnswer answer);   // POST /api/consent
  // Back to the default answers and upgrade modes; records stay.
  void ResetScript();
  void AddRoute(std::string prefix, Route route);

  static const std::string& DefaultTermsText();  // sample terms in Russian with "#" headings
  static HttpAnswer DefaultTerms();  // 200 {"text":DefaultTermsText(),"sha256":"<its hex digest>"}
  static HttpAnswer DefaultSign();   // 200 {"id":"consent-1"}

  std::vector<HttpRecord> Requests() const;  // in arrival order
  std::size_t RequestCount(std::string_view path) const;
  // The next request for path that no earlier WaitRequest for that path returned.
  std::optional<HttpRecord> WaitRequest(std::string_view path, Millis timeout);

  // ---- /ws/agent, the control connection
  // The behaviour of every dial that finds no queued mode.
  void SetAgentMode(UpgradeMode mode);
  // A behaviour for one coming dial; queued ones are used first, in order.
  void QueueAgentMode(UpgradeMode mode);
  std::vector<ConnPtr> Agents() const;  // every dial, whatever its mode, in arrival order
  std::size_t AgentCount() const;
  std::vector<Clock::time_point> AgentDialTimes() const;
  bool WaitAgentCount(std::size_t n, Millis timeout);
  // Waits for an accepted control connection that no earlier WaitAgent returned and returns the
  // newest such one; nullptr on time-out.
  ConnPtr WaitAgent(Millis timeout);
  ConnPtr NewestOpenAgent() const;  // accepted and not ended; nullptr when none

  // ---- /ws/stream, the tunnels: the same, per stream dial
  void SetStreamMode(UpgradeMode mode);
  void QueueStreamMode(UpgradeMode mode);
  std::vector<ConnPtr> Streams() const;
  std::size_t StreamCount() const;
  bool WaitStreamCount(std::size_t n, Millis timeout);
  ConnPtr WaitStream(Millis timeout);
  ConnPtr NewestOpenStream() const;

  struct Core;  // the loop's side; public for the session code in the .cpp only

 private:
  Options options_;
  std::shared_ptr<Core> core_;
  std::thread thread_;
  bool started_ = false;
};

}  // namespace testsupport
