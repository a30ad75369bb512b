#include "internal/platform/dns/resolver.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "internal/platform/async/event.h"
#include "internal/platform/base/ascii.h"
#include "internal/platform/dns/wire.h"
#include "internal/platform/net/hostport.h"
#include "internal/platform/text/space.h"

namespace platform::dns {

namespace {

// Set once at start-up from the event loop's thread, read by every lookup afterwards.
std::shared_ptr<Stub>& Installed() {
  static std::shared_ptr<Stub> stub;
  return stub;
}

bool IsLocalhost(std::string_view host) { return wire::SameName(host, "localhost"); }

std::vector<asio::ip::address> IPv4First(std::vector<asio::ip::address> addrs) {
  std::stable_partition(addrs.begin(), addrs.end(),
                        [](const asio::ip::address& a) { return a.is_v4(); });
  return addrs;
}

// The operating system's resolver. Asio runs getaddrinfo on a thread of its own, which cannot
// be interrupted; so the lookup does not wait for it once ctx ends, and the late answer is
// dropped.
Task<Result<std::vector<asio::ip::address>>> SystemLookup(Context ctx, std::string host) {
  auto ex = co_await asio::this_coro::executor;
  struct Pending {
    Event finished;
    boost::system::error_code ec;
    asio::ip::tcp::resolver::results_type results;
  };
  auto pending = std::make_shared<Pending>();
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex);
  resolver->async_resolve(host, "", asio::ip::resolver_base::flags{},
                          [pending, resolver](boost::system::error_code ec,
                                              asio::ip::tcp::resolver::results_type results) {
                            pending->ec = ec;
                            pending->results = std::move(results);
                            pending->finished.Set();
                          });
  if (!co_await pending->finished.Wait(ctx)) {
    resolver->cancel();
    co_return Error{ctx.Err()};
  }
  if (pending->ec == asio::error::host_not_found) co_return Error{"no such host"};
  if (pending->ec) {
    co_return Error{LowerFirst(pending->ec.message())};
  }
  std::vector<asio::ip::address> addrs;
  for (const auto& entry : pending->results) {
    auto a = entry.endpoint().address();
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  }
  if (addrs.empty()) co_return Error{"no such host"};
  co_return IPv4First(std::move(addrs));
}

}  // namespace

void UseStub(std::vector<std::string> servers) { UseStub(std::move(servers), StubOptions{}); }

void UseStub(std::vector<std::string> servers, StubOptions options) {
  Installed() = std::make_shared<Stub>(std::move(servers), options);
}

bool StubInstalled() { return Installed() != nullptr; }

void UseSystemResolver() { Installed().reset(); }

Task<Result<std::vector<asio::ip::address>>> Lookup(Context ctx, std::string host) {
  const auto fail = [&host](std::string_view cause) {
    return Error{"lookup " + host + ": " + std::string(cause)};
  };
  boost::system::error_code ec;
  if (auto ip = asio::ip::make_address(host, ec); !ec) {
    co_return std::vector<asio::ip::address>{ip};
  }
  if (IsLocalhost(host)) {
    co_return std::vector<asio::ip::address>{asio::ip::address_v4::loopback(),
                                             asio::ip::address_v6::loopback()};
  }
  if (host.empty()) co_return fail("no such host");
  if (ctx.Done()) co_return fail(ctx.Err());

  // Keep the stub alive for the whole lookup even if a test installs another meanwhile.
  auto stub = Installed();
  // (No co_await inside ?: here: g++ 12 miscompiles that.)
  Result<std::vector<asio::ip::address>> r = Error{};
  if (stub) {
    r = co_await stub->Lookup(ctx, host);
  } else {
    r = co_await SystemLookup(ctx, host);
  }
  if (!r) co_return fail(r.error().text);
  co_return r;
}

std::vector<std::string> DnsServerList(std::string_view dns_option) {
  std::vector<std::string> servers;
  while (true) {
    const auto comma = dns_option.find(',');
    const auto piece = TrimSpace(dns_option.substr(0, comma));
    if (!piece.empty()) servers.push_back(JoinHostPort(piece, "53"));
    if (comma == std::string_view::npos) break;
    dns_option.remove_prefix(comma + 1);
  }
  return servers;
}

std::optional<std::vector<std::string>> StubServersFor(std::string_view dns_option,
                                                       const std::string& resolv_conf) {
  auto servers = DnsServerList(dns_option);
  if (!servers.empty()) return servers;
  struct stat st {};
  if (::stat(resolv_conf.c_str(), &st) == 0) return std::nullopt;
  return std::vector<std::string>(kFallbackServers.begin(), kFallbackServers.end());
}

void UseDNS(std::string_view dns_option, const std::string& resolv_conf) {
  if (auto servers = StubServersFor(dns_option, resolv_conf)) UseStub(std::move(*servers));
}

}  // namespace platform::dns
