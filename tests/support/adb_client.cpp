#include "tests/support/adb_client.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/platform/base/asio.h"

namespace testsupport {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kServerStart = 10s;  // it makes a key at its first start; a second is usual

bool Listening(int port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)}, ec);
  return !ec;
}

}  // namespace

bool AdbInstalled() { return access(kAdb, X_OK) == 0; }

AdbClient::AdbClient(lab::Lab* lab, std::string ns, int port, std::string home)
    : lab_(lab), ns_(std::move(ns)), port_(port), home_(std::move(home)) {}

std::vector<std::string> AdbClient::Command(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"env", "HOME=" + home_, kAdb, "-P", std::to_string(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::unique_ptr<AdbClient> AdbClient::Start(lab::Lab* lab, const std::string& ns, int server_port,
                                            std::string* why) {
  char tmpl[] = "/tmp/zrt-adb-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *why = "mkdtemp failed";
    return nullptr;
  }
  std::unique_ptr<AdbClient> c(new AdbClient(lab, ns, server_port, tmpl));
  std::vector<std::string> server = c->Command({"nodaemon", "server"});
  if (lab) {
    c->in_lab_ = &lab->Start(ns, server);
  } else {
    server.erase(server.begin());
    c->here_ = std::make_unique<Process>("/usr/bin/env", server);
  }
  // No client command may run before the server listens: it would start a server of its own.
  auto listening = [&] {
    return lab ? lab->RunIn(ns, [&] { return Listening(server_port); }) : Listening(server_port);
  };
  for (auto until = std::chrono::steady_clock::now() + kServerStart; !listening();) {
    bool running = lab ? c->in_lab_->Running() : !c->here_->Wait(0ms);
    if (!running || std::chrono::steady_clock::now() > until) {
      *why = "adb server did not listen on port " + std::to_string(server_port) + ": " +
             c->ServerLog();
      return nullptr;
    }
    std::this_thread::sleep_for(20ms);
  }
  return c;
}

AdbClient::~AdbClient() {
  Run({"kill-server"}, 10s);
  if (in_lab_) in_lab_->Stop(SIGTERM, 2s);
  if (here_ && !here_->Wait(2s)) {
    here_->Signal(SIGKILL);
    here_->Wait(2s);
  }
  std::error_code ignored;
  fs::remove_all(home_, ignored);
}

lab::Output AdbClient::Run(const std::vector<std::string>& args, std::chrono::seconds timeout) {
  std::vector<std::string> argv{"timeout", "-s", "KILL", std::to_string(timeout.count())};
  for (auto& a : Command(args)) argv.push_back(a);
  return lab_ ? lab_->Exec(ns_, argv) : lab::Exec(argv);
}

bool AdbClient::Connect(const std::string& target, std::string* out) {
  lab::Output r = Run({"connect", target}, std::chrono::seconds(20));
  *out = r.text;
  return r.status == 0 && r.text.find("connected to " + target) != std::string::npos &&
         r.text.find("failed") == std::string::npos;
}

std::string AdbClient::ServerLog() {
  if (in_lab_) return in_lab_->Output();
  return here_ ? here_->Stderr() + here_->Stdout() : std::string();
}

}  // namespace testsupport
