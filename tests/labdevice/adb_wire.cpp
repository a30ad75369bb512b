#include "tests/labdevice/adb_wire.h"

#include <cstdio>

namespace labdevice {

std::uint32_t Word(std::string_view bytes, std::size_t offset) {
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i]));
  };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

void PutWord(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

platform::Result<Header> ReadHeader(std::span<const std::uint8_t, kHeaderSize> bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Header h{Word(s, 0), Word(s, 4), Word(s, 8), Word(s, 12), Word(s, 16)};
  if (Word(s, 20) != (h.command ^ 0xffffffffu))
    return platform::Fail("bad magic for command " + CommandName(h.command));
  if (h.length > kMaxPayload)
    return platform::Fail(CommandName(h.command) + " carries " + std::to_string(h.length) +
                          " bytes, more than " + std::to_string(kMaxPayload));
  return h;
}

std::uint32_t Checksum(std::string_view data) {
  std::uint32_t sum = 0;
  for (unsigned char c : data) sum += c;
  return sum;
}

void EncodeTo(const Packet& p, std::string& out) {
  out.reserve(out.size() + kHeaderSize + p.data.size());
  PutWord(out, p.command);
  PutWord(out, p.arg0);
  PutWord(out, p.arg1);
  PutWord(out, static_cast<std::uint32_t>(p.data.size()));
  PutWord(out, Checksum(p.data));
  PutWord(out, p.command ^ 0xffffffffu);
  out += p.data;
}

std::string Encode(const Packet& p) {
  std::string out;
  EncodeTo(p, out);
  return out;
}

std::string CommandName(std::uint32_t command) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((command >> (8 * i)) & 0xff);
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x", command);
      return hex;
    }
    s += c;
  }
  return s;
}

std::string SyncMessage(std::uint32_t id, std::uint32_t word, std::string_view tail) {
  std::string out;
  out.reserve(kSyncHeaderSize + tail.size());
  PutWord(out, id);
  PutWord(out, word);
  out += tail;
  return out;
}

}  // namespace labdevice
