// The IPv4 dialer reads its address text as the target policy does: an IPv4-mapped IPv6 host
// reaches the IPv4 address it carries, and a port is digits only.
#include <gtest/gtest.h>

#include <string>

#include "internal/platform/net/tcp.h"
#include "tests/support/run_loop.h"

namespace {

using namespace std::chrono_literals;

TEST(DialTCP4, AddressTexts) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::string port = std::to_string(listener.local_endpoint().port());
  struct Case {
    std::string addr;
    std::string error;  // empty: the connect reaches the listener
  } cases[] = {
      {"127.0.0.1:" + port, ""},
      {"[::ffff:127.0.0.1]:" + port, ""},
      {"[::FFFF:7f00:1]:" + port, ""},
      {"[0:0:0:0:0:ffff:127.0.0.1]:" + port, ""},
      {"[::1]:" + port, "not an IPv4 address"},
      {"[::127.0.0.1]:" + port, "not an IPv4 address"},
      {"127.000.0.1:" + port, "not an IPv4 address"},
      {"localhost:" + port, "not an IPv4 address"},
      {"127.0.0.1: " + port, "unknown port"},
      {"127.0.0.1:" + port + " ", "unknown port"},
      {"127.0.0.1:+" + port, "unknown port"},
      {"127.0.0.1:-0", "unknown port"},
      {"127.0.0.1:65536", "unknown port"},
      {"127.0.0.1:0x10", "unknown port"},
      {"127.0.0.1", "missing port in address"},
  };
  testsupport::RunLoop(io, [&]() -> platform::Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.addr);
      auto s = co_await platform::DialTCP4(platform::Context(), c.addr, 5s);
      if (c.error.empty()) {
        EXPECT_TRUE(s) << s.error().text;
        if (s) {
          boost::system::error_code ec;
          EXPECT_EQ(s->remote_endpoint(ec), listener.local_endpoint());
        }
      } else {
        EXPECT_FALSE(s);
        if (!s) {
          EXPECT_EQ(s.error().text, "dial tcp4 " + c.addr + ": " + c.error);
        }
      }
    }
  });
}

}  // namespace
