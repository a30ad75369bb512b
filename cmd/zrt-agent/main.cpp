// zrt-agent: start-up. Parses the command line, installs the resolver override, creates the
// agent, serves the local page, prints its address, opens the browser, and waits for the end.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <span>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/netx/netx.h"
#include "internal/platform/base/asio.h"
#include "internal/platform/base/log.h"
#include "internal/platform/dns/resolver.h"
#include "internal/platform/net/tls.h"
#include "internal/platform/os/fd_limit.h"
#include "internal/platform/text/flags.h"

namespace zrt {
extern const char* const kVersion;
}

namespace {

using platform::Task;

// "-nets": comma-separated CIDR texts; entries that do not parse or are not IPv4 are skipped.
netx::NetList ParseNets(std::string_view text) {
  netx::NetList out;
  for (;;) {
    auto comma = text.find(',');
    if (auto net = netx::ParseNet(text.substr(0, comma))) out.push_back(*net);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

void WriteStdout(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Whether sig was ignored when the program started, as nohup leaves SIGHUP.
bool SignalIgnored(int sig) {
  struct sigaction now {};
  return sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

Task<void> WaitForEnd(std::shared_ptr<agent::Agent> a, asio::io_context& io,
                      asio::signal_set& signals) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (signals.async_wait(platform::use_tuple) || a->Done().Wait());
  if (first.index() == 0) {
    signals.async_wait([](auto, int) {});
    co_await a->End();
  }
  io.stop();
}

int Main(std::span<const std::string> args, const std::string& program) {
  platform::FlagSet flags(program);
  std::string* server = flags.String("server", ZRT_DEFAULT_SERVER, "server URL");
  bool* no_browser = flags.Bool("no-browser", false, "do not open the browser");
  std::string* addr = flags.String("addr", "127.0.0.1:0", "where the local page listens");
  std::string* dns = flags.String(
      "dns", "",
      "comma-separated DNS servers (Android: passed by the app, which knows the network's)");
  std::string* nets =
      flags.String("nets", "", "comma-separated local networks, CIDR (Android: passed by the app)");
  bool* keep =
      flags.Bool("keep", false,
                 "keep the session when the page is closed (Android: the notification ends it)");
  std::string err;
  switch (flags.Parse(args, err)) {
    case platform::FlagSet::Outcome::kHelp:
      std::fputs(err.c_str(), stderr);
      return 0;
    case platform::FlagSet::Outcome::kError:
      std::fputs(err.c_str(), stderr);
      return 2;
    case platform::FlagSet::Outcome::kOk:
      break;
  }

  platform::RaiseOpenFileLimit();
  asio::io_context io(1);
  platform::dns::UseDNS(*dns);
  if (*keep) agent::PageTimeout = std::chrono::nanoseconds::zero();

  auto made = agent::Agent::New(io.get_executor(), *server, zrt::kVersion);
  if (!made) {
    platform::Log(made.error().text);
    std::abort();  // no identity without the secure random source
  }
  auto a = *made;
  a->Nets = ParseNets(*nets);

  auto url = a->ServeUI(*addr);
  if (!url) {
    platform::Log(url.error().text);
    return 1;
  }
  // Taken before the line is printed, so that once the line is out an interrupt always ends
  // the session cleanly. The set stays installed: later signals are taken and do nothing.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // A closed terminal window ends its program with SIGHUP: the session ends as on SIGTERM,
  // unless the agent was started to outlive its terminal (nohup leaves SIGHUP ignored).
  if (!SignalIgnored(SIGHUP)) signals.add(SIGHUP);
  WriteStdout("Zorvan TV: откройте в браузере " + *url + "\n");
  if (!*no_browser) a->OpenPage(*url);
  asio::co_spawn(io, WaitForEnd(a, io, signals), platform::LogEscaped{"start-up"});
  io.run();
  // Whatever tasks still run are cut off where they stand.
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // The TLS settings are the agent's own: no openssl.cnf, wherever it lies, can change them.
  platform::net::IgnoreOpenSSLConfig();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return Main(args, argc > 0 ? argv[0] : "zrt-agent");
}
