#include "tests/support/agent_run.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <thread>

#include "tests/support/lab.h"

namespace testsupport {

namespace {

// The full path of a program found on PATH (posix_spawn does not search), or name itself.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  dirs += ":/usr/sbin:/sbin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(at, colon - at) + "/" + name;
    if (colon > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  return name;
}

}  // namespace

std::unique_ptr<RunningAgent> RunningAgent::Start(
    const std::string& server, std::vector<std::string> extra,
    std::vector<std::pair<std::string, std::string>> env, std::string* why) {
  return Launch({}, server, std::move(extra), std::move(env), why);
}

std::unique_ptr<RunningAgent> RunningAgent::StartIn(
    const std::string& netns, const std::string& server, std::vector<std::string> extra,
    std::vector<std::pair<std::string, std::string>> env, std::string* why) {
  auto a = Launch({FindProgram("ip"), "netns", "exec", netns}, server, std::move(extra),
                  std::move(env), why);
  if (a) a->netns_ = netns;
  return a;
}

std::unique_ptr<RunningAgent> RunningAgent::StartInWithFdLimit(const std::string& netns,
                                                               const std::string& server,
                                                               int fd_limit, std::string* why) {
  const std::string prlimit = FindProgram("prlimit");
  if (access(prlimit.c_str(), X_OK) != 0) {
    if (why) *why = "no prlimit";
    return nullptr;
  }
  const std::string limit = std::to_string(fd_limit);
  auto a = Launch(
      {FindProgram("ip"), "netns", "exec", netns, prlimit, "--nofile=" + limit + ":" + limit},
      server, {}, {}, why);
  if (a) a->netns_ = netns;
  return a;
}

std::unique_ptr<RunningAgent> RunningAgent::Launch(
    std::vector<std::string> prefix, const std::string& server, std::vector<std::string> extra,
    std::vector<std::pair<std::string, std::string>> env, std::string* why) {
  std::vector<std::string> args{"-no-browser", "-keep", "-server", server};
  args.insert(args.end(), extra.begin(), extra.end());
  auto a = std::unique_ptr<RunningAgent>(new RunningAgent);
  if (prefix.empty()) {
    a->proc_ = std::make_unique<Process>(AgentPath(), args, std::move(env));
  } else {
    std::string program = prefix.front();
    std::vector<std::string> all(prefix.begin() + 1, prefix.end());
    all.push_back(AgentPath());
    all.insert(all.end(), args.begin(), args.end());
    a->proc_ = std::make_unique<Process>(program, all, std::move(env));
  }
  auto line = a->proc_->ReadStdoutLine(std::chrono::seconds(5));
  if (!line || line->empty()) {
    if (why) *why = "no page line; stderr: " + a->proc_->Stderr();
    return nullptr;
  }
  a->port_ = PortOf(line->substr(0, line->size() - 1));
  return a;
}

RawReply RunningAgent::Call(const std::function<RawReply()>& request) {
  if (netns_.empty()) return request();
  RawReply reply;
  std::exception_ptr err;
  // A thread of its own: entering a namespace is for good.
  std::thread t([&] {
    try {
      lab::Lab::Enter(netns_);
      reply = request();
    } catch (...) {
      err = std::current_exception();
    }
  });
  t.join();
  if (err) std::rethrow_exception(err);
  return reply;
}

RawReply RunningAgent::Consent() {
  return Call([&] { return Get(port_, "/api/consent"); });
}

RawReply RunningAgent::Sign(const std::string& body) {
  return Call([&] { return Post(port_, "/api/sign", body, "Content-Type: application/json\r\n"); });
}

RawReply RunningAgent::End() {
  return Call([&] { return Post(port_, "/api/end", ""); });
}

std::string RunningAgent::StateJson() {
  auto r = Call([&] { return Get(port_, "/api/state"); });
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
