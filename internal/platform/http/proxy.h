// Which proxy, if any, carries a connection: the usual environment variables, read the way
// command-line tools read them.
//
// HTTPS_PROXY (or https_proxy) serves https and wss targets, HTTP_PROXY (or http_proxy) http and
// ws targets; the upper-case name wins when both are set. NO_PROXY (or no_proxy) is a comma list
// of exceptions: "*" for all hosts, an IP address, a CIDR block, a domain that also covers its
// subdomains ("example.com", "*.example.com") or only them (".example.com"), each optionally
// with ":port". Loopback addresses and "localhost" are never proxied.
//
// When none of these variables is set, the system's own proxy settings apply where it has them
// (System Settings on macOS: its HTTP and HTTPS proxies and their exceptions; automatic
// configuration is not read). Any variable set means the environment alone decides.
//
//   auto p = platform::net::ProxyFor(platform::net::ProxyEnv::FromEnvironment(), "https",
//                                    "api.example.com", "443");
//   if (p) connect_via(p->host, p->port);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/result.h"
#include "internal/platform/os/proxy_settings.h"

namespace platform::net {

struct ProxyEnv {
  std::string https_proxy;
  std::string http_proxy;
  std::string no_proxy;
  bool bypass_simple_hosts = false;  // host names without a dot go direct (system settings)

  // The variables, or else what system() gives (the system's settings; a stand-in in tests).
  static ProxyEnv FromEnvironment(
      std::optional<os::ProxySettings> (*system)() = os::SystemProxySettings);
  // System settings said the way the variables say them; exceptions that NO_PROXY cannot
  // express (a "*" inside a name) are left out.
  static ProxyEnv FromSettings(const os::ProxySettings& s);
};

struct Proxy {
  std::string host;  // without brackets
  std::string port;
  // "Basic ..." from the proxy URL's user information; empty when it has none.
  std::string authorization;
  std::string url;  // the proxy URL as configured, for error texts: "http://user:xxxxx@host:port"
};

// The proxy for a connection to host:port (host without brackets) made for a URL of scheme
// "http", "https", "ws" or "wss"; nullopt for a direct connection. A proxy variable that is not
// a usable http:// proxy URL is an error, which shows the variable with its password as xxxxx.
Result<std::optional<Proxy>> ProxyFor(const ProxyEnv& env, std::string_view scheme,
                                      std::string_view host, std::string_view port);

// Whether the NO_PROXY list exempts host:port (loopback and "localhost" always are).
bool Bypass(std::string_view no_proxy, std::string_view host, std::string_view port);

}  // namespace platform::net
