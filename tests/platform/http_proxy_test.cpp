// The HTTP and WebSocket clients through a real HTTP proxy (tinyproxy, started here): absolute
// requests for plain http, CONNECT tunnels for https, ws and wss, NO_PROXY, and credentials.
//
// Loopback targets are never proxied, so the targets sit on a private address. The whole test
// process moves into a network namespace of its own first (the address lives on that
// namespace's loopback interface), which disappears with the process: nothing here touches the
// machine's network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/platform/http/client.h"
#include "internal/platform/ws/websocket.h"
#include "tests/support/http_test_server.h"
#include "tests/support/lab.h"
#include "tests/support/run_loop.h"
#include "tests/support/test_pki.h"
#include "tests/support/ws_test_server.h"

namespace {

using platform::Context;
using platform::Task;
using platform::http::Do;
using platform::http::Request;
using testsupport::Answer;
using testsupport::HttpTestServer;
using testsupport::RawRequest;
using testsupport::RunLoop;
using testsupport::ScopedEnv;
using testsupport::ServerWs;
using testsupport::WsTestServer;

// Builds the request as a named object: g++ 12 corrupts aggregate temporaries written inside a
// co_await expression, so tests never pass a braced Request there.
Task<platform::Result<platform::http::Response>> Fetch(Context ctx, std::string method,
                                                       std::string url, std::size_t limit,
                                                       std::string body = "") {
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  co_return co_await Do(std::move(ctx), req, limit);
}

// The program's path through PATH; empty when it is not installed.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

constexpr const char* kTargetIP = "10.99.0.1";

// One tinyproxy on 127.0.0.1, stopped and reaped with the object.
class Tinyproxy {
 public:
  Tinyproxy(const std::string& program, const std::filesystem::path& dir,
            const std::string& basic_auth) {
    port_ = testsupport::DeadPort();
    log_ = (dir / ("tinyproxy-" + std::to_string(port_) + ".log")).string();
    const auto conf = (dir / ("tinyproxy-" + std::to_string(port_) + ".conf")).string();
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                        << "LogFile \"" << log_ << "\"\nLogLevel Connect\nMaxClients 20\n"
                        << "Allow 127.0.0.1\n"
                        << (basic_auth.empty() ? "" : "BasicAuth " + basic_auth + "\n");
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(program.c_str(), "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 250 && !ready_; ++i) {
      asio::io_context ioc;
      asio::ip::tcp::socket s(ioc);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec)
        ready_ = true;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  bool Ready() const { return ready_; }
  std::string URL(const std::string& userinfo = "") const {
    return "http://" + (userinfo.empty() ? "" : userinfo + "@") +
           "127.0.0.1:" + std::to_string(port_);
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  unsigned short port_ = 0;
  std::string log_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class ProxyLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root for a network namespace";
    } else if (program_ = FindProgram("tinyproxy"); program_.empty()) {
      skip_ = "tinyproxy is not installed (apt-get install tinyproxy)";
    } else if (!lab::UnshareNetwork()) {
      skip_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    } else if (std::system("ip link set lo up") != 0 ||
               std::system("ip addr add 10.99.0.1/32 dev lo") != 0) {
      skip_ = "cannot set up the namespace's loopback interface";
    }
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      cleared_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    cleared_.emplace_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", pki_.CAFile()));
    cleared_.emplace_back(std::make_unique<ScopedEnv>("SSL_CERT_DIR", pki_.Dir().string()));
  }

  std::shared_ptr<HttpTestServer> Server(bool tls) {
    return HttpTestServer::Start(
        ioc_.get_executor(), [](const RawRequest& r) { return Answer(200, "reached " + r.target); },
        tls ? testsupport::ServerTLS(leaf_) : nullptr, kTargetIP);
  }

  std::shared_ptr<WsTestServer> WsServer(bool tls) {
    return WsTestServer::Start(
        ioc_.get_executor(),
        [](ServerWs& ws) -> Task<void> {
          ws.text(true);
          co_await ws.async_write(asio::buffer(std::string("through")), platform::use_tuple);
        },
        nullptr, tls ? testsupport::ServerTLS(leaf_) : nullptr, kTargetIP);
  }

  inline static std::string skip_;
  inline static std::string program_;
  testsupport::TestPKI pki_;
  testsupport::CertFiles leaf_ = pki_.Issue("target", {"IP:10.99.0.1"});
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
  asio::io_context ioc_;
};

TEST_F(ProxyLabTest, PlainHttpGoesToTheProxyInAbsoluteForm) {
  Tinyproxy proxy(program_, pki_.Dir(), "");
  ASSERT_TRUE(proxy.Ready());
  auto srv = Server(false);
  ScopedEnv env("HTTP_PROXY", proxy.URL());
  RunLoop(ioc_, [&]() -> Task<void> {
    auto r = co_await Fetch(Context(), "GET", srv->URL("/plain?q=1"), 1024);
    CO_ASSERT_TRUE(r, r.error().text);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "reached /plain?q=1");
  });
  ASSERT_EQ(srv->Requests().size(), 1u);
  // The proxy marks what it forwards.
  EXPECT_NE(srv->Requests()[0].Header("Via").value_or("").find("tinyproxy"), std::string::npos)
      << srv->Requests()[0].raw;
  EXPECT_NE(proxy.Log().find("GET " + srv->URL("/plain?q=1")), std::string::npos) << proxy.Log();
}

TEST_F(ProxyLabTest, HttpsWsAndWssGoThroughConnectTunnels) {
  Tinyproxy proxy(program_, pki_.Dir(), "");
  ASSERT_TRUE(proxy.Ready());
  auto https = Server(true);
  auto wss = WsServer(true);
  auto ws = WsServer(false);
  ScopedEnv secure("HTTPS_PROXY", proxy.URL());
  ScopedEnv plain("HTTP_PROXY", proxy.URL());
  RunLoop(ioc_, [&]() -> Task<void> {
    auto r = co_await Fetch(Context(), "GET", https->URL("/secure"), 1024);
    CO_ASSERT_TRUE(r, r.error().text);
    EXPECT_EQ(r->body, "reached /secure");
    for (const auto& srv : {wss, ws}) {
      SCOPED_TRACE(srv->URL("/ws"));
      auto c = co_await platform::ws::Dial(Context(), srv->URL("/ws"));
      CO_ASSERT_TRUE(c, c.error().text);
      auto m = co_await (*c)->Read(Context());
      CO_ASSERT_TRUE(m, m.error().text);
      EXPECT_EQ(m->data, "through");
    }
  });
  const std::string log = proxy.Log();
  for (auto port : {https->Port(), wss->Port(), ws->Port()}) {
    EXPECT_NE(log.find("CONNECT 10.99.0.1:" + std::to_string(port)), std::string::npos) << log;
  }
  // Inside the tunnel the request is the origin's own.
  ASSERT_EQ(https->Requests().size(), 1u);
  EXPECT_TRUE(https->Requests()[0].raw.starts_with("GET /secure HTTP/1.1\r\n"));
  EXPECT_FALSE(https->Requests()[0].Header("Via"));
}

TEST_F(ProxyLabTest, NoProxyBypassesTheProxy) {
  auto plain = Server(false);
  auto secure = Server(true);
  // A proxy that cannot be reached shows whether it was used.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::DeadPort());
  ScopedEnv http_env("HTTP_PROXY", dead);
  ScopedEnv https_env("HTTPS_PROXY", dead);
  struct Case {
    std::string no_proxy;
    bool bypass;
  } cases[] = {
      {"10.99.0.1", true}, {"other.example, 10.0.0.0/8", true}, {"*", true}, {"10.99.0.2", false},
      {"", false},
  };
  RunLoop(ioc_, [&]() -> Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.no_proxy);
      ScopedEnv no_proxy("NO_PROXY", c.no_proxy);
      for (const auto& srv : {plain, secure}) {
        auto r = co_await Fetch(Context(), "GET", srv->URL("/"), 1024);
        if (c.bypass) {
          EXPECT_TRUE(r) << r.error().text;
        } else {
          CO_ASSERT_TRUE(!r);
          EXPECT_EQ(r.error().text, "Get \"" + srv->URL("/") + "\": proxyconnect tcp: dial tcp " +
                                        dead.substr(7) + ": connect: connection refused");
        }
      }
    }
  });
}

TEST_F(ProxyLabTest, ProxyCredentialsComeFromTheProxyURL) {
  Tinyproxy proxy(program_, pki_.Dir(), "zrt s3cret");
  ASSERT_TRUE(proxy.Ready());
  auto plain = Server(false);
  auto secure = Server(true);
  RunLoop(ioc_, [&]() -> Task<void> {
    {
      ScopedEnv h("HTTP_PROXY", proxy.URL("zrt:s3cret"));
      ScopedEnv s("HTTPS_PROXY", proxy.URL("zrt:s3cret"));
      for (const auto& srv : {plain, secure}) {
        auto r = co_await Fetch(Context(), "GET", srv->URL("/in"), 1024);
        CO_ASSERT_TRUE(r, r.error().text);
        EXPECT_EQ(r->body, "reached /in");
      }
    }
    ScopedEnv h("HTTP_PROXY", proxy.URL());
    ScopedEnv s("HTTPS_PROXY", proxy.URL());
    // Plain http gets the proxy's answer as the answer; a refused tunnel is an error.
    auto r = co_await Fetch(Context(), "GET", plain->URL("/out"), 1024);
    CO_ASSERT_TRUE(r, r.error().text);
    EXPECT_EQ(r->status, 407);
    auto t = co_await Fetch(Context(), "GET", secure->URL("/out"), 1024);
    CO_ASSERT_TRUE(!t);
    EXPECT_EQ(t.error().text, "Get \"" + secure->URL("/out") +
                                  "\": proxy CONNECT 10.99.0.1:" + std::to_string(secure->Port()) +
                                  ": 407 Proxy Authentication Required");
  });
  EXPECT_EQ(plain->Requests().size(), 1u);
  EXPECT_EQ(secure->Requests().size(), 1u);
}

}  // namespace
