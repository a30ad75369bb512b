#include "internal/netx/refusal.h"

namespace netx {
namespace {

bool multicast(const std::array<std::uint8_t, 4>& ip) { return (ip[0] & 0xF0) == 0xE0; }

}  // namespace

bool Refused(const boost::system::error_code& ec, const std::array<std::uint8_t, 4>& to,
             const NetList& nets, bool privacy) {
  if (!privacy || ec != asio::error::host_unreachable) return false;
  if (multicast(to)) return true;
  for (const Net& n : nets)
    if (Contains(n, to)) return true;
  return false;
}

}  // namespace netx
