// Reproducible test bytes and a cheap order-sensitive checksum, for checking that what went
// into a tunnel or relay came out unchanged.
//
//   std::string up = testsupport::Pattern(7, 1 << 20);
//   EXPECT_EQ(testsupport::Checksum(received), testsupport::Checksum(up));
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace testsupport {

// n bytes of xorshift output, different per seed.
inline std::string Pattern(std::uint64_t seed, std::size_t n) {
  std::string out(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// FNV-1a over 8-byte words: fast enough for tens of MiB in a debug build, and order-sensitive.
inline std::uint64_t Checksum(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
  }
  for (; i < s.size(); ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 0x100000001b3ull;
  return h ^ s.size();
}

}  // namespace testsupport
