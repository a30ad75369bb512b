// The IPv4 dialer reads its address text as the target policy does: an IPv4-mapped IPv6 host
// reaches the IPv4 address it carries, and a port is digits only. The copies' reads and writes
// that wait only when they must still deliver every byte in order, and end on close.
#include <gtest/gtest.h>

#include <string>

#include "internal/platform/net/tcp.h"
#include "tests/support/byte_pattern.h"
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
    for (const auto &c : cases) {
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

struct Connected {
  asio::ip::tcp::socket a, b;
};

platform::Task<Connected> ConnectedPair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor listener(ex, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::tcp::socket a(ex);
  co_await a.async_connect(listener.local_endpoint(), asio::use_awaitable);
  asio::ip::tcp::socket b = co_await listener.async_accept(asio::use_awaitable);
  co_return Connected{std::move(a), std::move(b)};
}

// More than the sockets can hold at once: the write waits for room while the peer reads late
// and slowly, and everything arrives in order.
TEST(WriteNow, WaitsForRoomAndDeliversEveryByte) {
  asio::io_context io;
  const std::string bytes = testsupport::Pattern(7, 64 << 20);
  std::string got;
  testsupport::RunLoop(io, [&]() -> platform::Task<void> {
    auto pair = co_await ConnectedPair();
    auto &a = pair.a, &b = pair.b;
    bool written = false;
    asio::co_spawn(
        io,
        [&]() -> platform::Task<void> {
          auto ec = co_await platform::WriteNow(a, asio::buffer(bytes));
          EXPECT_FALSE(ec) << ec.message();
          written = true;
          a.shutdown(asio::ip::tcp::socket::shutdown_send);
        },
        asio::detached);
    co_await testsupport::Sleep(std::chrono::milliseconds(50));
    EXPECT_FALSE(written);  // the sockets cannot have taken it all
    std::vector<char> buf(4096);
    for (;;) {
      auto [ec, n] = co_await b.async_read_some(asio::buffer(buf), platform::use_tuple);
      got.append(buf.data(), n);
      if (ec) break;
    }
    EXPECT_TRUE(written);
  });
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes);
}

// A read takes what is there into its buffer and then the spare one, waits when nothing is, and
// ends with the peer's end; on a closed socket both calls fail at once.
TEST(ReadNow, FillsBothBuffersWaitsAndEnds) {
  asio::io_context io;
  testsupport::RunLoop(io, [&]() -> platform::Task<void> {
    auto pair = co_await ConnectedPair();
    auto &a = pair.a, &b = pair.b;
    asio::co_spawn(
        io,
        [&]() -> platform::Task<void> {
          co_await testsupport::Sleep(std::chrono::milliseconds(20));  // the first read waits
          co_await platform::WriteNow(b, asio::buffer(std::string_view("abcdef")));
          b.shutdown(asio::ip::tcp::socket::shutdown_send);
        },
        asio::detached);
    char into[4], spare[8];
    std::string got;
    while (got.size() < 6) {
      auto [ec, n] = co_await platform::ReadNow(a, asio::buffer(into), asio::buffer(spare));
      CO_ASSERT_TRUE(!ec, ec.message());
      got.append(into, std::min<std::size_t>(n, 4));
      if (n > 4) got.append(spare, n - 4);
    }
    EXPECT_EQ(got, "abcdef");
    auto [eof, n] = co_await platform::ReadNow(a, asio::buffer(into));
    EXPECT_EQ(eof, asio::error::eof);
    EXPECT_EQ(n, 0u);

    a.close();
    auto [rec, rn] = co_await platform::ReadNow(a, asio::buffer(into));
    EXPECT_TRUE(rec);
    EXPECT_TRUE(co_await platform::WriteNow(a, asio::buffer(std::string_view("x"))));
  });
}

}  // namespace
