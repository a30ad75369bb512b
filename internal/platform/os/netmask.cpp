#include "internal/platform/os/netmask.h"

#include <netinet/in.h>

namespace platform::os {

std::vector<std::uint8_t> NetmaskFromBytes(const std::uint8_t* raw, std::size_t length,
                                           int family) {
  std::size_t offset = 0, size = 0;
  if (family == AF_INET) {
    offset = offsetof(sockaddr_in, sin_addr), size = 4;
  } else if (family == AF_INET6) {
    offset = offsetof(sockaddr_in6, sin6_addr), size = 16;
  } else {
    return {};
  }
  std::vector<std::uint8_t> mask(size, 0);
  for (std::size_t i = 0; i < size && offset + i < length; ++i) mask[i] = raw[offset + i];
  return mask;
}

std::vector<std::uint8_t> Netmask(const sockaddr& mask, int family) {
  return NetmaskFromBytes(reinterpret_cast<const std::uint8_t*>(&mask),
                          SockaddrLength(mask, family), family);
}

}  // namespace platform::os
