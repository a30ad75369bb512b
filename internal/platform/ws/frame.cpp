#include "internal/platform/ws/frame.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace platform::ws {

namespace websocket = boost::beast::websocket;

namespace {

bool Reserved(std::uint8_t op) { return (op >= 0x3 && op <= 0x7) || op >= 0xB; }

boost::system::error_code Broken(websocket::error e) { return websocket::make_error_code(e); }

}  // namespace

std::string ShortText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  for (std::string_view lead : {"The WebSocket handshake ", "The WebSocket "}) {
    if (text.starts_with(lead)) {
      text.erase(0, lead.size());
      break;
    }
  }
  return text;
}

HeadParse ParseServerHead(std::span<const std::uint8_t> b, bool in_message) {
  HeadParse r;
  if (b.size() < 2) {
    r.need = 2;
    return r;
  }
  const std::uint8_t len7 = b[1] & 0x7F;
  const bool masked = (b[1] & 0x80) != 0;
  std::size_t size = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
  if (b.size() < size) {
    r.need = size;
    return r;
  }
  const bool fin = (b[0] & 0x80) != 0;
  const bool rsv = (b[0] & 0x70) != 0;
  const std::uint8_t op = b[0] & 0x0F;
  // The checks in the order the RFC's sections name them, so that a frame breaking two rules
  // always reads as the same one.
  if (op == 0x1 || op == 0x2) {
    if (in_message) return {Broken(websocket::error::bad_data_frame)};
    if (rsv) return {Broken(websocket::error::bad_reserved_bits)};
  } else if (op == 0x0) {
    if (!in_message) return {Broken(websocket::error::bad_continuation)};
    if (rsv) return {Broken(websocket::error::bad_reserved_bits)};
  } else {
    if (Reserved(op)) return {Broken(websocket::error::bad_opcode)};
    if (!fin) return {Broken(websocket::error::bad_control_fragment)};
    if (len7 > kMaxControlPayload) return {Broken(websocket::error::bad_control_size)};
    if (rsv) return {Broken(websocket::error::bad_reserved_bits)};
  }
  if (masked) return {Broken(websocket::error::bad_masked_frame)};
  std::uint64_t length = len7;
  if (len7 == 126) {
    length = std::uint64_t{b[2]} << 8 | b[3];
    if (length < 126) return {Broken(websocket::error::bad_size)};
  } else if (len7 == 127) {
    length = 0;
    for (int i = 2; i < 10; ++i) length = length << 8 | b[i];
    if (length < 65536) return {Broken(websocket::error::bad_size)};
  }
  r.head = ServerHead{.fin = fin, .op = static_cast<Opcode>(op), .length = length, .size = size};
  return r;
}

std::size_t WriteClientHead(std::uint8_t* out, Opcode op, std::uint64_t length, std::uint32_t key) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
  if (length < 126) {
    out[n++] = static_cast<std::uint8_t>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out[n++] = 0x80 | 126;
    out[n++] = static_cast<std::uint8_t>(length >> 8);
    out[n++] = static_cast<std::uint8_t>(length);
  } else {
    out[n++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      out[n++] = static_cast<std::uint8_t>(length >> shift);
  }
  // The key travels in network order: its first byte masks the payload's first.
  out[n++] = static_cast<std::uint8_t>(key >> 24);
  out[n++] = static_cast<std::uint8_t>(key >> 16);
  out[n++] = static_cast<std::uint8_t>(key >> 8);
  out[n++] = static_cast<std::uint8_t>(key);
  return n;
}

void Mask(std::uint8_t* p, std::size_t n, std::uint32_t key, std::uint64_t offset) {
  std::array<std::uint8_t, 8> k{};
  for (std::size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<std::uint8_t>(key >> (24 - 8 * ((offset + i) % 4)));
  std::uint64_t wide;
  std::memcpy(&wide, k.data(), sizeof wide);
  std::size_t i = 0;
  // The key's phase repeats every four bytes, so one wide key serves every word. Blocks of 32
  // bytes become vector operations (the word loop alone stays scalar).
  for (; i + 32 <= n; i += 32) {
    std::array<std::uint64_t, 4> v;
    std::memcpy(v.data(), p + i, sizeof v);
    for (auto& w : v) w ^= wide;
    std::memcpy(p + i, v.data(), sizeof v);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, sizeof v);
    v ^= wide;
    std::memcpy(p + i, &v, sizeof v);
  }
  for (; i < n; ++i) p[i] ^= k[i % 8];
}

std::uint32_t NewMaskKey() {
  // Keys are drawn in batches: one call of the generator per 64 frames.
  thread_local std::array<std::uint32_t, 64> pool{};
  thread_local std::size_t next = pool.size();
  for (;;) {
    if (next == pool.size()) {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(pool.data()),
                     static_cast<int>(sizeof pool)) != 1)
        throw std::runtime_error("websocket: no random source for masking keys");
      next = 0;
    }
    if (const std::uint32_t key = pool[next++]; key != 0) return key;
  }
}

bool ValidCloseCode(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1013) return true;
  return code >= 3000;
}

CloseParse ParseClose(std::span<const std::uint8_t> payload) {
  CloseParse r;
  if (payload.empty()) return r;
  if (payload.size() == 1) return {Broken(websocket::error::bad_close_size)};
  r.code = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
  if (!ValidCloseCode(r.code)) return {Broken(websocket::error::bad_close_code)};
  Utf8Check text;
  if (!text.Write(payload.data() + 2, payload.size() - 2) || !text.Finish())
    return {Broken(websocket::error::bad_close_payload)};
  r.reason.assign(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2);
  return r;
}

bool Utf8Check::Write(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[i];
    if (need_ > 0) {
      if (b < lo_ || b > hi_) return false;
      --need_;
      lo_ = 0x80;
      hi_ = 0xBF;
      continue;
    }
    if (b < 0x80) continue;
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      // E0 would start overlong forms below A0, ED surrogates above 9F.
      need_ = 2;
      if (b == 0xE0) lo_ = 0xA0;
      if (b == 0xED) hi_ = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      // F0 below 90 is overlong, F4 above 8F beyond U+10FFFF.
      need_ = 3;
      if (b == 0xF0) lo_ = 0x90;
      if (b == 0xF4) hi_ = 0x8F;
    } else {
      return false;
    }
  }
  return true;
}

bool Utf8Check::Finish() {
  const bool whole = need_ == 0;
  need_ = 0;
  lo_ = 0x80;
  hi_ = 0xBF;
  return whole;
}

}  // namespace platform::ws
