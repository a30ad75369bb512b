// Interface netmasks read within their sockaddr's length: BSD systems hand out trimmed ones.
#include "internal/platform/os/netmask.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using platform::os::NetmaskFromBytes;
using Bytes = std::vector<std::uint8_t>;

// Exactly length bytes on the heap, so that the sanitizer sees any read past them.
std::unique_ptr<std::uint8_t[]> Exact(const Bytes& b) {
  auto p = std::make_unique<std::uint8_t[]>(b.size() ? b.size() : 1);
  if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
  return p;
}

TEST(Netmask, ShortBSDSockaddrsAreZeroFilled) {
  // sa_len, sa_family, port (2 bytes), then the mask bytes up to the last non-zero one.
  struct Case {
    Bytes raw;
    Bytes want;
  } cases[] = {
      {{5, AF_INET, 0, 0, 255}, {255, 0, 0, 0}},
      {{6, AF_INET, 0, 0, 255, 255}, {255, 255, 0, 0}},
      {{7, 0, 0, 0, 255, 255, 255}, {255, 255, 255, 0}},  // family 0, as BSD leaves it
      {{8, AF_INET, 0, 0, 255, 255, 255, 252}, {255, 255, 255, 252}},
      {{0}, {0, 0, 0, 0}},  // an all-zero mask: sa_len 0, nothing after it
      {{}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.size());
    auto raw = Exact(c.raw);
    EXPECT_EQ(NetmaskFromBytes(raw.get(), c.raw.size(), AF_INET), c.want);
  }
}

TEST(Netmask, IPv6MaskWithinItsLength) {
  // An IPv6 mask trimmed after 12 bytes of its address: /96.
  Bytes raw(8 + 12, 0);
  for (std::size_t i = 8; i < raw.size(); ++i) raw[i] = 0xff;
  auto exact = Exact(raw);
  Bytes want(16, 0);
  for (std::size_t i = 0; i < 12; ++i) want[i] = 0xff;
  EXPECT_EQ(NetmaskFromBytes(exact.get(), raw.size(), AF_INET6), want);
}

TEST(Netmask, WholeSockaddrsAsLinuxGivesThem) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  const std::uint8_t m4[4] = {255, 255, 240, 0};
  std::memcpy(&in.sin_addr, m4, 4);
  EXPECT_EQ(platform::os::Netmask(reinterpret_cast<const sockaddr&>(in), AF_INET),
            (Bytes{255, 255, 240, 0}));

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  std::memset(&in6.sin6_addr, 0xff, 15);
  Bytes want6(16, 0xff);
  want6[15] = 0;
  EXPECT_EQ(platform::os::Netmask(reinterpret_cast<const sockaddr&>(in6), AF_INET6), want6);
}

TEST(Netmask, OtherFamiliesHaveNone) {
  Bytes raw(16, 0xff);
  EXPECT_TRUE(NetmaskFromBytes(raw.data(), raw.size(), AF_UNIX).empty());
}

}  // namespace
