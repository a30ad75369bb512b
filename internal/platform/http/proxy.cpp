#include "internal/platform/http/proxy.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/platform/base/ascii.h"
#include "internal/platform/base/asio.h"
#include "internal/platform/text/space.h"

namespace platform::net {

namespace {

std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

std::optional<asio::ip::address> ParseAddress(std::string_view s) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

// Compares addresses with IPv4-mapped IPv6 addresses seen as IPv4, so that "::ffff:10.0.0.1"
// and "10.0.0.1" name the same host.
asio::ip::address Canonical(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool InBlock(std::string_view block, const asio::ip::address& ip) {
  boost::system::error_code ec;
  if (ip.is_v4()) {
    auto net = asio::ip::make_network_v4(std::string(block), ec);
    if (ec) return false;
    return asio::ip::make_network_v4(ip.to_v4(), net.prefix_length()).network() == net.network();
  }
  auto net = asio::ip::make_network_v6(std::string(block), ec);
  if (ec) return false;
  return asio::ip::make_network_v6(ip.to_v6(), net.prefix_length()).network() == net.network();
}

struct Entry {
  std::string_view host;
  std::string_view port;  // empty: any port
};

// "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 address has no port.
Entry SplitEntry(std::string_view e) {
  if (e.starts_with('[')) {
    auto close = e.find(']');
    if (close == std::string_view::npos) return {e, {}};
    auto rest = e.substr(close + 1);
    return {e.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : std::string_view{}};
  }
  auto colon = e.find(':');
  if (colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos)
    return {e.substr(0, colon), e.substr(colon + 1)};
  return {e, {}};
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string ProxyURL(std::string_view host, int port) {
  if (host.empty()) return {};
  std::string url = "http://";
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    url += "[" + std::string(host) + "]";
  else
    url += host;
  if (port > 0) url += ":" + std::to_string(port);
  return url;
}

bool IsDecimal(std::string_view s) {
  return !s.empty() && s.size() <= 3 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> DotFields(std::string_view s) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto dot = s.find('.');
    fields.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return fields;
    s.remove_prefix(dot + 1);
  }
}

// The first fields of an IPv4 address, the missing ones zero: {"169", "254"} is 169.254.0.0.
std::string PaddedIPv4(const std::vector<std::string_view>& fields, std::size_t known) {
  std::string out;
  for (std::size_t i = 0; i < 4; ++i)
    out += (i ? "." : "") + (i < known ? std::string(fields[i]) : std::string("0"));
  return out;
}

// An exception of the system's settings as a NO_PROXY entry, or empty when NO_PROXY cannot say
// it. "169.254/16" (an IPv4 block with its trailing zero fields left out) and "10.1.*" (trailing
// wildcard fields) become CIDR blocks; "*", "*.example.com", names, addresses and whole blocks
// stay as they are.
std::string NoProxyEntry(std::string_view e) {
  e = TrimSpace(e);
  const bool plain = e.find('*') == std::string_view::npos || e == "*" ||
                     (e.starts_with("*.") && e.find('*', 1) == std::string_view::npos);
  if (plain) {
    if (auto slash = e.find('/'); slash != std::string_view::npos) {
      auto fields = DotFields(e.substr(0, slash));
      if (fields.size() < 4 && std::all_of(fields.begin(), fields.end(), IsDecimal))
        return PaddedIPv4(fields, fields.size()) + std::string(e.substr(slash));
    }
    return std::string(e);
  }
  auto fields = DotFields(e);
  std::size_t known = 0;
  while (known < fields.size() && IsDecimal(fields[known])) ++known;
  bool wild_rest = std::all_of(fields.begin() + static_cast<std::ptrdiff_t>(known), fields.end(),
                               [](std::string_view f) { return f == "*"; });
  if (known == 0 || fields.size() > 4 || !wild_rest) return {};
  return PaddedIPv4(fields, known) + "/" + std::to_string(8 * known);
}

// text with the password of its user information shown as "xxxxx": "http://user:xxxxx@proxy:3128".
// Read as loosely as a broken URL needs (a password may hold "/" or "@"): the user information
// runs from the scheme's "://" to the last "@".
std::string Redacted(std::string_view text) {
  const auto scheme_end = text.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  const auto colon = text.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start + colon + 1)) + "xxxxx" + std::string(text.substr(at));
}

// A single-label name ("intranet"), not an address.
bool IsSimpleHostname(std::string_view host) {
  return !host.empty() && host.find('.') == std::string_view::npos &&
         host.find(':') == std::string_view::npos;
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment(std::optional<os::ProxySettings> (*system)()) {
  ProxyEnv env{.https_proxy = Env("HTTPS_PROXY", "https_proxy"),
               .http_proxy = Env("HTTP_PROXY", "http_proxy"),
               .no_proxy = Env("NO_PROXY", "no_proxy")};
  if (env.https_proxy.empty() && env.http_proxy.empty() && env.no_proxy.empty())
    if (auto settings = system()) return FromSettings(*settings);
  return env;
}

ProxyEnv ProxyEnv::FromSettings(const os::ProxySettings& s) {
  ProxyEnv env{.https_proxy = ProxyURL(s.https_host, s.https_port),
               .http_proxy = ProxyURL(s.http_host, s.http_port),
               .bypass_simple_hosts = s.exclude_simple_hostnames};
  for (const auto& e : s.exceptions)
    if (auto entry = NoProxyEntry(e); !entry.empty())
      env.no_proxy += (env.no_proxy.empty() ? "" : ",") + entry;
  return env;
}

bool Bypass(std::string_view no_proxy, std::string_view host_in, std::string_view port) {
  const std::string host = LowerAscii(host_in);
  const auto ip = ParseAddress(host);
  if (host == "localhost" || (ip && Canonical(*ip).is_loopback())) return true;

  std::string_view list = no_proxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string lowered = LowerAscii(TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    std::string_view entry = lowered;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string_view::npos) {
      if (ip && InBlock(entry, Canonical(*ip))) return true;
      continue;
    }
    auto [ehost, eport] = SplitEntry(entry);
    if (!eport.empty() && eport != port) continue;
    if (auto eip = ParseAddress(ehost)) {
      if (ip && Canonical(*eip) == Canonical(*ip)) return true;
      continue;
    }
    if (ehost.starts_with("*.")) ehost.remove_prefix(1);
    if (ehost.empty()) continue;
    if (ehost.front() == '.') {
      // Only the subdomains.
      if (host.size() > ehost.size() && std::string_view(host).ends_with(ehost)) return true;
    } else if (host == ehost ||
               (host.size() > ehost.size() && std::string_view(host).ends_with(ehost) &&
                host[host.size() - ehost.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

Result<std::optional<Proxy>> ProxyFor(const ProxyEnv& env, std::string_view scheme,
                                      std::string_view host, std::string_view port) {
  const bool secure = scheme == "https" || scheme == "wss";
  const std::string& raw = secure ? env.https_proxy : env.http_proxy;
  if (raw.empty() || Bypass(env.no_proxy, host, port) ||
      (env.bypass_simple_hosts && IsSimpleHostname(host)))
    return std::optional<Proxy>{};

  // "proxy:3128" without a scheme means an http proxy, as everyone writes it.
  std::string text = raw.find("://") == std::string::npos ? "http://" + raw : raw;
  auto u = boost::urls::parse_uri(text);
  if (!u || u->host().empty())
    return Fail("proxy: invalid proxy address \"" + Redacted(raw) + "\"");
  if (u->scheme() != "http")
    return Fail("proxy: unsupported proxy scheme \"" + std::string(u->scheme()) + "\"");

  Proxy p;
  p.host = u->host_type() == boost::urls::host_type::ipv6 ? u->host_address() : u->host();
  p.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "80";
  if (u->has_userinfo()) p.authorization = "Basic " + Base64(u->user() + ":" + u->password());
  boost::urls::url shown(*u);
  if (shown.has_password()) shown.set_password("xxxxx");
  p.url = std::string(shown.buffer());
  return std::optional<Proxy>{std::move(p)};
}

}  // namespace platform::net
