// A small mDNS browser with its own DNS message codec.
//
//   std::vector<std::string> types{"_adb-tls-connect._tcp"};
//   auto found = co_await netx::Browse(types, std::chrono::seconds(3));
//   if (found) for (auto& s : *found) use(s.Name, s.Addr);
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/platform/base/asio.h"
#include "internal/platform/base/result.h"

namespace netx {

struct MDNSService {
  std::string Service;  // the type as the caller wrote it
  std::string Name;     // instance name
  std::string Addr;     // "a.b.c.d:port"
};

// Sends one PTR question per type to the mDNS group from an ordinary port and collects unicast
// answers for timeout after the last send. Errors only from the socket and the sends.
platform::Task<platform::Result<std::vector<MDNSService>>> Browse(
    std::vector<std::string> types, std::chrono::steady_clock::duration timeout);

}  // namespace netx
