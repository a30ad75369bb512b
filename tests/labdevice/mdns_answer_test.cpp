#include "tests/labdevice/mdns_answer.h"

#include <gtest/gtest.h>

#include "internal/netx/mdns_codec.h"

namespace labdevice {
namespace {

namespace dns = netx::mdns_detail;

const MdnsDevice kTv{"Lab TV",
                     {192, 168, 77, 10},
                     "lab-tv",
                     {{"_adb-tls-connect._tcp", 37145}, {"_adb-tls-pairing._tcp", 41000}}};

std::vector<std::uint8_t> Question(std::string_view name, std::uint16_t type,
                                   std::uint16_t id = 0) {
  auto q = dns::query(name);
  q[0] = static_cast<std::uint8_t>(id >> 8);
  q[1] = static_cast<std::uint8_t>(id);
  q[q.size() - 3] = static_cast<std::uint8_t>(type);
  return q;
}

TEST(MdnsAnswer, TheBrowsersQuestionGetsWhatItNeedsToFindTheDevice) {
  for (const auto& [type, port] :
       {std::pair{"_adb-tls-connect._tcp", 37145}, std::pair{"_adb-tls-pairing._tcp", 41000}}) {
    SCOPED_TRACE(type);
    // The browser's own question: ID 0, a PTR question from an ordinary port.
    auto q = dns::query(std::string(type) + ".local");
    auto a = MdnsAnswer(q, kTv);
    ASSERT_GT(a.size(), q.size());
    // The ID and the question are repeated; a response, authoritative; four answers.
    EXPECT_EQ(std::vector<std::uint8_t>(a.begin(), a.begin() + 12),
              (std::vector<std::uint8_t>{0, 0, 0x84, 0, 0, 1, 0, 4, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<std::uint8_t>(a.begin() + 12, a.begin() + static_cast<long>(q.size())),
              std::vector<std::uint8_t>(q.begin() + 12, q.end()));
    auto parsed = dns::parse(a);
    ASSERT_TRUE(parsed.status) << parsed.status.error().text;
    ASSERT_EQ(parsed.records.size(), 4u);
    const std::string full = std::string("Lab TV.") + type + ".local";
    EXPECT_EQ(parsed.records[0].name, std::string(type) + ".local");
    EXPECT_EQ(parsed.records[0].typ, dns::kTypePTR);
    EXPECT_EQ(parsed.records[1], (dns::rr{full, "lab-tv.local", dns::kTypeSRV, port, {}}));
    EXPECT_EQ(parsed.records[2].name, full);
    EXPECT_EQ(parsed.records[2].typ, 16);
    EXPECT_EQ(parsed.records[3],
              (dns::rr{"lab-tv.local", "", dns::kTypeA, 0, dns::IPv4{192, 168, 77, 10}}));
  }
}

TEST(MdnsAnswer, RecordsHaveShortTtlsAndNoCacheFlushBit) {
  auto a = MdnsAnswer(dns::query("_adb-tls-connect._tcp.local"), kTv);
  // The PTR record follows the 45-byte header and question; its owner name is the question's
  // name again (29 bytes), then type, class and TTL.
  const std::size_t type_at = 45 + 29;
  ASSERT_GT(a.size(), type_at + 10);
  EXPECT_EQ(a[type_at + 1], dns::kTypePTR);
  EXPECT_EQ(a[type_at + 2], 0x00) << "class without the cache-flush bit";
  EXPECT_EQ(a[type_at + 3], 0x01);
  EXPECT_EQ((a[type_at + 4] << 24 | a[type_at + 5] << 16 | a[type_at + 6] << 8 | a[type_at + 7]),
            static_cast<int>(kMdnsTtl));
}

TEST(MdnsAnswer, QuestionsItHasNoAnswerToGetNothing) {
  auto response = dns::query("_adb-tls-connect._tcp.local");
  response[2] = 0x84;
  auto cut = dns::query("_adb-tls-connect._tcp.local");
  cut.resize(20);
  auto status = dns::query("_adb-tls-connect._tcp.local");
  status[2] = 0x10;  // opcode 2
  struct {
    const char* name;
    std::vector<std::uint8_t> msg;
  } cases[] = {
      {"another service", dns::query("_googlecast._tcp.local")},
      {"an A question for another host", Question("tv.local", dns::kTypeA)},
      {"the service's AAAA", Question("_adb-tls-connect._tcp.local", 28)},
      {"a response", response},
      {"a question cut short", cut},
      {"another opcode", status},
      {"shorter than a header", {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_TRUE(MdnsAnswer(c.msg, kTv).empty()) << c.name;
}

TEST(MdnsAnswer, NamesMatchWithoutCaseAndEveryPublishedNameIsAnswered) {
  struct {
    const char* name;
    std::vector<std::uint8_t> msg;
    std::vector<std::uint16_t> types;
  } cases[] = {
      {"upper-case service",
       Question("_ADB-TLS-Pairing._TCP.local", dns::kTypePTR, 7),
       {dns::kTypePTR, dns::kTypeSRV, 16, dns::kTypeA}},
      {"ANY",
       Question("_adb-tls-connect._tcp.local", 255),
       {dns::kTypePTR, dns::kTypeSRV, 16, dns::kTypeA}},
      {"the instance's SRV",
       Question("lab tv._adb-tls-connect._tcp.local", dns::kTypeSRV),
       {dns::kTypeSRV, 16, dns::kTypeA}},
      {"the host's address", Question("Lab-TV.local", dns::kTypeA), {dns::kTypeA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = MdnsAnswer(c.msg, kTv);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[0], c.msg[0]);
    EXPECT_EQ(a[1], c.msg[1]);
    auto parsed = dns::parse(a);
    ASSERT_TRUE(parsed.status);
    std::vector<std::uint16_t> types;
    for (const auto& r : parsed.records) types.push_back(r.typ);
    EXPECT_EQ(types, c.types);
  }
}

}  // namespace
}  // namespace labdevice
