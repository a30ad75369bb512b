// The process's single entry point for host-name lookups.
//
// By default lookups go to the system resolver. UseStub replaces it, for the whole process,
// with a DNS stub resolver of our own whose every connection to a name server goes to the next
// server of the list in round-robin order (one shared turn counter).
//
//   platform::dns::UseStub({"192.168.1.1:53"});
//   auto addrs = co_await platform::dns::Lookup(ctx, "example.org");
//
// Start-up calls UseDNS with the "dns" option, which picks between the two.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/async/context.h"
#include "internal/platform/base/asio.h"
#include "internal/platform/base/result.h"
#include "internal/platform/dns/stub.h"

namespace platform::dns {

// Installs the stub resolver with these "host:port" server addresses. Call once, before any
// lookup, from the event loop's thread.
void UseStub(std::vector<std::string> servers);
// The same with other query settings (tests use short time-outs). A later call replaces the
// stub; lookups in flight finish with the one they started with.
void UseStub(std::vector<std::string> servers, StubOptions options);

// Whether the stub resolver is installed.
bool StubInstalled();

// Puts the system's resolver back in place of the stub (for tests).
void UseSystemResolver();

// The addresses of host, IPv4 first. An IP literal is returned as is without any query.
// Errors read like "lookup <host>: <cause>".
// "localhost" gives 127.0.0.1 and ::1, also without a query. Ending ctx ends the lookup at
// once with the context's error.
Task<Result<std::vector<asio::ip::address>>> Lookup(Context ctx, std::string host);

// The servers named by the "dns" option: split at ",", white space trimmed, empty pieces skipped,
// each joined with port 53 ("1.1.1.1" -> "1.1.1.1:53", "2001:db8::53" -> "[2001:db8::53]:53";
// a piece with a port of its own ends up inside the brackets and names no reachable server).
std::vector<std::string> DnsServerList(std::string_view dns_option);

// Used when the option names no server and the system has no resolver configuration.
inline constexpr std::array<std::string_view, 2> kFallbackServers = {"77.88.8.8:53", "8.8.8.8:53"};
inline constexpr std::string_view kResolvConf = "/etc/resolv.conf";

// The servers UseDNS installs, or nullopt to keep the system's resolver: the option's servers,
// else nothing when resolv_conf exists, else kFallbackServers.
std::optional<std::vector<std::string>> StubServersFor(
    std::string_view dns_option, const std::string& resolv_conf = std::string(kResolvConf));

// The resolver override of start-up: installs the stub with StubServersFor's servers, if any.
// Call once, before any lookup.
void UseDNS(std::string_view dns_option, const std::string& resolv_conf = std::string(kResolvConf));

}  // namespace platform::dns
