#include "internal/netx/mdns_codec.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/netx/mdns_wire.h"

namespace netx::mdns_detail {
void PrintTo(const rr& r, std::ostream* os) {
  *os << "{name \"" << r.name << "\" typ " << r.typ << " target \"" << r.target << "\" port "
      << r.port << " ip ";
  if (r.ip) {
    *os << int((*r.ip)[0]) << '.' << int((*r.ip)[1]) << '.' << int((*r.ip)[2]) << '.'
        << int((*r.ip)[3]) << '}';
  } else {
    *os << "none}";
  }
}
}  // namespace netx::mdns_detail

namespace {

using namespace mdns_wire;
using netx::mdns_detail::IPv4;
using netx::mdns_detail::parse;
using netx::mdns_detail::query;
using netx::mdns_detail::readName;
using netx::mdns_detail::rr;

constexpr std::uint16_t A = 1, PTR = 12, TXT = 16, SRV = 33;

rr a(std::string name, std::optional<IPv4> ip) { return rr{std::move(name), "", A, 0, ip}; }
rr srv(std::string name, int port, std::string target) {
  return rr{std::move(name), std::move(target), SRV, port, std::nullopt};
}
rr other(std::string name, std::uint16_t typ) { return rr{std::move(name), "", typ, 0, {}}; }

TEST(Query, Bytes) {
  const Bytes connect = hex(
      "00 00 00 00 00 01 00 00 00 00 00 00 10 5f 61 64 62 2d 74 6c 73 2d 63 6f 6e 6e 65 63 74 04 "
      "5f 74 63 70 05 6c 6f 63 61 6c 00 00 0c 00 01");
  const Bytes pairing = hex(
      "00 00 00 00 00 01 00 00 00 00 00 00 10 5f 61 64 62 2d 74 6c 73 2d 70 61 69 72 69 6e 67 04 "
      "5f 74 63 70 05 6c 6f 63 61 6c 00 00 0c 00 01");
  const Bytes tail = hex("00 0c 00 01");
  const Bytes head = hex("00 00 00 00 00 01 00 00 00 00 00 00");
  struct Case {
    const char* name;
    std::string in;
    Bytes want;
  } cases[] = {
      {"connect type", "_adb-tls-connect._tcp.local", connect},
      {"pairing type", "_adb-tls-pairing._tcp.local", pairing},
      {"one trailing dot is dropped", "_adb-tls-pairing._tcp.local.", pairing},
      // Only one dot goes: the second becomes an empty label (a zero byte inside the name).
      {"second trailing dot stays", "x..", cat({head, hex("01 78 00 00"), tail})},
      {"empty parts are kept", ".a", cat({head, hex("00 01 61 00"), tail})},
      {"empty name", "", cat({head, hex("00 00"), tail})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(query(c.in), c.want);
  }
  EXPECT_EQ(connect.size(), 45u);
}

// n chained pointers after the name "z": pointer k leads to pointer k - 1, the first to "z".
// Returns the message; the last pointer stands at 3 + 2 * (n - 1).
Bytes chain(int n) {
  Bytes m = name("z");
  for (int k = 0; k < n; ++k) {
    Bytes p = pointer(static_cast<std::uint16_t>(k == 0 ? 0 : 3 + 2 * (k - 1)));
    m.insert(m.end(), p.begin(), p.end());
  }
  return m;
}

TEST(ReadName, Cases) {
  Bytes far(16384, 0xAA);  // a pointer's 14 bits reach the last byte of 16 KiB
  far[0] = 0xFF, far[1] = 0xFF, far[16383] = 0;
  struct Case {
    const char* name;
    Bytes msg;
    std::size_t offset;
    std::string text;  // expected name when err is empty
    std::size_t end;
    std::string err;
  } cases[] = {
      {"labels", name("abc.de"), 0, "abc.de", 8, ""},
      {"root", {0}, 0, "", 1, ""},
      {"name in the middle", cat({{9, 9}, name("q")}), 2, "q", 5, ""},
      {"backward pointer", cat({name("abc"), labels("x"), pointer(0)}), 5, "x.abc", 9, ""},
      {"forward pointer", cat({pointer(2), name("y")}), 0, "y", 2, ""},
      // The end offset lies after the first pointer met, however far the chain goes.
      {"end after first pointer", cat({name("a"), pointer(0), labels("b"), pointer(3)}), 5, "b.a",
       9, ""},
      {"17 chained pointers", chain(17), 3 + 2 * 16, "z", 3 + 2 * 16 + 2, ""},
      {"18th pointer fails", chain(18), 3 + 2 * 17, "", 0, "bad pointer"},
      // A loop must fail, not spin: after 17 jumps the 18th pointer is refused.
      {"pointer to itself", pointer(0), 0, "", 0, "bad pointer"},
      {"two pointers in a loop", cat({pointer(2), pointer(0)}), 0, "", 0, "bad pointer"},
      {"pointer cut short", cat({labels("a"), {0xC0}}), 0, "", 0, "bad pointer"},
      {"pointer past the end", pointer(5), 0, "", 0, "name overflow"},
      {"pointer uses 14 bits", far, 0, "", 2, ""},
      {"label overflow", {3, 'a', 'b'}, 0, "", 0, "label overflow"},
      {"label fits, zero byte missing", {2, 'a', 'b'}, 0, "", 0, "name overflow"},
      {"offset at the end", {0}, 1, "", 0, "name overflow"},
      {"offset past the end", {0}, 7, "", 0, "name overflow"},
      {"empty message", {}, 0, "", 0, "name overflow"},
      {"length 64 is a length", cat({{64}, Bytes(64, 'a'), {0}}), 0, std::string(64, 'a'), 66, ""},
      {"length 191 is a length", cat({{191}, Bytes(191, 'b'), {0}}), 0, std::string(191, 'b'), 193,
       ""},
      {"length 191 that does not fit", cat({{191}, Bytes(100, 'b'), {0}}), 0, "", 0,
       "label overflow"},
      // Labels are raw bytes: a "." or an upper-case letter or a stray byte stays as it is.
      {"raw label bytes", cat({{5}, raw("A.b\xffZ"), {0}}), 0, "A.b\xffZ", 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readName(c.msg, c.offset);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->text, c.text);
      EXPECT_EQ(got->end, c.end);
    } else {
      ASSERT_FALSE(got) << "read " << got->text;
      EXPECT_EQ(got.error().text, c.err);
    }
  }
}

TEST(Parse, Cases) {
  // A reply as responders send it: SRV, then an A record whose owner points at the SRV target,
  // then TXT; all three sections count.
  const Bytes owner = name("Living Room._adb-tls-connect._tcp.local");  // 41 bytes, at 12
  const std::uint16_t target_at = 12 + 41 + 10 + 6;
  const Bytes reply =
      cat({header(0, 1, 1, 1), record(owner, SRV, srvData(37145, name("tv.local"))),
           record(pointer(target_at), A, {192, 168, 1, 50}), record(pointer(12), TXT, {0})});
  const Bytes good_a = record(name("a.local"), A, {10, 0, 0, 1});
  const rr good_a_rr = a("a.local", IPv4{10, 0, 0, 1});
  // Type, class, TTL: the 8 bytes before the data length.
  const Bytes fixed8 = cat({u16(A), u16(1), u16(0), u16(120)});

  struct Case {
    const char* name;
    Bytes msg;
    std::vector<rr> want;
    std::string err;
  } cases[] = {
      {"empty", {}, {}, "short"},
      {"11 bytes", Bytes(11, 0), {}, "short"},
      {"12 zero bytes", Bytes(12, 0), {}, ""},
      {"question count 1 and nothing else", header(1, 0, 0, 0), {}, "name overflow"},
      {"question label overflow passes through",
       cat({header(1, 1, 0, 0), {5, 'a'}}),
       {},
       "label overflow"},
      {"question bad pointer passes through",
       cat({header(1, 0, 0, 0), pointer(12)}),
       {},
       "bad pointer"},
      // The question's type and class are skipped without a bounds test.
      {"message ends after a question name",
       cat({header(1, 0, 0, 0), name("_x._tcp.local")}),
       {},
       ""},
      {"record after a question name without type and class",
       cat({header(1, 1, 0, 0), name("q.local")}),
       {},
       "bad rr"},
      {"questions then answer",
       cat({header(2, 1, 0, 0), question(name("_a._tcp.local")), question(pointer(12)),
            record(pointer(12), PTR, pointer(12))}),
       {other("_a._tcp.local", PTR)},
       ""},
      {"reply with compression",
       reply,
       {srv("Living Room._adb-tls-connect._tcp.local", 37145, "tv.local"),
        a("tv.local", IPv4{192, 168, 1, 50}),
        other("Living Room._adb-tls-connect._tcp.local", TXT)},
       ""},
      {"A records of other lengths keep no address",
       cat({header(0, 3, 0, 0), record(name("a.local"), A, {1, 2, 3}),
            record(name("b.local"), A, {1, 2, 3, 4, 5}), record(name("c.local"), A, {})}),
       {a("a.local", {}), a("b.local", {}), a("c.local", {})},
       ""},
      {"SRV with 6 data bytes keeps only its type",
       cat({header(0, 1, 0, 0), record(name("s.local"), SRV, cat({u16(0), u16(0), u16(8080)}))}),
       {srv("s.local", 0, "")},
       ""},
      {"SRV whose target cannot be read keeps its port",
       cat({header(0, 2, 0, 0), record(name("s.local"), SRV, srvData(8080, {0xC0, 0xFF})), good_a}),
       {srv("s.local", 8080, ""), good_a_rr},
       ""},
      // dl = 7: the target is a pointer whose second byte lies after the data.
      {"SRV target ending past its data",
       cat({header(0, 1, 0, 0), record(name("s.local"), SRV, srvData(9, {0xC0})), {12}}),
       {srv("s.local", 9, "s.local")},
       ""},
      {"last record with data length 0 ends the message",
       cat({header(0, 2, 0, 0), good_a, record(name("t.local"), TXT, {})}),
       {good_a_rr, other("t.local", TXT)},
       ""},
      {"owner name unreadable", cat({header(0, 2, 0, 0), good_a, {7, 'x'}}), {good_a_rr}, "bad rr"},
      {"owner name label overflow is bad rr", cat({header(0, 1, 0, 0), {9, 'a'}}), {}, "bad rr"},
      {"fewer records than counted", cat({header(0, 3, 0, 0), good_a}), {good_a_rr}, "bad rr"},
      {"8 bytes after owner",
       cat({header(0, 2, 0, 0), good_a, name("b.local"), fixed8}),
       {good_a_rr},
       "bad rr"},
      {"9 bytes after owner",
       cat({header(0, 2, 0, 0), good_a, name("b.local"), fixed8, {0}}),
       {good_a_rr},
       "bad rr"},
      {"data past the end",
       cat({header(0, 2, 0, 0), good_a, name("b.local"), fixed8, u16(4), {1, 2, 3}}),
       {good_a_rr},
       "bad rdata"},
      {"ID and flags are not looked at",
       cat({hex("ff ff ff ff 00 00 00 01 00 00 00 00"), good_a}),
       {good_a_rr},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.msg);
    EXPECT_EQ(got.records, c.want);
    if (c.err.empty()) {
      EXPECT_TRUE(got.status) << got.status.error().text;
    } else {
      ASSERT_FALSE(got.status);
      EXPECT_EQ(got.status.error().text, c.err);
    }
  }
}

// A message of the longest name DNS allows (255 bytes on the wire, 253 of text), owned by a
// first record, and `more` records of type typ whose owners point at it; SRV records point
// their targets at it too. Each further record is 12 bytes (20 for SRV) that name 253 bytes
// (506 for SRV).
Bytes LongNameMessage(std::uint16_t typ, std::size_t more) {
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(61, 'd');
  const Bytes data = typ == SRV ? srvData(1, pointer(12)) : Bytes{};
  Bytes m =
      cat({header(0, static_cast<std::uint16_t>(more + 1), 0, 0), record(name(longest), TXT, {})});
  for (std::size_t i = 0; i < more; ++i) {
    const Bytes r = record(pointer(12), typ, data);
    m.insert(m.end(), r.begin(), r.end());
  }
  return m;
}

// Pointers let one datagram name the same long name hundreds of times; what one message may
// decode to is bounded by its size, and a message whose names keep DNS's length limit stays
// well within that bound.
TEST(Parse, NamesOfOneMessageAreBoundedByItsSize) {
  // A name of 4.5 KB owned by the first record, then records of 12 bytes whose owners point at
  // it.
  Bytes label_run;
  for (int i = 0; i < 70; ++i) label_run = cat({label_run, labels(std::string(63, 'x'))});
  const Bytes long_name = cat({label_run, Bytes{0}});  // 4481 bytes, 4479 of text
  auto pointing = [&](std::size_t records) {
    Bytes m =
        cat({header(0, static_cast<std::uint16_t>(records + 1), 0, 0), record(long_name, TXT, {})});
    for (std::size_t i = 0; i < records; ++i) m = cat({m, record(pointer(12), TXT, {})});
    return m;
  };
  struct Case {
    const char* name;
    Bytes msg;
    std::size_t records;  // read before the end or the error
    std::string err;
  } cases[] = {
      {"DNS-limit names in records of 12 bytes (21 times)", LongNameMessage(TXT, 700), 701, ""},
      {"DNS-limit names in SRV records of 20 bytes (25 times)", LongNameMessage(SRV, 400), 401, ""},
      // 4479 bytes of text per name, 4503 + 12 n bytes of message for n pointers: 35 names stay
      // within 32 times the size, the 36th does not.
      {"long name 35 times", pointing(34), 35, ""},
      {"long name 36 times", pointing(35), 35, "names too long"},
      {"long name 100 times", pointing(99), 40, "names too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.msg);
    std::size_t decoded = 0;
    for (const rr& r : got.records) decoded += r.name.size() + r.target.size();
    EXPECT_LE(decoded, netx::mdns_detail::kDecodeFactor * c.msg.size());
    EXPECT_EQ(got.records.size(), c.records);
    if (c.err.empty()) {
      EXPECT_TRUE(got.status) << got.status.error().text;
    } else {
      ASSERT_FALSE(got.status);
      EXPECT_EQ(got.status.error().text, c.err);
    }
  }
  // An SRV target beyond the bound refuses the message, though a target that cannot be read
  // would only leave the record without one.
  Bytes srv_over = pointing(34);
  srv_over[7] = 36;  // one more record
  srv_over = cat({srv_over, record(name("s.local"), SRV, srvData(1, pointer(12)))});
  auto got = parse(srv_over);
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().text, "names too long");
  // readName alone builds whatever one name holds.
  auto n = readName(srv_over, 12);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text.size(), 4479u);
}

// What the browser sends must read back as the question it meant.
TEST(Parse, ReadsOwnQuery) {
  for (const char* t : {"_adb-tls-connect._tcp.local", "_adb-tls-pairing._tcp.local."}) {
    SCOPED_TRACE(t);
    Bytes q = query(t);
    auto p = parse(q);
    EXPECT_TRUE(p.status);
    EXPECT_TRUE(p.records.empty());
    auto n = readName(q, 12);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->text, std::string_view(t).substr(0, 27));
    EXPECT_EQ(n->end, q.size() - 4);
  }
}

}  // namespace
