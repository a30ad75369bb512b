// Builders for DNS wire bytes in mDNS tests: headers, names, pointers and records spelled out
// piece by piece so a fixture shows every byte that matters.
//
//   Bytes m = cat({header(0, 1, 0, 0), record(name("tv.local"), 1, {10, 0, 0, 5})});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mdns_wire {

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes raw(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes u16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)};
}

// "00 0c ff" style hex, blanks ignored.
inline Bytes hex(std::string_view s) {
  Bytes out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex");
  };
  int hi = -1;
  for (char c : s) {
    if (c == ' ') continue;
    if (hi < 0) {
      hi = nib(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | nib(c)));
      hi = -1;
    }
  }
  return out;
}

inline Bytes header(std::uint16_t questions, std::uint16_t answers, std::uint16_t authority,
                    std::uint16_t additional) {
  // ID 0 and the response flags of an mDNS answer (QR and AA); the browser does not look.
  return cat({u16(0), u16(0x8400), u16(questions), u16(answers), u16(authority), u16(additional)});
}

// Length-prefixed labels of a dotted name; without the final zero byte, so that a pointer may
// follow. label("") is the zero byte alone.
inline Bytes labels(std::string_view dotted) {
  Bytes out;
  while (!dotted.empty()) {
    auto dot = dotted.find('.');
    auto part = dotted.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(part.size()));
    out.insert(out.end(), part.begin(), part.end());
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return out;
}

// A whole uncompressed name, ending with the zero byte.
inline Bytes name(std::string_view dotted) { return cat({labels(dotted), Bytes{0}}); }

inline Bytes pointer(std::uint16_t offset) {
  return u16(static_cast<std::uint16_t>(0xC000 | offset));
}

// A question of type PTR, class IN.
inline Bytes question(const Bytes& owner) { return cat({owner, u16(12), u16(1)}); }

// A record of class IN with the cache-flush bit (ignored by the reader), TTL 120.
inline Bytes record(const Bytes& owner, std::uint16_t type, const Bytes& data) {
  return cat({owner, u16(type), u16(0x8001), u16(0), u16(120),
              u16(static_cast<std::uint16_t>(data.size())), data});
}

inline Bytes srvData(std::uint16_t port, const Bytes& target) {
  return cat({u16(0), u16(0), u16(port), target});
}

}  // namespace mdns_wire
