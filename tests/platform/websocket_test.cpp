// The WebSocket client and its byte-stream view against Beast servers on loopback: what the
// dial sends and accepts, message reads and their limit, writes and their order and time-out,
// closing and dropping, and the stream's reads, ends and refusals as the server sees them.
#include "internal/platform/ws/websocket.h"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>

#include "tests/support/run_loop.h"
#include "tests/support/test_pki.h"
#include "tests/support/ws_test_server.h"

namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Task;
using platform::use_tuple;
using platform::ws::ConnPtr;
using platform::ws::Dial;
using testsupport::EndOf;
using testsupport::Event;
using testsupport::RawRequest;
using testsupport::ReadEnd;
using testsupport::RunLoop;
using testsupport::ScopedEnv;
using testsupport::ServerWs;
using testsupport::Sleep;
using testsupport::WsTestServer;
namespace websocket = boost::beast::websocket;

// Server-side helpers.
Task<boost::system::error_code> Send(ServerWs& ws, std::string data, bool binary) {
  ws.binary(binary);
  auto [ec, n] = co_await ws.async_write(asio::buffer(data), use_tuple);
  co_return ec;
}

Task<ReadEnd> ReadUntilEnd(ServerWs& ws) {
  for (;;) {
    boost::beast::flat_buffer b;
    auto [ec, n] = co_await ws.async_read(b, use_tuple);
    if (ec) co_return EndOf(ws, ec);
  }
}

class WebSocketTest : public ::testing::Test {
 protected:
  std::shared_ptr<WsTestServer> Serve(WsTestServer::Session s, WsTestServer::Gate g = nullptr) {
    return WsTestServer::Start(ioc_.get_executor(), std::move(s), std::move(g));
  }
  // Dials url and fails the test when that does not work.
  Task<ConnPtr> MustDial(const std::string& url, Context ctx = Context()) {
    auto c = co_await Dial(ctx, url);
    if (!c) {
      ADD_FAILURE() << "dial: " << c.error().text;
      co_return nullptr;
    }
    co_return *c;
  }

  ScopedEnv no_http_proxy_{"HTTP_PROXY", std::nullopt};
  ScopedEnv no_https_proxy_{"HTTPS_PROXY", std::nullopt};
  asio::io_context ioc_;
};

TEST_F(WebSocketTest, DialSendsOnlyTheUpgradeHeaders) {
  auto srv = Serve([](ServerWs& ws) -> Task<void> { co_await ReadUntilEnd(ws); });
  RunLoop(ioc_, [&]() -> Task<void> {
    auto c = co_await MustDial(srv->URL("/ws/agent?id=1&nets=10.0.0.5%2F8"));
    CO_ASSERT_TRUE(c);
    CO_ASSERT_EQ(srv->Requests().size(), 1u);
    const RawRequest& r = srv->Requests()[0];
    EXPECT_TRUE(r.raw.starts_with("GET /ws/agent?id=1&nets=10.0.0.5%2F8 HTTP/1.1\r\n")) << r.raw;
    std::vector<std::string> names;
    for (const auto& [n, v] : r.headers) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                               "Sec-WebSocket-Version"}))
        << r.raw;
    EXPECT_EQ(r.Header("Host").value_or(""), "127.0.0.1:" + std::to_string(srv->Port()));
    EXPECT_EQ(r.Header("Upgrade").value_or(""), "websocket");
    EXPECT_EQ(r.Header("Connection").value_or(""), "Upgrade");
    EXPECT_EQ(r.Header("Sec-WebSocket-Version").value_or(""), "13");
    // 16 random bytes in Base64.
    auto key = r.Header("Sec-WebSocket-Key").value_or("");
    EXPECT_EQ(key.size(), 24u);
    EXPECT_TRUE(key.ends_with("==")) << key;
    c->Drop();
  });
}

TEST_F(WebSocketTest, DialFollowsRedirects) {
  std::shared_ptr<WsTestServer> srv;
  srv =
      Serve([](ServerWs& ws) -> Task<void> { co_await Send(ws, "here", false); },
            [&](const RawRequest& r) -> std::optional<std::string> {
              auto redirect = [](int status, const std::string& to) {
                return testsupport::Answer(status, "", {{"Location", to}});
              };
              if (r.target == "/start") return redirect(302, "next?x=1");
              if (r.target == "/next?x=1")
                return redirect(307, "ws://127.0.0.1:" + std::to_string(srv->Port()) + "/http");
              if (r.target == "/http")
                return redirect(308, "http://127.0.0.1:" + std::to_string(srv->Port()) + "/final");
              if (r.target.starts_with("/loop/")) {
                int n = std::stoi(r.target.substr(6));
                if (n > 0) return redirect(301, "/loop/" + std::to_string(n - 1));
              }
              // Like /loop/, but the last Location is no URL at all.
              if (r.target.starts_with("/bad/")) {
                int n = std::stoi(r.target.substr(5));
                return redirect(302, n > 0 ? "/bad/" + std::to_string(n - 1) : "/b c");
              }
              return std::nullopt;
            });
  RunLoop(ioc_, [&]() -> Task<void> {
    auto c = co_await MustDial(srv->URL("/start"));
    CO_ASSERT_TRUE(c);
    auto m = co_await c->Read(Context());
    CO_ASSERT_TRUE(m, m.error().text);
    EXPECT_EQ(m->data, "here");
    std::vector<std::string> targets;
    for (const auto& r : srv->Requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/start", "/next?x=1", "/http", "/final"}));

    auto ten = co_await MustDial(srv->URL("/loop/10"));
    EXPECT_TRUE(ten);
    auto eleven = co_await Dial(Context(), srv->URL("/loop/11"));
    CO_ASSERT_TRUE(!eleven);
    EXPECT_EQ(eleven.error().text, "websocket: stopped after 10 redirects");

    // The hop count is told before a bad Location.
    auto bad = co_await Dial(Context(), srv->URL("/bad/9"));
    CO_ASSERT_TRUE(!bad);
    EXPECT_EQ(bad.error().text, "websocket: bad redirect location \"/b c\"");
    auto bad_eleventh = co_await Dial(Context(), srv->URL("/bad/10"));
    CO_ASSERT_TRUE(!bad_eleventh);
    EXPECT_EQ(bad_eleventh.error().text, "websocket: stopped after 10 redirects");
  });
}

TEST_F(WebSocketTest, DialFailsOnAnythingButASwitch) {
  struct Case {
    const char* name;
    std::string answer;  // raw; empty: the connection closes without one
    std::string want;
  } cases[] = {
      {"forbidden", testsupport::Answer(403, "no"), "websocket: bad handshake: status 403"},
      {"plain page", testsupport::Answer(200, "<html>"), "websocket: bad handshake: status 200"},
      {"redirect without location", testsupport::Answer(302, ""),
       "websocket: bad handshake: status 302"},
      {"wrong accept",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: d3Jvbmc=\r\n\r\n",
       "websocket: bad handshake: Sec-WebSocket-Accept field is invalid"},
      {"no answer", "", "websocket: bad handshake: connection closed before the answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = Serve([](ServerWs&) -> Task<void> { co_return; },
                     [&](const RawRequest&) -> std::optional<std::string> { return c.answer; });
    RunLoop(ioc_, [&]() -> Task<void> {
      auto r = co_await Dial(Context(), srv->URL("/ws"));
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().text, c.want);
    });
  }
  RunLoop(ioc_, [&]() -> Task<void> {
    const auto dead = std::to_string(testsupport::DeadPort());
    auto r = co_await Dial(Context(), "ws://127.0.0.1:" + dead + "/ws");
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().text, "dial tcp 127.0.0.1:" + dead + ": connect: connection refused");
    auto bad = co_await Dial(Context(), "ftp://127.0.0.1/ws");
    CO_ASSERT_TRUE(!bad);
    EXPECT_EQ(bad.error().text, "websocket: unsupported protocol scheme \"ftp\"");
  });
}

TEST_F(WebSocketTest, MessageOverTheLimitIsClosedWith1009) {
  constexpr std::size_t kLimit = 1 << 20;
  ReadEnd seen;
  Event ended(ioc_.get_executor());
  auto srv = Serve([&](ServerWs& ws) -> Task<void> {
    co_await Send(ws, std::string(kLimit, 'a'), true);
    co_await Send(ws, std::string(kLimit + 1, 'b'), true);
    seen = co_await ReadUntilEnd(ws);
    ended.Set();
  });
  RunLoop(ioc_, [&]() -> Task<void> {
    auto c = co_await MustDial(srv->URL("/ws"));
    CO_ASSERT_TRUE(c);
    c->SetReadLimit(kLimit);
    auto exact = co_await c->Read(Context());
    CO_ASSERT_TRUE(exact, exact.error().text);
    EXPECT_EQ(exact->data.size(), kLimit);
    EXPECT_TRUE(exact->binary);
    auto over = co_await c->Read(Context());
    CO_ASSERT_TRUE(!over);
    EXPECT_EQ(over.error().text, "websocket: read limited at 1048577 bytes");
    EXPECT_TRUE(co_await ended.Wait(5s));
  });
  EXPECT_EQ(seen.code, 1009);
  EXPECT_EQ(seen.reason, "read limited at 1048577 bytes");
}

TEST_F(WebSocketTest, ReadsTextAndBinaryUntilTheClose) {
  auto srv = Serve([](ServerWs& ws) -> Task<void> {
    co_await Send(ws, "hello", false);
    co_await Send(ws, std::string("\0\x01\xff", 3), true);
    co_await Send(ws, "", false);
    co_await ws.async_close(websocket::close_reason(websocket::close_code::going_away, "bye"),
                            use_tuple);
  });
  RunLoop(ioc_, [&]() -> Task<void> {
    auto c = co_await MustDial(srv->URL("/ws"));
    CO_ASSERT_TRUE(c);
    struct Want {
      bool binary;
      std::string data;
    } wants[] = {{false, "hello"}, {true, std::string("\0\x01\xff", 3)}, {false, ""}};
    for (const auto& w : wants) {
      auto m = co_await c->Read(Context());
      CO_ASSERT_TRUE(m, m.error().text);
      EXPECT_EQ(m->binary, w.binary);
      EXPECT_EQ(m->data, w.data);
    }
    EXPECT_EQ(c->CloseCode(), 0);
    auto end = co_await c->Read(Context());
    CO_ASSERT_TRUE(!end);
    EXPECT_EQ(end.error().text, "websocket: close 1001: bye");
    EXPECT_EQ(c->CloseCode(), 1001);
    auto again = co_await c->Read(Context());
    CO_ASSERT_TRUE(!again);
    EXPECT_EQ(again.error().text, "websocket: close 1001: bye");
  });
}

TEST_F(WebSocketTest, ProtocolViolationsFailTheRead) {
  struct Case {
    const char* name;
    std::string frame;  // raw bytes from the server
    std::string want;
  } cases[] = {
      {"masked frame", std::string("\x81\x82\x01\x02\x03\x04\x69\x6b", 8),
       "websocket: read: frame was masked"},
      {"unknown opcode", std::string("\x83\x00", 2),
       "websocket: read: frame contained an illegal opcode"},
      {"reserved bits", std::string("\xc1\x01x", 3),
       "websocket: read: frame contained illegal reserved bits"},
      {"invalid close code", std::string("\x88\x02\x03\xe7", 4),
       "websocket: read: close frame reason code was invalid"},
      {"continuation first", std::string("\x80\x01x", 3),
       "websocket: read: continuation frame was unexpected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = Serve([&](ServerWs& ws) -> Task<void> {
      co_await asio::async_write(ws.next_layer(), asio::buffer(c.frame), use_tuple);
      co_await ReadUntilEnd(ws);
    });
    RunLoop(ioc_, [&]() -> Task<void> {
      auto conn = co_await MustDial(srv->URL("/ws"));
      CO_ASSERT_TRUE(conn);
      auto r = co_await conn->Read(Context());
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().text, c.want);
    });
  }
}

TEST_F(WebSocketTest, AnswersPingsWhileReading) {
  std::string pong;
  auto srv = Serve([&](ServerWs& ws) -> Task<void> {
    ws.control_callback([&](websocket::frame_type kind, std::string_view payload) {
      if (kind == websocket::frame_type::pong) pong = payload;
    });
    co_await ws.async_ping(websocket::ping_data("are you there"), use_tuple);
    co_await Send(ws, "after ping", false);
    // The client answers "bye" only after it has read past the ping, so its pong comes first.
    co_await ReadUntilEnd(ws);
  });
  RunLoop(ioc_, [&]() -> Task<void> {
    auto c = co_await MustDial(srv->URL("/ws"));
    CO_ASSERT_TRUE(c);
    auto m = co_await c->Read(Context());
    CO_ASSERT_TRUE(m, m.error().text);
    EXPECT_EQ(m->data, "after ping");
    auto st = co_await c->Write("bye", false, 5s);
    EXPECT_TRUE(st);
    co_await c->Close(1000, "", 2s);
  });
  EXPECT_EQ(pong, "are you there");
}

TEST_F(WebSocketTest, DropSendsNoCloseFrame) {
  ReadEnd seen;
  Event ended(ioc_.get_executor());
  auto srv = Serve([&](ServerWs& ws) -> Task<void> {
    seen = co_await ReadUntilEnd(ws);
    ended.Set();
  });
  RunLoop(ioc_, [&]() -> Task<void> {
    auto c = co_await MustDial(srv->URL("/ws"));
    CO_ASSERT_TRUE(c);
    c->Drop();
    EXPECT_TRUE(co_await ended.Wait(5s));
    auto r = co_await c->Read(Context());
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().text, "websocket: connection dropped");
    auto w = co_await c->Write("late", false, 1s);
    CO_ASSERT_TRUE(!w);
    EXPECT_EQ(w.error().text, "websocket: connection dropped");
  });
  EXPECT_EQ(seen.code, 0);
  EXPECT_NE(seen.ec, websocket::error::closed);
}

TEST_F(WebSocketTest, ConcurrentWritesArriveWholeAndInOrder) {
  constexpr int kWrites = 40;
  auto body = [](int i) {
    // Sizes from 1 byte to about 70 kB, so that some writes take many socket writes.
    return std::to_string(i) + ":" +
           std::string(static_cast<std::size_t>(i) * 1777 % 70000, 'a' + i % 26);
  };
  std::vector<std::pair<bool, std::string>> got;
  Event all_read(ioc_.get_executor());
  auto srv = Serve([&](ServerWs& ws) -> Task<void> {
    ws.read_message_max(0);
    for (int i = 0; i < kWrites; ++i) {
      boost::beast::flat_buffer b;
      auto [ec, n] = co_await ws.async_read(b, use_tuple);
      if (ec) break;
      got.emplace_back(ws.got_binary(), boost::beast::buffers_to_string(b.data()));
    }
    all_read.Set();
  });
  RunLoop(ioc_, [&]() -> Task<void> {
    auto c = co_await MustDial(srv->URL("/ws"));
    CO_ASSERT_TRUE(c);
    int done = 0;
    int failed = 0;
    Event all(ioc_.get_executor());
    for (int i = 0; i < kWrites; ++i) {
      asio::co_spawn(ioc_, c->Write(body(i), i % 2 == 1, 10s),
                     [&](std::exception_ptr, platform::Status st) {
                       if (!st) ++failed;
                       if (++done == kWrites) all.Set();
                     });
    }
    EXPECT_TRUE(co_await all.Wait(20s));
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(co_await all_read.Wait(20s));
    c->Drop();
  });
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kWrites));
  for (int i = 0; i < kWrites; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].first, i % 2 == 1);
    EXPECT_EQ(got[i].second, body(i));
  }
}

TEST_F(WebSocketTest, WriteTimeOutDropsAPeerThatDoesNotRead) {
  Event client_done(ioc_.get_executor());
  auto srv = Serve([&](ServerWs&) -> Task<void> {
    // Never reads; holds the connection until the client is through.
    co_await client_done.Wait(20s);
  });
  RunLoop(ioc_, [&]() -> Task<void> {
    auto c = co_await MustDial(srv->URL("/ws"));
    CO_ASSERT_TRUE(c);
    // More than the socket buffers on both sides can hold.
    std::string huge(32 << 20, 'x');
    std::optional<platform::Status> stuck;
    auto started = std::chrono::steady_clock::now();
    asio::co_spawn(ioc_, c->Write(huge, true, 300ms),
                   [&](std::exception_ptr, platform::Status st) { stuck = st; });
    co_await Sleep(50ms);
    // Waits for its turn behind the stuck write; the drop fails it as well.
    auto queued = co_await c->Write("queued", false, 0s);
    auto took = std::chrono::steady_clock::now() - started;
    CO_ASSERT_TRUE(!queued);
    EXPECT_EQ(queued.error().text, "websocket: write: i/o timeout");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    CO_ASSERT_TRUE(stuck.has_value());
    CO_ASSERT_TRUE(!*stuck);
    EXPECT_EQ(stuck->error().text, "websocket: write: i/o timeout");
    auto r = co_await c->Read(Context());
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().text, "websocket: write: i/o timeout");
    client_done.Set();
  });
}

TEST_F(WebSocketTest, EndOfContextDropsTheConnection) {
  ReadEnd seen;
  Event ended(ioc_.get_executor());
  auto srv = Serve([&](ServerWs& ws) -> Task<void> {
    seen = co_await ReadUntilEnd(ws);
    ended.Set();
  });
  RunLoop(ioc_, [&]() -> Task<void> {
    auto [ctx, cancel] = platform::WithCancel(Context());
    auto c = co_await MustDial(srv->URL("/ws"), ctx);
    CO_ASSERT_TRUE(c);
    asio::steady_timer t(ioc_, 50ms);
    t.async_wait([cancel = cancel](boost::system::error_code) { cancel(); });
    auto r = co_await c->Read(ctx);
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().text, "context canceled");
    EXPECT_TRUE(co_await ended.Wait(5s));
  });
  EXPECT_EQ(seen.code, 0);

  // A dial under way ends the same way.
  auto silent = testsupport::HttpTestServer::Start(ioc_.get_executor(),
                                                   [](const RawRequest&) { return std::nullopt; });
  RunLoop(ioc_, [&]() -> Task<void> {
    auto [ctx, cancel] = platform::WithCancel(Context());
    asio::steady_timer t(ioc_, 50ms);
    t.async_wait([cancel = cancel](boost::system::error_code) { cancel(); });
    auto r = co_await Dial(ctx, "ws://" + silent->Authority() + "/ws");
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().text, "context canceled");
  });
}

TEST_F(WebSocketTest, SecureDialVerifiesTheServer) {
  testsupport::TestPKI pki;
  auto tls = testsupport::ServerTLS(pki.Issue("ws", {"IP:127.0.0.1"}));
  ScopedEnv dir("SSL_CERT_DIR", pki.Dir().string());
  auto srv = WsTestServer::Start(
      ioc_.get_executor(), [](ServerWs& ws) -> Task<void> { co_await Send(ws, "sealed", true); },
      nullptr, tls);
  RunLoop(ioc_, [&]() -> Task<void> {
    {
      ScopedEnv trust("SSL_CERT_FILE", pki.CAFile());
      auto c = co_await MustDial(srv->URL("/ws"));
      CO_ASSERT_TRUE(c);
      auto m = co_await c->Read(Context());
      CO_ASSERT_TRUE(m, m.error().text);
      EXPECT_EQ(m->data, "sealed");
    }
    testsupport::TestPKI stranger("stranger");
    ScopedEnv trust("SSL_CERT_FILE", stranger.CAFile());
    auto r = co_await Dial(Context(), srv->URL("/ws"));
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().text,
              "tls: certificate verify failed: self-signed certificate in certificate chain");
  });
}

// Over TLS both directions at once: messages of many sizes (one byte to several records) echoed
// while the next ones are written, the server pinging in between, then a clean close.
TEST_F(WebSocketTest, SecureConnectionCarriesBothWaysAtOnceAndClosesCleanly) {
  testsupport::TestPKI pki;
  auto tls = testsupport::ServerTLS(pki.Issue("ws", {"IP:127.0.0.1"}));
  ScopedEnv dir("SSL_CERT_DIR", pki.Dir().string());
  ScopedEnv trust("SSL_CERT_FILE", pki.CAFile());
  constexpr int kMessages = 120;
  auto body = [](int i) {
    std::string m(static_cast<std::size_t>(i) * 7919 % 150000 + 1, '\0');
    for (std::size_t k = 0; k < m.size(); ++k) m[k] = static_cast<char>((k * 31 + i) & 0xff);
    return m;
  };
  std::uint16_t server_saw = 0;
  auto srv = WsTestServer::Start(
      ioc_.get_executor(),
      [&](ServerWs& ws) -> Task<void> {
        ws.read_message_max(0);
        for (int i = 0;; ++i) {
          boost::beast::flat_buffer b;
          auto [ec, n] = co_await ws.async_read(b, use_tuple);
          if (ec) {
            server_saw = ws.reason().code;
            co_return;
          }
          if (i % 10 == 0) co_await ws.async_ping({}, use_tuple);
          if (co_await Send(ws, boost::beast::buffers_to_string(b.data()), true)) co_return;
        }
      },
      nullptr, tls);
  RunLoop(ioc_, [&]() -> Task<void> {
    auto c = co_await MustDial(srv->URL("/ws"));
    CO_ASSERT_TRUE(c);
    c->SetReadLimit(0);
    int write_failures = 0;
    Event written(ioc_.get_executor());
    asio::co_spawn(
        ioc_,
        [&]() -> Task<void> {
          for (int i = 0; i < kMessages; ++i) {
            auto data = body(i);
            if (!co_await c->WriteView(asio::buffer(data), true, 10s)) ++write_failures;
          }
          written.Set();
        },
        asio::detached);
    int mismatched = 0;
    for (int i = 0; i < kMessages; ++i) {
      auto m = co_await c->Read(Context());
      CO_ASSERT_TRUE(m, m.error().text);
      if (!m->binary || m->data != body(i)) ++mismatched;
    }
    EXPECT_EQ(mismatched, 0);
    EXPECT_TRUE(co_await written.Wait(10s));
    EXPECT_EQ(write_failures, 0);
    co_await c->Close(1000, "done", 5s);
    co_await Sleep(100ms);
  });
  EXPECT_EQ(server_saw, 1000);
}

// The byte-stream view.
class StreamTest : public WebSocketTest {};

TEST_F(StreamTest, ReadsRunAcrossMessagesInPieces) {
  const std::string big(300000, 'z');
  auto srv = Serve([&](ServerWs& ws) -> Task<void> {
    for (const std::string& m :
         {std::string("abc"), std::string(), std::string("defgh"), big, std::string("ij")})
      co_await Send(ws, m, true);
    co_await ws.async_close(websocket::close_code::normal, use_tuple);
  });
  RunLoop(ioc_, [&]() -> Task<void> {
    auto c = co_await MustDial(srv->URL("/ws"));
    CO_ASSERT_TRUE(c);
    c->SetReadLimit(16);  // lifted by the view
    platform::ws::Stream s(c, Context());
    std::string all;
    char buf[1000];
    for (;;) {
      auto n = co_await s.ReadSome(asio::buffer(buf));
      CO_ASSERT_TRUE(n, n.error().text);
      if (*n == 0) break;
      CO_ASSERT_TRUE(*n <= sizeof buf);
      all.append(buf, *n);
    }
    EXPECT_EQ(all, "abcdefgh" + big + "ij");
    auto again = co_await s.ReadSome(asio::buffer(buf));
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
  });
}

TEST_F(StreamTest, OnlyNormalClosuresEndTheStream) {
  struct Case {
    std::uint16_t code;
    std::string want_error;  // empty: the end of the stream
  } cases[] = {
      {1000, ""},
      {1001, ""},
      {1002, "websocket: close 1002: why"},
      {1011, "websocket: close 1011: why"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto srv = Serve([&](ServerWs& ws) -> Task<void> {
      co_await Send(ws, "data", true);
      co_await ws.async_close(
          websocket::close_reason(static_cast<websocket::close_code>(c.code), "why"), use_tuple);
    });
    RunLoop(ioc_, [&]() -> Task<void> {
      auto conn = co_await MustDial(srv->URL("/ws"));
      CO_ASSERT_TRUE(conn);
      platform::ws::Stream s(conn, Context());
      char buf[64];
      auto first = co_await s.ReadSome(asio::buffer(buf));
      CO_ASSERT_TRUE(first);
      EXPECT_EQ(std::string(buf, *first), "data");
      auto next = co_await s.ReadSome(asio::buffer(buf));
      if (c.want_error.empty()) {
        CO_ASSERT_TRUE(next, next.error().text);
        EXPECT_EQ(*next, 0u);
      } else {
        CO_ASSERT_TRUE(!next);
        EXPECT_EQ(next.error().text, c.want_error);
      }
    });
  }
}

TEST_F(StreamTest, TextMessageIsRefusedWith1003) {
  ReadEnd seen;
  Event ended(ioc_.get_executor());
  auto srv = Serve([&](ServerWs& ws) -> Task<void> {
    co_await Send(ws, R"({"type":"x"})", false);
    seen = co_await ReadUntilEnd(ws);
    ended.Set();
  });
  RunLoop(ioc_, [&]() -> Task<void> {
    auto c = co_await MustDial(srv->URL("/ws"));
    CO_ASSERT_TRUE(c);
    platform::ws::Stream s(c, Context());
    char buf[64];
    auto r = co_await s.ReadSome(asio::buffer(buf));
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().text, "websocket: expected binary message");
    EXPECT_TRUE(co_await ended.Wait(5s));
  });
  EXPECT_EQ(seen.code, 1003);
  EXPECT_EQ(seen.reason, "expected binary message");
}

TEST_F(StreamTest, WriteIsOneMaskedBinaryFrame) {
  const std::string chunk = [] {
    std::string s(100000, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7);
    return s;
  }();
  std::string header, payload;
  auto srv = Serve([&](ServerWs& ws) -> Task<void> {
    // Raw bytes under the WebSocket layer: the frame exactly as the client wrote it.
    auto& raw = ws.next_layer();
    header.resize(2 + 8 + 4);
    auto [ec, n] = co_await asio::async_read(raw, asio::buffer(header), use_tuple);
    if (ec) co_return;
    payload.resize(chunk.size());
    auto [pec, pn] = co_await asio::async_read(raw, asio::buffer(payload), use_tuple);
    if (pec) co_return;
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= header[10 + i % 4];
  });
  RunLoop(ioc_, [&]() -> Task<void> {
    auto c = co_await MustDial(srv->URL("/ws"));
    CO_ASSERT_TRUE(c);
    platform::ws::Stream s(c, Context());
    auto st = co_await s.Write(asio::buffer(chunk));
    EXPECT_TRUE(st) << st.error().text;
    co_await Sleep(100ms);
    c->Drop();
  });
  ASSERT_EQ(header.size(), 14u);
  EXPECT_EQ(static_cast<unsigned char>(header[0]), 0x82);        // final frame, binary
  EXPECT_EQ(static_cast<unsigned char>(header[1]), 0x80 | 127);  // masked, 64-bit length
  std::uint64_t len = 0;
  for (int i = 2; i < 10; ++i) len = len << 8 | static_cast<unsigned char>(header[i]);
  EXPECT_EQ(len, chunk.size());
  EXPECT_TRUE(payload == chunk);
}

TEST_F(StreamTest, CloseSendsNormalClosureAndWaitsBoundedly) {
  // A peer that reads raw bytes never answers the close frame; the view gives up after 5 s.
  std::string frame;
  Event dropped(ioc_.get_executor());
  auto srv = Serve([&](ServerWs& ws) -> Task<void> {
    char buf[64];
    for (;;) {
      auto [ec, n] = co_await ws.next_layer().async_read_some(asio::buffer(buf), use_tuple);
      if (ec) break;
      frame.append(buf, n);
    }
    dropped.Set();
  });
  RunLoop(ioc_, [&]() -> Task<void> {
    auto c = co_await MustDial(srv->URL("/ws"));
    CO_ASSERT_TRUE(c);
    platform::ws::Stream s(c, Context());
    std::optional<platform::Result<std::size_t>> pending;
    char buf[64];
    asio::co_spawn(ioc_, s.ReadSome(asio::buffer(buf)),
                   [&](std::exception_ptr, platform::Result<std::size_t> r) { pending = r; });
    co_await Sleep(10ms);
    auto started = std::chrono::steady_clock::now();
    co_await s.Close();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 6500ms);
    EXPECT_TRUE(co_await dropped.Wait(2s));
    co_await Sleep(10ms);
    // The read under way ended with the connection.
    CO_ASSERT_TRUE(pending.has_value());
    EXPECT_FALSE(*pending);
  });
  // Close frame, masked, two bytes of payload: the status 1000 and no reason.
  ASSERT_EQ(frame.size(), 8u);
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x88);
  EXPECT_EQ(static_cast<unsigned char>(frame[1]), 0x82);
  EXPECT_EQ(static_cast<unsigned char>(frame[6] ^ frame[2]), 0x03);
  EXPECT_EQ(static_cast<unsigned char>(frame[7] ^ frame[3]), 0xe8);
}

TEST_F(StreamTest, CloseReturnsAsSoonAsThePeerAnswers) {
  ReadEnd seen;
  Event ended(ioc_.get_executor());
  auto srv = Serve([&](ServerWs& ws) -> Task<void> {
    seen = co_await ReadUntilEnd(ws);
    ended.Set();
  });
  RunLoop(ioc_, [&]() -> Task<void> {
    auto c = co_await MustDial(srv->URL("/ws"));
    CO_ASSERT_TRUE(c);
    platform::ws::Stream s(c, Context());
    auto started = std::chrono::steady_clock::now();
    co_await s.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    auto w = co_await s.Write(asio::buffer("x", 1));
    EXPECT_FALSE(w);
    EXPECT_TRUE(co_await ended.Wait(5s));
  });
  EXPECT_EQ(seen.code, 1000);
  EXPECT_EQ(seen.reason, "");
}

TEST_F(StreamTest, EndOfContextDropsWithoutCloseFrame) {
  ReadEnd seen;
  Event ended(ioc_.get_executor());
  auto srv = Serve([&](ServerWs& ws) -> Task<void> {
    seen = co_await ReadUntilEnd(ws);
    ended.Set();
  });
  RunLoop(ioc_, [&]() -> Task<void> {
    auto c = co_await MustDial(srv->URL("/ws"));
    CO_ASSERT_TRUE(c);
    auto [ctx, cancel] = platform::WithCancel(Context());
    platform::ws::Stream s(c, ctx);
    asio::steady_timer t(ioc_, 50ms);
    t.async_wait([cancel = cancel](boost::system::error_code) { cancel(); });
    char buf[64];
    auto r = co_await s.ReadSome(asio::buffer(buf));
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().text, "context canceled");
    auto w = co_await s.Write(asio::buffer("x", 1));
    CO_ASSERT_TRUE(!w);
    EXPECT_EQ(w.error().text, "context canceled");
    EXPECT_TRUE(co_await ended.Wait(5s));
  });
  EXPECT_EQ(seen.code, 0);
  EXPECT_NE(seen.ec, websocket::error::closed);
}

// A connection that knows whole messages only, as a test double of the agent's might: the view
// still works on it through the default ReadSome.
class WholeMessageConn : public platform::ws::Conn {
 public:
  explicit WholeMessageConn(std::vector<platform::ws::Message> m) : messages_(std::move(m)) {}
  void SetReadLimit(std::int64_t) override {}
  Task<platform::Result<platform::ws::Message>> Read(Context) override {
    if (next_ == messages_.size()) {
      close_code_ = 1000;
      co_return platform::Fail("websocket: close 1000");
    }
    co_return messages_[next_++];
  }
  Task<platform::Status> Write(std::string, bool, std::chrono::steady_clock::duration) override {
    co_return platform::Status{};
  }
  Task<void> Close(std::uint16_t code, std::string, std::chrono::steady_clock::duration) override {
    sent_close_ = code;
    co_return;
  }
  void Drop() override {}
  std::uint16_t CloseCode() const override { return close_code_; }
  std::uint16_t SentClose() const { return sent_close_; }

 private:
  std::vector<platform::ws::Message> messages_;
  std::size_t next_ = 0;
  std::uint16_t close_code_ = 0;
  std::uint16_t sent_close_ = 0;
};

TEST_F(StreamTest, WorksOnConnectionsThatReadWholeMessages) {
  auto conn = std::make_shared<WholeMessageConn>(std::vector<platform::ws::Message>{
      {true, "abc"}, {true, ""}, {true, "defgh"}, {false, "text"}});
  RunLoop(ioc_, [&]() -> Task<void> {
    platform::ws::Stream s(conn, Context());
    std::string all;
    char buf[2];
    for (;;) {
      auto n = co_await s.ReadSome(asio::buffer(buf));
      if (!n) {
        EXPECT_EQ(n.error().text, "websocket: expected binary message");
        break;
      }
      CO_ASSERT_TRUE(*n > 0);
      all.append(buf, *n);
    }
    EXPECT_EQ(all, "abcdefgh");
  });
  EXPECT_EQ(conn->SentClose(), 1003);
}

}  // namespace
