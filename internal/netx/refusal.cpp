#include "internal/netx/refusal.h"

namespace netx {
namespace {

// The membership rule of the target policy: a 16-byte mask applies by its last four bytes, a
// mask of any other length matches nothing.
bool inside(const Net& n, const std::array<std::uint8_t, 4>& ip) {
  std::size_t off = 0;
  if (n.mask.size() == 16)
    off = 12;
  else if (n.mask.size() != 4)
    return false;
  for (std::size_t i = 0; i < 4; ++i)
    if ((ip[i] & n.mask[off + i]) != (n.addr[i] & n.mask[off + i])) return false;
  return true;
}

bool multicast(const std::array<std::uint8_t, 4>& ip) { return (ip[0] & 0xF0) == 0xE0; }

}  // namespace

bool Refused(const boost::system::error_code& ec, const std::array<std::uint8_t, 4>& to,
             const NetList& nets, bool privacy) {
  if (!privacy || ec != asio::error::host_unreachable) return false;
  if (multicast(to)) return true;
  for (const Net& n : nets)
    if (inside(n, to)) return true;
  return false;
}

}  // namespace netx
