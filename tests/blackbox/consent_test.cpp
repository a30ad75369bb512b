// Consent and signing through the page's routes, against the fake service.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/agent_run.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_certs.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeService;
using testsupport::HttpAnswer;
using testsupport::RunningAgent;

class Consent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    std::string why;
    agent_ = RunningAgent::Start(svc_.BaseUrl(), {}, {}, &why);
    ASSERT_TRUE(agent_) << why;
  }
  FakeService svc_;
  std::unique_ptr<RunningAgent> agent_;
};

TEST_F(Consent, TermsAreRelayedAsOneSortedEscapedLine) {
  svc_.SetTerms(HttpAnswer::Json(200, R"({"z":"<b>&","text":"# T\n\nп","sha256":"ab"} trailing)"));
  auto r = agent_->Consent();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"sha256\":\"ab\",\"text\":\"# T\\n\\nп\",\"z\":\"\\u003cb\\u003e\\u0026\"}\n");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  // Nothing is cached: every page request is a service request.
  agent_->Consent();
  EXPECT_EQ(svc_.RequestCount(testsupport::kTermsPath), 2u);
}

TEST_F(Consent, TermsAnswerCases) {
  struct Case {
    const char* name;
    HttpAnswer answer;
    int status;
    std::string body_prefix;
  } cases[] = {
      {"failure status with an object of strings", HttpAnswer::Json(404, R"({"text":"x"})"), 200,
       "{\"text\":\"x\"}\n"},
      {"null", HttpAnswer::Json(200, "null"), 200, "null\n"},
      {"a number value", HttpAnswer::Json(200, R"({"text":1})"), 502, "Нет связи с сервером: "},
      {"not JSON", HttpAnswer::Text(200, "<html>"), 502, "Нет связи с сервером: "},
      {"array", HttpAnswer::Json(200, R"(["a"])"), 502, "Нет связи с сервером: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.SetTerms(c.answer);
    auto r = agent_->Consent();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.rfind(c.body_prefix, 0), 0u) << r.body;
    if (c.status == 502) {
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
      EXPECT_EQ(r.body.back(), '\n');
    }
  }
}

TEST_F(Consent, SignatureRefusals) {
  const std::string bad = "bad server answer\n";
  struct Case {
    const char* name;
    HttpAnswer answer;
    std::string body;
  } cases[] = {
      {"refusal trimmed", HttpAnswer::Text(403, "  нет подписи \n"), "нет подписи\n"},
      {"blank reason", HttpAnswer::Text(403, " \n\t "), "\n"},
      {"Unicode white space trimmed", HttpAnswer::Text(403, "\u00a0нет подписи\u2003\u00a0"),
       "нет подписи\n"},
      {"201 is a refusal", HttpAnswer::Text(201, " created "), "created\n"},
      {"no id", HttpAnswer::Json(200, R"({"x":"1"})"), bad},
      {"empty id", HttpAnswer::Json(200, R"({"id":""})"), bad},
      {"non-string value", HttpAnswer::Json(200, R"({"id":"c1","ok":true})"), bad},
      {"array", HttpAnswer::Json(200, R"(["c1"])"), bad},
      {"empty object", HttpAnswer::Json(200, "{}"), bad},
      {"trailing data", HttpAnswer::Json(200, R"({"id":"c1"} x)"), bad},
      {"longer than 4096",
       HttpAnswer::Json(200, R"({"id":"c1","pad":")" + std::string(5000, 'p') + "\"}"), bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.SetSign(c.answer);
    auto r = agent_->Sign(R"({"name":"a"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.body);
  }
  // A refusal leaves the agent where it was.
  EXPECT_EQ(agent_->StateJson(), R"({"phase":"consent","streams":0})");
  EXPECT_EQ(svc_.AgentCount(), 0u);
}

TEST_F(Consent, SignatureBodyIsCutAt4096AndForwardedUnchanged) {
  std::string body = "{\"name\":\"" + std::string(5000, 'n') + "\"}";
  svc_.SetSign(HttpAnswer::Text(403, "no"));
  auto r = agent_->Sign(body);
  EXPECT_EQ(r.status, 400);  // the browser gets its answer although 904 bytes were not used
  auto rec = svc_.WaitRequest(testsupport::kSignPath, 2s);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->body, body.substr(0, 4096));
  EXPECT_EQ(rec->Header("Content-Type").value_or(""), "application/json");
}

// A client that asks before sending its body gets "100 Continue" from the sign route, and its
// body then reaches the service unchanged.
TEST_F(Consent, SignatureAfterExpectContinue) {
  svc_.SetSign(HttpAnswer::Text(403, "no"));
  const std::string body = R"({"name":"a"})";
  testsupport::RawConn c(agent_->port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send(
      "POST /api/sign HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent_->port()) +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n", 5s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send(body));
  const std::string& got = c.ReadUntil("no\n", 5s);
  EXPECT_NE(got.find("HTTP/1.1 400 "), std::string::npos) << got;
  auto rec = svc_.WaitRequest(testsupport::kSignPath, 2s);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->body, body);
}

TEST_F(Consent, AcceptedSignatureStartsTheControlConnection) {
  auto r = agent_->Sign(R"({"name":"Имя","phone":" 12345 "})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  auto conn = svc_.WaitAgent(5s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Param("consent"), "consent-1");
  EXPECT_TRUE(agent_->WaitPhase("connect", 2s) || agent_->WaitPhase("code", 1s));
}

// Interim answers (100 Continue, 103 Early Hints) before the service's final one are skipped:
// the page sees the final answer as if they had not come.
TEST_F(Consent, InterimAnswersBeforeTheFinalOneAreSkipped) {
  const std::vector<int> interim{100, 103};
  auto with_interim = [&](HttpAnswer a) {
    a.interim = interim;
    return a;
  };
  svc_.SetTerms(with_interim(HttpAnswer::Json(200, R"({"text":"# T","sha256":"ab"})")));
  auto terms = agent_->Consent();
  EXPECT_EQ(terms.status, 200);
  EXPECT_EQ(terms.body, "{\"sha256\":\"ab\",\"text\":\"# T\"}\n");

  svc_.SetSign(with_interim(HttpAnswer::Text(403, "nope!!")));
  auto refused = agent_->Sign(R"({"name":"a"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "nope!!\n");

  svc_.SetSign(with_interim(HttpAnswer::Json(200, R"({"id":"c7"})")));
  auto signed_ = agent_->Sign(R"({"name":"a"})");
  EXPECT_EQ(signed_.status, 200);
  EXPECT_EQ(signed_.body, "ok");
  auto conn = svc_.WaitAgent(5s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Param("consent"), "c7");
}

TEST(ConsentDown, ServiceUnreachable) {
  std::string why;
  auto agent = RunningAgent::Start("http://127.0.0.1:1", {}, {}, &why);
  ASSERT_TRUE(agent) << why;
  auto terms = agent->Consent();
  EXPECT_EQ(terms.status, 502);
  EXPECT_EQ(
      terms.body.rfind("Нет связи с сервером: Get \"http://127.0.0.1:1/api/consent/text\": ", 0),
      0u)
      << terms.body;
  auto sign = agent->Sign("{}");
  EXPECT_EQ(sign.status, 400);
  EXPECT_EQ(sign.body.rfind("Post \"http://127.0.0.1:1/api/consent\": ", 0), 0u) << sign.body;
}

TEST(ConsentTls, TrustedCaWorksUntrustedAndMismatchedFail) {
  auto certs = testsupport::TestCerts::Make();
  ASSERT_TRUE(certs) << certs.error().text;
  FakeService::Options tls;
  tls.tls_cert_file = certs->ServerCert();
  tls.tls_key_file = certs->ServerKey();
  FakeService svc(tls);
  ASSERT_TRUE(svc.Start());
  using Env = std::vector<std::pair<std::string, std::string>>;
  {
    auto agent = RunningAgent::Start(svc.BaseUrl(), {}, Env{{"SSL_CERT_FILE", certs->CaCert()}});
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->Consent().status, 200);
    EXPECT_EQ(agent->Sign("{}").status, 200);
    EXPECT_TRUE(svc.WaitAgent(5s));
  }
  {
    auto agent = RunningAgent::Start(
        svc.BaseUrl(), {}, Env{{"SSL_CERT_FILE", "/dev/null"}, {"SSL_CERT_DIR", "/nonexistent"}});
    ASSERT_TRUE(agent);
    auto r = agent->Consent();
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.body.find("certificate"), std::string::npos) << r.body;
  }
  {
    // A certificate of the trusted CA that names other hosts: the service on 127.0.0.1 that
    // shows it must fail. (One loopback address only: macOS's lo0 has no 127.0.0.2.)
    auto other_names = certs->Issue({.dns = {"other.example"}, .ips = {"127.0.0.2"}}, "other");
    ASSERT_TRUE(other_names) << other_names.error().text;
    FakeService svc2({.tls_cert_file = other_names->cert, .tls_key_file = other_names->key});
    ASSERT_TRUE(svc2.Start());
    auto agent = RunningAgent::Start(svc2.BaseUrl(), {}, Env{{"SSL_CERT_FILE", certs->CaCert()}});
    ASSERT_TRUE(agent);
    auto r = agent->Consent();
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.body.find("mismatch"), std::string::npos) << r.body;
    EXPECT_EQ(svc2.RequestCount(testsupport::kTermsPath), 0u);
  }
}

// An OpenSSL configuration file in dir that sets these system defaults for TLS.
std::string OpenSSLConfig(const std::string& dir, const std::string& settings) {
  const std::string path = dir + "/openssl.cnf";
  const std::string text =
      "openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n"
      "[ssl_sect]\nsystem_default = system_default_sect\n[system_default_sect]\n" +
      settings + "\n";
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f || std::fputs(text.c_str(), f) < 0) ADD_FAILURE() << "cannot write " << path;
  if (f) std::fclose(f);
  return path;
}

// Certificates are judged the same whatever OpenSSL the agent runs with (a library whose
// default allows anything is stood in for by a configuration file that says so): names by
// their subjectAltName alone, keys and signatures at 112-bit strength, and every certificate of
// the trust store as an anchor, so a store holding only the intermediate that issued the
// server's certificate trusts it. A refused certificate ends the connection before any request.
TEST(ConsentTls, CertificatesAreJudgedByTheirNamesStrengthAndIssuer) {
  auto certs = testsupport::TestCerts::Make();
  ASSERT_TRUE(certs) << certs.error().text;
  const std::string lenient = OpenSSLConfig(certs->Dir(), "CipherString = DEFAULT@SECLEVEL=0");
  using Env = std::vector<std::pair<std::string, std::string>>;
  const testsupport::CertNames both;  // localhost and 127.0.0.1
  struct Row {
    const char* name;
    testsupport::CertNames names;
    testsupport::CertShape shape;
    bool trust_intermediate;  // SSL_CERT_FILE names the intermediate alone, not the CA
    std::string refused;      // what the terms' error text holds; empty: accepted
  } rows[] = {
      {"common name only",
       {.dns = {"localhost"}, .ips = {}},
       {.san = false},
       false,
       "tls: certificate verify failed: hostname mismatch: certificate is not valid for localhost"},
      {"RSA-1024 key",
       both,
       {.rsa_bits = 1024},
       false,
       "tls: certificate verify failed: EE certificate key too weak"},
      {"SHA-1 signature",
       both,
       {.sha1 = true},
       false,
       "tls: certificate verify failed: CA signature digest algorithm too weak"},
      {"RSA-2048 key", both, {.rsa_bits = 2048}, false, ""},
      {"only the issuing intermediate trusted", both, {.intermediate = true}, true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto issued = certs->Issue(r.names, "row", r.shape);
    ASSERT_TRUE(issued) << issued.error().text;
    FakeService svc({.tls_cert_file = issued->cert, .tls_key_file = issued->key});
    auto started = svc.Start();
    ASSERT_TRUE(started) << started.error().text;
    const std::string trust = r.trust_intermediate ? issued->intermediate : certs->CaCert();
    auto agent = RunningAgent::Start(
        "https://localhost:" + std::to_string(svc.Port()), {},
        Env{{"SSL_CERT_FILE", trust}, {"SSL_CERT_DIR", "/nonexistent"}, {"OPENSSL_CONF", lenient}});
    ASSERT_TRUE(agent);
    auto terms = agent->Consent();
    if (r.refused.empty()) {
      EXPECT_EQ(terms.status, 200) << terms.body;
      EXPECT_EQ(svc.RequestCount(testsupport::kTermsPath), 1u);
      continue;
    }
    EXPECT_EQ(terms.status, 502);
    EXPECT_EQ(terms.body,
              "Нет связи с сервером: Get \"https://localhost:" + std::to_string(svc.Port()) +
                  "/api/consent/text\": " + r.refused + "\n");
    EXPECT_EQ(svc.Requests().size(), 0u);
  }
}

// The agent's TLS settings are its own: an OpenSSL configuration file (here one that offers
// only RSA signatures, which the service's EC key cannot make) has no say in them.
TEST(ConsentTls, NoOpenSSLConfigurationFileIsRead) {
  auto certs = testsupport::TestCerts::Make();
  ASSERT_TRUE(certs) << certs.error().text;
  const std::string conf = OpenSSLConfig(certs->Dir(), "SignatureAlgorithms = RSA+SHA256");
  FakeService svc({.tls_cert_file = certs->ServerCert(), .tls_key_file = certs->ServerKey()});
  ASSERT_TRUE(svc.Start());
  using Env = std::vector<std::pair<std::string, std::string>>;
  auto agent = RunningAgent::Start(svc.BaseUrl(), {},
                                   Env{{"SSL_CERT_FILE", certs->CaCert()}, {"OPENSSL_CONF", conf}});
  ASSERT_TRUE(agent);
  auto terms = agent->Consent();
  EXPECT_EQ(terms.status, 200) << terms.body;
  EXPECT_EQ(agent->Sign("{}").status, 200);
  EXPECT_TRUE(svc.WaitAgent(5s)) << agent->StateJson();
}

}  // namespace
