#include "internal/platform/net/ip.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::IPv6Bytes;

IPv6Bytes V6(std::initializer_list<int> groups) {
  IPv6Bytes b{};
  int i = 0;
  for (int g : groups) {
    b[i++] = static_cast<std::uint8_t>(g >> 8);
    b[i++] = static_cast<std::uint8_t>(g);
  }
  return b;
}

IPv6Bytes Mapped(int a, int b, int c, int d) {
  return V6({0, 0, 0, 0, 0, 0xffff, a << 8 | b, c << 8 | d});
}

struct IPCase {
  const char* in;
  std::optional<IPv6Bytes> want;
  bool dotted = false;
};

TEST(ParseIP, Table) {
  const IPCase cases[] = {
      {"192.168.1.50", Mapped(192, 168, 1, 50), true},
      {"0.0.0.0", Mapped(0, 0, 0, 0), true},
      {"255.255.255.255", Mapped(255, 255, 255, 255), true},
      // Leading zeros would read as octal elsewhere: refused, not guessed.
      {"192.168.001.050", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.00", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..2.3", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.4/24", std::nullopt},
      {"", std::nullopt},
      {"localhost", std::nullopt},
      {"::", V6({})},
      {"::1", V6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"fe80::1", V6({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
      {"FE80::A", V6({0xfe80, 0, 0, 0, 0, 0, 0, 0xa})},
      {"2001:db8::8a2e:370:7334", V6({0x2001, 0xdb8, 0, 0, 0, 0x8a2e, 0x370, 0x7334})},
      {"1:2:3:4:5:6:7:8", V6({1, 2, 3, 4, 5, 6, 7, 8})},
      {"1:2:3:4:5:6:7::", V6({1, 2, 3, 4, 5, 6, 7, 0})},
      {"::ffff:192.168.1.50", Mapped(192, 168, 1, 50)},
      {"::ffff:c0a8:132", Mapped(192, 168, 1, 50)},
      {"::192.168.1.50", V6({0, 0, 0, 0, 0, 0, 0xc0a8, 0x132})},
      {"1:2:3:4:5:6:1.2.3.4", V6({1, 2, 3, 4, 5, 6, 0x102, 0x304})},
      {"1:2:3:4:5:1.2.3.4", std::nullopt},      // the IPv4 tail must end the address
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},  // no room for the tail
      {"::ffff:01.2.3.4", std::nullopt},
      {"::ffff:1.2.3.4:5", std::nullopt},
      {"1:2:3:4:5:6:7:8::", std::nullopt},  // "::" must stand for a group
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"1::2::3", std::nullopt},
      {"12345::", std::nullopt},
      {":1::", std::nullopt},
      {"1:", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},  // a zone makes it no address
      {"::ffff:192.168.1.50%eth0", std::nullopt},
      {"%eth0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = platform::ParseIP(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->bytes, *c.want);
    EXPECT_EQ(got->dotted, c.dotted);
  }
}

TEST(ParseCIDR, Table) {
  struct Case {
    const char* in;
    bool ok;
    int prefix = 0;
    int bits = 0;
  };
  const Case cases[] = {
      {"192.168.1.23/24", true, 24, 32},
      {"192.168.1.23/0", true, 0, 32},
      {"192.168.1.23/32", true, 32, 32},
      {"192.168.1.23/024", true, 24, 32},  // decimal digits, leading zeros read as decimal
      {"192.168.1.23/33", false},
      {"192.168.1.23/", false},
      {"192.168.1.23/+24", false},
      {"192.168.1.23/-1", false},
      {"192.168.1.23/ 24", false},
      {"192.168.1.23/24 ", false},
      {"192.168.1.23/99999999", false},
      {"192.168.1.23", false},
      {"/24", false},
      {"::ffff:192.168.1.23/120", true, 120, 128},  // IPv6 text counts 128 bits, mapped or not
      {"::ffff:192.168.1.23/33", true, 33, 128},
      {"fd00::1/64", true, 64, 128},
      {"fd00::1/129", false},
      {"fe80::1%eth0/64", false},
      {"192.168.1.23/24/8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = platform::ParseCIDR(c.in);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->prefix, c.prefix);
    EXPECT_EQ(got->bits, c.bits);
  }
  // The address is kept as written, not reduced to the network number.
  EXPECT_EQ(platform::ParseCIDR("10.0.0.5/8")->ip.bytes, Mapped(10, 0, 0, 5));
}

TEST(IPv4Views, HostTextAsIPv4) {
  using V4 = std::optional<platform::IPv4Bytes>;
  struct Case {
    const char* in;
    V4 want;
  } cases[] = {
      {"192.168.1.50", platform::IPv4Bytes{192, 168, 1, 50}},
      {"::ffff:192.168.1.50", platform::IPv4Bytes{192, 168, 1, 50}},
      {"::FFFF:c0a8:132", platform::IPv4Bytes{192, 168, 1, 50}},
      {"0:0:0:0:0:ffff:10.0.0.1", platform::IPv4Bytes{10, 0, 0, 1}},
      {"::192.168.1.50", std::nullopt},
      {"::1", std::nullopt},
      {"fe80::1", std::nullopt},
      {"::ffff:192.168.1.50%eth0", std::nullopt},
      {"192.168.001.050", std::nullopt},
      {"[::ffff:192.168.1.50]", std::nullopt},
      {"tv.local", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ParseIPv4Host(c.in), c.want) << c.in;
}

TEST(IPv4Views, MappedPrivateAndText) {
  EXPECT_EQ(platform::To4(Mapped(192, 168, 1, 50)), (platform::IPv4Bytes{192, 168, 1, 50}));
  EXPECT_EQ(platform::To4(V6({0, 0, 0, 0, 0, 0, 0xc0a8, 0x132})), std::nullopt);  // compatible
  EXPECT_EQ(platform::To4(V6({0, 0, 0, 0, 1, 0xffff, 0xc0a8, 0x132})), std::nullopt);
  EXPECT_EQ(platform::To4(V6({0, 0, 0, 0, 0, 0xfffe, 0xc0a8, 0x132})), std::nullopt);

  struct Case {
    platform::IPv4Bytes ip;
    bool priv;
  };
  const Case cases[] = {
      {{10, 0, 0, 0}, true},        {{10, 255, 255, 255}, true}, {{11, 0, 0, 1}, false},
      {{172, 15, 255, 255}, false}, {{172, 16, 0, 0}, true},     {{172, 31, 255, 255}, true},
      {{172, 32, 0, 0}, false},     {{192, 168, 0, 1}, true},    {{192, 169, 0, 1}, false},
      {{169, 254, 10, 20}, false},  {{100, 64, 0, 1}, false},    {{127, 0, 0, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::FormatIPv4(c.ip));
    EXPECT_EQ(platform::IsPrivate(c.ip), c.priv);
  }
  EXPECT_EQ(platform::FormatIPv4({10, 0, 0, 5}), "10.0.0.5");
  EXPECT_EQ(platform::FormatIPv4({255, 0, 100, 9}), "255.0.100.9");
}

// The edges of every kind, in both families: one address in, one just out.
TEST(KindOf, EdgesOfEveryKind) {
  using platform::AddressKind;
  const struct {
    const char* ip;
    AddressKind kind;
  } cases[] = {
      {"127.0.0.1", AddressKind::kLoopback},
      {"127.255.255.254", AddressKind::kLoopback},
      {"128.0.0.1", AddressKind::kPublic},
      {"::1", AddressKind::kLoopback},
      {"::ffff:127.0.0.1", AddressKind::kLoopback},  // mapped: the IPv4 address decides
      {"::2", AddressKind::kPublic},
      {"10.1.2.3", AddressKind::kPrivate},
      {"172.31.0.1", AddressKind::kPrivate},
      {"172.32.0.1", AddressKind::kPublic},
      {"192.168.77.2", AddressKind::kPrivate},
      {"fc00::1", AddressKind::kPrivate},
      {"fdff:ffff::1", AddressKind::kPrivate},
      {"fe00::1", AddressKind::kPublic},
      {"169.254.1.1", AddressKind::kLinkLocal},
      {"169.255.1.1", AddressKind::kPublic},
      {"fe80::1", AddressKind::kLinkLocal},
      {"febf::1", AddressKind::kLinkLocal},
      {"fec0::1", AddressKind::kPublic},
      {"0.0.0.0", AddressKind::kUnspecified},
      {"0.1.2.3", AddressKind::kUnspecified},
      {"::", AddressKind::kUnspecified},
      {"224.0.0.251", AddressKind::kMulticast},
      {"239.255.255.255", AddressKind::kMulticast},
      {"240.0.0.1", AddressKind::kPublic},
      {"ff02::fb", AddressKind::kMulticast},
      {"100.64.0.1", AddressKind::kPublic},
      {"203.0.113.7", AddressKind::kPublic},
      {"2001:db8::1", AddressKind::kPublic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = platform::ParseIP(c.ip);
    ASSERT_TRUE(ip);
    EXPECT_EQ(platform::KindOf(ip->bytes), c.kind);
  }
  EXPECT_EQ(platform::KindText(AddressKind::kLoopback), "a loopback address");
  EXPECT_EQ(platform::KindText(AddressKind::kUnspecified), "an unspecified address");
}

}  // namespace
