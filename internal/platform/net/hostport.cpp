#include "internal/platform/net/hostport.h"

namespace platform {

std::optional<HostPort> SplitHostPort(std::string_view hp) {
  const auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // missing port

  std::string_view host;
  // Positions before which a '[' resp. ']' is allowed: only the brackets of a bracketed host.
  std::size_t open_from = 0, close_from = 0;
  if (hp.front() == '[') {
    const auto end = hp.find(']');
    // The first ']' must stand right before the last colon.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hp.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (hp.find('[', open_from) != std::string_view::npos) return std::nullopt;
  if (hp.find(']', close_from) != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.reserve(host.size() + port.size() + 3);
    out.append("[").append(host).append("]");
  } else {
    out.reserve(host.size() + port.size() + 1);
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

}  // namespace platform
