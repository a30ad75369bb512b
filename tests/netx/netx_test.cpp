// The "-nets" entry rule, mask prefixes, CIDR texts and the target policy: pure functions.
#include "internal/netx/netx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/text/quote.h"
#include "tests/platform/fixture.h"

namespace netx {
void PrintTo(const Net& n, std::ostream* os) {
  *os << +n.addr[0] << "." << +n.addr[1] << "." << +n.addr[2] << "." << +n.addr[3] << " mask";
  for (auto b : n.mask) *os << " " << +b;
}
}  // namespace netx

namespace {

using netx::Net;
using netx::NetList;
using Mask = std::vector<std::uint8_t>;

const Mask k24{255, 255, 255, 0};
const Mask k8{255, 0, 0, 0};

// A 16-byte mask of n leading one bits, as a "-nets" entry in IPv6 form makes it.
Mask Mask16(int ones) {
  Mask m(16, 0);
  for (int i = 0; i < ones; ++i) m[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return m;
}

TEST(ParseNet, Table) {
  struct Case {
    const char* in;
    std::optional<Net> want;
  };
  const Case cases[] = {
      // The address as written, not the network number.
      {"192.168.1.23/24", Net{{192, 168, 1, 23}, k24}},
      {" 10.0.0.5/8 ", Net{{10, 0, 0, 5}, k8}},
      {"\t10.0.0.5/8\n", Net{{10, 0, 0, 5}, k8}},
      {"\u00a010.0.0.5/8\u3000", Net{{10, 0, 0, 5}, k8}},  // Unicode blanks trim too
      {"192.168.1.23/32", Net{{192, 168, 1, 23}, {255, 255, 255, 255}}},
      {"0.0.0.0/0", Net{{0, 0, 0, 0}, {0, 0, 0, 0}}},
      {"8.8.8.8/24", Net{{8, 8, 8, 8}, k24}},  // public networks are taken as given
      {"192.168.1.23/024", Net{{192, 168, 1, 23}, k24}},
      // Written in IPv6 form: the mask counts 128 bits and keeps 16 bytes.
      {"::ffff:192.168.1.23/120", Net{{192, 168, 1, 23}, Mask16(120)}},
      {"::ffff:c0a8:117/120", Net{{192, 168, 1, 23}, Mask16(120)}},
      {"::ffff:192.168.1.23/24", Net{{192, 168, 1, 23}, Mask16(24)}},
      {"fd00::1/64", std::nullopt},  // IPv6, not IPv4
      {"::192.168.1.23/120", std::nullopt},
      {"::ffff:192.168.1.23%en0/120", std::nullopt},
      {"192.168.1.23", std::nullopt},  // no prefix
      {"192.168.001.23/24", std::nullopt},
      {"192.168.1.23/33", std::nullopt},
      {"::ffff:192.168.1.23/129", std::nullopt},
      {"192.168.1.23/-1", std::nullopt},
      {"192.168.1.23 /24", std::nullopt},
      {"bogus", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(netx::ParseNet(c.in), c.want);
  }
}

TEST(CIDRs, PrefixFromMask) {
  struct Case {
    const char* name;
    Mask mask;
    std::string want;
  };
  const Case cases[] = {
      {"canonical", k24, "192.168.1.23/24"},
      {"host", {255, 255, 255, 255}, "192.168.1.23/32"},
      {"/31", {255, 255, 255, 254}, "192.168.1.23/31"},
      {"all zero", {0, 0, 0, 0}, "192.168.1.23/0"},
      {"not canonical", {255, 0, 255, 0}, "192.168.1.23/0"},
      {"hole in a byte", {255, 255, 0xf7, 0}, "192.168.1.23/0"},
      {"ones after zeros", {0, 255, 255, 255}, "192.168.1.23/0"},
      {"16-byte /120", Mask16(120), "192.168.1.23/120"},
      {"16-byte /128", Mask16(128), "192.168.1.23/128"},
      {"16-byte non-canonical",
       [] {
         Mask m = Mask16(120);
         m[15] = 1;
         return m;
       }(),
       "192.168.1.23/0"},
      {"empty", {}, "192.168.1.23/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(netx::CIDRs({Net{{192, 168, 1, 23}, c.mask}}), std::vector<std::string>{c.want});
  }
  EXPECT_EQ(netx::CIDRs({Net{{10, 0, 0, 5}, k8}, Net{{192, 168, 1, 23}, k24}}),
            (std::vector<std::string>{"10.0.0.5/8", "192.168.1.23/24"}));
  EXPECT_TRUE(netx::CIDRs({}).empty());
}

const std::string kOk;  // no refusal

std::string notPrivate(const std::string& host) {
  return "target " + host + " is not a private IPv4 address";
}
std::string self(const std::string& host) { return "target " + host + " is this computer"; }
std::string outside(const std::string& host) {
  return "target " + host + " is outside the local network";
}

struct PolicyCase {
  const char* name;
  NetList nets;
  std::string target;
  std::string want;  // the refusal text, or empty when allowed
};

void CheckPolicy(const PolicyCase& c) {
  SCOPED_TRACE(c.name);
  SCOPED_TRACE(testing::PrintToString(c.target));
  auto st = netx::Allowed(c.target, c.nets);
  EXPECT_EQ(st ? kOk : st.error().text, c.want);
}

const NetList kHome{Net{{192, 168, 1, 23}, k24}};

TEST(Allowed, RefusalTexts) {
  const PolicyCase cases[] = {
      {"inside", kHome, "192.168.1.50:5555", kOk},
      {"empty port is not the policy's business", kHome, "192.168.1.50:", kOk},
      {"port is not examined", kHome, "192.168.1.50:abc", kOk},
      {"bracketed IPv4", kHome, "[192.168.1.50]:5555", kOk},
      {"mapped form judged as IPv4", kHome, "[::ffff:192.168.1.50]:5555", kOk},
      {"mapped hex form", kHome, "[::ffff:c0a8:132]:5555", kOk},

      {"no port", kHome, "192.168.1.50", "bad target \"192.168.1.50\""},
      {"empty target", kHome, "", "bad target \"\""},
      {"quote is backslashed", kHome, "tv\"1", "bad target \"tv\\\"1\""},
      {"control characters escaped", kHome, "a\nb\x01", "bad target \"a\\nb\\x01\""},
      {"two colons", kHome, "192.168.1.50:55:55", "bad target \"192.168.1.50:55:55\""},
      {"bare IPv6", kHome, "fe80::1:5555", "bad target \"fe80::1:5555\""},
      {"text after bracket", kHome, "[192.168.1.50]x:1", "bad target \"[192.168.1.50]x:1\""},
      {"bracket in port", kHome, "192.168.1.50:[1]", "bad target \"192.168.1.50:[1]\""},

      {"name", kHome, "tv.local:5555", notPrivate("tv.local")},
      {"IPv6", kHome, "[fe80::1]:5555", notPrivate("fe80::1")},
      {"unique-local IPv6", kHome, "[fd00::1]:5555", notPrivate("fd00::1")},
      {"zone", kHome, "[fe80::1%en0]:5555", notPrivate("fe80::1%en0")},
      {"zone on a mapped address", kHome, "[::ffff:192.168.1.50%en0]:5555",
       notPrivate("::ffff:192.168.1.50%en0")},
      {"IPv4-compatible is not mapped", kHome, "[::192.168.1.50]:5555",
       notPrivate("::192.168.1.50")},
      {"leading zeros", kHome, "192.168.001.050:5555", notPrivate("192.168.001.050")},
      {"public", kHome, "8.8.8.8:53", notPrivate("8.8.8.8")},
      {"link-local", kHome, "169.254.10.20:5555", notPrivate("169.254.10.20")},
      {"CGNAT", kHome, "100.64.1.1:5555", notPrivate("100.64.1.1")},
      {"just past 172.16/12", kHome, "172.32.0.1:5555", notPrivate("172.32.0.1")},
      {"loopback", kHome, "127.0.0.1:5555", notPrivate("127.0.0.1")},
      {"empty host: two blanks", kHome, ":5555", "target  is not a private IPv4 address"},
      {"blank before host", kHome, " 192.168.1.50:1", notPrivate(" 192.168.1.50")},
      {"five fields", kHome, "192.168.1.50.1:1", notPrivate("192.168.1.50.1")},

      {"own address", kHome, "192.168.1.23:5555", self("192.168.1.23")},
      {"own address, mapped: host as written", kHome, "[::ffff:192.168.1.23]:1",
       self("::ffff:192.168.1.23")},
      {"other private network", kHome, "192.168.2.1:5555", outside("192.168.2.1")},
      {"private but outside, 172.16/12 edge", kHome, "172.31.255.255:1", outside("172.31.255.255")},
      {"mapped outside", kHome, "[::ffff:10.9.9.9]:1", outside("::ffff:10.9.9.9")},
  };
  for (const auto& c : cases) CheckPolicy(c);
}

TEST(Allowed, EntryOrder) {
  const NetList twoOnOne{Net{{192, 168, 1, 23}, k24}, Net{{192, 168, 1, 24}, k24}};
  const NetList twoNets{Net{{192, 168, 1, 23}, k24}, Net{{10, 0, 0, 5}, k8}};
  // A /32 entry first: it decides about its one address before the /24 behind it.
  const NetList hostFirst{Net{{192, 168, 1, 50}, {255, 255, 255, 255}},
                          Net{{192, 168, 1, 23}, k24}};
  const NetList mapped16{Net{{192, 168, 1, 23}, Mask16(120)}};
  const NetList mapped16wide{Net{{192, 168, 1, 23}, Mask16(112)}};
  // This computer's second address lies in a wider first entry's network.
  const NetList wideFirst{Net{{192, 168, 0, 23}, {255, 255, 0, 0}}, Net{{192, 168, 1, 24}, k24}};
  // An entry whose mask matches nothing still names an address of this computer.
  const NetList noMask{Net{{192, 168, 1, 30}, {}}, Net{{192, 168, 1, 23}, k24}};
  const PolicyCase cases[] = {
      {"first of two entries on one network", twoOnOne, "192.168.1.23:5555", self("192.168.1.23")},
      // Two interfaces on one network: the second address is this computer all the same.
      {"second address of this computer", twoOnOne, "192.168.1.24:5555", self("192.168.1.24")},
      {"second address, mapped: host as written", twoOnOne, "[::ffff:192.168.1.24]:1",
       self("::ffff:192.168.1.24")},
      {"second address inside the first entry's wider network", wideFirst, "192.168.1.24:5555",
       self("192.168.1.24")},
      {"first address, second entry's network", wideFirst, "192.168.0.23:5555",
       self("192.168.0.23")},
      {"another host on the shared network", twoOnOne, "192.168.1.25:5555", kOk},
      {"address of an entry that matches nothing", noMask, "192.168.1.30:5555",
       self("192.168.1.30")},
      // The network test comes first: outside every network is "outside", this computer or not.
      {"own address that no entry contains",
       {noMask.front()},
       "192.168.1.30:5555",
       outside("192.168.1.30")},
      {"later entry judges its network", twoNets, "10.1.2.3:5555", kOk},
      {"later entry's own address", twoNets, "10.0.0.5:5555", self("10.0.0.5")},
      {"in no entry", twoNets, "172.16.0.1:5555", outside("172.16.0.1")},
      {"/32 entry: its own address", hostFirst, "192.168.1.50:5555", self("192.168.1.50")},
      {"next entry for the rest", hostFirst, "192.168.1.51:5555", kOk},
      {"16-byte mask applies by its last four bytes", mapped16, "192.168.1.50:1", kOk},
      {"16-byte mask, outside", mapped16, "192.168.2.50:1", outside("192.168.2.50")},
      {"16-byte /112 covers the /16", mapped16wide, "192.168.2.50:1", kOk},
      {"16-byte mask, own address", mapped16, "192.168.1.23:1", self("192.168.1.23")},
      {"empty list: private is outside", {}, "192.168.1.50:5555", outside("192.168.1.50")},
      {"empty list: public still first", {}, "8.8.8.8:53", notPrivate("8.8.8.8")},
      {"empty list: malformed still first", {}, "x", "bad target \"x\""},
  };
  for (const auto& c : cases) CheckPolicy(c);
}

// The policy's split rule is the standard host-and-port split: whatever that refuses is a
// "bad target", whatever it accepts goes on to the address tests.
TEST(Allowed, SplitsLikeTheStandardSplit) {
  for (const auto& v : fixture::Load("hostport.json")) {
    const auto& c = v.as_object();
    if (fixture::Str(c.at("kind")) != "split") continue;
    const std::string in = fixture::Bytes(c, "in");
    SCOPED_TRACE(in);
    auto st = netx::Allowed(in, kHome);
    const std::string bad = "bad target " + platform::Quote(in);
    if (c.at("ok").as_bool()) {
      EXPECT_TRUE(st || st.error().text != bad);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text, bad);
    }
  }
}

}  // namespace
