// Debian's adb client as the technician runs it, with a server of its own: its own port, its
// own HOME (for the key it makes), started in a lab namespace (or here, with no lab) and ended
// by its pid, so that no test meets another's server or leaves one behind.
//
//   auto adb = testsupport::AdbClient::Start(&lab, net.home, 5041, &why);
//   auto r = adb->Run({"connect", "127.0.0.1:17100"});   // "failed to connect" has status 0
//   EXPECT_TRUE(adb->Connect("127.0.0.1:17100", &why));
//   adb->Run({"-s", "127.0.0.1:17100", "shell", "echo", "hello"});
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/lab.h"
#include "tests/support/process.h"

namespace testsupport {

inline constexpr const char* kAdb = "/usr/bin/adb";

// Whether the client is installed here; tests skip without it.
bool AdbInstalled();

class AdbClient {
 public:
  // Starts `adb -P server_port nodaemon server` in ns through lab, or in this namespace when
  // lab is null, and waits until it listens. nullptr with the reason in *why when it does not.
  static std::unique_ptr<AdbClient> Start(lab::Lab* lab, const std::string& ns, int server_port,
                                          std::string* why);
  // Asks the server to end, then makes sure its process has gone.
  ~AdbClient();
  AdbClient(const AdbClient&) = delete;
  AdbClient& operator=(const AdbClient&) = delete;

  // One client command against our server, run to its end; one that outlives timeout is killed
  // (and then has a non-zero status).
  lab::Output Run(const std::vector<std::string>& args,
                  std::chrono::seconds timeout = std::chrono::seconds(60));
  // `adb connect target`, which reports a failure with status 0: true when it says "connected".
  bool Connect(const std::string& target, std::string* out);
  // What the server has logged so far.
  std::string ServerLog();

 private:
  AdbClient(lab::Lab* lab, std::string ns, int port, std::string home);
  std::vector<std::string> Command(const std::vector<std::string>& args) const;

  lab::Lab* lab_;
  std::string ns_;
  int port_;
  std::string home_;
  lab::Process* in_lab_ = nullptr;
  std::unique_ptr<Process> here_;
};

}  // namespace testsupport
