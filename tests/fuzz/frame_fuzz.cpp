// libFuzzer target for the WebSocket frame connection's reading on the client side: the input is
// what a (possibly hostile) service sends after its 101 answer, led by three bytes that choose
// how the client reads and how the bytes arrive. Whatever they are, the reads must end (the
// service closes after them), and what the reads hand on (messages, pieces, stream bytes), the
// error they end with and the frames the client writes back (pongs, its close) must be what a
// decoding of the same bytes by the RFC's rules, written here apart from the connection, says.
//
// The leading bytes:
//   0  the way of reading (kWays): whole messages with the control connection's 1 MiB limit or
//      with a limit of byte 1's value (0 lifts it); pieces of at most a buffer's size, with or
//      without WaitReadable before each; the byte-stream view as a tunnel reads it, likewise
//   1  the limit, or the buffer's size (BufferSize)
//   2  low half: the size of each arrival (kArrivals); high half: how many of the bytes came
//      with the 101 answer, before the connection took the socket over (kEarly)
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/base/asio.h"
#include "internal/platform/ws/frame_conn.h"
#include "internal/platform/ws/websocket.h"

namespace {

using asio::ip::tcp;
using platform::Context;
using platform::Task;
using platform::use_tuple;
using platform::ws::FrameConn;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "frame_fuzz: %s\n", what);
  __builtin_trap();
}

// The pongs and the close written back stay far below the socket buffers at this size, and
// every input still ends in well under a second.
constexpr std::size_t kMaxInput = 64 * 1024;
// Past this many arrivals the rest of the input comes at once, so that one-byte arrivals of a
// long input do not cost a loop turn each.
constexpr int kMaxArrivals = 100;
constexpr std::int64_t kControlLimit = 1 << 20;

enum class Way { kMessages, kLimited, kPieces, kPiecesWaiting, kStream, kStreamWaiting };
constexpr int kWays = 6;

// 0: all at once. The rest cut frame heads, short payloads and the connection's 256 bytes of
// look-ahead at every offset.
constexpr std::size_t kArrivals[16] = {0,  1,  2,   3,   4,   5,   7,    10,
                                       14, 64, 126, 255, 256, 257, 1000, 4097};
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kEarly[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 10, 14, 256, 300, kAll};

struct Plan {
  Way way = Way::kMessages;
  std::int64_t limit = 0;   // whole messages: the read limit, 0 for none
  std::size_t buffer = 0;   // pieces and stream: the reader's buffer
  std::size_t arrival = 0;  // bytes per write of the service, 0: one write
  std::size_t early = 0;    // bytes handed over with the socket
  bool Messages() const { return way == Way::kMessages || way == Way::kLimited; }
  bool Stream() const { return way == Way::kStream || way == Way::kStreamWaiting; }
  bool Waits() const { return way == Way::kPiecesWaiting || way == Way::kStreamWaiting; }
};

// 1 to 128 bytes one by one, then 64-byte steps to 8 KiB: buffers below and above a frame
// head, the look-ahead and the sizes of the payloads.
std::size_t BufferSize(std::uint8_t b) { return b < 128 ? b + 1u : (b - 127u) * 64; }

Plan PlanOf(const std::uint8_t* lead) {
  Plan p;
  p.way = static_cast<Way>(lead[0] % kWays);
  p.limit = p.way == Way::kMessages ? kControlLimit : lead[1];
  p.buffer = BufferSize(lead[1]);
  p.arrival = kArrivals[lead[2] & 0x0F];
  p.early = kEarly[lead[2] >> 4];
  return p;
}

// What the reads handed on: one whole message, one piece (last: the message ends with it) or
// what one read of the byte stream gave.
struct Item {
  bool binary = false;
  bool last = false;
  std::string data;
  friend bool operator==(const Item&, const Item&) = default;
};

// A frame the client wrote back, unmasked.
struct Sent {
  unsigned op = 0;
  std::string payload;
  friend bool operator==(const Sent&, const Sent&) = default;
};

struct Outcome {
  std::vector<Item> items;
  std::string error;  // what the last read failed with; empty: the byte stream's end
  std::vector<Sent> sent;
};

// ---- The reference reading

// UTF-8 by decoding, a byte at a time: the bytes of a character so far begin a range of code
// points, and some code point of that range must be one its length may carry (not overlong,
// not a surrogate, at most U+10FFFF), or no byte that follows can make the text valid.
class Utf8 {
 public:
  bool Add(std::string_view bytes) {
    for (char c : bytes)
      if (!AddByte(static_cast<std::uint8_t>(c))) return false;
    return true;
  }
  bool Whole() const { return char_.empty(); }

 private:
  bool AddByte(std::uint8_t b) {
    char_ += static_cast<char>(b);
    const auto lead = static_cast<std::uint8_t>(char_[0]);
    const std::size_t n = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xE  ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 0;
    if (n == 0) return false;
    if (char_.size() > 1 && (b & 0xC0) != 0x80) return false;
    std::uint32_t lo = lead & (0xFFu >> (n + 1)), hi = lo;
    for (std::size_t k = 1; k < n; ++k) {
      const bool have = k < char_.size();
      const std::uint32_t bits = have ? static_cast<std::uint8_t>(char_[k]) & 0x3Fu : 0;
      lo = lo << 6 | bits;
      hi = hi << 6 | (have ? bits : 0x3Fu);
    }
    constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    lo = std::max(lo, kLeast[n - 1]);
    hi = std::min<std::uint32_t>(hi, 0x10FFFF);
    if (lo > hi || (lo >= 0xD800 && hi <= 0xDFFF)) return false;
    if (char_.size() == n) char_.clear();
    return true;
  }

  std::string char_;  // the character under way
};

std::string CloseBody(std::uint16_t code, std::string_view reason) {
  std::string body{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return body.append(reason);
}

// The statuses a close may carry: those the RFC and its registry give for sending, and the
// registered and private ranges.
bool MayTravel(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || code >= 3000;
}

// The service's bytes read by the rules a client keeps: server frames unmasked, without
// reserved bits or opcodes, lengths in their shortest form; control frames final and at most
// 125 bytes, answered (a ping with its pong, a close with a close of its status); a
// continuation only inside a fragmented message, a new message only outside one; text and
// close reasons UTF-8. A broken rule closes with 1002, text that is not UTF-8 with 1007. Each
// data frame's payload is handed on in pieces that run to the end of the frame or of the
// reader's room, whichever comes first, or to the end of the input.
class Reference {
 public:
  Reference(std::string_view in, const Plan& plan) : in_(in), plan_(plan) {}

  Outcome Run() && {
    while (Frame()) {
    }
    return std::move(out_);
  }

 private:
  std::size_t Left() const { return in_.size() - at_; }
  std::uint8_t Byte(std::size_t i) const { return static_cast<std::uint8_t>(in_[i]); }

  // The frame at at_; false once the reading has ended, with out_.error saying how.
  bool Frame() {
    if (Left() < 2) return CutShort();
    const std::uint8_t b0 = Byte(at_), b1 = Byte(at_ + 1);
    const bool fin = b0 & 0x80, rsv = b0 & 0x70, masked = b1 & 0x80;
    const unsigned op = b0 & 0x0F, len7 = b1 & 0x7F;
    const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t head = 2 + extended + (masked ? 4 : 0);
    if (Left() < head) return CutShort();
    std::uint64_t length = extended ? 0 : len7;
    for (std::size_t i = 0; i < extended; ++i) length = length << 8 | Byte(at_ + 2 + i);
    const bool data = op <= 0x2;
    const bool control = op == 0x8 || op == 0x9 || op == 0xA;
    // A frame that breaks two rules reads as breaking the one of the RFC's sections first.
    const char* broken = !data && !control                ? "frame contained an illegal opcode"
                         : op == 0 && !in_message_        ? "continuation frame was unexpected"
                         : op != 0 && data && in_message_ ? "data frame was unexpected"
                         : control && !fin                ? "control frame was fragmented"
                         : control && len7 > 125          ? "control frame size was invalid"
                         : rsv                            ? "frame contained illegal reserved bits"
                         : masked                         ? "frame was masked"
                         : (extended == 2 && length < 126) || (extended == 8 && length < 65536)
                             ? "frame size was not canonical"
                             : nullptr;
    if (broken) return Fail(1002, broken);
    at_ += head;

    if (control) {
      if (Left() < length) return CutShort();
      const std::string_view payload = in_.substr(at_, length);
      at_ += length;
      if (op == 0x9) out_.sent.push_back({0xA, std::string(payload)});
      return op != 0x8 || PeerClose(payload);
    }
    if (op != 0) {
      binary_ = op == 0x2;
      text_ = {};
      message_.clear();
    }
    in_message_ = !fin;
    if (length == 0) return !fin || HandOn(0, true);
    for (std::uint64_t left = length; left > 0;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, Room()));
      const std::size_t got = std::min(want, Left());
      if (got == 0) return CutShort();
      left -= got;
      if (!HandOn(got, fin && left == 0)) return false;
      if (got < want) return CutShort();
    }
    return true;
  }

  // The most one piece may take: a whole-message read takes one byte past its limit at most.
  std::size_t Room() const {
    if (!plan_.Messages()) return plan_.buffer;
    if (plan_.limit == 0) return kAll;
    return static_cast<std::size_t>(plan_.limit) + 1 - message_.size();
  }

  // The next n bytes as a piece of the message; false when the reading ends with it.
  bool HandOn(std::size_t n, bool last) {
    const std::string_view bytes = in_.substr(at_, n);
    at_ += n;
    if (!binary_ && (!text_.Add(bytes) || (last && !text_.Whole())))
      return Fail(1007, "frame payload was not valid utf8");
    if (plan_.Messages()) {
      message_.append(bytes);
      if (plan_.limit > 0 && message_.size() > static_cast<std::size_t>(plan_.limit)) {
        const std::string reason = "read limited at " + std::to_string(plan_.limit + 1) + " bytes";
        return Closing(1009, reason, "websocket: " + reason);
      }
      if (last) out_.items.push_back({binary_, true, std::exchange(message_, {})});
      return true;
    }
    if (!plan_.Stream()) {
      out_.items.push_back({binary_, last, std::string(bytes)});
      return true;
    }
    if (!binary_)
      return Closing(1003, "expected binary message", "websocket: expected binary message");
    if (n > 0) out_.items.push_back({true, false, std::string(bytes)});
    return true;
  }

  bool PeerClose(std::string_view payload) {
    if (payload.size() == 1) return Fail(1002, "close frame payload size was invalid");
    std::uint16_t code = 1005;
    std::string_view reason;
    if (!payload.empty()) {
      code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                        static_cast<std::uint8_t>(payload[1]));
      reason = payload.substr(2);
      if (!MayTravel(code)) return Fail(1002, "close frame reason code was invalid");
      Utf8 text;
      if (!text.Add(reason) || !text.Whole())
        return Fail(1002, "close frame payload was not valid utf8");
    }
    // The answer repeats the status alone; none reads as a normal closure.
    out_.sent.push_back({0x8, CloseBody(code == 1005 ? 1000 : code, "")});
    if (plan_.Stream() && (code == 1000 || code == 1001)) return false;  // the stream's end
    out_.error = "websocket: close " + std::to_string(code);
    if (!reason.empty()) out_.error += ": " + std::string(reason);
    return false;
  }

  // Our own close: nothing after it is handed on or answered.
  bool Closing(std::uint16_t code, std::string_view reason, std::string error) {
    out_.sent.push_back({0x8, CloseBody(code, reason)});
    out_.error = std::move(error);
    return false;
  }
  bool Fail(std::uint16_t code, std::string_view why) {
    return Closing(code, "", "websocket: read: " + std::string(why));
  }
  bool CutShort() {
    out_.error = "websocket: read: connection closed without a close frame";
    return false;
  }

  std::string_view in_;
  std::size_t at_ = 0;
  Plan plan_;
  Outcome out_;
  bool in_message_ = false;
  bool binary_ = false;
  Utf8 text_;
  std::string message_;  // whole-message reads: the message so far
};

// ---- The connection's reading

// The frames the client wrote, unmasked; traps on one that is not a final frame without
// reserved bits, masked, its length in the shortest form.
std::vector<Sent> ClientFrames(std::string_view out) {
  std::vector<Sent> frames;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(out[i]); };
  while (!out.empty()) {
    check(out.size() >= 2, "client frame head cut short");
    check((byte(0) & 0xF0) == 0x80, "client frame not final or with reserved bits");
    check((byte(1) & 0x80) != 0, "client frame not masked");
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t at = 2;
    if (length >= 126) {
      const std::size_t extended = length == 126 ? 2 : 8;
      check(out.size() >= 2 + extended, "client frame length cut short");
      length = 0;
      for (std::size_t i = 0; i < extended; ++i) length = length << 8 | byte(2 + i);
      check(length >= (extended == 2 ? 126u : 65536u), "client frame length not canonical");
      at += extended;
    }
    check(out.size() - at >= 4 && out.size() - at - 4 >= length, "client frame cut short");
    std::string payload(out.substr(at + 4, static_cast<std::size_t>(length)));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= out[at + i % 4];
    frames.push_back({byte(0) & 0x0Fu, std::move(payload)});
    out.remove_prefix(at + 4 + static_cast<std::size_t>(length));
  }
  return frames;
}

// Bytes waiting in the client's socket; 0 once it is gone.
std::size_t Waiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The service: writes the bytes arrival by arrival, each once the client has taken the one
// before (so that they do not merge in its socket), then ends its half.
Task<void> Serve(tcp::socket& peer, std::string_view bytes, const Plan& plan, int client_fd,
                 const bool& read_done) {
  auto ex = co_await asio::this_coro::executor;
  for (int arrivals = 1; !bytes.empty() && !read_done; ++arrivals) {
    const std::size_t n = plan.arrival == 0 || arrivals == kMaxArrivals
                              ? bytes.size()
                              : std::min(plan.arrival, bytes.size());
    auto [ec, written] = co_await asio::async_write(peer, asio::buffer(bytes.data(), n), use_tuple);
    if (ec) break;
    bytes.remove_prefix(n);
    while (!read_done && Waiting(client_fd) > 0) co_await asio::post(ex, asio::use_awaitable);
  }
  boost::system::error_code ignored;
  peer.shutdown(tcp::socket::shutdown_send, ignored);
}

// What the client writes, until it has closed its end.
Task<void> Collect(tcp::socket& peer, std::string& out, bool& done) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), use_tuple);
    out.append(buf, n);
    if (ec) break;
  }
  done = true;
}

// Reads in the plan's way until the first error (or the stream's end).
Task<void> ReadAll(std::shared_ptr<FrameConn> conn, const Plan& plan, Outcome& seen) {
  std::string buf(plan.buffer, '\0');
  if (plan.Messages()) {
    conn->SetReadLimit(plan.limit);
    for (;;) {
      auto m = co_await conn->Read(Context());
      if (!m) {
        seen.error = m.error().text;
        co_return;
      }
      seen.items.push_back({m->binary, true, std::move(m->data)});
    }
  }
  if (!plan.Stream()) {
    for (;;) {
      if (plan.Waits()) co_await conn->WaitReadable(Context());
      auto p = co_await conn->ReadSome(Context(), asio::buffer(buf));
      if (!p) {
        seen.error = p.error().text;
        co_return;
      }
      check(p->size <= buf.size(), "piece beyond the buffer");
      seen.items.push_back({p->binary, p->last, buf.substr(0, p->size)});
    }
  }
  platform::ws::Stream stream(conn, Context());
  for (;;) {
    if (plan.Waits()) co_await stream.WaitReadable();
    auto n = co_await stream.ReadSome(asio::buffer(buf));
    if (!n) {
      seen.error = n.error().text;
      co_return;
    }
    if (*n == 0) co_return;
    check(*n <= buf.size(), "stream read beyond the buffer");
    seen.items.push_back({true, false, buf.substr(0, *n)});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || size > kMaxInput) return 0;
  static asio::io_context io;
  const Plan plan = PlanOf(data);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 3, size - 3);
  const std::size_t early = std::min(plan.early, bytes.size());

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
#if defined(SO_NOSIGPIPE)
  // A write that meets a closed end fails instead of ending the process: Asio asks for that on
  // the sockets it opens, not on these (Linux's sends say so themselves, MSG_NOSIGNAL).
  for (int fd : fds) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  }
#endif
  // A second descriptor of the client's end, for looking at what waits in it however the
  // connection closes its own.
  const int watch_fd = ::dup(fds[1]);
  check(watch_fd >= 0, "dup");
  tcp::socket peer(io), client(io);
  peer.assign(tcp::v4(), fds[0]);
  client.assign(tcp::v4(), fds[1]);
  auto conn = std::make_shared<FrameConn>(platform::net::Transport(std::move(client)),
                                          std::string(bytes.substr(0, early)));

  Outcome seen;
  std::string written;
  bool read_done = false, served = false, collected = false;
  asio::co_spawn(io, Serve(peer, bytes.substr(early), plan, watch_fd, read_done),
                 [&](std::exception_ptr e) {
                   check(!e, "the service threw");
                   served = true;
                 });
  asio::co_spawn(io, Collect(peer, written, collected),
                 [&](std::exception_ptr e) { check(!e, "the collector threw"); });
  asio::co_spawn(io, ReadAll(conn, plan, seen), [&](std::exception_ptr e) {
    check(!e, "a read threw");
    read_done = true;
    conn->Drop();
    ::close(watch_fd);
  });
  io.restart();
  io.run();
  check(read_done, "the reads did not end");
  check(served && collected, "the service did not end");

  const Outcome want = Reference(bytes, plan).Run();
  check(seen.error == want.error, "the reads ended with another error");
  check(seen.items == want.items, "the reads handed on other bytes");
  check(ClientFrames(written) == want.sent, "the client wrote back other frames");
  return 0;
}
