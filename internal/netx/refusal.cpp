#include "internal/netx/refusal.h"

#include "internal/platform/net/ip.h"

namespace netx {

bool Refused(const boost::system::error_code& ec, const std::array<std::uint8_t, 4>& to,
             const NetList& nets, bool privacy) {
  if (!privacy || ec != asio::error::host_unreachable) return false;
  if (platform::KindOf(to) == platform::AddressKind::kMulticast) return true;
  for (const Net& n : nets)
    if (Contains(n, to)) return true;
  return false;
}

}  // namespace netx
