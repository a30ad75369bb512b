// BSD sockaddrs say their own length in sa_len, and a netmask's may be shorter than its
// family's structure (getifaddrs allocates only that much), whatever family it names.
#include <netinet/in.h>

#include "internal/platform/os/netmask.h"

namespace platform::os {

std::size_t SockaddrLength(const sockaddr& sa, int family) {
  std::size_t full = 0;
  if (family == AF_INET) full = sizeof(sockaddr_in);
  if (family == AF_INET6) full = sizeof(sockaddr_in6);
  std::size_t own = sa.sa_len;
  return own < full ? own : full;
}

}  // namespace platform::os
