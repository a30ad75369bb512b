// The DNS name reader under the stub resolver's rules and the mDNS codec's, case by case: what
// both accept alike, and where the rules make them part.
#include "internal/platform/dns/name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// As the stub resolver reads names in answers, and as the mDNS codec reads them.
constexpr NameRules kStub{
    .backward_pointers = true, .reject_extended_labels = true, .max_wire_bytes = 255};
constexpr NameRules kMdns{.max_pointers = 17};

// Every byte of the literal, NULs included, but not its terminator.
template <std::size_t N>
Bytes B(const char (&s)[N]) {
  return Bytes(s, s + N - 1);
}

Bytes Label(std::size_t n, char c = 'a') {
  Bytes out{static_cast<std::uint8_t>(n)};
  out.insert(out.end(), n, static_cast<std::uint8_t>(c));
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A root label at 0, then n pointers, each to the one before; the walk starts at the last.
Bytes PointerChain(int n, std::size_t* start) {
  Bytes out{0};
  std::size_t prev = 0;
  for (int i = 0; i < n; ++i) {
    *start = out.size();
    out.push_back(static_cast<std::uint8_t>(0xC0 | prev >> 8));
    out.push_back(static_cast<std::uint8_t>(prev & 0xFF));
    prev = *start;
  }
  return out;
}

struct Outcome {
  std::optional<NameFault> fault;
  std::size_t end = 0;
  std::string text;  // labels joined by "."; long ones as "<n labels, m bytes>"
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome Walk(const Bytes& msg, std::size_t offset, const NameRules& rules) {
  Outcome o;
  std::size_t labels = 0;
  auto w = WalkName(msg, offset, rules, [&](std::span<const std::uint8_t> label) {
    if (!o.text.empty()) o.text += '.';
    o.text.append(label.begin(), label.end());
    ++labels;
  });
  if (w.fault) return {w.fault};
  o.end = w.end;
  if (o.text.size() > 20)
    o.text = "<" + std::to_string(labels) + " labels, " + std::to_string(o.text.size()) + " bytes>";
  return o;
}

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << (o.fault ? "fault " + std::to_string(static_cast<int>(*o.fault)) : "ok") << " end "
      << o.end << " " << o.text;
}

TEST(WalkName, StubAndMdnsRules) {
  std::size_t chain17 = 0, chain18 = 0;
  const Bytes chain_of_17 = PointerChain(17, &chain17);
  const Bytes chain_of_18 = PointerChain(18, &chain18);
  const Bytes tv_local = B("\x02tv\x05local\x00");  // 10 bytes
  const Outcome ok_tv{std::nullopt, 10, "tv.local"};
  const Outcome bad_pointer{NameFault::kBadPointer};

  struct Case {
    const char* name;
    Bytes msg;
    std::size_t offset;
    Outcome stub, mdns;
  } cases[] = {
      {"plain name", tv_local, 0, ok_tv, ok_tv},
      {"root only", B("\0"), 0, {std::nullopt, 1, ""}, {std::nullopt, 1, ""}},
      {"compressed, ends after the first pointer",
       Cat({tv_local, B("\x03"
                        "abc\xC0\x00")}),
       10,
       {std::nullopt, 16, "abc.tv.local"},
       {std::nullopt, 16, "abc.tv.local"}},
      {"forward pointer",
       Cat({B("\xC0\x04zz"), tv_local}),
       0,
       bad_pointer,
       {std::nullopt, 2, "tv.local"}},
      {"pointer to itself", B("\xC0\x00"), 0, bad_pointer, bad_pointer},
      {"pointer cut short", B("\x02tv\xC0"), 0, bad_pointer, bad_pointer},
      {"17 pointers",
       chain_of_17,
       chain17,
       {std::nullopt, chain17 + 2, ""},
       {std::nullopt, chain17 + 2, ""}},
      {"18 pointers", chain_of_18, chain18, {std::nullopt, chain18 + 2, ""}, bad_pointer},
      {"extended label type read as a length",
       Cat({Label(0x41), B("\0")}),
       0,
       {NameFault::kExtendedLabel},
       {std::nullopt, 0x43, "<1 labels, 65 bytes>"}},
      {"label past the end",
       B("\x05"
         "ab"),
       0,
       {NameFault::kLabelOverrun},
       {NameFault::kLabelOverrun}},
      {"no root label", B("\x02tv"), 0, {NameFault::kRanOff}, {NameFault::kRanOff}},
      {"offset past the end", tv_local, 10, {NameFault::kRanOff}, {NameFault::kRanOff}},
      {"255 bytes on the wire",
       Cat({Label(63), Label(63), Label(63), Label(61), B("\0")}),
       0,
       {std::nullopt, 255, "<4 labels, 253 bytes>"},
       {std::nullopt, 255, "<4 labels, 253 bytes>"}},
      {"256 bytes on the wire",
       Cat({Label(63), Label(63), Label(63), Label(62), B("\0")}),
       0,
       {NameFault::kTooLong},
       {std::nullopt, 256, "<4 labels, 254 bytes>"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Walk(c.msg, c.offset, kStub), c.stub);
    EXPECT_EQ(Walk(c.msg, c.offset, kMdns), c.mdns);
  }
}

}  // namespace
}  // namespace platform::dns
