#include "internal/platform/text/quote.h"

#include <gtest/gtest.h>

#include "tests/platform/fixture.h"

namespace {

TEST(Quote, Fixtures) {
  int n = 0;
  for (const auto& v : fixture::Load("quote.json")) {
    const auto& c = v.as_object();
    SCOPED_TRACE(fixture::Name(c));
    const std::string in = fixture::Bytes(c, "in");
    const std::string want = fixture::Str(c.at("out"));
    if (fixture::Str(c.at("kind")) == "bad_target") {
      EXPECT_EQ("bad target " + platform::Quote(in), want);
    } else {
      EXPECT_EQ(platform::Quote(in), want);
    }
    ++n;
  }
  EXPECT_GT(n, 30);
}

TEST(Quote, EscapesEachInvalidByteButKeepsValidNeighbours) {
  // A surrogate encoded in UTF-8 is three stray bytes; the "é" after it stays whole.
  EXPECT_EQ(platform::Quote("\xed\xa0\x80\xc3\xa9"), "\"\\xed\\xa0\\x80\xc3\xa9\"");
  // A lead byte cut short by an ASCII byte: only the lead byte is escaped.
  EXPECT_EQ(platform::Quote("\xe2z"), "\"\\xe2z\"");
  EXPECT_EQ(platform::Quote(std::string("\0", 1)), "\"\\x00\"");
}

TEST(IsPrint, Categories) {
  struct Case {
    const char* name;
    char32_t r;
    bool printable;
  };
  const Case cases[] = {
      {"ASCII space", 0x20, true},
      {"tilde", 0x7E, true},
      {"DEL", 0x7F, false},
      {"no-break space (Zs)", 0xA0, false},
      {"soft hyphen (Cf)", 0xAD, false},
      {"combining acute (Mn)", 0x301, true},
      {"Arabic number sign (Cf)", 0x600, false},
      {"line separator (Zl)", 0x2028, false},
      {"first CJK ideograph, a range entry", 0x4E00, true},
      {"last of CJK extension A, a range end", 0x4DBF, true},
      {"Hangul syllable in a range", 0xAC01, true},
      {"high surrogate (Cs)", 0xD800, false},
      {"private use (Co)", 0xE000, false},
      {"replacement character (So)", 0xFFFD, true},
      {"noncharacter U+FFFE", 0xFFFE, false},
      {"emoji", 0x1F600, true},
      {"added in Unicode 15.0 (U+1F6DC)", 0x1F6DC, true},
      {"CJK extension H (Unicode 15.0)", 0x31350, true},
      {"variation selector supplement (Mn)", 0xE0100, true},
      {"plane 15 private use", 0xF0000, false},
      {"beyond Unicode", 0x110000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::IsPrint(c.r), c.printable) << c.name;
}

}  // namespace
