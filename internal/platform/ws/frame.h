// WebSocket frames as a client sees them (RFC 6455 section 5): the head of a server frame and
// the checks it must pass, the head of a client frame, masking, the close frame's payload and
// the incremental UTF-8 check of text. Pure functions over bytes; the connection (ws_frame_conn.h)
// does the I/O.
//
//   auto head = platform::ws::ParseServerHead(bytes, /*in_message=*/false);
//   if (head.ec) fail(head.ec);              // websocket::error::bad_masked_frame, ...
//   else if (head.need) read_more(head.need); // bytes the whole head takes
//   std::size_t n = platform::ws::WriteClientHead(room, Opcode::kBinary, size, key);
#pragma once

#include <boost/beast/websocket/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace platform::ws {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

inline bool IsControl(Opcode op) { return static_cast<std::uint8_t>(op) >= 0x8; }

// The largest client frame head: 2 bytes, a 64-bit length, the 4-byte masking key.
inline constexpr std::size_t kMaxClientHead = 14;
// A control frame's payload is at most this long.
inline constexpr std::size_t kMaxControlPayload = 125;

struct ServerHead {
  bool fin = false;
  Opcode op = Opcode::kContinuation;
  std::uint64_t length = 0;
  std::size_t size = 0;  // bytes the head takes
};

struct HeadParse {
  boost::system::error_code ec;  // the rule the head breaks (websocket::error)
  std::size_t need = 0;          // more bytes are needed: the whole head takes this many
  ServerHead head;               // when neither
};

// Reads a server frame's head from the start of bytes. in_message: a fragmented message is
// under way, so the frame must be its continuation (or a control frame).
HeadParse ParseServerHead(std::span<const std::uint8_t> bytes, bool in_message);

// Writes a client frame's head (final, masked with key) for a payload of length bytes at the
// start of out (kMaxClientHead bytes of room); returns its size.
std::size_t WriteClientHead(std::uint8_t* out, Opcode op, std::uint64_t length, std::uint32_t key);

// Masks (or unmasks) bytes in place with key, the first byte being at offset of the payload.
void Mask(std::uint8_t* bytes, std::size_t n, std::uint32_t key, std::uint64_t offset = 0);

// A masking key from the secure random source (never 0).
std::uint32_t NewMaskKey();

// A close frame's payload: its status (1005 when it has none) and reason, or the rule it breaks.
struct CloseParse {
  boost::system::error_code ec;
  std::uint16_t code = 1005;
  std::string reason;
};
CloseParse ParseClose(std::span<const std::uint8_t> payload);

// Whether code may travel in a close frame.
bool ValidCloseCode(std::uint16_t code);

// Checks text in pieces: a byte that no valid UTF-8 can continue with fails at once.
class Utf8Check {
 public:
  bool Write(const std::uint8_t* p, std::size_t n);
  // Whether the text ended on a whole character; starts over.
  bool Finish();

 private:
  int need_ = 0;                        // continuation bytes still due
  std::uint8_t lo_ = 0x80, hi_ = 0xBF;  // the range the next of them must lie in
};

// Beast's texts without their "The WebSocket ..." lead-in: "frame was masked".
std::string ShortText(const boost::system::error_code& ec);

}  // namespace platform::ws
