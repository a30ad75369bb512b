// The DNS message codec of the mDNS browser: the PTR question it sends and the few record
// types it reads back (A and SRV). Pure functions over bytes; no sockets.
//
//   auto q = netx::mdns_detail::query("_adb-tls-connect._tcp.local");
//   auto [records, status] = netx::mdns_detail::parse(datagram);
//   if (status) for (auto& r : records) if (r.typ == netx::mdns_detail::kTypeSRV) use(r.port);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/result.h"

namespace netx::mdns_detail {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeSRV = 33;
inline constexpr std::uint16_t kClassIN = 1;

// Error texts, each the whole text of its error.
inline constexpr std::string_view kShort = "short";
inline constexpr std::string_view kBadRR = "bad rr";
inline constexpr std::string_view kBadRData = "bad rdata";
inline constexpr std::string_view kNameOverflow = "name overflow";
inline constexpr std::string_view kLabelOverflow = "label overflow";
inline constexpr std::string_view kBadPointer = "bad pointer";
inline constexpr std::string_view kNamesTooLong = "names too long";

// Compression pointers one name may follow; the next one fails, which also ends pointer loops.
inline constexpr int kMaxPointers = 17;

// The names parse builds from one message (owners and SRV targets) may hold at most this many
// times the message's size in bytes, however long each one is. Pointers let a 9000-byte
// datagram name a 160 KB name hundreds of times over; a message whose names keep DNS's limit of
// 255 bytes stays below 26 times (an SRV record of 20 bytes naming two such names), so a
// responder that keeps the limit is never refused, while what a datagram costs stays below
// 288 KB.
inline constexpr std::size_t kDecodeFactor = 32;

using Bytes = std::span<const std::uint8_t>;
using IPv4 = std::array<std::uint8_t, 4>;

// One parsed resource record.
struct rr {
  std::string name;        // owner name
  std::string target;      // SRV only: the target host
  std::uint16_t typ = 0;   // record type
  int port = 0;            // SRV only
  std::optional<IPv4> ip;  // A only, and only when its data is exactly 4 bytes
  friend bool operator==(const rr&, const rr&) = default;
};

// A name read from a message and the first offset after it where it stands (just past its
// first compression pointer, if it has one).
struct Name {
  std::string text;  // the labels as they are, joined with "."; empty for the root
  std::size_t end = 0;
  friend bool operator==(const Name&, const Name&) = default;
};

// The records read, in message order, and the status; with an error, the records before it.
struct Parsed {
  std::vector<rr> records;
  platform::Status status;
};

// A standard query (ID 0, no flags) with one question: name, type PTR, class IN with the
// unicast-response bit clear. One trailing "." of name is dropped. Labels are not checked:
// an empty part gives a zero length byte, a part over 63 bytes the low 8 bits of its length.
std::vector<std::uint8_t> query(std::string_view name);

// Reads the name at offset of the whole message msg, following compression pointers anywhere
// in it. Errors: kNameOverflow, kLabelOverflow, kBadPointer.
platform::Result<Name> readName(Bytes msg, std::size_t offset);

// Reads every question and record of msg. Errors: kShort, kBadRR, kBadRData, kNamesTooLong
// (beyond kDecodeFactor times msg's size), and a question name's readName error unchanged.
Parsed parse(Bytes msg);

}  // namespace netx::mdns_detail
