#include "tests/support/agent_run.h"

#include <thread>

namespace testsupport {

std::unique_ptr<RunningAgent> RunningAgent::Start(const std::string& server, std::vector<std::string> extra,
                                                  std::vector<std::pair<std::string, std::string>> env,
                                                  std::string* why) {
  std::vector<std::string> args{"-no-browser", "-keep", "-server", server};
  args.insert(args.end(), extra.begin(), extra.end());
  auto a = std::unique_ptr<RunningAgent>(new RunningAgent);
  a->proc_ = std::make_unique<Process>(AgentPath(), args, std::move(env));
  auto line = a->proc_->ReadStdoutLine(std::chrono::seconds(5));
  if (!line || line->empty()) {
    if (why) *why = "no page line; stderr: " + a->proc_->Stderr();
    return nullptr;
  }
  a->port_ = PortOf(line->substr(0, line->size() - 1));
  return a;
}

RawReply RunningAgent::Consent() { return Get(port_, "/api/consent"); }

RawReply RunningAgent::Sign(const std::string& body) {
  return Post(port_, "/api/sign", body, "Content-Type: application/json\r\n");
}

RawReply RunningAgent::End() { return Post(port_, "/api/end", ""); }

std::string RunningAgent::StateJson() {
  auto r = Get(port_, "/api/state");
  if (!r.body.empty() && r.body.back() == '\n') r.body.pop_back();
  return r.body;
}

bool RunningAgent::WaitState(const std::string& text, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (StateJson().find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool RunningAgent::WaitPhase(const std::string& phase, Millis timeout) {
  return WaitState("\"phase\":\"" + phase + "\"", timeout);
}

}  // namespace testsupport
