// Splitting and joining "host:port" texts the standard way (IPv6 hosts in brackets).
//
//   auto hp = platform::SplitHostPort("[::1]:80");   // {host "::1", port "80"}
//   platform::JoinHostPort("::1", "80");             // "[::1]:80"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct HostPort {
  std::string host;
  std::string port;
};

// The port follows the last colon; a bracketed host loses its brackets; a host without brackets
// must hold no colon; stray brackets fail. nullopt when the text does not split.
std::optional<HostPort> SplitHostPort(std::string_view hostport);

// A port text as every part of the program reads it: decimal digits only (no sign, no blank,
// not empty), at most 65535. Leading zeros are decimal, as in "0080".
std::optional<std::uint16_t> ParsePort(std::string_view text);

// host + ":" + port, with the host put in brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace platform
