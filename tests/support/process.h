// Runs a child process for black-box tests: arguments, extra environment, captured standard
// output and error, signals, and waiting with a time-out.
//
//   testsupport::Process p(testsupport::AgentPath(), {"-no-browser"});
//   auto line = p.ReadStdoutLine(std::chrono::seconds(5));
//   p.Signal(SIGINT);
//   auto status = p.Wait(std::chrono::seconds(5));   // exit status, or nullopt on time-out
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The built agent binary.
std::string AgentPath();

class Process {
 public:
  Process(std::string path, std::vector<std::string> args,
          std::vector<std::pair<std::string, std::string>> env = {});
  ~Process();  // kills and reaps the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // One line of standard output without its "\n"; nullopt when none came in time.
  std::optional<std::string> ReadStdoutLine(std::chrono::milliseconds timeout);
  void Signal(int sig);
  // The exit status (or 128 + signal); nullopt when the child still runs after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything the child wrote so far (reads what is pending).
  std::string Stdout();
  std::string Stderr();
  // Waits until standard error holds text, or the time-out passes.
  bool WaitStderr(const std::string& text, std::chrono::milliseconds timeout);

 private:
  void Drain(int fd, std::string& into, int timeout_ms);
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
  std::optional<int> status_;
};

}  // namespace testsupport
