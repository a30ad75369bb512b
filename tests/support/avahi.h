// Debian's avahi-daemon inside a lab namespace, publishing the test's own services and static
// host names until the object goes. It runs without D-Bus, IPv4 only, on one interface, with a
// private /run and the test's files bind-mounted over /etc/avahi/services and /etc/avahi/hosts,
// so nothing of the machine's own configuration is read or changed. It answers a question sent
// from an ordinary port by unicast to that port, with PTR, TXT, SRV and A records.
//
//   lab::Avahi avahi(lab, ns, {.services = {{"Living Room TV", "_adb-tls-connect._tcp", 37145}},
//                              .hosts = {{"172.16.9.9", "far.local"}}});
//   ASSERT_TRUE(avahi.WaitReady(15s)) << avahi.Output();
//
// The namespace needs the interface (eth0 by default) with an address and a route to the mDNS
// group (Lab::MulticastRoute). An Avahi must not outlive its Lab.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/lab.h"

namespace lab {

inline constexpr const char* kAvahiDaemon = "/usr/sbin/avahi-daemon";

// Whether the daemon is installed here; tests skip without it.
bool AvahiInstalled();

struct AvahiService {
  std::string name;  // instance name, any UTF-8
  std::string type;  // e.g. "_adb-tls-connect._tcp"
  int port = 0;
  std::string host;  // the SRV target, e.g. "far.local"; empty: the daemon's own host name
};

// A static host name and its A record, published whatever the interface's addresses are.
struct AvahiHost {
  std::string addr;  // e.g. "172.16.9.9"
  std::string name;  // e.g. "far.local"
};

struct AvahiConfig {
  std::string iface = kDeviceIf;
  std::string host_name = "zrttv";  // published as <host_name>.local with the interface's addresses
  std::vector<AvahiService> services;
  std::vector<AvahiHost> hosts;
};

class Avahi {
 public:
  // Writes the configuration and starts the daemon in ns; throws Error when it cannot.
  Avahi(Lab& lab, const std::string& ns, AvahiConfig config);
  // Stops the daemon, so that it answers no later test, and removes its files.
  ~Avahi();
  Avahi(const Avahi&) = delete;
  Avahi& operator=(const Avahi&) = delete;

  // Waits until every service and host name is established; the daemon probes its names for
  // about 2 s before it answers anything.
  bool WaitReady(std::chrono::milliseconds timeout);
  // What the daemon has written so far (standard output and error).
  std::string Output() const;

 private:
  AvahiConfig config_;
  std::filesystem::path dir_;
  Process* proc_ = nullptr;
};

}  // namespace lab
