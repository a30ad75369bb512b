// The ASCII helpers that the JSON reader, path cleaning, the DNS code and the error texts share:
// every byte value, since each caller relies on the bytes outside the ASCII letters and digits
// passing through untouched.
#include "internal/platform/base/ascii.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(HexDigitValue, EveryByte) {
  const std::string digits = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int want = -1;
    if (auto at = digits.find(c); at != std::string::npos) want = static_cast<int>(at);
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(HexDigitValue(c), want) << "byte " << b;
  }
}

TEST(LowerAscii, ChangesOnlyTheTwentySixCapitals) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool capital = b >= 'A' && b <= 'Z';
    EXPECT_EQ(LowerAscii(c), capital ? static_cast<char>(b + 32) : c) << "byte " << b;
  }
  // UTF-8 stays intact: no byte of a multi-byte character is touched.
  EXPECT_EQ(LowerAscii("ÀÉ ЖЁ Straße TV"), "ÀÉ ЖЁ straße tv");
}

TEST(UpperAscii, ChangesOnlyTheTwentySixSmallLetters) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool small = b >= 'a' && b <= 'z';
    EXPECT_EQ(UpperAscii(c), small ? static_cast<char>(b - 32) : c) << "byte " << b;
  }
}

TEST(AppendHex, LowerCaseDigitsMostSignificantFirst) {
  struct Case {
    std::uint32_t v;
    int digits;
    std::string want;
  } cases[] = {
      {0x0, 2, "00"},
      {0xab, 2, "ab"},
      {0xff, 2, "ff"},
      {0x2028, 4, "2028"},
      {0x1f, 4, "001f"},
      {0xfeff, 4, "feff"},
      {0x10ffff, 6, "10ffff"},
      // Only the lowest digits are written.
      {0x1234, 2, "34"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendHex(out, c.v, c.digits);
    EXPECT_EQ(out, "x" + c.want) << c.v;
  }
}

TEST(AppendPercentEscape, EveryByteInTwoUpperCaseDigits) {
  struct Case {
    unsigned char c;
    std::string want;
  } cases[] = {{'/', "%2F"}, {' ', "%20"}, {0x00, "%00"}, {0xab, "%AB"}, {0xff, "%FF"}};
  for (const auto& c : cases) {
    std::string out = "x";
    AppendPercentEscape(out, c.c);
    EXPECT_EQ(out, "x" + c.want);
  }
  // Every byte reads back as itself.
  for (int b = 0; b < 256; ++b) {
    std::string out;
    AppendPercentEscape(out, static_cast<unsigned char>(b));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], '%');
    EXPECT_EQ(HexDigitValue(out[1]) * 16 + HexDigitValue(out[2]), b) << out;
  }
}

TEST(EqualFoldAscii, LettersOfEitherCaseAndNothingElse) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"LOCALHOST", "localhost", true},
      {"", "", true},
      {"host", "hosts", false},
      {"a-b", "a_b", false},
      // Outside ASCII only identical bytes match: Latin-1 and UTF-8 capitals do not fold.
      {"\xc0", "\xe0", false},
      {"Ж", "ж", false},
      {"Ж", "Ж", true},
      // '@' and '`' sit next to the letters; '[' and '{' likewise.
      {"@[", "`{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(LowerFirst, TheSystemsCapitalBecomesOurs) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Connection refused", "connection refused"},
      {"No route to host", "no route to host"},
      {"already lower", "already lower"},
      {"", ""},
      {"X", "x"},
      {"ÉTAT", "ÉTAT"},  // a non-ASCII first letter stays whole
      {"1 Error", "1 Error"},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerFirst(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace platform
