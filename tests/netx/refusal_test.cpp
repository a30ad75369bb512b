// Which failed connects and sends count as the system keeping the agent off the local network.
#include "internal/netx/refusal.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using netx::Net;
using netx::NetList;
using Addr = std::array<std::uint8_t, 4>;

boost::system::error_code Errno(int e) { return {e, boost::system::system_category()}; }

TEST(Refused, OnlyUnreachableInsideTheNetworksWhereTheSystemRefuses) {
  const NetList lan{Net{{192, 168, 1, 23}, {255, 255, 255, 240}},
                    Net{{10, 0, 0, 5}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0}}};
  struct Case {
    const char* name;
    boost::system::error_code ec;
    Addr to;
    NetList nets;
    bool privacy;
    bool want;
  } cases[] = {
      {"no route to a host of the network",
       Errno(EHOSTUNREACH),
       {192, 168, 1, 20},
       lan,
       true,
       true},
      {"the asio name of the same error",
       asio::error::host_unreachable,
       {192, 168, 1, 20},
       lan,
       true,
       true},
      {"a 16-byte mask applies by its last four bytes",
       Errno(EHOSTUNREACH),
       {10, 0, 200, 1},
       lan,
       true,
       true},
      {"the mDNS group, whatever the networks",
       Errno(EHOSTUNREACH),
       {224, 0, 0, 251},
       {},
       true,
       true},
      // Linux gives the same error for an absent LAN host once ARP has given up.
      {"a system without the privacy", Errno(EHOSTUNREACH), {192, 168, 1, 20}, lan, false, false},
      {"the group on a system without it", Errno(EHOSTUNREACH), {224, 0, 0, 251}, {}, false, false},
      // The sweep tries the whole /24 around a /28; beyond the /28 a router answers.
      {"outside the networks", Errno(EHOSTUNREACH), {192, 168, 1, 40}, lan, true, false},
      {"no networks", Errno(EHOSTUNREACH), {192, 168, 1, 20}, {}, true, false},
      {"a host that is down", Errno(EHOSTDOWN), {192, 168, 1, 20}, lan, true, false},
      {"a silent host", Errno(ETIMEDOUT), {192, 168, 1, 20}, lan, true, false},
      {"a refusing host", Errno(ECONNREFUSED), {192, 168, 1, 20}, lan, true, false},
      {"no route to the network", Errno(ENETUNREACH), {224, 0, 0, 251}, {}, true, false},
      {"an attempt cut off", asio::error::operation_aborted, {192, 168, 1, 20}, lan, true, false},
      {"no error", {}, {192, 168, 1, 20}, lan, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(netx::Refused(c.ec, c.to, c.nets, c.privacy), c.want);
  }
}

TEST(Refusals, AnyRefusalAmongTheNotedFailures) {
  const NetList lan{Net{{192, 168, 1, 23}, {255, 255, 255, 0}}};
  netx::Refusals seen(true);
  seen.Note(Errno(ETIMEDOUT), {192, 168, 1, 20}, lan);
  EXPECT_FALSE(seen.Any());
  seen.Note(Errno(EHOSTUNREACH), {192, 168, 1, 21}, lan);
  seen.Note(Errno(ECONNREFUSED), {192, 168, 1, 22}, lan);
  EXPECT_TRUE(seen.Any()) << "a later failure of another kind does not undo a refusal";

  netx::Refusals elsewhere(false);
  elsewhere.Note(Errno(EHOSTUNREACH), {192, 168, 1, 21}, lan);
  EXPECT_FALSE(elsewhere.Any());
}

}  // namespace
