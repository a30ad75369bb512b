#include "internal/platform/dns/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/dns_builder.h"

namespace platform::dns::wire {
namespace {

using test::DnsBuilder;
using test::kResponseFlags;
using test::kTruncatedFlag;

asio::ip::address Ip(const char* s) { return asio::ip::make_address(s); }

TEST(EncodeQuery, WritesRecursiveQuestionOfClassIN) {
  const std::vector<std::uint8_t> want = {
      0xBE, 0xEF, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // header, RD
      7,    'e',  'x',  'a',  'm',  'p',  'l',  'e',  3,    'o',  'r',  'g',
      0,    0x00, 0x1C, 0x00, 0x01};  // AAAA, IN
  for (const char* name : {"example.org", "example.org."}) {
    SCOPED_TRACE(name);
    auto q = EncodeQuery(0xBEEF, name, kTypeAAAA);
    ASSERT_TRUE(q) << q.error().text;
    EXPECT_EQ(*q, want);
  }
}

TEST(EncodeQuery, RejectsWhatIsNoHostName) {
  const std::string label63(63, 'a');
  // 4 labels of 63 bytes and dots: 255 bytes of text, over the 253 limit.
  const std::string too_long = label63 + "." + label63 + "." + label63 + "." + label63;
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    const char* name;
    std::string host;
    bool ok;
  } cases[] = {
      {"empty", "", false},
      {"root only", ".", false},
      {"empty label", "a..b", false},
      {"leading dot", ".a", false},
      {"two trailing dots", "a..", false},
      {"label of 64", std::string(64, 'a') + ".test", false},
      {"label of 63", label63 + ".test", true},
      {"name of 255", too_long, false},
      {"name of 253", longest, true},
      {"blank", "a b.test", false},
      {"NUL byte", std::string("a\0b.test", 8), false},
      {"escape char", "a\\.test", false},
      {"underscore and hyphen", "_srv-1.test", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = EncodeQuery(1, c.host, kTypeA);
    EXPECT_EQ(bool(q), c.ok);
    if (!q) {
      EXPECT_EQ(q.error().text, "no such host");
    }
  }
}

// A reply as a server writes it: the record owners point back at the question's name.
TEST(Decode, ReadsCompressedAnswers) {
  DnsBuilder b;
  b.Header(0x4242, kResponseFlags, 1, 3).Question("www.one.test", kTypeA);
  b.Pointer(12).CnameTo("one.test");
  const std::uint16_t one_test = 12 + 4;  // "one.test" inside the question's name
  b.Pointer(one_test).Record(kTypeA, kClassIN, {10, 0, 1, 1});
  b.Pointer(one_test).Record(kTypeAAAA, kClassIN,
                             {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

  auto m = Decode(b.bytes);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->id, 0x4242);
  EXPECT_TRUE(m->response);
  EXPECT_FALSE(m->truncated);
  EXPECT_EQ(m->rcode, kRcodeNoError);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name, "www.one.test");
  ASSERT_EQ(m->answers.size(), 3u);
  EXPECT_EQ(m->answers[0].name, "www.one.test");
  EXPECT_EQ(m->answers[0].target, "one.test");
  EXPECT_EQ(m->answers[1].name, "one.test");
  EXPECT_EQ(m->answers[1].address, Ip("10.0.1.1"));
  EXPECT_EQ(m->answers[2].address, Ip("fd00::1"));

  EXPECT_EQ(Addresses(*m, "www.one.test", kTypeA), std::vector{Ip("10.0.1.1")});
  EXPECT_EQ(Addresses(*m, "WWW.One.Test.", kTypeAAAA), std::vector{Ip("fd00::1")});
}

TEST(Decode, RejectsBadNames) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> name_bytes;  // the question's name, written at offset 12
    bool ok;
    std::uint16_t qdcount = 1;
  } cases[] = {
      {"plain", {1, 'a', 0}, true},
      // A second question whose name points back at the first one's.
      {"pointer backwards", {1, 'a', 0, 0, 1, 0, 1, 0xC0, 12}, true, 2},
      // A pointer to itself must fail, not loop.
      {"pointer to itself", {0xC0, 12}, false},
      {"pointer forward", {0xC0, 14, 0}, false},
      // Points backwards, yet reading on from there meets the same pointer again.
      {"backward loop", {1, 'a', 0xC0, 12}, false},
      {"pointer beyond the end", {0xC0, 0xFF}, false},
      {"label beyond the end", {60, 'a', 'b'}, false},
      {"extended label type", {0x41, 'a', 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsBuilder b;
    b.Header(1, kResponseFlags, c.qdcount, 0).Raw(c.name_bytes).U16(kTypeA).U16(kClassIN);
    EXPECT_EQ(bool(Decode(b.bytes)), c.ok);
  }
  DnsBuilder cut;
  cut.Header(1, kResponseFlags, 1, 0).Raw({1, 'a', 0xC0});
  EXPECT_FALSE(Decode(cut.bytes)) << "pointer cut off by the end of the message";
}

TEST(Decode, BoundsNameLength) {
  const std::string l63(63, 'x');
  // Question name of 3 x 64 + 1 = 193 bytes on the wire.
  const std::string three = l63 + "." + l63 + "." + l63;
  struct Case {
    const char* name;
    std::string owner_prefix;  // labels put before a pointer to the question's name
    bool ok;
  } cases[] = {
      {"61 more bytes make 254", std::string(60, 'y'), true},
      {"62 more bytes make 255", std::string(61, 'y'), true},
      // Compression must not stretch a name past 255 bytes.
      {"63 more bytes make 256", std::string(62, 'y'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsBuilder b;
    b.Header(1, kResponseFlags, 1, 1).Question(three, kTypeA);
    b.Labels(c.owner_prefix, /*open=*/true).Pointer(12).Record(kTypeA, kClassIN, {1, 2, 3, 4});
    EXPECT_EQ(bool(Decode(b.bytes)), c.ok);
  }
}

TEST(Decode, KeepsOddBytesApartFromHostNames) {
  // One label "one.test" (with a dot byte inside) is not the two labels one and test.
  DnsBuilder b;
  b.Header(7, kResponseFlags, 1, 1).Raw({8, 'o', 'n', 'e', '.', 't', 'e', 's', 't', 0});
  b.U16(kTypeA).U16(kClassIN).Pointer(12).Record(kTypeA, kClassIN, {6, 6, 6, 6});
  auto m = Decode(b.bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->questions[0].name, "one\\.test");
  EXPECT_FALSE(Answers(*m, 7, "one.test", kTypeA));
  EXPECT_TRUE(Addresses(*m, "one.test", kTypeA).empty());

  DnsBuilder raw;
  raw.Header(7, kResponseFlags, 1, 0).Raw({3, 'a', 0x00, 0xC8, 0}).U16(kTypeA).U16(kClassIN);
  auto m2 = Decode(raw.bytes);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->questions[0].name, "a\\000\\200");
}

TEST(Decode, TruncatedAnswerKeepsRecordsBeforeTheCut) {
  auto build = [](std::uint16_t flags) {
    DnsBuilder b;
    b.Header(9, flags, 1, 5).Question("big.test", kTypeA);
    b.Pointer(12).Record(kTypeA, kClassIN, {10, 2, 0, 1});
    b.Pointer(12).Record(kTypeA, kClassIN, {10, 2, 0, 2});
    b.Pointer(12).U16(kTypeA);  // the third record is cut after its type
    return b.bytes;
  };
  auto tc = Decode(build(kResponseFlags | kTruncatedFlag));
  ASSERT_TRUE(tc) << tc.error().text;
  EXPECT_TRUE(tc->truncated);
  EXPECT_EQ(tc->answers.size(), 2u);
  // Without TC the same cut is a broken message.
  EXPECT_FALSE(Decode(build(kResponseFlags)));
}

TEST(Decode, RejectsMalformedRecords) {
  struct Case {
    const char* name;
    std::uint16_t type;
    std::vector<std::uint8_t> rdata;
  } cases[] = {
      {"A of 5 bytes", kTypeA, {1, 2, 3, 4, 5}},
      {"AAAA of 4 bytes", kTypeAAAA, {1, 2, 3, 4}},
      {"CNAME running out of its data", kTypeCNAME, {3, 'a', 'b'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsBuilder b;
    b.Header(1, kResponseFlags, 1, 1).Question("x.test", kTypeA);
    b.Pointer(12).Record(c.type, kClassIN, c.rdata);
    EXPECT_FALSE(Decode(b.bytes));
  }
  EXPECT_FALSE(Decode(std::vector<std::uint8_t>(11, 0))) << "shorter than a header";
  DnsBuilder overlong;
  overlong.Header(1, kResponseFlags, 1, 1).Question("x.test", kTypeA);
  overlong.Pointer(12).U16(kTypeA).U16(kClassIN).U32(0).U16(200).Raw({1, 2, 3, 4});
  EXPECT_FALSE(Decode(overlong.bytes)) << "record data longer than the message";
}

TEST(Answers, MatchesOnlyOurQuery) {
  struct Case {
    const char* name;
    std::uint16_t id;
    std::uint16_t flags;
    std::vector<std::pair<std::string, std::uint16_t>> questions;  // name, class
    std::uint16_t qtype;
    bool match;
  } cases[] = {
      {"ours", 0x1111, kResponseFlags, {{"host.test", kClassIN}}, kTypeA, true},
      {"name in other case", 0x1111, kResponseFlags, {{"HoSt.TeSt", kClassIN}}, kTypeA, true},
      {"other id", 0x1112, kResponseFlags, {{"host.test", kClassIN}}, kTypeA, false},
      {"a query, not a response", 0x1111, 0x0100, {{"host.test", kClassIN}}, kTypeA, false},
      {"other opcode", 0x1111, kResponseFlags | 0x1000, {{"host.test", kClassIN}}, kTypeA, false},
      {"other name", 0x1111, kResponseFlags, {{"evil.test", kClassIN}}, kTypeA, false},
      {"a suffix of the name", 0x1111, kResponseFlags, {{"test", kClassIN}}, kTypeA, false},
      {"other type", 0x1111, kResponseFlags, {{"host.test", kClassIN}}, kTypeAAAA, false},
      {"other class", 0x1111, kResponseFlags, {{"host.test", 3}}, kTypeA, false},
      {"no question", 0x1111, kResponseFlags, {}, kTypeA, false},
      {"two questions",
       0x1111,
       kResponseFlags,
       {{"host.test", kClassIN}, {"host.test", kClassIN}},
       kTypeA,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsBuilder b;
    b.Header(c.id, c.flags, static_cast<std::uint16_t>(c.questions.size()), 0);
    for (const auto& [name, klass] : c.questions) b.Question(name, c.qtype, klass);
    auto m = Decode(b.bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(Answers(*m, 0x1111, "host.test", kTypeA), c.match);
  }
}

// Answer sections whose records are chained by CNAMEs; the result must come from the chain
// that starts at the question's name and from nothing else.
TEST(Addresses, FollowsCnameChainsWithinBounds) {
  struct Rec {
    std::string owner;
    std::uint16_t type;
    std::string value;  // target name or address
    std::uint16_t klass = kClassIN;
  };
  auto chain = [](int hops) {
    std::vector<Rec> recs;
    for (int i = 0; i < hops; ++i) {
      recs.push_back(
          {"n" + std::to_string(i) + ".test", kTypeCNAME, "n" + std::to_string(i + 1) + ".test"});
    }
    recs.push_back({"n" + std::to_string(hops) + ".test", kTypeA, "10.0.0.9"});
    return recs;
  };
  struct Case {
    const char* name;
    std::vector<Rec> recs;
    std::vector<asio::ip::address> want;
  } cases[] = {
      {"direct",
       {{"n0.test", kTypeA, "10.0.0.1"}, {"n0.test", kTypeA, "10.0.0.2"}},
       {Ip("10.0.0.1"), Ip("10.0.0.2")}},
      {"one hop, records out of order",
       {{"n1.test", kTypeA, "10.0.0.3"}, {"n0.test", kTypeCNAME, "n1.test"}},
       {Ip("10.0.0.3")}},
      {"eight hops", chain(8), {Ip("10.0.0.9")}},
      {"nine hops", chain(9), {}},
      // A loop must end, with nothing found.
      {"loop", {{"n0.test", kTypeCNAME, "n1.test"}, {"n1.test", kTypeCNAME, "n0.test"}}, {}},
      {"dangling alias", {{"n0.test", kTypeCNAME, "n1.test"}}, {}},
      // A server that stuffs unrelated names into the answer must not get them used.
      {"unrelated owner", {{"evil.test", kTypeA, "6.6.6.6"}}, {}},
      {"other class", {{"n0.test", kTypeA, "6.6.6.6", 3}}, {}},
      {"other type only", {{"n0.test", kTypeAAAA, "fd00::6"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsBuilder b;
    b.Header(1, kResponseFlags, 1, static_cast<std::uint16_t>(c.recs.size()))
        .Question("n0.test", kTypeA);
    for (const auto& r : c.recs) {
      b.Labels(r.owner);
      if (r.type == kTypeCNAME) {
        b.CnameTo(r.value);
        continue;
      }
      auto addr = Ip(r.value.c_str());
      std::vector<std::uint8_t> rd;
      if (addr.is_v4()) {
        auto bytes = addr.to_v4().to_bytes();
        rd.assign(bytes.begin(), bytes.end());
      } else {
        auto bytes = addr.to_v6().to_bytes();
        rd.assign(bytes.begin(), bytes.end());
      }
      b.Record(r.type, r.klass, rd);
    }
    auto m = Decode(b.bytes);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(Addresses(*m, "n0.test", kTypeA), c.want);
  }
}

}  // namespace
}  // namespace platform::dns::wire
