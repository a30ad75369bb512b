// The agent binary under test, started against a service URL, with its page routes at hand.
//
//   auto a = testsupport::RunningAgent::Start(svc.BaseUrl());
//   ASSERT_TRUE(a);
//   EXPECT_EQ(a->Sign(R"({"name":"x"})").status, 200);
//   EXPECT_TRUE(a->WaitPhase("code", 5s));
#pragma once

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
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

}  // namespace testsupport
