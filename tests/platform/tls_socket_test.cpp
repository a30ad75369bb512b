// Our TLS client socket against an asio::ssl::stream server on loopback: one read takes all the
// records that wait in the socket, up to the caller's buffer, and an end that follows data is
// reported by the read after the one that returns the data.
#include "internal/platform/net/tls_socket.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <boost/asio/ssl.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "internal/platform/net/tls.h"
#include "tests/support/run_loop.h"
#include "tests/support/test_pki.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using platform::Task;
using platform::use_tuple;
using testsupport::RunLoop;
using testsupport::ScopedEnv;
using ServerStream = asio::ssl::stream<tcp::socket>;

// A TLS 1.3 record on the wire: header, payload, content type and AES-GCM's tag.
constexpr std::size_t kRecordOverhead = 5 + 1 + 16;
constexpr std::size_t kCloseNotify = kRecordOverhead + 2;

class TlsSocketTest : public ::testing::Test {
 protected:
  TlsSocketTest() {
    // Nothing but the test's records in the stream, so that the test knows when all are there.
    SSL_CTX_set_num_tickets(server_tls_->native_handle(), 0);
    SSL_CTX_set_min_proto_version(server_tls_->native_handle(), TLS1_3_VERSION);
  }

  testsupport::TestPKI pki_;
  std::shared_ptr<asio::ssl::context> server_tls_ =
      testsupport::ServerTLS(pki_.Issue("server", {"IP:127.0.0.1"}));
  ScopedEnv trust_{"SSL_CERT_FILE", pki_.CAFile()};
  ScopedEnv no_dir_{"SSL_CERT_DIR", std::nullopt};
  asio::io_context ioc_;
};

// The server writes each record on its own, as servers that send every record as it is made do;
// all of them are in the client's socket before it reads.
TEST_F(TlsSocketTest, AReadTakesEveryRecordWaitingUpToItsBuffer) {
  struct Case {
    const char* name;
    std::vector<std::size_t> records;  // payload sizes, one record each
    bool close;                        // the closing alert after them
    std::size_t buffer;
    std::vector<std::size_t> reads;  // what each read returns, in order
  };
  const std::vector<Case> cases = {
      {"three records, a buffer for all", {5000, 5000, 5000}, false, 65536, {15000}},
      {"records, then the closing alert", {5000, 5000}, true, 65536, {10000}},
      {"more than the buffer holds", {16384, 16384, 16384}, false, 20000, {20000, 20000, 9152}},
      // A peer sending tiny records gets the loop back after 32 of them.
      {"tiny records", std::vector<std::size_t>(40, 100), false, 65536, {3200, 800}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLoop(ioc_, [&]() -> Task<void> {
      tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      tcp::socket sock(ioc_);
      auto [cec] = co_await sock.async_connect(acceptor.local_endpoint(), use_tuple);
      auto [aec, accepted] = co_await acceptor.async_accept(use_tuple);
      CO_ASSERT_TRUE(!cec && !aec);
      const int fd = sock.native_handle();
      auto ctx = platform::net::ClientTLS();
      CO_ASSERT_TRUE(ctx, ctx.error().text);
      platform::net::TlsSocket client(std::move(sock), *ctx);
      CO_ASSERT_TRUE(platform::net::SetPeerName(client, "127.0.0.1"));
      ServerStream server(std::move(accepted), *server_tls_);

      testsupport::Event written(ioc_.get_executor()), server_done(ioc_.get_executor());
      asio::co_spawn(
          ioc_,
          [&]() -> Task<void> {
            auto [hec] = co_await server.async_handshake(ServerStream::server, use_tuple);
            for (std::size_t n : c.records) {
              const std::string payload(n, 'r');
              if (!hec) co_await asio::async_write(server, asio::buffer(payload), use_tuple);
            }
            written.Set();
            // Sends the alert, then waits for the client's until the test closes the socket.
            if (c.close && !hec) co_await server.async_shutdown(use_tuple);
            server_done.Set();
          },
          asio::detached);
      auto hs = co_await client.Handshake();
      CO_ASSERT_TRUE(!hs, hs.message());
      CO_ASSERT_TRUE(co_await written.Wait(5s));
      std::size_t wire = c.close ? kCloseNotify : 0;
      for (std::size_t n : c.records) wire += n + kRecordOverhead;
      int waiting = 0;
      for (int tries = 0;
           ioctl(fd, FIONREAD, &waiting) == 0 && static_cast<std::size_t>(waiting) < wire;
           ++tries) {
        CO_ASSERT_TRUE(tries < 5000, "only " << waiting << " of " << wire << " bytes arrived");
        co_await testsupport::Sleep(1ms);
      }

      std::string buf(c.buffer, '\0');
      std::vector<std::size_t> reads;
      std::size_t total = 0, expected = 0;
      for (std::size_t n : c.records) expected += n;
      while (total < expected) {
        auto [ec, n] = co_await client.ReadNow(asio::buffer(buf));
        CO_ASSERT_TRUE(!ec, ec.message());
        reads.push_back(n);
        total += n;
      }
      EXPECT_EQ(reads, c.reads);
      if (c.close) {
        auto [ec, n] = co_await client.ReadNow(asio::buffer(buf));
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_EQ(n, 0u);
      }
      boost::system::error_code ignored;
      client.next_layer().close(ignored);
      EXPECT_TRUE(co_await server_done.Wait(5s));
    });
  }
}

}  // namespace
