// zrt-devsvc: a development service for the agent, with a technician console. For development
// and demonstration only: no accounts, nothing stored, every listener on loopback by default.
//
//   zrt-devsvc [-addr 127.0.0.1:8700] [-console 127.0.0.1:0] [-tunnel-host 127.0.0.1]
//              [-tunnel-ports FROM-TO]
//
// Prints two lines, "service http://HOST:PORT" (what the agent's -server takes) and
// "console http://127.0.0.1:PORT/" (the technician's page), then serves until SIGINT or
// SIGTERM. Log lines go to standard error.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "devsvc/console.h"
#include "devsvc/hub.h"
#include "devsvc/service.h"
#include "internal/platform/base/log.h"
#include "internal/platform/http/server.h"
#include "internal/platform/text/flags.h"

namespace {

// "FROM-TO" (or one port); empty gives any free port.
bool ParseRange(const std::string& s, devsvc::PortRange& out) {
  if (s.empty()) return true;
  auto dash = s.find('-');
  std::string a = s.substr(0, dash), b = dash == std::string::npos ? a : s.substr(dash + 1);
  auto num = [](const std::string& t, std::uint16_t& v) {
    if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos)
      return false;
    unsigned long n = std::stoul(t);
    if (n == 0 || n > 65535) return false;
    v = static_cast<std::uint16_t>(n);
    return true;
  };
  return num(a, out.from) && num(b, out.to) && out.from <= out.to;
}

std::string Shown(const asio::ip::tcp::endpoint& ep) {
  std::string host = ep.address().is_unspecified() ? "127.0.0.1" : ep.address().to_string();
  return "http://" + host + ":" + std::to_string(ep.port());
}

}  // namespace

int main(int argc, char** argv) {
  platform::FlagSet fs("zrt-devsvc");
  std::string* addr = fs.String("addr", "127.0.0.1:8700", "where the agent reaches the service");
  std::string* console =
      fs.String("console", "127.0.0.1:0", "where the technician console listens");
  std::string* tunnel_host =
      fs.String("tunnel-host", "127.0.0.1", "where the technician's tunnel ports listen");
  std::string* tunnel_ports =
      fs.String("tunnel-ports", "", "range of tunnel ports, FROM-TO (default: any free port)");
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string err;
  switch (fs.Parse(args, err)) {
    case platform::FlagSet::Outcome::kHelp:
      std::cerr << err;
      return 0;
    case platform::FlagSet::Outcome::kError:
      std::cerr << err;
      return 2;
    case platform::FlagSet::Outcome::kOk:
      break;
  }
  devsvc::Hub::Options opt;
  opt.tunnel_host = *tunnel_host;
  if (!ParseRange(*tunnel_ports, opt.tunnel_ports)) {
    std::cerr << "zrt-devsvc: bad -tunnel-ports " << *tunnel_ports << " (want FROM-TO)\n";
    return 2;
  }

  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

  auto hub = std::make_shared<devsvc::Hub>(io.get_executor(), opt);
  auto svc = platform::http::Listen(io.get_executor(), *addr);
  if (!svc) {
    std::cerr << "zrt-devsvc: " << svc.error().text << "\n";
    return 1;
  }
  auto con = platform::http::Listen(io.get_executor(), *console);
  if (!con) {
    std::cerr << "zrt-devsvc: " << con.error().text << "\n";
    return 1;
  }
  if (!con->local.address().is_loopback())
    platform::Log("warning: the console listens beyond loopback; it still answers loopback only");
  devsvc::ServeAgents(svc->acceptor, hub);
  devsvc::ServeConsole(con->acceptor, hub);
  std::cout << "service " << Shown(svc->local) << "\n"
            << "console " << Shown(con->local) << "/\n"
            << std::flush;
  platform::Log("development service: no accounts, nothing stored; stop it with Ctrl-C");
  io.run();
  return 0;
}
