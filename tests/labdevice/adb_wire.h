// The ADB wire protocol as a device speaks it: the 24-byte message header and its commands, and
// the file-sync requests that travel inside a "sync:" stream. Pure functions over bytes.
//
//   auto h = labdevice::ReadHeader(head);          // the first 24 bytes of a message
//   if (!h) drop the connection;                   // h.error().text says why
//   std::string out = labdevice::Encode({labdevice::kOkay, mine, theirs, ""});
//
// Every number on the wire is a little-endian 32-bit word. A message is the header (command,
// arg0, arg1, data length, data checksum, magic = command ^ 0xffffffff) and then its data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/base/result.h"

namespace labdevice {

// The four characters of a command or sync id as the word they form on the wire.
constexpr std::uint32_t Tag(const char (&s)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

inline constexpr std::uint32_t kCnxn = Tag("CNXN");
inline constexpr std::uint32_t kAuth = Tag("AUTH");
inline constexpr std::uint32_t kOpen = Tag("OPEN");
inline constexpr std::uint32_t kOkay = Tag("OKAY");
inline constexpr std::uint32_t kWrte = Tag("WRTE");
inline constexpr std::uint32_t kClse = Tag("CLSE");

inline constexpr std::size_t kHeaderSize = 24;
// The version from which neither side checks data checksums any more.
inline constexpr std::uint32_t kVersionSkipChecksum = 0x01000001;
inline constexpr std::uint32_t kVersion = kVersionSkipChecksum;
// Our largest message body: what current devices offer, and what the host then writes at most.
inline constexpr std::uint32_t kMaxPayload = 256 * 1024;

struct Header {
  std::uint32_t command = 0;
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  std::uint32_t length = 0;
  std::uint32_t check = 0;
};

struct Packet {
  std::uint32_t command = 0;
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  std::string data;
  std::uint32_t check = 0;  // as received; Encode computes its own
  friend bool operator==(const Packet&, const Packet&) = default;
};

// The header of a message; fails when the magic does not match the command or the data would
// be longer than kMaxPayload.
platform::Result<Header> ReadHeader(std::span<const std::uint8_t, kHeaderSize> bytes);

// The sum of the data's bytes, the checksum of protocol versions before kVersionSkipChecksum.
std::uint32_t Checksum(std::string_view data);

// Header and data of one message, ready to write. The checksum is always filled in, which
// hosts of every version accept.
std::string Encode(const Packet& p);
// Appends the same to out, so that several messages go out in one write.
void EncodeTo(const Packet& p, std::string& out);

// A command's four characters, or its number in hexadecimal when they are not printable.
std::string CommandName(std::uint32_t command);

// ---- file sync: 8-byte requests (id, length) and their answers

inline constexpr std::uint32_t kSyncStat = Tag("STAT");
inline constexpr std::uint32_t kSyncList = Tag("LIST");
inline constexpr std::uint32_t kSyncSend = Tag("SEND");
inline constexpr std::uint32_t kSyncRecv = Tag("RECV");
inline constexpr std::uint32_t kSyncData = Tag("DATA");
inline constexpr std::uint32_t kSyncDone = Tag("DONE");
inline constexpr std::uint32_t kSyncOkay = Tag("OKAY");
inline constexpr std::uint32_t kSyncFail = Tag("FAIL");
inline constexpr std::uint32_t kSyncQuit = Tag("QUIT");
inline constexpr std::uint32_t kSyncDent = Tag("DENT");

inline constexpr std::size_t kSyncHeaderSize = 8;
// The largest DATA chunk either side may send; hosts refuse longer ones.
inline constexpr std::uint32_t kSyncDataMax = 64 * 1024;
// The longest path a request may carry.
inline constexpr std::uint32_t kSyncPathMax = 1024;

// Little-endian word at offset of bytes (which must hold 4 bytes there).
std::uint32_t Word(std::string_view bytes, std::size_t offset);
void PutWord(std::string& out, std::uint32_t v);

// One sync message: the id, a word and any bytes after it ("OKAY" 0, "FAIL" len text, ...).
std::string SyncMessage(std::uint32_t id, std::uint32_t word, std::string_view tail = {});

}  // namespace labdevice
