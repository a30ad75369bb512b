// Telling the system's Local Network refusal from an absent host.
//
// macOS 15 and later keep a program off the local networks until the user allows it (see
// internal/platform/os/local_network.h): meanwhile every connect to an address of those
// networks, and every multicast send, fails at once with EHOSTUNREACH, and a scan would find
// nothing without a word of why. A sweep or a browse notes each failure in a Refusals; the
// caller then tells the user what to allow.
//
//   netx::Refusals refusals(platform::os::LocalNetworkPrivacy());
//   auto found = co_await netx::Scan(ctx, nets, 5555, &refusals);
//   if (refusals.Any()) explain();
#pragma once

#include <array>
#include <cstdint>

#include "internal/netx/netx.h"
#include "internal/platform/base/asio.h"

namespace netx {

// Whether a connect or send to `to` that failed with ec was that refusal: only where the system
// has it (privacy), only EHOSTUNREACH (not a host that is down, silent or refusing), and only
// for a multicast address or one inside one of nets. On Linux an absent LAN host gives the same
// EHOSTUNREACH once ARP gives up, which privacy false keeps out.
bool Refused(const boost::system::error_code& ec, const std::array<std::uint8_t, 4>& to,
             const NetList& nets, bool privacy);

// Whether any of the failures noted was a refusal. The tasks of one event loop share it.
class Refusals {
 public:
  explicit Refusals(bool privacy) : privacy_(privacy) {}
  void Note(const boost::system::error_code& ec, const std::array<std::uint8_t, 4>& to,
            const NetList& nets) {
    if (Refused(ec, to, nets, privacy_)) any_ = true;
  }
  bool Any() const { return any_; }

 private:
  bool privacy_;
  bool any_ = false;
};

}  // namespace netx
