// A small mDNS browser with its own DNS message codec.
//
//   std::vector<std::string> types{"_adb-tls-connect._tcp"};
//   auto found = co_await netx::Browse(types, std::chrono::seconds(3), {{192, 168, 1, 23}});
//   if (found) for (auto& s : *found) use(s.Name, s.Addr);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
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

class Refusals;

// Sends one PTR question per type to the mDNS group from an ordinary port and collects unicast
// answers for timeout after the last send.
//
// The questions go out once on each interface that holds one of the IPv4 addresses of
// interfaces, since a multicast send leaves by one interface only (the one the group's route
// names, unless the socket names another). An address that is no interface of this computer
// is passed over; with no such interface at all the questions go out once where the system
// routes them. A failed send ends that interface's questions only.
//
// Errors only from the socket, and from the sends when none of the interfaces could send all
// its questions (then the first send error). Each failed send is noted in refusals, when given
// (refusal.h).
platform::Task<platform::Result<std::vector<MDNSService>>> Browse(
    std::vector<std::string> types, std::chrono::steady_clock::duration timeout,
    std::vector<std::array<std::uint8_t, 4>> interfaces = {}, Refusals* refusals = nullptr);

}  // namespace netx
