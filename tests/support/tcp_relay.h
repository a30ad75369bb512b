// A TCP relay that a test can cut: either in front of one server (every accepted connection is
// joined to the current upstream) or as an HTTP proxy that serves CONNECT requests, with a
// scripted fate per request. Fault tests put it between the agent and the fake service to
// reset connections mid-stream, switch the server behind an address, or play a proxy that
// drops its tunnels, and read from it when each connection attempt came.
//
// Sockets are made on the relay's own loop thread, which starts inside the namespace of the
// thread that calls Start (so lab.RunIn(ns, [&] { return relay.Start(); }) puts both its
// listener and its upstream connects in ns). All members are thread-safe; waits take a time-out.
//
//   testsupport::TcpRelay front({.upstream_port = svc.Port()});
//   ASSERT_TRUE(front.Start());
//   ... the agent dials front.Port() ...
//   front.ResetAll();                      // every relayed connection ends with a reset
//   front.SetUpstream("127.0.0.1", other.Port());
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/base/result.h"
#include "tests/support/fake_records.h"

namespace testsupport {

class TcpRelay {
 public:
  enum class Mode {
    kForward,  // every connection goes to the upstream
    kProxy,    // the client's CONNECT request names where to go
  };
  // What the proxy does with one CONNECT request.
  enum class Fate {
    kRelay,            // "200 Connection established", then the tunnel
    kCloseUnanswered,  // close the connection without an answer
    kCloseAfter200,    // answer 200, then end the connection (a FIN) before relaying anything
  };
  struct Options {
    Mode mode = Mode::kForward;
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    std::string upstream_host = "127.0.0.1";
    std::uint16_t upstream_port = 0;  // kForward
  };

  explicit TcpRelay(Options options);
  ~TcpRelay();  // ends every connection and the loop thread
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  platform::Status Start();
  std::uint16_t Port() const;

  // kForward: where connections accepted from now on go; running ones stay where they are.
  void SetUpstream(std::string host, std::uint16_t port);
  // kProxy: the fate of the next CONNECT requests, in order; kRelay once the queue is empty.
  void QueueFate(Fate fate);

  // Ends every connection under way at once, both sides with a reset (no FIN, no close frame).
  // Returns how many there were.
  std::size_t ResetAll();

  // Every accepted connection, in order: when it came and (kProxy) the CONNECT target.
  struct Accept {
    Clock::time_point at;
    std::string target;  // "host:port"; empty in kForward or before the request was read
  };
  std::vector<Accept> Accepted() const;
  std::size_t AcceptCount() const;
  bool WaitAcceptCount(std::size_t n, Millis timeout);
  // Connections being relayed right now.
  std::size_t Live() const;

  struct Loop;  // the loop's side; public for the .cpp only

 private:
  Options options_;
  std::shared_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace testsupport
