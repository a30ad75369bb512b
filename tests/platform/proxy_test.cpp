// The proxy choice from the environment: which variable serves which scheme, the NO_PROXY
// exceptions, and the proxy URL's forms.
#include "internal/platform/http/proxy.h"

#include <gtest/gtest.h>

namespace {

using platform::net::Bypass;
using platform::net::ProxyEnv;
using platform::net::ProxyFor;

TEST(ProxyTest, NoProxyExceptions) {
  struct Case {
    const char* no_proxy;
    const char* host;
    const char* port;
    bool bypass;
  } cases[] = {
      // Loopback and localhost, whatever the list says.
      {"", "localhost", "80", true},
      {"", "LocalHost", "80", true},
      {"", "127.0.0.1", "443", true},
      {"", "127.9.9.9", "443", true},
      {"", "::1", "443", true},
      {"", "10.99.0.1", "443", false},
      {"", "example.com", "443", false},
      {"*", "example.com", "443", true},
      {" * ", "10.1.2.3", "80", true},
      // A domain covers itself and its subdomains, not other names ending alike.
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {"EXAMPLE.com", "Api.Example.COM", "443", true},
      {"*.example.com", "api.example.com", "443", true},
      {"*.example.com", "example.com", "443", false},
      // A leading dot covers the subdomains only.
      {".example.com", "api.example.com", "443", true},
      {".example.com", "example.com", "443", false},
      // Entries with a port match that port only.
      {"example.com:8443", "example.com", "8443", true},
      {"example.com:8443", "example.com", "443", false},
      {"10.99.0.1:8080", "10.99.0.1", "8080", true},
      {"10.99.0.1:8080", "10.99.0.1", "80", false},
      {"[fd00::1]:443", "fd00::1", "443", true},
      // Addresses and blocks.
      {"10.99.0.1", "10.99.0.1", "1", true},
      {"10.99.0.1", "10.99.0.2", "1", false},
      {"10.0.0.0/8", "10.99.0.1", "1", true},
      {"10.0.0.0/8", "11.0.0.1", "1", false},
      {"10.0.0.0/8", "ten.example", "1", false},
      {"fd00::/8", "fd12::5", "1", true},
      {"fd00::1", "fd00::1", "1", true},
      // Lists, blanks and empty entries.
      {"a.example, b.example ,,c.example", "b.example", "80", true},
      {"a.example,b.example", "c.example", "80", false},
      {"a.example,\u00a0b.example\u3000", "b.example", "80", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " | " + c.host + ":" + c.port);
    EXPECT_EQ(Bypass(c.no_proxy, c.host, c.port), c.bypass);
  }
}

TEST(ProxyTest, ChoosesTheVariableOfTheScheme) {
  ProxyEnv env{.https_proxy = "http://secure.proxy:3128",
               .http_proxy = "plain.proxy:8080",
               .no_proxy = "direct.example"};
  struct Case {
    const char* scheme;
    const char* host;
    const char* want_host;  // empty: no proxy
    const char* want_port;
  } cases[] = {
      {"https", "api.example", "secure.proxy", "3128"},
      {"wss", "api.example", "secure.proxy", "3128"},
      {"http", "api.example", "plain.proxy", "8080"},
      {"ws", "api.example", "plain.proxy", "8080"},
      {"https", "direct.example", "", ""},
      {"http", "127.0.0.1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + "://" + c.host);
    auto p = ProxyFor(env, c.scheme, c.host, "443");
    ASSERT_TRUE(p) << p.error().text;
    if (*c.want_host == '\0') {
      EXPECT_FALSE(p->has_value());
      continue;
    }
    ASSERT_TRUE(p->has_value());
    EXPECT_EQ((*p)->host, c.want_host);
    EXPECT_EQ((*p)->port, c.want_port);
    EXPECT_EQ((*p)->authorization, "");
  }
  // Unset for the scheme: direct.
  auto none = ProxyFor({.http_proxy = "p:1"}, "https", "api.example", "443");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(ProxyTest, ProxyURLForms) {
  struct Case {
    const char* value;
    std::string want_host, want_port, want_auth, want_url, want_error;
  } cases[] = {
      {"http://user:pa%3Ass@proxy.example:3128", "proxy.example", "3128",
       "Basic dXNlcjpwYTpzcw==", "http://user:xxxxx@proxy.example:3128", ""},
      {"http://token@proxy.example:3128", "proxy.example", "3128", "Basic dG9rZW46",
       "http://token@proxy.example:3128", ""},
      {"proxy.example", "proxy.example", "80", "", "http://proxy.example", ""},
      {"http://[fd00::1]:3128/", "fd00::1", "3128", "", "http://[fd00::1]:3128/", ""},
      {"socks5://proxy.example:1080", "", "", "", "", "proxy: unsupported proxy scheme \"socks5\""},
      {"http://", "", "", "", "", "proxy: invalid proxy address \"http://\""},
      // The password of a broken address never shows, however it is broken.
      {"http://user:pass@", "", "", "", "", "proxy: invalid proxy address \"http://user:xxxxx@\""},
      {"user:pass@", "", "", "", "", "proxy: invalid proxy address \"user:xxxxx@\""},
      {"http://user:pass@:3128", "", "", "", "",
       "proxy: invalid proxy address \"http://user:xxxxx@:3128\""},
      {"http://user:s3cr3t@@", "", "", "", "",
       "proxy: invalid proxy address \"http://user:xxxxx@\""},
      {"http://user:pa%zzss@proxy:3128", "", "", "", "",
       "proxy: invalid proxy address \"http://user:xxxxx@proxy:3128\""},
      {"http://user:pa ss@proxy:3128", "", "", "", "",
       "proxy: invalid proxy address \"http://user:xxxxx@proxy:3128\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto p = ProxyFor({.https_proxy = c.value}, "https", "api.example", "443");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().text, c.want_error);
      continue;
    }
    ASSERT_TRUE(p) << p.error().text;
    ASSERT_TRUE(p->has_value());
    EXPECT_EQ((*p)->host, c.want_host);
    EXPECT_EQ((*p)->port, c.want_port);
    EXPECT_EQ((*p)->authorization, c.want_auth);
    EXPECT_EQ((*p)->url, c.want_url);
  }
}

}  // namespace
