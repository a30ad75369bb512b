// The local networks of this computer, the policy deciding which targets may be reached, and
// the TCP sweep.
//
//   netx::Nets nets = netx::LocalNets();
//   if (auto st = netx::Allowed("192.168.1.50:5555", *nets); !st) send(st.error().text);
//   auto found = co_await netx::Scan(ctx, *nets, 5555);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/async/context.h"
#include "internal/platform/base/asio.h"
#include "internal/platform/base/result.h"

namespace netx {

// An IPv4 address of this computer with its network's mask (4 or 16 bytes, kept as given).
struct Net {
  std::array<std::uint8_t, 4> addr{};
  std::vector<std::uint8_t> mask;
  friend bool operator==(const Net&, const Net&) = default;
};

// A list is built once and replaced whole, never edited: holders may keep using the one they took.
using NetList = std::vector<Net>;
using Nets = std::shared_ptr<const NetList>;

// Up, non-loopback interfaces' private IPv4 addresses, in the system's order; empty on failure.
Nets LocalNets();

// Where a holder reads the local networks from, behind one seam so that tests can give fixed
// ones without a namespace of their own.
class Interfaces {
 public:
  virtual ~Interfaces() = default;
  virtual Nets LocalNets() = 0;
};

// The system's interfaces, read afresh at every call (LocalNets).
std::shared_ptr<Interfaces> SystemInterfaces();

// One CIDR text of the "-nets" option: "a.b.c.d/n" or an IPv4-mapped IPv6 "/n"; nullopt when the
// entry does not parse or is not IPv4.
std::optional<Net> ParseNet(std::string_view text);

// Whether ip lies in the entry's network; a 16-byte mask applies by its last four bytes, and a
// mask of any other length matches nothing.
bool Contains(const Net& n, const std::array<std::uint8_t, 4>& ip);

// Prefix length of a mask: the count of leading one bits when the mask is ones then zeros, else 0.
int PrefixLength(const std::vector<std::uint8_t>& mask);

// "a.b.c.d/prefix" for each entry.
std::vector<std::string> CIDRs(const NetList& nets);

// Whether target ("host:port") may be reached: a private IPv4 address inside one of the local
// networks and no address of this computer, whichever entry holds it; the error text says why not.
platform::Status Allowed(std::string_view target, const NetList& nets);

class Refusals;

// The sorted "a.b.c.n:port" texts of the hosts that accepted a TCP connection; returns once every
// attempt has ended. Each failed connect is noted in refusals, when given (refusal.h).
platform::Task<std::vector<std::string>> Scan(platform::Context ctx, Nets nets, int port,
                                              Refusals* refusals = nullptr);

}  // namespace netx
