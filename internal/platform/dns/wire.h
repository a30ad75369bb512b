// DNS message codec for the stub resolver (RFC 1035): builds A/AAAA questions and reads the
// answers to them. Pure functions over byte spans; everything a server sends is untrusted, so
// decoding bounds every length, follows compression pointers only strictly backwards, and
// fails instead of guessing.
//
//   auto query = wire::EncodeQuery(id, "example.org", wire::kTypeA);
//   auto reply = wire::Decode(bytes);
//   if (reply && wire::Answers(*reply, id, "example.org", wire::kTypeA))
//     addrs = wire::Addresses(*reply, "example.org", wire::kTypeA);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/asio.h"
#include "internal/platform/base/result.h"

namespace platform::dns::wire {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kClassIN = 1;

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNXDomain = 3;

inline constexpr std::size_t kHeaderSize = 12;  // bytes, fixed by RFC 1035 4.1.1
// Without EDNS a server keeps a UDP answer within 512 bytes; a little slack is accepted for
// servers that ignore that, anything longer is cut by the receive buffer and then fails to decode.
inline constexpr std::size_t kMaxUdpMessage = 4096;  // bytes
// A CNAME chain longer than this within one answer is treated as leading nowhere.
inline constexpr int kMaxCnameHops = 8;

struct Question {
  std::string name;  // presentation form, no trailing dot; "\." and "\DDD" escapes for odd bytes
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
};

// One answer record; only A, AAAA and CNAME data is kept.
struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  asio::ip::address address;  // A, AAAA
  std::string target;         // CNAME
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  std::uint8_t opcode = 0;
  bool truncated = false;
  std::uint8_t rcode = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;  // authority and additional sections are not read
};

// A recursive query (RD set) with one question of class IN. Fails with "no such host" for a
// name that is not a valid host name (letters, digits, "-", "_"; labels of 1 to 63 bytes; at
// most 253 bytes; one trailing dot allowed).
Result<std::vector<std::uint8_t>> EncodeQuery(std::uint16_t id, std::string_view name,
                                              std::uint16_t type);

// Header, questions and answers. A message with TC set may end inside its answer section: the
// records before the cut are kept. Any other fault fails the decode.
Result<Message> Decode(std::span<const std::uint8_t> bytes);

// Whether m is the answer to our query: a response to a standard query with this id and
// exactly one question, that question naming name (letter case aside), type and class IN.
bool Answers(const Message& m, std::uint16_t id, std::string_view name, std::uint16_t type);

// The addresses of this type for name, following CNAME records of the answer section (class
// IN, at most kMaxCnameHops), in the order of the answer section.
std::vector<asio::ip::address> Addresses(const Message& m, std::string_view name,
                                         std::uint16_t type);

// DNS names compare without regard to ASCII letter case; one trailing dot is ignored.
bool SameName(std::string_view a, std::string_view b);

}  // namespace platform::dns::wire
