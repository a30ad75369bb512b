// Linux sockaddrs carry no length of their own; getifaddrs fills the whole structure of the
// address's family.
#include <netinet/in.h>

#include "internal/platform/os/netmask.h"

namespace platform::os {

std::size_t SockaddrLength(const sockaddr&, int family) {
  if (family == AF_INET) return sizeof(sockaddr_in);
  if (family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

}  // namespace platform::os
