// The development service's state: signatures, agents with their codes and tokens, what the
// technician sees of each, and the pairing of technician connections with agent streams.
//
// Everything runs on one event loop thread; nothing here is thread-safe and nothing waits.
// The agent side calls CheckAgent / AttachAgent / AgentMessage / AgentGone for a control
// connection and ClaimStream for a stream dial; the console calls Find, Join, Leave, Scan,
// OpenPort and ClosePort. Nothing is persisted.
//
//   devsvc::Hub hub(io.get_executor(), {});
//   auto id =
//   hub.Sign(R"({"name":"A","phone":"12345","text_sha256":"...","accepted_terms":true})"); auto
//   conn = hub.AttachAgent(query, send_text, drop);    // queues {"type":"code",...}
//   hub.Join(code);                                          // queues {"type":"joined"}
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devsvc/consent.h"
#include "devsvc/tech_port.h"
#include "internal/platform/base/asio.h"
#include "internal/platform/base/result.h"
#include "internal/platform/text/json.h"
#include "internal/proto/msg.h"

namespace devsvc {

using Query = std::map<std::string, std::string, std::less<>>;
using Clock = std::chrono::steady_clock;

// An upgrade that is answered with an HTTP status and a plain-text reason instead.
struct Refusal {
  int status = 0;
  std::string text;
};

struct AgentRecord {
  std::string code;   // six digits, what the user dictates
  std::string token;  // handed to the agent with the code; its stream dials and "resume" carry it
  // As the agent gave them in the query of its latest control connection.
  std::string id, os, version, consent;
  std::vector<std::string> nets;
  Signature signer;

  bool online = false;   // a control connection is up
  bool joined = false;   // the technician is connected
  bool ended = false;    // the agent said "end"
  std::string ended_at;  // "hh:mm:ss" of this service's clock when it did
  std::uint64_t conn = 0;
  int connections = 0;  // control connections so far (resumes included)
  Clock::time_point last_seen{};

  bool scanning = false;
  std::string scan_req;
  int scans = 0;
  std::vector<proto::Device> devices;  // of the latest answer

  // After the end the closed ports stay, so that the console can still show them.
  std::vector<std::shared_ptr<TechPort>> ports;
  std::deque<std::string> events;  // "hh:mm:ss text", newest last

  std::function<void(std::string)> send;  // one text message on the current connection
  std::function<void()> drop;

  // What the console has seen of it: logged once each, so that a script can wait for the
  // technician to have seen the end before it stops the service.
  bool followed = false;
  bool end_shown = false;
};

struct StreamClaim {
  std::shared_ptr<tcp::socket> tech;
  std::shared_ptr<PortStats> stats;
  std::string code;
};

class Hub {
 public:
  struct Options {
    std::string tunnel_host = "127.0.0.1";  // where technician ports listen
    PortRange tunnel_ports{};
    std::chrono::milliseconds stream_wait{15000};  // for the agent's stream after an "open"
    std::chrono::minutes keep_offline{60};         // a record without connection, for "resume"
  };

  Hub(platform::Executor ex, Options opt);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // {"sha256":..., "text":...}, the answer to the terms request.
  const platform::json::StringMap& Terms() const { return terms_; }
  // A signature accepted gives the new consent id; a refusal its reason for the user.
  platform::Result<std::string> Sign(std::string_view body);

  // ---- control connections
  // Whether a dial with this query may be accepted.
  std::optional<Refusal> CheckAgent(const Query& q) const;
  // Registers an accepted control connection, queues its "code" message (and "joined" again
  // when the technician is with an agent that resumes) and returns the connection's id, or 0
  // when the dial is no longer acceptable.
  std::uint64_t AttachAgent(const Query& q, std::function<void(std::string)> send,
                            std::function<void()> drop);
  void AgentMessage(std::uint64_t conn, std::string_view data);
  void AgentGone(std::uint64_t conn);

  // ---- stream dials: the agent's side of a tunnel, by stream id and token
  struct Claim {
    std::optional<StreamClaim> claim;
    Refusal refusal;
  };
  Claim ClaimStream(const Query& q);
  // The paired tunnel has ended.
  void StreamEnded(const StreamClaim& c, std::string_view why);

  // ---- the technician
  const AgentRecord* Find(std::string_view code) const;
  // The console has shown the record of code: logs "the console is following" the first time
  // and "the console has shown the end" the first time after the end.
  void Shown(std::string_view code);
  platform::Status Join(std::string_view code);
  platform::Status Leave(std::string_view code);
  // Sends "scan"; the answer's devices land in the record.
  platform::Result<std::string> Scan(std::string_view code);
  // A new technician port for target; each connection to it asks the agent for a tunnel.
  platform::Result<std::uint16_t> OpenPort(std::string_view code, std::string target);
  platform::Status ClosePort(std::string_view code, std::uint16_t port);

  std::size_t PendingStreams() const { return pending_.size(); }

 private:
  struct Pending {
    std::string code;
    std::string token;
    std::shared_ptr<tcp::socket> tech;
    std::shared_ptr<PortStats> stats;
    std::shared_ptr<asio::steady_timer> timer;
  };

  AgentRecord* Live(std::string_view code, bool need_joined, platform::Error& err);
  AgentRecord* ByConn(std::uint64_t conn);
  void Event(AgentRecord& a, std::string text);
  void Send(AgentRecord& a, const proto::Msg& m);
  // Closes the ports and fails their waiting connections; keep leaves them in the record.
  void ClosePorts(AgentRecord& a, bool keep = false);
  void FailPending(const std::string& sid, std::string why);
  void TechConnected(const std::shared_ptr<TechPort>& port, std::shared_ptr<tcp::socket> s,
                     const std::string& code);
  std::string NewCode() const;
  void Expire();

  platform::Executor ex_;
  Options opt_;
  platform::json::StringMap terms_;
  std::map<std::string, Signature, std::less<>> consents_;
  std::deque<std::string> consent_order_;
  std::map<std::string, std::unique_ptr<AgentRecord>, std::less<>> agents_;  // by code
  std::map<std::uint64_t, std::string> conns_;                               // conn id → code
  std::map<std::string, Pending, std::less<>> pending_;                      // by stream id
  std::uint64_t next_conn_ = 1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for callbacks that outlive us
};

}  // namespace devsvc
