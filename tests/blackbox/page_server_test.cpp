// The local page server seen from a client: guard, routing, content types, HEAD, redirects.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/http_probe.h"
#include "tests/support/proc_stats.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::RawHttp;
using testsupport::RawReply;

class PageServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    agent_ = std::make_unique<Process>(testsupport::AgentPath(),
                                       std::vector<std::string>{"-no-browser", "-keep"});
    auto line = agent_->ReadStdoutLine(5s);
    ASSERT_TRUE(line) << agent_->Stderr();
    port_ = testsupport::PortOf(line->substr(0, line->size() - 1));
  }
  static void TearDownTestSuite() {
    agent_->Signal(SIGINT);
    agent_->Wait(5s);
    agent_.reset();
  }
  static RawReply Req(const std::string& method, const std::string& target,
                      const std::string& host_line, const std::string& extra = "") {
    return RawHttp(port_,
                   method + " " + target + " HTTP/1.1\r\n" + host_line + extra +
                       "Connection: close\r\nContent-Length: 0\r\n\r\n",
                   method == "HEAD");
  }
  static std::string Host() { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  static inline std::unique_ptr<Process> agent_;
  static inline int port_ = 0;
};

TEST_F(PageServer, GuardOnHostAndOrigin) {
  const std::string self = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* name;
    std::string headers;
    int status;
  } cases[] = {
      {"own host", Host(), 200},
      {"no port", "Host: 127.0.0.1\r\n", 403},
      {"other port passes", "Host: 127.0.0.1:1\r\n", 200},
      {"bracketed", "Host: [127.0.0.1]:80\r\n", 200},
      {"localhost", "Host: localhost:" + std::to_string(port_) + "\r\n", 403},
      {"ipv6 loopback", "Host: [::1]:" + std::to_string(port_) + "\r\n", 403},
      {"rebinding name", "Host: evil.example:" + std::to_string(port_) + "\r\n", 403},
      {"no host", "", 403},
      {"origin equal", Host() + "Origin: " + self + "\r\n", 200},
      {"origin empty", Host() + "Origin: \r\n", 200},
      {"origin null", Host() + "Origin: null\r\n", 403},
      {"origin localhost", Host() + "Origin: http://localhost:" + std::to_string(port_) + "\r\n",
       403},
      {"origin trailing slash", Host() + "Origin: " + self + "/\r\n", 403},
      {"origin foreign", Host() + "Origin: http://evil.example\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Req("GET", "/api/state", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n");
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    }
  }
}

// A request of another site's page (another port of 127.0.0.1 is the same site) passes only as
// a top-level GET navigation; browsers send Sec-Fetch-* on every request, other clients none.
TEST_F(PageServer, GuardOnFetchMetadata) {
  auto meta = [](const char* site, const char* mode, const char* dest) {
    std::string h;
    if (site) h += std::string("Sec-Fetch-Site: ") + site + "\r\n";
    if (mode) h += std::string("Sec-Fetch-Mode: ") + mode + "\r\n";
    if (dest) h += std::string("Sec-Fetch-Dest: ") + dest + "\r\n";
    return h;
  };
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string headers;
    int status;  // 405 on POST /api/state: the guard let it through to the router
  } cases[] = {
      {"no metadata", "GET", "/api/state", "", 200},
      {"the page's own poll", "GET", "/api/state", meta("same-origin", "cors", "empty"), 200},
      {"typed into the address bar", "GET", "/", meta("none", "navigate", "document"), 200},
      {"a link on another site", "GET", "/", meta("cross-site", "navigate", "document"), 200},
      {"a link on another port", "GET", "/", meta("same-site", "navigate", "document"), 200},
      {"a navigation before the destination header", "GET", "/",
       meta("cross-site", "navigate", nullptr), 200},
      {"an unknown site value", "GET", "/api/state", meta("cross-galaxy", "no-cors", "image"), 200},
      {"a frame of another site", "GET", "/", meta("cross-site", "navigate", "iframe"), 403},
      {"a frame of another port", "GET", "/", meta("same-site", "navigate", "iframe"), 403},
      {"an old-style frame", "GET", "/", meta("cross-site", "navigate", "frame"), 403},
      {"an object", "GET", "/", meta("cross-site", "navigate", "object"), 403},
      {"an embed", "GET", "/", meta("same-site", "navigate", "embed"), 403},
      {"a no-cors fetch of the state", "GET", "/api/state", meta("cross-site", "no-cors", "empty"),
       403},
      {"an image of another port", "GET", "/api/state", meta("same-site", "no-cors", "image"), 403},
      {"a script include", "GET", "/", meta("cross-site", "no-cors", "script"), 403},
      {"a cors fetch of another port", "GET", "/api/state", meta("same-site", "cors", "empty"),
       403},
      {"no mode", "GET", "/", meta("cross-site", nullptr, "document"), 403},
      {"a form post", "POST", "/api/state", meta("cross-site", "navigate", "document"), 403},
      {"a head navigation", "HEAD", "/", meta("cross-site", "navigate", "document"), 403},
      {"a same-origin post", "POST", "/api/state", meta("same-origin", "cors", "empty"), 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Req(c.method, c.target, Host(), c.headers);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status == 403 && std::string(c.method) != "HEAD") {
      EXPECT_EQ(r.body, "forbidden\n");
    }
  }
}

// No answer may show in another page's frame; the page also limits itself to its own inline
// style and script (by hash), and to requests of its own origin.
TEST_F(PageServer, EveryAnswerRefusesFraming) {
  const std::regex page_policy(
      "default-src 'self'; script-src 'sha256-[A-Za-z0-9+/]{43}='; "
      "style-src 'sha256-[A-Za-z0-9+/]{43}='; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'");
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string host;
    int status;
    bool page;
  } cases[] = {
      {"the page", "GET", "/", Host(), 200, true},
      {"the page on another path", "GET", "/some/path", Host(), 200, true},
      {"the page's head", "HEAD", "/", Host(), 200, true},
      {"the state", "GET", "/api/state", Host(), 200, false},
      {"the guard's refusal", "GET", "/", "Host: evil.example:1\r\n", 403, false},
      {"405", "POST", "/api/state", Host(), 405, false},
      {"307", "GET", "//api/state", Host(), 307, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Req(c.method, c.target, c.host);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("x-frame-options"), "DENY");
    EXPECT_EQ(r.headers.count("content-security-policy"), 1u);
    const std::string policy = r.Header("content-security-policy");
    if (c.page) {
      EXPECT_TRUE(std::regex_match(policy, page_policy)) << policy;
    } else {
      EXPECT_EQ(policy, "frame-ancestors 'none'");
    }
  }
}

// An absolute-form target names the host itself, whatever its scheme; the Host header, good as
// it is here, is then not what the guard reads.
TEST_F(PageServer, GuardReadsTheAuthorityOfAnAbsoluteTarget) {
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"http://127.0.0.1:1/api/state", 200},
      {"HTTPS://127.0.0.1:1/api/state", 200},
      {"ftp://127.0.0.1:1/api/state", 200},
      {"http://evil.com/api/state", 403},
      {"https://evil.com:443/api/state", 403},
      {"ftp://evil.com/api/state", 403},
      {"ws://evil.com/api/state", 403},
      {"x-y.z+1://evil.com:5/api/state", 403},
      {"ftp://evil.com?x=1", 403},
      {"ftp://127.0.0.1:1@evil.com/api/state", 403},
      {"ftp://evil.com@127.0.0.1:1/api/state", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Req("GET", c.target, Host());
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n");
    }
  }
}

TEST_F(PageServer, CrossSitePostsAreRefusedBeforeAnyRoute) {
  for (const char* path : {"/api/end", "/api/sign"}) {
    SCOPED_TRACE(path);
    auto r = Req("POST", path, Host(), "Origin: http://evil.example\r\n");
    EXPECT_EQ(r.status, 403);
  }
  // The agent is still there: the forged end did not end it.
  EXPECT_EQ(Req("GET", "/api/state", Host()).status, 200);
}

TEST_F(PageServer, RoutingTable) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* allow;         // expected Allow header, or nullptr
    const char* content_type;  // expected Content-Type, or nullptr
  } cases[] = {
      {"GET", "/", 200, nullptr, "text/html; charset=utf-8"},
      {"GET", "/favicon.ico", 200, nullptr, "text/html; charset=utf-8"},
      {"GET", "/api/end", 200, nullptr, "text/html; charset=utf-8"},
      {"GET", "/api/sign", 200, nullptr, "text/html; charset=utf-8"},
      {"GET", "/api/state/", 200, nullptr, "text/html; charset=utf-8"},
      {"GET", "/api/state", 200, nullptr, "text/plain; charset=utf-8"},
      {"POST", "/api/state", 405, "GET, HEAD", "text/plain; charset=utf-8"},
      {"PUT", "/", 405, "GET, HEAD", "text/plain; charset=utf-8"},
      {"DELETE", "/anything", 405, "GET, HEAD", "text/plain; charset=utf-8"},
      {"PUT", "/api/sign", 405, "GET, HEAD, POST", "text/plain; charset=utf-8"},
      {"DELETE", "/api/end", 405, "GET, HEAD, POST", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = Req(c.method, c.target, Host());
    EXPECT_EQ(r.status, c.status);
    if (c.allow) {
      EXPECT_EQ(r.Header("allow"), c.allow);
    }
    if (c.status == 405) {
      EXPECT_EQ(r.body, "Method Not Allowed\n");
    }
    if (c.content_type) {
      EXPECT_EQ(r.Header("content-type"), c.content_type);
    }
  }
}

TEST_F(PageServer, UncleanPathsRedirectWith307KeepingTheQuery) {
  std::ifstream f(std::string(ZRT_FIXTURES) + "/path_clean.json");
  std::stringstream ss;
  ss << f.rdbuf();
  const boost::json::value cases = boost::json::parse(ss.str());
  for (const auto& v : cases.as_array()) {
    const auto& c = v.as_object();
    std::string target(c.at("request_target").as_string());
    SCOPED_TRACE(target);
    for (const char* method : {"GET", "POST"}) {
      auto r = Req(method, target, Host());
      if (c.at("redirect").as_bool()) {
        EXPECT_EQ(r.status, 307) << method;
        EXPECT_EQ(r.Header("location"), std::string(c.at("location").as_string()));
      } else {
        EXPECT_NE(r.status, 307) << method;
      }
    }
  }
}

TEST_F(PageServer, HeadAnswersWithoutBodyAndCountsAsPoll) {
  auto get = Req("GET", "/", Host());
  auto head = Req("HEAD", "/", Host());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), std::to_string(get.body.size()));
  auto raw =
      RawHttp(port_, "HEAD /api/state HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n", true);
  EXPECT_EQ(raw.status, 200);
  // Nothing follows the head on the wire.
  EXPECT_EQ(raw.raw.substr(raw.raw.find("\r\n\r\n") + 4), "");
}

TEST_F(PageServer, PageIsTheEmbeddedDocument) {
  auto r = Req("GET", "/some/path", Host());
  EXPECT_NE(r.body.find("<title>Zorvan TV — подключение мастера</title>"), std::string::npos);
  EXPECT_EQ(Req("GET", "/", Host()).body, r.body);
}

TEST_F(PageServer, FreshStateAndKeepAlive) {
  // Two requests on one connection: the server keeps it open between answers.
  std::string req = "GET /api/state HTTP/1.1\r\n" + Host() + "\r\n";
  auto r = RawHttp(port_, req + req.substr(0, req.size() - 2) + "Connection: close\r\n\r\n", false,
                   std::chrono::seconds(5), true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(std::count(r.raw.begin(), r.raw.end(), '{'), 2) << r.raw;
  EXPECT_EQ(r.body, "{\"phase\":\"consent\",\"streams\":0}\n");
}

// Only the sign route reads a body. Every other answer comes as soon as the head is in, even
// when the announced body never follows, and closes the connection, whose next bytes would be
// that body.
TEST_F(PageServer, RoutesThatReadNoBodyAnswerWithoutWaitingForIt) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"state with a length", "GET /api/state HTTP/1.1\r\n" + Host() + "Content-Length: 10\r\n\r\n",
       200},
      {"state expecting 100",
       "GET /api/state HTTP/1.1\r\n" + Host() +
           "Content-Length: 10\r\nExpect: 100-continue\r\n\r\n",
       200},
      {"state with chunks to come",
       "GET /api/state HTTP/1.1\r\n" + Host() + "Transfer-Encoding: chunked\r\n\r\n", 200},
      {"page with a length", "GET / HTTP/1.1\r\n" + Host() + "Content-Length: 10\r\n\r\n", 200},
      {"405", "POST /api/state HTTP/1.1\r\n" + Host() + "Content-Length: 10\r\n\r\n", 405},
      {"405 expecting 100",
       "PUT /api/sign HTTP/1.1\r\n" + Host() + "Content-Length: 10\r\nExpect: 100-continue\r\n\r\n",
       405},
      {"307", "POST //api/end HTTP/1.1\r\n" + Host() + "Content-Length: 10\r\n\r\n", 307},
      {"403", "POST /api/end HTTP/1.1\r\nHost: evil.example:1\r\nContent-Length: 10\r\n\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RawHttp(port_, c.request, false, 5s);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.raw.rfind("HTTP/1.1 100", 0), std::string::npos) << "no interim answer: " << r.raw;
    EXPECT_EQ(r.Header("connection"), "close") << r.raw;
  }
  // The server goes on serving.
  EXPECT_EQ(Req("GET", "/api/state", Host()).status, 200);
}

TEST_F(PageServer, EndRouteEndsTheAgent) {
  // Last in this suite: it ends the shared agent.
  auto first = Req("POST", "/api/end", Host());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "ok");
  EXPECT_EQ(agent_->Wait(5s), 0);
}

// The end route answers and ends the session without the body it was promised.
TEST(PageServerEnd, EndWithABodyThatNeverComes) {
  for (const char* extra :
       {"Content-Length: 10\r\n", "Content-Length: 10\r\nExpect: 100-continue\r\n"}) {
    SCOPED_TRACE(extra);
    Process agent(testsupport::AgentPath(), {"-no-browser", "-keep"});
    auto line = agent.ReadStdoutLine(5s);
    ASSERT_TRUE(line) << agent.Stderr();
    const int port = testsupport::PortOf(line->substr(0, line->size() - 1));
    auto r = RawHttp(port,
                     "POST /api/end HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                         extra + "\r\n",
                     false, 5s);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(agent.Wait(5s), 0);
  }
}

// At the cap a new connection closes the one that has waited longest for a request, so that
// peers that connect and say nothing cannot keep the page out; the cap itself holds.
TEST(PageServerCap, TheLongestWaitingConnectionGivesWayToANewOne) {
  constexpr int kCap = 32;
  Process agent(testsupport::AgentPath(), {"-no-browser", "-keep"});
  auto line = agent.ReadStdoutLine(5s);
  ASSERT_TRUE(line) << agent.Stderr();
  const int port = testsupport::PortOf(line->substr(0, line->size() - 1));
  const std::string request =
      "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  // Idle peers: connected, nothing said. Once the agent holds them all, the first one asks and
  // is answered, which makes the second the one that has waited longest.
  const std::size_t fds = testsupport::SettledFds(agent.pid());
  std::vector<std::unique_ptr<testsupport::RawConn>> idle;
  for (int i = 0; i < kCap; ++i) {
    idle.push_back(std::make_unique<testsupport::RawConn>(port));
    ASSERT_TRUE(idle.back()->Connected());
  }
  for (auto until = std::chrono::steady_clock::now() + 5s;
       testsupport::OpenFds(agent.pid()) < fds + kCap && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(idle.front()->Send(request));
  EXPECT_NE(idle.front()->ReadUntil("streams", 5s).find("\"streams\":0"), std::string::npos);

  // Whether conn's peer has closed it, waiting up to timeout for that.
  auto closed = [](testsupport::RawConn& conn, std::chrono::milliseconds timeout) {
    conn.ReadUntil("\x01never sent", timeout);
    return conn.PeerClosed();
  };
  std::vector<std::unique_ptr<testsupport::RawConn>> late;
  for (std::size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each new peer is kept, so that the server stays at the cap.
    late.push_back(std::make_unique<testsupport::RawConn>(port));
    ASSERT_TRUE(late.back()->Connected());
    ASSERT_TRUE(late.back()->Send(request));
    EXPECT_NE(late.back()->ReadUntil("streams", 5s).find("HTTP/1.1 200"), std::string::npos)
        << late.back()->ReadUntil("", 0ms);
    // One more of the silent peers was closed, the one that had waited longest.
    EXPECT_TRUE(closed(*idle[round + 1], 2s)) << "peer " << round + 1;
    for (std::size_t i = 0; i < idle.size(); ++i) {
      EXPECT_EQ(closed(*idle[i], 20ms), i >= 1 && i <= round + 1) << "peer " << i;
    }
  }
  // The peer that was answered first waited less long than the silent ones and is still there.
  EXPECT_FALSE(idle.front()->PeerClosed());
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(5s), 0);
}

}  // namespace
