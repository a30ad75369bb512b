// The agent binary under test, started against a service URL, with its page routes at hand.
//
//   auto a = testsupport::RunningAgent::Start(svc.BaseUrl());
//   ASSERT_TRUE(a);
//   EXPECT_EQ(a->Sign(R"({"name":"x"})").status, 200);
//   EXPECT_TRUE(a->WaitPhase("code", 5s));
//
// In a lab namespace (the page then listens on that namespace's loopback, and the page
// routes below are called from inside it):
//   auto a = testsupport::RunningAgent::StartIn(net.home, svc.BaseUrl());
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_records.h"
#include "tests/support/http_probe.h"
#include "tests/support/process.h"

namespace testsupport {

class RunningAgent {
 public:
  // Starts "zrt-agent -no-browser -keep -server <server> <extra...>" and reads its page line.
  // nullptr (with the reason in *why) when it does not print the line in time.
  static std::unique_ptr<RunningAgent> Start(
      const std::string& server, std::vector<std::string> extra = {},
      std::vector<std::pair<std::string, std::string>> env = {}, std::string* why = nullptr);
  // The same, started with `ip netns exec <netns>` (which execs in place, so the process's pid
  // is the agent's); the page routes below then connect from inside netns.
  static std::unique_ptr<RunningAgent> StartIn(
      const std::string& netns, const std::string& server, std::vector<std::string> extra = {},
      std::vector<std::pair<std::string, std::string>> env = {}, std::string* why = nullptr);

  // StartIn with the agent's open-file limit (soft and hard) set to fd_limit by prlimit, which
  // also execs in place. nullptr with *why "no prlimit" when the program is missing.
  static std::unique_ptr<RunningAgent> StartInWithFdLimit(const std::string& netns,
                                                          const std::string& server, int fd_limit,
                                                          std::string* why = nullptr);

  Process& process() { return *proc_; }
  int port() const { return port_; }

  RawReply Consent();
  RawReply Sign(const std::string& body);
  RawReply End();
  // The body of GET /api/state without its line feed.
  std::string StateJson();
  // Polls the state until its "phase" is phase (or the time-out passes).
  bool WaitPhase(const std::string& phase, Millis timeout);
  // Polls until the state's JSON text contains text.
  bool WaitState(const std::string& text, Millis timeout);

 private:
  static std::unique_ptr<RunningAgent> Launch(std::vector<std::string> prefix,
                                              const std::string& server,
                                              std::vector<std::string> extra,
                                              std::vector<std::pair<std::string, std::string>> env,
                                              std::string* why);
  // Runs a page request from inside netns_ (as it is when netns_ is empty).
  RawReply Call(const std::function<RawReply()>& request);

  std::unique_ptr<Process> proc_;
  int port_ = 0;
  std::string netns_;
};

}  // namespace testsupport
