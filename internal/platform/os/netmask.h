// An interface address's network mask as the system reports it, read within the length of the
// sockaddr that holds it.
//
// BSD systems trim a netmask sockaddr after its last non-zero byte (sa_len 5 for 255.0.0.0, 0
// for an all-zero mask, the family sometimes 0); the bytes it leaves out are zero.
//
//   auto mask = platform::os::Netmask(*ifa->ifa_netmask, ifa->ifa_addr->sa_family);
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::os {

// The mask of an address of family (AF_INET: 4 bytes, AF_INET6: 16); empty for other families.
std::vector<std::uint8_t> Netmask(const sockaddr& mask, int family);

// The same from the sockaddr's raw bytes, of which length are there to be read.
std::vector<std::uint8_t> NetmaskFromBytes(const std::uint8_t* raw, std::size_t length, int family);

// How many bytes of the sockaddr the system filled in (its own length on BSD systems).
std::size_t SockaddrLength(const sockaddr& sa, int family);

}  // namespace platform::os
