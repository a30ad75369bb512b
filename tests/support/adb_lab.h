// The demonstration in a network-namespace lab, for the adb tests and the adb benchmark: the
// lab's device (lab-device, ADB on 192.168.77.10:5555) on the home network, the development
// service and the agent in the home namespace, the user's consent signed through the agent's
// page routes, and the technician's console API called from inside home. Needs root.
//
//   std::string why;
//   auto demo = testsupport::AdbLab::Start(&why);
//   ASSERT_TRUE(demo) << why;
//   auto port = demo->OpenTunnel("192.168.77.10:5555");     // joins first
//   auto adb = testsupport::AdbClient::Start(&demo->lab(), demo->home(), 5041, &why);
//   adb->Connect("127.0.0.1:" + std::to_string(*port), &why);
#pragma once

#include <memory>
#include <string>

#include "internal/platform/base/result.h"
#include "tests/support/agent_run.h"
#include "tests/support/http_probe.h"
#include "tests/support/lab.h"

namespace testsupport {

inline constexpr const char* kLabDeviceAddr = "192.168.77.10";
inline constexpr int kLabDevicePort = 5555;

std::string DevsvcPath();
std::string LabDevicePath();

class AdbLab {
 public:
  // Builds the lab and starts everything up to the agent's code; nullptr with the reason in
  // *why when a step fails.
  static std::unique_ptr<AdbLab> Start(std::string* why);
  ~AdbLab();

  lab::Lab& lab() { return *lab_; }
  const std::string& home() const { return net_->home; }
  const std::string& device_ns() const { return net_->lan1; }
  RunningAgent& agent() { return *agent_; }
  lab::Process& service() { return *svc_; }
  const std::string& code() const { return code_; }

  // A console route, called from inside home as the technician's browser would.
  RawReply Console(const std::string& method, const std::string& target,
                   const std::string& body = "");
  // Joins (the first time) and opens a technician port for target; its port on home's
  // loopback.
  platform::Result<int> OpenTunnel(const std::string& target);
  // The console's view of the agent (GET /api/agent), as JSON text.
  std::string AgentView();

 private:
  AdbLab() = default;

  std::unique_ptr<lab::Lab> lab_;
  std::unique_ptr<lab::HomeNetwork> net_;
  lab::Process* device_ = nullptr;
  lab::Process* svc_ = nullptr;
  int console_port_ = 0;
  std::unique_ptr<RunningAgent> agent_;
  std::string code_;
  bool joined_ = false;
};

}  // namespace testsupport
