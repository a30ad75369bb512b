// The client's own framing: frame heads and their rules, masking, close payloads and text checks
// as pure functions; then the frame connection against a raw peer on loopback: every valid
// stream cut or corrupted at every byte ends in a clean error without a hang, frames leave
// exactly as the RFC writes them, and the bytes a server sends right after its 101 are kept.
#include "internal/platform/ws/frame.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/ioctl.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <vector>

#include "internal/platform/ws/frame_conn.h"
#include "internal/platform/ws/websocket.h"
#include "tests/support/run_loop.h"
#include "tests/support/ws_test_server.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using asio::ip::tcp;
using platform::Context;
using platform::Task;
using platform::use_tuple;
using platform::ws::Opcode;
using testsupport::RunLoop;
namespace websocket = boost::beast::websocket;

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One server frame: the first byte (FIN, RSV, opcode) and the payload, unmasked.
std::string Frame(unsigned first, std::string_view payload) {
  std::string f(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
  }
  return f.append(payload);
}

std::string CloseFrame(std::uint16_t code, std::string_view reason) {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return Frame(0x88, p.append(reason));
}

TEST(FrameHead, ServerHeadsAndTheRulesTheyBreak) {
  struct Case {
    const char* name;
    std::string bytes;
    bool in_message;
    std::string want_error;  // ShortText of the rule broken; empty: none
    std::size_t want_need;   // bytes the head takes when more are needed
    std::uint64_t want_length;
    std::size_t want_size;
  } cases[] = {
      {"empty", ""s, false, "", 2, 0, 0},
      {"one byte", "\x81"s, false, "", 2, 0, 0},
      {"short text", "\x81\x05"s, false, "", 0, 5, 2},
      {"16-bit length cut", "\x82\x7e\x01"s, false, "", 4, 0, 0},
      {"16-bit length", "\x82\x7e\x01\x00"s, false, "", 0, 256, 4},
      {"64-bit length", std::string("\x82\x7f\0\0\0\0\0\x01\0\0", 10), false, "", 0, 65536, 10},
      {"64-bit length cut", std::string("\x82\x7f\0\0\0", 5), false, "", 10, 0, 0},
      {"16-bit form of a short length", std::string("\x82\x7e\0\x7d", 4), false,
       "frame size was not canonical", 0, 0, 0},
      {"64-bit form of a 16-bit length", std::string("\x82\x7f\0\0\0\0\0\0\xff\xff", 10), false,
       "frame size was not canonical", 0, 0, 0},
      {"masked", "\x81\x81\x01\x02\x03\x04"s, false, "frame was masked", 0, 0, 0},
      {"masked head cut before its key", "\x81\x81\x01"s, false, "", 6, 0, 0},
      {"reserved opcode", "\x83\x00"s, false, "frame contained an illegal opcode", 0, 0, 0},
      {"reserved control opcode", "\x8b\x00"s, false, "frame contained an illegal opcode", 0, 0, 0},
      {"RSV1", "\xc1\x00"s, false, "frame contained illegal reserved bits", 0, 0, 0},
      {"RSV3 on a continuation", "\x90\x00"s, true, "frame contained illegal reserved bits", 0, 0,
       0},
      {"RSV2 on a ping", "\xa9\x00"s, false, "frame contained illegal reserved bits", 0, 0, 0},
      {"fragmented ping", "\x09\x00"s, false, "control frame was fragmented", 0, 0, 0},
      {"ping of 126", "\x89\x7e\x00\x7e"s, false, "control frame size was invalid", 0, 0, 0},
      {"continuation first", "\x80\x00"s, false, "continuation frame was unexpected", 0, 0, 0},
      {"new message inside one", "\x82\x00"s, true, "data frame was unexpected", 0, 0, 0},
      {"ping inside a message", "\x89\x00"s, true, "", 0, 0, 2},
      {"continuation inside a message", "\x80\x03"s, true, "", 0, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Bytes(c.bytes);
    const auto r = platform::ws::ParseServerHead(bytes, c.in_message);
    EXPECT_EQ(r.ec ? platform::ws::ShortText(r.ec) : "", c.want_error);
    if (!c.want_error.empty()) continue;
    EXPECT_EQ(r.need, c.want_need);
    if (c.want_need != 0) continue;
    EXPECT_EQ(r.head.length, c.want_length);
    EXPECT_EQ(r.head.size, c.want_size);
    EXPECT_EQ(r.head.fin, (bytes[0] & 0x80) != 0);
    EXPECT_EQ(static_cast<unsigned>(r.head.op), bytes[0] & 0x0Fu);
  }
}

TEST(FrameHead, ClientHeadsUseTheShortestLengthAndCarryTheKey) {
  struct Case {
    std::uint64_t length;
    std::string want;  // without the key
  } cases[] = {
      {0, "\x82\x80"},
      {125, "\x82\xfd"},
      {126, std::string("\x82\xfe\x00\x7e", 4)},
      {65535, "\x82\xfe\xff\xff"},
      {65536, std::string("\x82\xff\0\0\0\0\0\x01\0\0", 10)},
      {std::uint64_t{1} << 40, std::string("\x82\xff\0\0\x01\0\0\0\0\0", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::uint8_t out[platform::ws::kMaxClientHead];
    const std::size_t n = platform::ws::WriteClientHead(out, Opcode::kBinary, c.length, 0xA1B2C3D4);
    ASSERT_EQ(n, c.want.size() + 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n - 4), c.want);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + n - 4, 4), "\xa1\xb2\xc3\xd4");
  }
}

TEST(FrameMask, MaskingInPiecesAtAnyOffsetEqualsMaskingAtOnce) {
  std::vector<std::uint8_t> plain(1000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13);
  const std::uint32_t key = 0x01F2E3D4;
  // The reference: byte i XOR key byte i % 4, in network order.
  std::vector<std::uint8_t> want = plain;
  for (std::size_t i = 0; i < want.size(); ++i)
    want[i] ^= static_cast<std::uint8_t>(key >> (24 - 8 * (i % 4)));
  for (std::size_t cut : {0u, 1u, 3u, 7u, 8u, 9u, 31u, 32u, 33u, 500u, 967u, 999u, 1000u}) {
    SCOPED_TRACE(cut);
    auto got = plain;
    platform::ws::Mask(got.data(), cut, key, 0);
    platform::ws::Mask(got.data() + cut, got.size() - cut, key, cut);
    EXPECT_EQ(got, want);
    platform::ws::Mask(got.data(), got.size(), key);
    EXPECT_EQ(got, plain);
  }
  EXPECT_NE(platform::ws::NewMaskKey(), 0u);
}

TEST(FrameClose, PayloadsAndTheirRules) {
  struct Case {
    const char* name;
    std::string payload;
    std::string want_error;
    std::uint16_t want_code;
    std::string want_reason;
  } cases[] = {
      {"none", "", "", 1005, ""},
      {"status only", "\x03\xe8", "", 1000, ""},
      {"status and reason", "\x03\xe9going away", "", 1001, "going away"},
      {"Russian reason", "\x0f\xa0до свидания", "", 4000, "до свидания"},
      {"private code 4999", "\x13\x87", "", 4999, ""},
      {"one byte", "\x03", "close frame payload size was invalid", 0, ""},
      {"999", "\x03\xe7", "close frame reason code was invalid", 0, ""},
      {"1004", "\x03\xec", "close frame reason code was invalid", 0, ""},
      {"1005", "\x03\xed", "close frame reason code was invalid", 0, ""},
      {"1006", "\x03\xee", "close frame reason code was invalid", 0, ""},
      {"1014", "\x03\xf6", "close frame reason code was invalid", 0, ""},
      {"1016", "\x03\xf8", "close frame reason code was invalid", 0, ""},
      {"2999", "\x0b\xb7", "close frame reason code was invalid", 0, ""},
      {"reason not UTF-8", "\x03\xe8\xc3\x28", "close frame payload was not valid utf8", 0, ""},
      {"reason cut in a character", "\x03\xe8\xd0", "close frame payload was not valid utf8", 0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = platform::ws::ParseClose(Bytes(c.payload));
    EXPECT_EQ(r.ec ? platform::ws::ShortText(r.ec) : "", c.want_error);
    if (!c.want_error.empty()) continue;
    EXPECT_EQ(r.code, c.want_code);
    EXPECT_EQ(r.reason, c.want_reason);
  }
}

TEST(FrameText, Utf8InPiecesFailsAtTheFirstImpossibleByte) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"ASCII", "hello", true},
      {"Cyrillic", "Привет", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
      {"overlong two", "\xc0\xaf", false},
      {"overlong three", "\xe0\x80\xaf", false},
      {"overlong four", "\xf0\x80\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"stray continuation", "a\x80", false},
      {"F5", "\xf5\x80\x80\x80", false},
      {"cut at the end", "ab\xe2\x82", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Bytes(c.text);
    // At once, and byte by byte: the same verdict.
    platform::ws::Utf8Check whole;
    EXPECT_EQ(whole.Write(bytes.data(), bytes.size()) && whole.Finish(), c.valid);
    platform::ws::Utf8Check pieces;
    bool ok = true;
    for (auto b : bytes) ok = ok && pieces.Write(&b, 1);
    EXPECT_EQ(ok && pieces.Finish(), c.valid);
  }
}

// ---- The connection against a raw peer

// A connected pair on loopback: the client's end as a frame connection, the server's raw.
struct Pair {
  std::shared_ptr<platform::ws::FrameConn> client;
  tcp::socket server;
  int client_fd = -1;  // for looking at what waits in the client's socket
};

Task<Pair> Connect(std::string early = "") {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  auto [cec] = co_await client.async_connect(acceptor.local_endpoint(), use_tuple);
  auto [aec, server] = co_await acceptor.async_accept(use_tuple);
  EXPECT_FALSE(cec || aec);
  const int fd = client.native_handle();
  co_return Pair{std::make_shared<platform::ws::FrameConn>(
                     platform::net::Transport(std::move(client)), std::move(early)),
                 std::move(server), fd};
}

// The peer: writes bytes, ends its half, then reads (and keeps) what the client sends until the
// client closes, so that nothing the client wrote turns into a reset.
Task<void> Peer(tcp::socket& s, std::string bytes, std::string& got,
                testsupport::Event* finished = nullptr) {
  co_await asio::async_write(s, asio::buffer(bytes), use_tuple);
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    got.append(buf, n);
    if (ec) break;
  }
  if (finished) finished->Set();
}

struct Outcome {
  std::vector<platform::ws::Message> messages;
  std::string error;
};

// Reads messages until the first error: whole, or in pieces of at most 7 bytes.
Task<Outcome> ReadAll(platform::ws::Conn& c, const Context& ctx, bool pieces) {
  Outcome o;
  platform::ws::Message m;
  for (;;) {
    if (!pieces) {
      auto r = co_await c.Read(ctx);
      if (!r) {
        o.error = r.error().text;
        co_return o;
      }
      o.messages.push_back(std::move(*r));
      continue;
    }
    co_await c.WaitReadable(ctx);
    char buf[7];
    auto p = co_await c.ReadSome(ctx, asio::buffer(buf));
    if (!p) {
      o.error = p.error().text;
      co_return o;
    }
    m.binary = p->binary;
    m.data.append(buf, p->size);
    if (p->last) o.messages.push_back(std::exchange(m, {}));
  }
}

struct Stream {
  const char* name;
  std::vector<std::string> frames;
  std::vector<platform::ws::Message> messages;  // what the frames carry
  std::vector<std::size_t> message_ends;        // the frame index that ends each message
  std::string end_error;                        // the error after the whole stream
};

std::vector<Stream> ValidStreams() {
  const std::string block(300, 'b');
  return {
      {"text, binary, ping, close",
       {Frame(0x81, "hello"), Frame(0x82, block), Frame(0x89, "p"), Frame(0x81, ""),
        CloseFrame(1000, "bye")},
       {{false, "hello"}, {true, block}, {false, ""}},
       {0, 1, 3},
       "websocket: close 1000: bye"},
      {"fragments split inside characters, a ping between them",
       {Frame(0x01, "При"), Frame(0x00, std::string_view("\xd0\xb2\xd0", 3)), Frame(0x89, "?"),
        Frame(0x80, std::string_view("\xb5т", 3)), Frame(0x02, ""), Frame(0x80, "xyz"),
        CloseFrame(1001, "")},
       {{false, "Привет"}, {true, "xyz"}},
       {3, 5},
       "websocket: close 1001"},
      {"close without status after a pong",
       {Frame(0x8a, "late pong"), Frame(0x82, std::string(126, 'c')), Frame(0x88, "")},
       {{true, std::string(126, 'c')}},
       {1},
       "websocket: close 1005"},
  };
}

class FrameConnTest : public ::testing::Test {
 protected:
  asio::io_context ioc_;
};

// Every valid stream cut after n bytes, for every n: the messages wholly inside the cut are read,
// then the read fails as a connection closed without a close frame; whole, the stream ends with
// its close. No read hangs and nothing crashes.
TEST_F(FrameConnTest, StreamCutAtEveryByteEndsCleanly) {
  for (const auto& s : ValidStreams()) {
    SCOPED_TRACE(s.name);
    std::string all;
    std::vector<std::size_t> frame_end;
    for (const auto& f : s.frames) frame_end.push_back((all += f).size());
    for (bool pieces : {false, true}) {
      SCOPED_TRACE(pieces ? "in pieces" : "whole messages");
      for (std::size_t n = 0; n <= all.size(); ++n) {
        SCOPED_TRACE(n);
        RunLoop(ioc_, [&]() -> Task<void> {
          auto pair = co_await Connect();
          pair.client->SetReadLimit(0);
          std::string sent;
          testsupport::Event peer_done(ioc_.get_executor());
          asio::co_spawn(ioc_, Peer(pair.server, all.substr(0, n), sent, &peer_done),
                         asio::detached);
          auto ctx = platform::WithTimeout(Context(), ioc_.get_executor(), 10s).first;
          auto o = co_await ReadAll(*pair.client, ctx, pieces);
          std::size_t whole = 0;
          while (whole < s.messages.size() && frame_end[s.message_ends[whole]] <= n) ++whole;
          EXPECT_EQ(o.messages.size(), whole);
          for (std::size_t i = 0; i < std::min(whole, o.messages.size()); ++i) {
            EXPECT_EQ(o.messages[i].binary, s.messages[i].binary);
            EXPECT_EQ(o.messages[i].data, s.messages[i].data);
          }
          EXPECT_EQ(o.error, n == all.size() ? s.end_error
                                             : "websocket: read: connection closed without a "
                                               "close frame");
          pair.client->Drop();
          EXPECT_TRUE(co_await peer_done.Wait(5s));
        });
      }
    }
  }
}

// The same streams with one byte corrupted, at every byte: the reader ends with an error of its
// own (never the test's deadline) and the messages it delivered are well formed.
TEST_F(FrameConnTest, StreamCorruptedAtEveryByteEndsCleanly) {
  for (const auto& s : ValidStreams()) {
    SCOPED_TRACE(s.name);
    std::string all;
    for (const auto& f : s.frames) all += f;
    for (unsigned char flip : {0x80u, 0x0Fu, 0x7Fu}) {
      for (std::size_t n = 0; n < all.size(); ++n) {
        SCOPED_TRACE(n);
        std::string broken = all;
        broken[n] = static_cast<char>(broken[n] ^ flip);
        RunLoop(ioc_, [&]() -> Task<void> {
          auto pair = co_await Connect();
          pair.client->SetReadLimit(1000);
          std::string sent;
          testsupport::Event peer_done(ioc_.get_executor());
          asio::co_spawn(ioc_, Peer(pair.server, broken, sent, &peer_done), asio::detached);
          auto ctx = platform::WithTimeout(Context(), ioc_.get_executor(), 15s).first;
          auto o = co_await ReadAll(*pair.client, ctx, n % 2 == 1);
          EXPECT_TRUE(o.error.starts_with("websocket: ")) << o.error;
          for (const auto& m : o.messages) {
            if (m.binary) continue;
            platform::ws::Utf8Check text;
            const auto* p = reinterpret_cast<const std::uint8_t*>(m.data.data());
            EXPECT_TRUE(text.Write(p, m.data.size()) && text.Finish()) << m.data;
          }
          pair.client->Drop();
          EXPECT_TRUE(co_await peer_done.Wait(5s));
        });
      }
    }
  }
}

// What a protocol error sends back: the close with the status the RFC names, and the error the
// read and every later one report.
TEST_F(FrameConnTest, BrokenFrameIsAnsweredWithItsCloseStatus) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t want_code;
    std::string want_error;
  } cases[] = {
      {"masked", std::string("\x81\x81\x01\x02\x03\x04\x69", 7), 1002,
       "websocket: read: frame was masked"},
      {"text not UTF-8", Frame(0x81, "\xc3\x28"), 1007,
       "websocket: read: frame payload was not valid utf8"},
      {"text cut inside a character at its end", Frame(0x81, "ok\xd0"), 1007,
       "websocket: read: frame payload was not valid utf8"},
      {"close reason not UTF-8", CloseFrame(1000, "\xff"), 1002,
       "websocket: read: close frame payload was not valid utf8"},
      {"ping of 126 bytes", Frame(0x89, std::string(126, 'p')), 1002,
       "websocket: read: control frame size was invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sent;
    RunLoop(ioc_, [&]() -> Task<void> {
      auto pair = co_await Connect();
      testsupport::Event peer_done(ioc_.get_executor());
      asio::co_spawn(ioc_, Peer(pair.server, c.bytes, sent, &peer_done), asio::detached);
      auto first = co_await pair.client->Read(Context());
      EXPECT_EQ(first ? "a message" : first.error().text, c.want_error);
      auto again = co_await pair.client->Read(Context());
      EXPECT_EQ(again ? "a message" : again.error().text, c.want_error);
      pair.client->Drop();
      EXPECT_TRUE(co_await peer_done.Wait(5s));
    });
    // One masked close frame with the status and no reason.
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(static_cast<unsigned char>(sent[0]), 0x88);
    EXPECT_EQ(static_cast<unsigned char>(sent[1]), 0x82);
    const unsigned code = (static_cast<unsigned char>(sent[6] ^ sent[2]) << 8) |
                          static_cast<unsigned char>(sent[7] ^ sent[3]);
    EXPECT_EQ(code, c.want_code);
  }
}

// Frames leave exactly as the RFC writes them, whichever way the payload was lent, at the sizes
// where the length's form changes.
TEST_F(FrameConnTest, EveryWriteIsOneMaskedFrame) {
  enum class Way { kOwned, kView, kInPlace };
  for (Way way : {Way::kOwned, Way::kView, Way::kInPlace}) {
    for (std::size_t size : {0u, 1u, 125u, 126u, 4097u, 65535u, 65536u, 100000u}) {
      SCOPED_TRACE(static_cast<int>(way));
      SCOPED_TRACE(size);
      std::string payload(size, '\0');
      for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + 3);
      std::string sent;
      RunLoop(ioc_, [&]() -> Task<void> {
        auto pair = co_await Connect();
        testsupport::Event peer_done(ioc_.get_executor());
        asio::co_spawn(ioc_, Peer(pair.server, "", sent, &peer_done), asio::detached);
        platform::Status st;
        std::vector<char> room;
        switch (way) {
          case Way::kOwned:
            st = co_await pair.client->Write(payload, true, 5s);
            break;
          case Way::kView:
            st = co_await pair.client->WriteView(asio::buffer(payload), true, 5s);
            break;
          case Way::kInPlace:
            room.resize(platform::ws::Conn::kHeadRoom);
            room.insert(room.end(), payload.begin(), payload.end());
            st = co_await pair.client->WriteInPlace(asio::buffer(room), true, 5s);
            break;
        }
        EXPECT_TRUE(st) << st.error().text;
        pair.client->Drop();
        EXPECT_TRUE(co_await peer_done.Wait(5s));
      });
      std::uint8_t want_head[platform::ws::kMaxClientHead];
      const std::size_t hn = platform::ws::WriteClientHead(want_head, Opcode::kBinary, size, 0);
      ASSERT_EQ(sent.size(), hn + size);
      EXPECT_EQ(sent.substr(0, hn - 4), std::string(reinterpret_cast<char*>(want_head), hn - 4));
      std::uint32_t key = 0;
      for (std::size_t i = hn - 4; i < hn; ++i)
        key = key << 8 | static_cast<unsigned char>(sent[i]);
      std::string body = sent.substr(hn);
      platform::ws::Mask(reinterpret_cast<std::uint8_t*>(body.data()), body.size(), key);
      EXPECT_TRUE(body == payload);
    }
  }
}

// Close waits its turn: the writes queued before it leave whole first, then the close frame; a
// write after it fails at once.
TEST_F(FrameConnTest, CloseGoesOutBehindTheWritesQueuedBeforeIt) {
  std::string sent;
  RunLoop(ioc_, [&]() -> Task<void> {
    auto pair = co_await Connect();
    // The peer reads only after the writes have queued, so the first of them is under way.
    int done = 0;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ioc_, pair.client->Write(std::string(200000, 'a' + i), true, 5s),
                     [&](std::exception_ptr, platform::Status st) {
                       EXPECT_TRUE(st);
                       ++done;
                     });
    }
    co_await testsupport::Sleep(10ms);
    testsupport::Event peer_done(ioc_.get_executor());
    asio::co_spawn(ioc_, Peer(pair.server, CloseFrame(1000, ""), sent, &peer_done), asio::detached);
    co_await pair.client->Close(1000, "done", 5s);
    EXPECT_TRUE(co_await peer_done.Wait(5s));
    EXPECT_EQ(done, 3);
    auto late = co_await pair.client->Write("late", false, 1s);
    CO_ASSERT_TRUE(!late);
    EXPECT_EQ(late.error().text, "websocket: connection closed");
  });
  // Three frames of 200000 bytes (14-byte heads), then the close.
  ASSERT_EQ(sent.size(), 3 * (14 + 200000) + 6 + 2 + 4);
  for (int i = 0; i < 3; ++i) {
    const std::string frame = sent.substr(i * (14 + 200000), 14 + 200000);
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x82);
    std::string body = frame.substr(14);
    std::uint32_t key = 0;
    for (int k = 10; k < 14; ++k) key = key << 8 | static_cast<unsigned char>(frame[k]);
    platform::ws::Mask(reinterpret_cast<std::uint8_t*>(body.data()), body.size(), key);
    EXPECT_TRUE(body == std::string(200000, 'a' + i)) << i;
  }
  EXPECT_EQ(static_cast<unsigned char>(sent[3 * (14 + 200000)]), 0x88);
}

// A data write is checked when it starts, not when it is made: one made before the close and
// started after the close frame went out is refused, and nothing follows the close on the wire.
TEST_F(FrameConnTest, NoDataFollowsTheCloseFrame) {
  std::string sent;
  RunLoop(ioc_, [&]() -> Task<void> {
    auto pair = co_await Connect();
    auto early = pair.client->Write("early", false, 1s);
    testsupport::Event closed(ioc_.get_executor());
    // The peer never answers, so Close waits out its 200 ms after sending its frame.
    asio::co_spawn(
        ioc_,
        [&]() -> Task<void> {
          co_await pair.client->Close(1000, "", 200ms);
          closed.Set();
        },
        asio::detached);
    co_await testsupport::Sleep(20ms);
    auto st = co_await std::move(early);
    CO_ASSERT_TRUE(!st);
    EXPECT_EQ(st.error().text, "websocket: write: connection closed");
    EXPECT_TRUE(co_await closed.Wait(5s));
    char buf[256];
    for (;;) {
      auto [ec, n] = co_await pair.server.async_read_some(asio::buffer(buf), use_tuple);
      sent.append(buf, n);
      if (ec) break;
    }
  });
  // The close frame alone: its head, the mask key and the status.
  ASSERT_EQ(sent.size(), 2u + 4 + 2);
  EXPECT_EQ(static_cast<unsigned char>(sent[0]), 0x88);
}

// Reads and writes that find the socket ready complete without passing through the loop; a peer
// that never lets them wait (everything already buffered, room to spare) must still leave the
// loop's other tasks their turn, or one busy tunnel would stall the page and the control
// connection. A task queued before the run gets it within a few dozen messages. Each message is
// longer than the connection's look-ahead, so that each takes reads of its own.
TEST_F(FrameConnTest, ABusyConnectionLeavesOtherTasksTheirTurn) {
  constexpr int kMessages = 200;
  const std::string payload(300, 'm');
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "reading" : "writing");
    RunLoop(ioc_, [&]() -> Task<void> {
      auto pair = co_await Connect();
      if (reading) {
        std::string sent;
        for (int i = 0; i < kMessages; ++i) sent += Frame(0x82, payload);
        co_await asio::async_write(pair.server, asio::buffer(sent), use_tuple);
        // Until the last frame is in the client's socket, its reads could wait.
        int waiting = 0;
        for (int tries = 0; ioctl(pair.client_fd, FIONREAD, &waiting) == 0 &&
                            static_cast<std::size_t>(waiting) < sent.size();
             ++tries) {
          CO_ASSERT_TRUE(tries < 5000, "only " << waiting << " bytes arrived");
          co_await testsupport::Sleep(1ms);
        }
      }
      bool ran = false;
      asio::post(ioc_, [&] { ran = true; });
      int seen_at = -1;
      for (int i = 0; i < kMessages; ++i) {
        if (reading) {
          auto m = co_await pair.client->Read(Context());
          CO_ASSERT_TRUE(m, m.error().text);
        } else {
          auto st = co_await pair.client->Write(payload, true, 5s);
          CO_ASSERT_TRUE(st, st.error().text);
        }
        if (ran && seen_at < 0) seen_at = i;
      }
      EXPECT_GE(seen_at, 0);
      EXPECT_LT(seen_at, 50);
      pair.client->Drop();
    });
  }
}

// A frame's payload that arrives in parts is read on to the end of the caller's buffer or of the
// frame before a piece is handed on: the parts of one frame become one piece (one device write
// in a tunnel), not one each. A frame cut short still hands on what came before its error.
TEST_F(FrameConnTest, APieceRunsToTheBufferOrTheFrameEndAcrossArrivals) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;  // written one by one, a pause between them
    std::size_t buffer;
    std::vector<std::size_t> pieces;  // the sizes read, the last one ending the message
    std::string error;                // what the read after them reports
  };
  const std::string frame = Frame(0x82, std::string(300, 'a'));
  const std::string longer = Frame(0x82, std::string(2500, 'b'));
  const std::string cut = Frame(0x82, std::string(1000, 'c')).substr(0, 4 + 300);
  const std::string closing = CloseFrame(1000, "");
  const std::vector<Case> cases = {
      {"one frame in three parts",
       {frame.substr(0, 102), frame.substr(102, 100), frame.substr(202) + closing},
       1000,
       {300},
       "websocket: close 1000"},
      {"a frame longer than the buffer, in parts that cross the buffer's ends",
       {longer.substr(0, 604), longer.substr(604, 700), longer.substr(1304, 700),
        longer.substr(2004) + closing},
       1000,
       {1000, 1000, 500},
       "websocket: close 1000"},
      {"a frame cut short",
       {cut.substr(0, 104), cut.substr(104)},
       1000,
       {300},
       "websocket: read: connection closed without a close frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLoop(ioc_, [&]() -> Task<void> {
      auto pair = co_await Connect();
      pair.client->SetReadLimit(0);
      testsupport::Event peer_done(ioc_.get_executor());
      asio::co_spawn(
          ioc_,
          [&]() -> Task<void> {
            for (std::size_t i = 0; i < c.parts.size(); ++i) {
              if (i > 0) co_await testsupport::Sleep(30ms);
              co_await asio::async_write(pair.server, asio::buffer(c.parts[i]), use_tuple);
            }
            std::string ignored;
            co_await Peer(pair.server, "", ignored);
            peer_done.Set();
          },
          asio::detached);
      auto ctx = platform::WithTimeout(Context(), ioc_.get_executor(), 10s).first;
      std::vector<std::size_t> sizes;
      std::string buf(c.buffer, '\0');
      bool last = false;
      for (;;) {
        co_await pair.client->WaitReadable(ctx);
        auto p = co_await pair.client->ReadSome(ctx, asio::buffer(buf));
        if (!p) {
          EXPECT_EQ(p.error().text, c.error);
          break;
        }
        sizes.push_back(p->size);
        last = p->last;
      }
      EXPECT_EQ(sizes, c.pieces);
      EXPECT_EQ(last, c.error == "websocket: close 1000");
      pair.client->Drop();
      EXPECT_TRUE(co_await peer_done.Wait(5s));
    });
  }
}

// The Sec-WebSocket-Accept value for key.
std::string AcceptFor(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Frames that come in the same packet as the 101 answer are the connection's first messages.
TEST_F(FrameConnTest, FramesRightAfterTheSwitchAreKept) {
  testsupport::ScopedEnv no_proxy("HTTP_PROXY", std::nullopt);
  const std::string big(70000, 'q');
  auto srv = testsupport::WsTestServer::Start(
      ioc_.get_executor(), [](testsupport::ServerWs&) -> Task<void> { co_return; },
      [&](const testsupport::RawRequest& r) -> std::optional<std::string> {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " +
               AcceptFor(r.Header("Sec-WebSocket-Key").value_or("")) + "\r\n\r\n" +
               Frame(0x81, "first") + Frame(0x82, big) + CloseFrame(1000, "end");
      });
  RunLoop(ioc_, [&]() -> Task<void> {
    auto c = co_await platform::ws::Dial(Context(), srv->URL("/ws"));
    CO_ASSERT_TRUE(c, c.error().text);
    (*c)->SetReadLimit(0);
    auto first = co_await (*c)->Read(Context());
    CO_ASSERT_TRUE(first, first.error().text);
    EXPECT_EQ(first->data, "first");
    auto second = co_await (*c)->Read(Context());
    CO_ASSERT_TRUE(second, second.error().text);
    EXPECT_TRUE(second->data == big);
    auto end = co_await (*c)->Read(Context());
    CO_ASSERT_TRUE(!end);
    EXPECT_EQ(end.error().text, "websocket: close 1000: end");
  });
}

}  // namespace
