#include "internal/platform/net/hostport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "tests/platform/fixture.h"

namespace {

TEST(HostPort, Fixtures) {
  int n = 0;
  for (const auto& v : fixture::Load("hostport.json")) {
    const auto& c = v.as_object();
    if (fixture::Str(c.at("kind")) == "split") {
      const std::string in = fixture::Bytes(c, "in");
      SCOPED_TRACE("split " + in);
      auto hp = platform::SplitHostPort(in);
      ASSERT_EQ(hp.has_value(), c.at("ok").as_bool());
      if (hp) {
        EXPECT_EQ(hp->host, fixture::Str(c.at("host")));
        EXPECT_EQ(hp->port, fixture::Str(c.at("port")));
      }
    } else {
      const std::string host = fixture::Str(c.at("host")), port = fixture::Str(c.at("port"));
      SCOPED_TRACE("join " + host + " " + port);
      EXPECT_EQ(platform::JoinHostPort(host, port), fixture::Str(c.at("out")));
    }
    ++n;
  }
  EXPECT_GT(n, 15);
}

TEST(HostPort, StrayBrackets) {
  struct Case {
    const char* in;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {"[::1]", false},        // bracketed but no port
      {"[::1]80:", false},     // "]" not right before the last colon
      {"[::1]:8]0", false},    // "]" inside the port
      {"[::1]:[80", false},    // "[" inside the port
      {"[[::1]:80", false},    // a second "["
      {"[1.2.3.4]:80", true},  // brackets around IPv4 are still just brackets
  };
  for (const auto& c : cases) EXPECT_EQ(platform::SplitHostPort(c.in).has_value(), c.ok) << c.in;
}

TEST(HostPort, PortsAreDigitsOnly) {
  struct Case {
    const char* in;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"0", 0},
      {"5", 5},
      {"5555", 5555},
      {"65535", 65535},
      {"0080", 80},
      {"000000000001", 1},
      {"65536", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"\t5", std::nullopt},
      {"+5", std::nullopt},
      {"-0", std::nullopt},
      {"0x10", std::nullopt},
      {"5a", std::nullopt},
      {"\u0665", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ParsePort(c.in), c.want) << '"' << c.in << '"';
}

TEST(HostPort, JoinThenSplitRoundTrips) {
  for (const char* host : {"::1", "fe80::1%eth0", "10.0.0.1", "", "name"}) {
    auto hp = platform::SplitHostPort(platform::JoinHostPort(host, "5555"));
    ASSERT_TRUE(hp) << host;
    EXPECT_EQ(hp->host, host);
    EXPECT_EQ(hp->port, "5555");
  }
}

}  // namespace
