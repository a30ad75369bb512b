// Trimming white space: the Unicode set at both ends, nothing inside, invalid bytes kept.
#include <gtest/gtest.h>

#include "internal/platform/text/space.h"

namespace {

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"ASCII blanks", " \t\r\n\v\fx\f\v\n\r\t ", "x"},
      {"no-break space and em space", "\u00a0x\u2003", "x"},
      {"next line, ogham, separators", "\u0085\u1680x\u2028\u2029", "x"},
      {"narrow, math and ideographic spaces", "\u202f\u205fx\u3000\u200a", "x"},
      {"inside kept", "\u00a0a\u00a0b c\u00a0", "a\u00a0b c"},
      {"only white space", "\u2000 \u3000", ""},
      {"empty", "", ""},
      {"zero width space is no white space", "\u200bx\u200b", "\u200bx\u200b"},
      {"byte 0xA0 alone is no white space", "\xa0x\xa0", "\xa0x\xa0"},
      {"cut sequence at the end kept", "x \xe2\x80", "x \xe2\x80"},
      {"four-byte rune at the end kept", "x\U0001F600", "x\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::TrimSpace(c.in), c.want);
  }
}

}  // namespace
