// The process's single entry point for host-name lookups.
//
// By default lookups go to the system resolver. UseStub replaces it, for the whole process,
// with a DNS stub resolver of our own whose every connection to a name server goes to the next
// server of the list in round-robin order (one shared turn counter).
//
//   platform::dns::UseStub({"192.168.1.1:53"});
//   auto addrs = co_await platform::dns::Lookup(ctx, "example.org");
#pragma once

#include <string>
#include <vector>

#include "internal/platform/asio.h"
#include "internal/platform/context.h"
#include "internal/platform/result.h"

namespace platform::dns {

// Installs the stub resolver with these "host:port" server addresses. Call once, before any
// lookup, from the event loop's thread.
void UseStub(std::vector<std::string> servers);

// Whether the stub resolver is installed.
bool StubInstalled();

// The addresses of host, IPv4 first. An IP literal is returned as is without any query.
// Errors read like "lookup <host>: <cause>".
Task<Result<std::vector<asio::ip::address>>> Lookup(Context ctx, std::string host);

}  // namespace platform::dns
