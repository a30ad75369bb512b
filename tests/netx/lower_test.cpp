#include "internal/netx/lower.h"

#include <gtest/gtest.h>

namespace {

TEST(LowerUTF8, Cases) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"ascii", "Living Room._ADB-TLS-CONNECT._TCP.LOCAL",
       "living room._adb-tls-connect._tcp.local"},
      {"digits and punctuation", "TV-2 [A]@{Z}", "tv-2 [a]@{z}"},
      {"latin-1", "ÉCRAN ÀÖØÞ ×", "écran àöøþ ×"},
      {"latin extended pairs", "ĀāĲŸŹ", "āāĳÿź"},
      {"dotted capital I", "İ", "i"},
      {"cyrillic", "ГОСТИНАЯ Ёлка Ѣ", "гостиная ёлка ѣ"},
      {"greek", "ΣΑΛΌΝΙ Ω", "σαλόνι ω"},
      {"armenian", "Ա", "ա"},
      {"kelvin sign", "\u212A", "k"},
      {"fullwidth", "ＴＶ", "ｔｖ"},
      {"beyond the first plane", "\U00010400", "\U00010428"},
      // U+023A lower-cases to U+2C65, which takes a byte more.
      {"length grows", "\u023A", "\u2C65"},
      {"lower case unchanged", "ÿß", "ÿß"},
      {"no case", "日本語テレビ", "日本語テレビ"},
      // Bytes that are not UTF-8 pass through, and do not swallow the letter after them.
      {"invalid bytes",
       "\xff\xC0"
       "A\xE2\x82"
       "B\xD0",
       "\xff\xC0"
       "a\xE2\x82"
       "b\xD0"},
      {"surrogate encoding kept",
       "\xED\xA0\x80"
       "Q",
       "\xED\xA0\x80"
       "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(netx::lowerUTF8(c.in), c.want);
  }
}

}  // namespace
