// The system's proxy settings as the proxy choice: which proxy serves which scheme, the
// exceptions in the system's own forms, single-label names, and the environment's priority.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/http/proxy.h"
#include "internal/platform/os/proxy_settings.h"

namespace {

using platform::net::ProxyEnv;
using platform::net::ProxyFor;
using platform::os::ProxySettings;

// host:port of the proxy chosen, "direct", or "error: ..." text.
std::string Choice(const ProxyEnv& env, const char* scheme, const char* host) {
  auto p = ProxyFor(env, scheme, host, "443");
  if (!p) return "error: " + p.error().text;
  if (!*p) return "direct";
  return (*p)->host + ":" + (*p)->port;
}

ProxySettings Office() {
  ProxySettings s;
  s.http_host = "plain.proxy";
  s.http_port = 8080;
  s.https_host = "secure.proxy";
  s.https_port = 3128;
  s.exceptions = {"*.local",       "169.254/16", "10.1.*", "192.168.*.*",
                  "intra.example", "fd00::/8",   "*corp*", " spaced.example "};
  s.exclude_simple_hostnames = true;
  return s;
}

TEST(SystemProxy, SettingsChooseTheProxy) {
  ProxyEnv env = ProxyEnv::FromSettings(Office());
  struct Case {
    const char* scheme;
    const char* host;
    const char* want;
  } cases[] = {
      {"https", "api.example", "secure.proxy:3128"},
      {"wss", "api.example", "secure.proxy:3128"},
      {"http", "api.example", "plain.proxy:8080"},
      {"ws", "api.example", "plain.proxy:8080"},
      // Exceptions in the system's forms.
      {"https", "tv.local", "direct"},
      {"https", "169.254.3.4", "direct"},
      {"https", "169.255.3.4", "secure.proxy:3128"},
      {"https", "10.1.200.3", "direct"},
      {"https", "10.2.0.1", "secure.proxy:3128"},
      {"https", "192.168.50.1", "direct"},
      {"https", "intra.example", "direct"},
      {"https", "www.intra.example", "direct"},
      {"https", "fd00::5", "direct"},
      {"https", "spaced.example", "direct"},
      // An inner wildcard cannot be said in NO_PROXY: the host is proxied, not wrongly direct.
      {"https", "mycorpnet.example", "secure.proxy:3128"},
      // Single-label names go direct; addresses are no names.
      {"https", "intranet", "direct"},
      {"https", "8.8.8.8", "secure.proxy:3128"},
      {"https", "2001:db8::1", "secure.proxy:3128"},
      // Loopback never goes through a proxy.
      {"https", "127.0.0.1", "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + "://" + c.host);
    EXPECT_EQ(Choice(env, c.scheme, c.host), c.want);
  }
}

TEST(SystemProxy, ProxyAddressForms) {
  struct Case {
    const char* host;
    int port;
    const char* want;  // for an https target
  } cases[] = {
      {"secure.proxy", 3128, "secure.proxy:3128"},
      {"secure.proxy", 0, "secure.proxy:80"},  // no port given: the http default
      {"fd00::3", 3128, "fd00::3:3128"},       // an IPv6 proxy address
      {"10.0.0.3", 8443, "10.0.0.3:8443"},
      {"", 3128, "direct"},  // HTTPS proxy off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.port));
    ProxySettings s;
    s.https_host = c.host;
    s.https_port = c.port;
    EXPECT_EQ(Choice(ProxyEnv::FromSettings(s), "https", "api.example"), c.want);
  }
}

TEST(SystemProxy, SimpleHostnamesOnlyWhenAsked) {
  ProxySettings s = Office();
  s.exclude_simple_hostnames = false;
  EXPECT_EQ(Choice(ProxyEnv::FromSettings(s), "https", "intranet"), "secure.proxy:3128");
  // The same settings without exceptions proxy every other host.
  s.exceptions.clear();
  EXPECT_EQ(Choice(ProxyEnv::FromSettings(s), "https", "tv.local"), "secure.proxy:3128");
}

// Environment variables of the proxy choice, cleared for a test and put back after it.
class ProxyVariables : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy",  "NO_PROXY",    "no_proxy"};
  void SetUp() override {
    for (const char* n : kNames) {
      if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
      unsetenv(n);
    }
  }
  void TearDown() override {
    for (const char* n : kNames) unsetenv(n);
    for (const auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
  }
  static std::optional<ProxySettings> System() { return Office(); }
  static std::optional<ProxySettings> NoSystem() { return std::nullopt; }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ProxyVariables, SystemSettingsWhenNoVariableIsSet) {
  EXPECT_EQ(Choice(ProxyEnv::FromEnvironment(System), "https", "api.example"), "secure.proxy:3128");
  EXPECT_EQ(Choice(ProxyEnv::FromEnvironment(NoSystem), "https", "api.example"), "direct");
}

TEST_F(ProxyVariables, AnyVariableTakesPriority) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  } cases[] = {
      {"HTTPS_PROXY", "env.proxy:9000", "env.proxy:9000"},
      {"https_proxy", "env.proxy:9001", "env.proxy:9001"},
      // A variable for the other scheme, or exceptions alone, leave this one direct.
      {"HTTP_PROXY", "env.proxy:9002", "direct"},
      {"no_proxy", "elsewhere.example", "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    setenv(c.name, c.value, 1);
    EXPECT_EQ(Choice(ProxyEnv::FromEnvironment(System), "https", "api.example"), c.want);
    unsetenv(c.name);
  }
}

}  // namespace
