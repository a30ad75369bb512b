// BSD sockaddrs say their own length in sa_len, and a netmask's may be shorter than its
// family's structure (getifaddrs allocates only that much), whatever family it names.
#include <netinet/in.h>

#include "internal/platform/os/netmask.h"

namespace platform::os {

std::size_t SockaddrLength(const sockaddr& sa, int family) {
  std::size_t full = family == AF_INET    ? sizeof(sockaddr_in)
                     : family == AF_INET6 ? sizeof(sockaddr_in6)
                                          : 0;
  return sa.sa_len < full ? sa.sa_len : full;
}

}  // namespace platform::os
