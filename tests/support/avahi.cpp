#include "tests/support/avahi.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace lab {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string xmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.close();
  if (!f) throw Error("cannot write " + path.string());
}

std::string serviceFile(const AvahiService& s) {
  std::string host = s.host.empty() ? "" : "<host-name>" + xmlEscape(s.host) + "</host-name>";
  return "<?xml version=\"1.0\" standalone='no'?>\n"
         "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
         "<service-group><name>" +
         xmlEscape(s.name) + "</name><service><type>" + xmlEscape(s.type) + "</type>" + host +
         "<port>" + std::to_string(s.port) + "</port></service></service-group>\n";
}

// The daemon names each service by its file in its log; the files are numbered in order.
std::string serviceFileName(std::size_t i) { return "s" + std::to_string(i) + ".service"; }

}  // namespace

bool AvahiInstalled() { return ::access(kAvahiDaemon, X_OK) == 0; }

Avahi::Avahi(Lab& lab, const std::string& ns, AvahiConfig config) : config_(std::move(config)) {
  char tmpl[] = "/tmp/zrt-avahi-XXXXXX";
  if (!::mkdtemp(tmpl)) throw Error("mkdtemp failed");
  dir_ = tmpl;
  fs::create_directory(dir_ / "services");
  write(dir_ / "avahi-daemon.conf", "[server]\nhost-name=" + config_.host_name +
                                        "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
                                        "allow-interfaces=" +
                                        config_.iface +
                                        "\nenable-dbus=no\n[wide-area]\nenable-wide-area=no\n"
                                        "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
  for (std::size_t i = 0; i < config_.services.size(); ++i) {
    write(dir_ / "services" / serviceFileName(i), serviceFile(config_.services[i]));
  }
  std::string hosts;
  for (const AvahiHost& h : config_.hosts) hosts += h.addr + " " + h.name + "\n";
  write(dir_ / "hosts", hosts);

  // A private /run (its pid file and socket) and the test's files, in the foreground.
  const std::string script = "mount -t tmpfs tmpfs /run && mount --bind " +
                             (dir_ / "services").string() +
                             " /etc/avahi/services && mount --bind " + (dir_ / "hosts").string() +
                             " /etc/avahi/hosts && exec " + kAvahiDaemon + " -f " +
                             (dir_ / "avahi-daemon.conf").string() + " --no-drop-root --no-chroot";
  proc_ = &lab.Start(ns, {"unshare", "--mount", "sh", "-c", script});
}

Avahi::~Avahi() {
  if (proc_) proc_->Stop();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

bool Avahi::WaitReady(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  };
  for (std::size_t i = 0; i < config_.services.size(); ++i) {
    std::string line = "(/etc/avahi/services/" + serviceFileName(i) + ") successfully established";
    if (!proc_->WaitFor(line, left())) return false;
  }
  for (const AvahiHost& h : config_.hosts) {
    if (!proc_->WaitFor("Static host name \"" + h.name + "\" successfully established", left())) {
      return false;
    }
  }
  return true;
}

std::string Avahi::Output() const { return proc_->Output(); }

}  // namespace lab
