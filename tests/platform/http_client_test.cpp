// The HTTP client against small loopback servers: the bytes it sends, how it reads answers,
// redirects, failures and their texts, cancellation, and TLS verification with certificates
// made for the test.
#include "internal/platform/http/client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/http_test_server.h"
#include "tests/support/run_loop.h"
#include "tests/support/test_pki.h"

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

class HttpClientTest : public ::testing::Test {
 protected:
  // Proxies of the machine running the tests must not get in the way.
  ScopedEnv no_http_proxy_{"HTTP_PROXY", std::nullopt};
  ScopedEnv no_http_proxy_lower_{"http_proxy", std::nullopt};
  ScopedEnv no_https_proxy_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv no_https_proxy_lower_{"https_proxy", std::nullopt};
  asio::io_context ioc_;
};

TEST_F(HttpClientTest, SendsExactlyTheseBytes) {
  auto srv = HttpTestServer::Start(ioc_.get_executor(), [](const RawRequest&) {
    return Answer(201, "made", {{"X-Reply", "yes"}});
  });
  const std::string host = "Host: " + srv->Authority() + "\r\n";
  struct Case {
    const char* name;
    Request req;
    std::string wire;
  } cases[] = {
      {"get",
       {.method = "GET", .url = srv->URL("/api/consent/text")},
       "GET /api/consent/text HTTP/1.1\r\n" + host +
           "User-Agent: zrt-agent\r\nConnection: close\r\n\r\n"},
      {"post with body and type",
       {.method = "POST",
        .url = srv->URL("/api/consent?x=1"),
        .headers = {{"Content-Type", "application/json"}},
        .body = R"({"a":1})"},
       "POST /api/consent?x=1 HTTP/1.1\r\n" + host +
           "User-Agent: zrt-agent\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
           "Connection: close\r\n\r\n{\"a\":1}"},
      // A POST always states its length, also when it is zero.
      {"empty post",
       {.method = "POST", .url = srv->URL("/e")},
       "POST /e HTTP/1.1\r\n" + host +
           "User-Agent: zrt-agent\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  RunLoop(ioc_, [&]() -> Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto before = srv->Requests().size();
      auto r = co_await Do(Context(), c.req, 1024);
      if (!r) {
        ADD_FAILURE() << r.error().text;
        continue;
      }
      EXPECT_EQ(r->status, 201);
      EXPECT_EQ(r->body, "made");
      EXPECT_EQ(r->Get("x-reply"), "yes");
      EXPECT_EQ(r->Get("absent"), "");
      if (srv->Requests().size() != before + 1) {
        ADD_FAILURE() << "request not seen by the server";
        continue;
      }
      EXPECT_EQ(srv->Requests().back().raw, c.wire);
    }
  });
}

TEST_F(HttpClientTest, KeepsAtMostBodyLimitBytes) {
  const std::string big(100000, 'b');
  auto srv = HttpTestServer::Start(ioc_.get_executor(), [&](const RawRequest& r) {
    if (r.target == "/chunked")
      return std::string(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
          "6\r\n world\r\n0\r\n\r\n");
    // No length: the body runs to the end of the connection.
    if (r.target == "/until-close") return "HTTP/1.1 200 OK\r\n\r\n" + big;
    return Answer(200, big);
  });
  struct Case {
    const char* name;
    const char* path;
    std::size_t limit;
    std::size_t want;
  } cases[] = {
      {"length, cut", "/length", 4096, 4096},
      {"length, whole", "/length", 1 << 20, 100000},
      {"length, exact", "/length", 100000, 100000},
      {"nothing kept", "/length", 0, 0},
      {"chunked, whole", "/chunked", 100, 11},
      {"chunked, cut inside a chunk", "/chunked", 7, 7},
      {"until close, whole", "/until-close", 1 << 20, 100000},
      {"until close, cut", "/until-close", 10, 10},
  };
  RunLoop(ioc_, [&]() -> Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = co_await Fetch(Context(), "GET", srv->URL(c.path), c.limit);
      if (!r) {
        ADD_FAILURE() << r.error().text;
        continue;
      }
      EXPECT_EQ(r->body.size(), c.want);
      if (std::string_view(c.path) == "/chunked") {
        EXPECT_EQ(r->body, std::string("hello world").substr(0, c.want));
      }
    }
  });
}

// A server whose every path redirects as its name says: /s<status>/<n> answers with status
// and Location /s<status>/<n-1> until n is 0, which answers 200 with the method and body seen.
class RedirectTest : public HttpClientTest {
 protected:
  std::shared_ptr<HttpTestServer> srv_ =
      HttpTestServer::Start(ioc_.get_executor(), [](const RawRequest& r) -> std::string {
        auto slash = r.target.rfind('/');
        int status = std::stoi(r.target.substr(2, 3));
        int n = std::stoi(r.target.substr(slash + 1));
        if (n == 0) return Answer(200, r.method + " " + r.body);
        // Relative and absolute-path references alike.
        std::string next = n % 2 ? std::to_string(n - 1)
                                 : "/s" + std::to_string(status) + "/" + std::to_string(n - 1);
        return Answer(status, "", {{"Location", next}});
      });
};

TEST_F(RedirectTest, MethodAndBodyFollowTheStatus) {
  struct Case {
    const char* name;
    int status;
    const char* method;
    std::string want;  // method and body seen at the end
  } cases[] = {
      {"303 makes a POST a GET without body", 303, "POST", "GET "},
      {"301 makes a POST a GET", 301, "POST", "GET "},
      {"302 makes a POST a GET", 302, "POST", "GET "},
      {"307 keeps POST and body", 307, "POST", "POST payload"},
      {"308 keeps POST and body", 308, "POST", "POST payload"},
      {"303 keeps a GET", 303, "GET", "GET "},
  };
  RunLoop(ioc_, [&]() -> Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto before = srv_->Requests().size();
      Request req{.method = c.method,
                  .url = srv_->URL("/s" + std::to_string(c.status) + "/3"),
                  .headers = {{"Content-Type", "text/plain"}},
                  .body = std::string(c.method) == "POST" ? "payload" : ""};
      auto r = co_await Do(Context(), req, 1024);
      if (!r) {
        ADD_FAILURE() << r.error().text;
        continue;
      }
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, c.want);
      CO_ASSERT_EQ(srv_->Requests().size(), before + 4);
      const auto& last = srv_->Requests().back();
      if (c.want.starts_with("GET") && std::string(c.method) == "POST") {
        // The turned request carries nothing of the body.
        EXPECT_FALSE(last.Header("Content-Length")) << last.raw;
        EXPECT_FALSE(last.Header("Content-Type")) << last.raw;
      } else if (std::string(c.method) == "POST") {
        EXPECT_EQ(last.Header("Content-Length").value_or(""), "7");
        EXPECT_EQ(last.Header("Content-Type").value_or(""), "text/plain");
      }
    }
  });
}

TEST_F(RedirectTest, FollowsTenAndStopsAtTheEleventh) {
  RunLoop(ioc_, [&]() -> Task<void> {
    auto ok = co_await Fetch(Context(), "GET", srv_->URL("/s302/10"), 1024);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().text);
    if (ok) {
      EXPECT_EQ(ok->body, "GET ");
    }
    EXPECT_EQ(srv_->Requests().size(), 11u);

    auto r = co_await Fetch(Context(), "POST", srv_->URL("/s307/11"), 1024);
    CO_ASSERT_TRUE(!r);
    // Named after the first request's method and the URL it was about to go to.
    EXPECT_EQ(r.error().text, "Post \"" + srv_->URL("/s307/0") + "\": stopped after 10 redirects");
    EXPECT_EQ(srv_->Requests().size(), 22u);
  });
}

// A body that 307 and 308 would repeat goes to its own origin only: another port is another
// origin, and the other server never hears of it. Without a body, or turned into a GET, the
// request follows.
TEST_F(HttpClientTest, BodyIsNeverRepeatedToAnotherOrigin) {
  auto other = HttpTestServer::Start(ioc_.get_executor(), [](const RawRequest& r) {
    return Answer(200, r.method + " " + r.body);
  });
  const std::string to = "http://" + other->Authority();
  auto srv = HttpTestServer::Start(ioc_.get_executor(), [&](const RawRequest& r) {
    return Answer(std::stoi(r.target.substr(1)), "", {{"Location", to + "/end"}});
  });
  struct Case {
    const char* name;
    const char* path;
    const char* method;
    const char* body;
    std::string want;  // the answer's body, or the error's text when it starts with "Post"
  } cases[] = {
      {"307 with a body", "/307", "POST", "name",
       "Post \"" + to + "/end\": redirect to " + to +
           " refused: the request body is not sent "
           "to another origin"},
      {"308 with a body", "/308", "POST", "name",
       "Post \"" + to + "/end\": redirect to " + to +
           " refused: the request body is not sent "
           "to another origin"},
      {"307 without a body", "/307", "POST", "", "POST "},
      {"302 turns it into a GET", "/302", "POST", "name", "GET "},
  };
  RunLoop(ioc_, [&]() -> Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto before = other->Requests().size();
      auto r = co_await Fetch(Context(), c.method, srv->URL(c.path), 1024, c.body);
      if (c.want.starts_with("Post")) {
        CO_ASSERT_TRUE(!r);
        EXPECT_EQ(r.error().text, c.want);
        EXPECT_EQ(other->Requests().size(), before);
        continue;
      }
      CO_ASSERT_TRUE(r, r.error().text);
      EXPECT_EQ(r->body, c.want);
    }
  });
}

// /bad/<n> redirects to /bad/<n-1> until n is 0, whose Location is no URL at all.
TEST_F(HttpClientTest, BadLocationIsToldBeforeTheHopCount) {
  auto srv = HttpTestServer::Start(ioc_.get_executor(), [](const RawRequest& r) {
    const int n = std::stoi(r.target.substr(5));
    const std::string next = n == 0 ? "/b c" : "/bad/" + std::to_string(n - 1);
    return Answer(302, "", {{"Location", next}});
  });
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {
      {"first answer", "/bad/0"},
      {"fifth answer", "/bad/4"},
      {"eleventh answer, one past the limit", "/bad/10"},
  };
  RunLoop(ioc_, [&]() -> Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = co_await Fetch(Context(), "GET", srv->URL(c.path), 1024);
      CO_ASSERT_TRUE(!r);
      const std::string want =
          "Get \"" + srv->URL("/bad/0") + "\": failed to parse Location header \"/b c\": ";
      EXPECT_TRUE(r.error().text.starts_with(want)) << r.error().text;
      EXPECT_GT(r.error().text.size(), want.size()) << "no reason given";
    }
  });
}

TEST_F(HttpClientTest, FailuresNameMethodURLAndCause) {
  const auto dead = testsupport::DeadPort();
  const std::string dead_url = "http://127.0.0.1:" + std::to_string(dead) + "/api/consent/text";
  struct Case {
    const char* name;
    Request req;
    std::string want;
  } cases[] = {
      {"refused",
       {.method = "GET", .url = dead_url},
       "Get \"" + dead_url + "\": dial tcp 127.0.0.1:" + std::to_string(dead) +
           ": connect: connection refused"},
      {"refused post",
       {.method = "POST", .url = dead_url},
       "Post \"" + dead_url + "\": dial tcp 127.0.0.1:" + std::to_string(dead) +
           ": connect: connection refused"},
      {"scheme",
       {.url = "ftp://host/x"},
       "Get \"ftp://host/x\": unsupported protocol scheme \"ftp\""},
      {"no host", {.url = "http:///x"}, "Get \"http:///x\": no Host in request URL"},
      // The port is read as everywhere else: at most 65535; leading zeros are decimal.
      {"port too large",
       {.url = "http://127.0.0.1:65536/x"},
       "Get \"http://127.0.0.1:65536/x\": dial tcp 127.0.0.1:65536: invalid port"},
      {"port far too large",
       {.url = "http://127.0.0.1:99999999999/x"},
       "Get \"http://127.0.0.1:99999999999/x\": dial tcp 127.0.0.1:99999999999: invalid port"},
      {"dead port with leading zeros",
       {.url = "http://127.0.0.1:000" + std::to_string(dead) + "/x"},
       "Get \"http://127.0.0.1:000" + std::to_string(dead) + "/x\": dial tcp 127.0.0.1:000" +
           std::to_string(dead) + ": connect: connection refused"},
      {"password hidden",
       {.url = "ftp://u:secret@host/"},
       "Get \"ftp://u:xxxxx@host/\": unsupported protocol scheme \"ftp\""},
  };
  RunLoop(ioc_, [&]() -> Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = co_await Do(Context(), c.req, 1024);
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().text, c.want);
    }
  });
}

TEST_F(HttpClientTest, EndOfContextEndsTheRequest) {
  // The server takes the request and never answers.
  auto srv =
      HttpTestServer::Start(ioc_.get_executor(), [](const RawRequest&) { return std::nullopt; });
  RunLoop(ioc_, [&]() -> Task<void> {
    auto [ctx, cancel] = platform::WithCancel(Context());
    asio::steady_timer t(ioc_, std::chrono::milliseconds(100));
    t.async_wait([cancel = cancel](boost::system::error_code) { cancel(); });
    auto started = std::chrono::steady_clock::now();
    auto r = co_await Fetch(ctx, "POST", srv->URL("/api/consent"), 1024, "x");
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().text, "Post \"" + srv->URL("/api/consent") + "\": context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(srv->Requests().size(), 1u);

    auto [done, cancel_done] = platform::WithCancel(Context());
    cancel_done();
    auto r2 = co_await Fetch(done, "GET", srv->URL("/"), 1024);
    CO_ASSERT_TRUE(!r2);
    EXPECT_EQ(r2.error().text, "Get \"" + srv->URL("/") + "\": context canceled");
  });
}

TEST_F(HttpClientTest, TriesTheAddressesInTurn) {
  // localhost is 127.0.0.1 first, then ::1; only the second one listens here. The same port
  // number on 127.0.0.1 is held bound without listening, which refuses connections there and
  // keeps a test running alongside from listening on it.
  std::shared_ptr<HttpTestServer> srv;
  asio::ip::tcp::socket v4_held(ioc_);
  for (int tries = 0; tries < 20 && !v4_held.is_open(); ++tries) {
    try {
      srv = HttpTestServer::Start(
          ioc_.get_executor(), [](const RawRequest&) { return Answer(200, "v6"); }, nullptr, "::1");
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    boost::system::error_code ec;
    v4_held.open(asio::ip::tcp::v4());
    v4_held.bind({asio::ip::address_v4::loopback(), srv->Port()}, ec);
    if (ec) v4_held.close();
  }
  ASSERT_TRUE(v4_held.is_open()) << "no port number free on both loopbacks";
  RunLoop(ioc_, [&]() -> Task<void> {
    auto r =
        co_await Fetch(Context(), "GET", "http://localhost:" + std::to_string(srv->Port()), 1024);
    CO_ASSERT_TRUE(r, r.error().text);
    EXPECT_EQ(r->body, "v6");
  });
}

TEST_F(HttpClientTest, LoopbackIsNeverProxied) {
  auto srv = HttpTestServer::Start(ioc_.get_executor(),
                                   [](const RawRequest&) { return Answer(200, "direct"); });
  const std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::DeadPort());
  ScopedEnv proxy("HTTP_PROXY", dead);
  RunLoop(ioc_, [&]() -> Task<void> {
    auto r = co_await Fetch(Context(), "GET", srv->URL("/"), 1024);
    CO_ASSERT_TRUE(r, r.error().text);
    EXPECT_EQ(r->body, "direct");
  });
}

// TLS against certificates made for the test; the client trusts what SSL_CERT_FILE names.
class TlsTest : public HttpClientTest {
 protected:
  testsupport::TestPKI pki_;
  testsupport::TestPKI other_ca_{"another CA"};
  ScopedEnv cert_dir_{"SSL_CERT_DIR", pki_.Dir().string()};
};

TEST_F(TlsTest, VerifiesChainAndName) {
  auto by_ip = pki_.Issue("by-ip", {"IP:127.0.0.1"});
  auto by_name = pki_.Issue("by-name", {"DNS:localhost"});
  auto other_name = pki_.Issue("other", {"DNS:other.example"});
  auto answer = [](const RawRequest&) { return Answer(200, "secret"); };
  auto ip_srv = HttpTestServer::Start(ioc_.get_executor(), answer, testsupport::ServerTLS(by_ip));
  auto name_srv =
      HttpTestServer::Start(ioc_.get_executor(), answer, testsupport::ServerTLS(by_name));
  auto other_srv =
      HttpTestServer::Start(ioc_.get_executor(), answer, testsupport::ServerTLS(other_name));
  const auto port = [](const auto& s) { return std::to_string(s->Port()); };
  struct Case {
    const char* name;
    std::string trust;
    std::string url;
    std::string want_error;  // empty: the request works
  } cases[] = {
      {"trusted, by address", pki_.CAFile(), ip_srv->URL("/"), ""},
      {"trusted, by name", pki_.CAFile(), "https://localhost:" + port(name_srv) + "/", ""},
      {"untrusted CA", other_ca_.CAFile(), ip_srv->URL("/"),
       "Get \"" + ip_srv->URL("/") +
           "\": tls: certificate verify failed: self-signed certificate in certificate chain"},
      {"address not in the certificate", pki_.CAFile(), other_srv->URL("/"),
       "Get \"" + other_srv->URL("/") +
           "\": tls: certificate verify failed: IP address mismatch: certificate is not valid "
           "for 127.0.0.1"},
      {"name not in the certificate", pki_.CAFile(), "https://localhost:" + port(other_srv) + "/",
       "Get \"https://localhost:" + port(other_srv) +
           "/\": tls: certificate verify failed: hostname mismatch: certificate is not valid for "
           "localhost"},
  };
  RunLoop(ioc_, [&]() -> Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ScopedEnv trust("SSL_CERT_FILE", c.trust);
      auto r = co_await Fetch(Context(), "GET", c.url, 1024);
      if (c.want_error.empty()) {
        EXPECT_TRUE(r) << r.error().text;
        if (r) {
          EXPECT_EQ(r->body, "secret");
        }
      } else {
        CO_ASSERT_TRUE(!r);
        EXPECT_EQ(r.error().text, c.want_error);
      }
    }
    // The server name goes out for names and never for addresses.
    CO_ASSERT_TRUE(!name_srv->Requests().empty());
    EXPECT_EQ(name_srv->Requests()[0].sni, "localhost");
    CO_ASSERT_TRUE(!ip_srv->Requests().empty());
    EXPECT_EQ(ip_srv->Requests()[0].sni, "");
  });
}

TEST_F(TlsTest, TrustsTheFolderOfSSLCertDir) {
  auto srv = HttpTestServer::Start(
      ioc_.get_executor(), [](const RawRequest&) { return Answer(200, "by dir"); },
      testsupport::ServerTLS(pki_.Issue("dir", {"IP:127.0.0.1"})));
  // The file names another CA; the folder holds ours.
  ScopedEnv file("SSL_CERT_FILE", other_ca_.CAFile());
  ScopedEnv dir("SSL_CERT_DIR", pki_.HashedDir());
  RunLoop(ioc_, [&]() -> Task<void> {
    auto r = co_await Fetch(Context(), "GET", srv->URL("/"), 1024);
    CO_ASSERT_TRUE(r, r.error().text);
    EXPECT_EQ(r->body, "by dir");
  });
}

TEST_F(TlsTest, RefusesTLSBelowOnePointTwo) {
  auto leaf = pki_.Issue("old", {"IP:127.0.0.1"});
  auto tls = testsupport::ServerTLS(leaf);
  SSL_CTX_set_max_proto_version(tls->native_handle(), TLS1_1_VERSION);
  SSL_CTX_set_security_level(tls->native_handle(), 0);
  auto srv = HttpTestServer::Start(
      ioc_.get_executor(), [](const RawRequest&) { return Answer(200, "old"); }, tls);
  ScopedEnv trust("SSL_CERT_FILE", pki_.CAFile());
  RunLoop(ioc_, [&]() -> Task<void> {
    auto r = co_await Fetch(Context(), "GET", srv->URL("/"), 1024);
    CO_ASSERT_TRUE(!r);
    EXPECT_TRUE(r.error().text.starts_with("Get \"" + srv->URL("/") + "\": tls: handshake: "))
        << r.error().text;
    EXPECT_TRUE(srv->Requests().empty());
  });
}

}  // namespace
