// Start-up as a user meets it: options, the standard-output line, exit statuses, signals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/http_probe.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AgentPath;
using testsupport::Process;

boost::json::array Fixture(const std::string& name) {
  std::ifstream f(std::string(ZRT_FIXTURES) + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return boost::json::parse(ss.str()).as_array();
}

// Rows that end the process before anything is served: help (0) and command-line errors (2).
TEST(Startup, OptionParserRowsEndTheProcess) {
  int checked = 0;
  for (const auto& v : Fixture("flag.json")) {
    const auto& c = v.as_object();
    if (c.at("exit").is_string())
      continue;  // "ok" rows start the agent; the parser tests cover them
    std::vector<std::string> args;
    for (const auto& a : c.at("args").as_array()) args.emplace_back(a.as_string());
    SCOPED_TRACE(std::string(c.at("desc").as_string()));
    Process p(AgentPath(), args);
    auto status = p.Wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.at("exit").as_int64());
    EXPECT_EQ(p.Stderr(), std::string(c.at("stderr").as_string()));
    EXPECT_EQ(p.Stdout(), "");
    ++checked;
  }
  EXPECT_GT(checked, 5);
}

// argv[0] as the shell passed it: an empty name gives "Usage of :", not a line of another shape.
TEST(Startup, HelpWithAnEmptyProgramName) {
  Process p("/bin/bash", {"-c", "exec -a '' \"$0\" -h", AgentPath()});
  auto status = p.Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(p.Stderr().rfind("Usage of :\n  -addr string\n", 0), 0u) << p.Stderr();
  EXPECT_EQ(p.Stdout(), "");
}

TEST(Startup, PrintsThePageLineAndEndsOnSigint) {
  Process p(AgentPath(), {"-no-browser"});
  auto line = p.ReadStdoutLine(5s);
  ASSERT_TRUE(line.has_value()) << p.Stderr();
  const std::string prefix = "Zorvan TV: откройте в браузере http://127.0.0.1:";
  ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
  EXPECT_EQ(line->back(), '/');
  int port = testsupport::PortOf(line->substr(0, line->size() - 1));
  EXPECT_GT(port, 0);
  EXPECT_EQ(testsupport::Get(port, "/api/state").body, "{\"phase\":\"consent\",\"streams\":0}\n");
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(5s), 0);
  EXPECT_EQ(p.Stdout(), "") << "exactly one line on standard output";
}

// An interrupt, a termination and the hang-up of a closed terminal window each end the agent
// as its end button would.
TEST(Startup, EndingSignalsEndWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Process p(AgentPath(), {"-no-browser"});
    ASSERT_TRUE(p.ReadStdoutLine(5s));
    p.Signal(sig);
    EXPECT_EQ(p.Wait(5s), 0);
  }
}

// Started to outlive its terminal (nohup leaves the hang-up ignored), the agent keeps running
// through one.
TEST(Startup, HangUpIgnoredAtStartIsIgnored) {
  Process p("/usr/bin/nohup", {AgentPath(), "-no-browser"});
  ASSERT_TRUE(p.ReadStdoutLine(5s)) << p.Stderr();
  p.Signal(SIGHUP);
  EXPECT_EQ(p.Wait(1s), std::nullopt) << "ended by the hang-up";
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(5s), 0);
}

// The port is held by another program on 127.0.0.1 or on the wildcard address (with or
// without SO_REUSEADDR, as servers often set it): either way the page cannot be served there.
// Under BSD rules a listener that sets SO_REUSEADDR itself would bind 127.0.0.1 beside the
// wildcard one and start.
TEST(Startup, BusyPortIsOneLogLineAndStatusOne) {
  struct Case {
    const char* name;
    in_addr_t held;
    bool holder_reuses;
  } cases[] = {
      {"loopback", INADDR_LOOPBACK, false},
      {"wildcard", INADDR_ANY, false},
      {"wildcard with SO_REUSEADDR", INADDR_ANY, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int one = 1;
    if (c.holder_reuses) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(c.held);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

    Process p(AgentPath(), {"-no-browser", "-addr", addr});
    EXPECT_EQ(p.Wait(5s), 1);
    EXPECT_EQ(p.Stdout(), "");
    std::string err = p.Stderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(addr), std::string::npos) << err;
    EXPECT_NE(err.find("already in use"), std::string::npos) << err;
    close(fd);
  }
}

TEST(Startup, MalformedOrNonIpv4AddrIsStatusOne) {
  for (const char* addr : {"nonsense", "[::1]:0", "127.0.0.1:99999", "127.0.0.1: 5", "127.0.0.1:5 ",
                           "127.0.0.1:+5", "127.0.0.1:-0", "127.0.0.1:0x10", "127.0.0.1:\t5"}) {
    SCOPED_TRACE(addr);
    Process p(AgentPath(), {"-no-browser", "-addr", addr});
    EXPECT_EQ(p.Wait(5s), 1);
    EXPECT_EQ(p.Stdout(), "");
    const std::string err = p.Stderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(std::string("listen tcp4 ") + addr + ": "), std::string::npos) << err;
  }
}

// The mapped form of an IPv4 address is that address, here as everywhere else.
TEST(Startup, MappedListenAddressListensOnTheCarriedAddress) {
  Process p(AgentPath(), {"-no-browser", "-addr", "[::ffff:127.0.0.1]:0"});
  auto line = p.ReadStdoutLine(5s);
  ASSERT_TRUE(line.has_value()) << p.Stderr();
  EXPECT_EQ(line->rfind("Zorvan TV: откройте в браузере http://127.0.0.1:", 0), 0u) << *line;
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(5s), 0);
}

TEST(Startup, SecondSignalDuringEndHasNoEffect) {
  Process p(AgentPath(), {"-no-browser"});
  ASSERT_TRUE(p.ReadStdoutLine(5s));
  p.Signal(SIGINT);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(5s), 0);
}

TEST(Startup, EndRouteEndsTheProcessWithZero) {
  Process p(AgentPath(), {"-no-browser"});
  auto line = p.ReadStdoutLine(5s);
  ASSERT_TRUE(line);
  int port = testsupport::PortOf(line->substr(0, line->size() - 1));
  auto r = testsupport::Post(port, "/api/end", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(p.Wait(5s), 0);
}

TEST(Startup, BrowserFailureIsLoggedAndStartupGoesOn) {
  // With no opener on the search path the start fails; the page must still be served.
  Process p(AgentPath(), {}, {{"PATH", "/nonexistent"}});
  auto line = p.ReadStdoutLine(5s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(p.WaitStderr("browser: ", 5s)) << p.Stderr();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(5s), 0);
}

// The opener gets the URL as one argument and none of the agent's descriptors (the page
// listener above all) beyond the standard three.
TEST(Startup, BrowserGetsTheURLAndNoDescriptorsOfTheAgent) {
  char dir_template[] = "/tmp/zrt-opener-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string report = dir + "/report";
  for (const char* name : {"xdg-open", "open"}) {
    std::ofstream script(dir + "/" + name);
    // Each descriptor from 3 to 9 that the shell holds open (a redirection to it succeeds),
    // without /proc, which not every system has.
    script << "#!/bin/sh\n"
           << "{ echo \"$1\"; for fd in 3 4 5 6 7 8 9; do true 2>/dev/null >&$fd && echo $fd; "
           << "done | tr '\\n' ' '; echo; } > " << report << ".tmp && mv " << report << ".tmp "
           << report << "\n";
    script.close();
    chmod((dir + "/" + name).c_str(), 0755);
  }
  Process p(AgentPath(), {}, {{"PATH", dir + ":/usr/bin:/bin"}});
  auto line = p.ReadStdoutLine(5s);
  ASSERT_TRUE(line);
  std::string got;
  for (int i = 0; i < 50 && got.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    std::ifstream f(report);
    std::stringstream ss;
    ss << f.rdbuf();
    got = ss.str();
  }
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(5s), 0);
  std::filesystem::remove_all(dir);
  const std::string url = line->substr(line->rfind(' ') + 1);
  // The shell itself may hold its script open on a high descriptor; the agent's would be 3 up.
  std::istringstream fds(got.substr(got.find('\n') + 1));
  std::vector<int> inherited;
  for (int fd; fds >> fd;)
    if (fd > 2 && fd < 10) inherited.push_back(fd);
  EXPECT_EQ(got.substr(0, got.find('\n')), url);
  EXPECT_TRUE(inherited.empty()) << "descriptors: " << got;
}

}  // namespace
