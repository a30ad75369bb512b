// Hand-built DNS messages for tests, written byte by byte so that they do not depend on the
// codec under test.
//
//   DnsBuilder b;
//   b.Header(0x1234, kResponseFlags, 1, 1).Question("one.test", 1);
//   b.Pointer(12).Record(1, 1, {10, 0, 0, 1});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace platform::dns::test {

// QR, RD and RA set, rcode 0.
inline constexpr std::uint16_t kResponseFlags = 0x8180;
inline constexpr std::uint16_t kTruncatedFlag = 0x0200;
inline constexpr std::uint16_t kQuestionOffset = 12;  // where the first question's name starts

struct DnsBuilder {
  std::vector<std::uint8_t> bytes;

  DnsBuilder& U8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  DnsBuilder& U16(std::uint16_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    bytes.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  DnsBuilder& U32(std::uint32_t v) {
    return U16(static_cast<std::uint16_t>(v >> 16)).U16(v & 0xFFFF);
  }
  DnsBuilder& Raw(std::initializer_list<std::uint8_t> b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  DnsBuilder& Raw(const std::vector<std::uint8_t>& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  DnsBuilder& Header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an) {
    return U16(id).U16(flags).U16(qd).U16(an).U16(0).U16(0);
  }
  // Labels without compression, then the root label unless open is set (a pointer follows).
  DnsBuilder& Labels(std::string_view name, bool open = false) {
    while (!name.empty()) {
      auto dot = name.find('.');
      auto label = name.substr(0, dot);
      U8(static_cast<std::uint8_t>(label.size()));
      bytes.insert(bytes.end(), label.begin(), label.end());
      if (dot == std::string_view::npos) break;
      name.remove_prefix(dot + 1);
    }
    if (!open) U8(0);
    return *this;
  }
  DnsBuilder& Pointer(std::uint16_t offset) { return U16(0xC000 | offset); }
  DnsBuilder& Question(std::string_view name, std::uint16_t type, std::uint16_t klass = 1) {
    return Labels(name).U16(type).U16(klass);
  }
  // The rest of a record after its owner name.
  DnsBuilder& Record(std::uint16_t type, std::uint16_t klass, std::vector<std::uint8_t> rdata) {
    U16(type).U16(klass).U32(300).U16(static_cast<std::uint16_t>(rdata.size()));
    return Raw(rdata);
  }
  // A CNAME record's rest whose target is written out in full.
  DnsBuilder& CnameTo(std::string_view target) {
    DnsBuilder t;
    t.Labels(target);
    return Record(5, 1, t.bytes);
  }
};

// The answer to one of our queries (an uncompressed single question): id and question copied,
// records owned by the question's name through a pointer.
inline std::vector<std::uint8_t> ReplyTo(const std::vector<std::uint8_t>& query,
                                         std::uint16_t flags,
                                         const std::vector<std::vector<std::uint8_t>>& rdatas,
                                         std::uint16_t type) {
  DnsBuilder b;
  b.U8(query[0]).U8(query[1]).U16(flags).U16(1).U16(static_cast<std::uint16_t>(rdatas.size()));
  b.U16(0).U16(0);
  b.bytes.insert(b.bytes.end(), query.begin() + kQuestionOffset, query.end());
  for (const auto& rd : rdatas) b.Pointer(kQuestionOffset).Record(type, 1, rd);
  return b.bytes;
}

}  // namespace platform::dns::test
