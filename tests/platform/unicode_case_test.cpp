// The simple case mappings that lower-case names and fold JSON keys: chosen code points of
// every kind of run in the generated table, then every code point against the Unicode data the
// table was made from, when the machine has that same version.
#include "internal/platform/text/unicode_case.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

TEST(SimpleCase, ChosenCodePoints) {
  struct Case {
    const char* name;
    char32_t r, lower, upper;
  } cases[] = {
      {"ascii capital", U'A', U'a', U'A'},
      {"ascii small", U'z', U'z', U'Z'},
      {"no case", U'7', U'7', U'7'},
      {"latin-1 capital", 0x00C0, 0x00E0, 0x00C0},
      {"multiplication sign between the capitals", 0x00D7, 0x00D7, 0x00D7},
      {"y with diaeresis: small in latin-1, capital in extended-a", 0x00FF, 0x00FF, 0x0178},
      {"alternating pair, capital", 0x0100, 0x0101, 0x0100},
      {"alternating pair, small", 0x0101, 0x0101, 0x0100},
      {"dotted capital I", 0x0130, 0x0069, 0x0130},
      {"dotless small i", 0x0131, 0x0131, 0x0049},
      {"long s", 0x017F, 0x017F, 0x0053},
      {"title-case DZ with caron", 0x01C5, 0x01C6, 0x01C4},
      {"micro sign", 0x00B5, 0x00B5, 0x039C},
      {"sharp s has no simple capital", 0x00DF, 0x00DF, 0x00DF},
      {"capital sharp s", 0x1E9E, 0x00DF, 0x1E9E},
      {"final sigma", 0x03C2, 0x03C2, 0x03A3},
      {"cyrillic capital", 0x0416, 0x0436, 0x0416},
      {"cyrillic io", 0x0401, 0x0451, 0x0401},
      {"georgian mtavruli", 0x1C90, 0x10D0, 0x1C90},
      {"cherokee small to capital", 0xAB70, 0xAB70, 0x13A0},
      {"ohm sign", 0x2126, 0x03C9, 0x2126},
      {"kelvin sign", 0x212A, 0x006B, 0x212A},
      {"lower-casing takes a byte more", 0x023A, 0x2C65, 0x023A},
      {"fullwidth capital", 0xFF21, 0xFF41, 0xFF21},
      {"deseret, beyond the first plane", 0x10400, 0x10428, 0x10400},
      // Letters added in the last versions before the table's.
      {"latin capital G with stroke", 0xA7C0, 0xA7C1, 0xA7C0},
      {"vithkuqi capital", 0x10570, 0x10597, 0x10570},
      {"adlam small", 0x1E922, 0x1E922, 0x1E900},
      {"last of a stride-2 run", 0x052E, 0x052F, 0x052E},
      {"gap inside the greek capitals", 0x03A2, 0x03A2, 0x03A2},
      {"beyond Unicode", 0x110000, 0x110000, 0x110000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<std::uint32_t>(SimpleLower(c.r)), static_cast<std::uint32_t>(c.lower));
    EXPECT_EQ(static_cast<std::uint32_t>(SimpleUpper(c.r)), static_cast<std::uint32_t>(c.upper));
  }
}

std::string TableVersion() {
  std::ifstream in(ZRT_SOURCE_DIR "/internal/platform/text/unicode_case_table.inc");
  std::string first;
  std::getline(in, first);
  std::smatch m;
  if (!std::regex_search(first, m, std::regex(R"(\(Unicode (\d+\.\d+\.\d+)\))"))) return "";
  return m[1];
}

std::string DataVersion(const std::string& dir) {
  std::ifstream in(dir + "/ReadMe.txt");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch m;
  const std::string s = text.str();
  if (!std::regex_search(s, m, std::regex(R"(Version (\d+\.\d+\.\d+))"))) return "";
  return m[1];
}

TEST(SimpleCase, EveryCodePointAsTheUnicodeDataSays) {
  const std::string dir = "/usr/share/unicode";
  const std::string table = TableVersion();
  ASSERT_FALSE(table.empty()) << "the generated table names no Unicode version";
  if (DataVersion(dir) != table)
    GTEST_SKIP() << "no Unicode " << table << " data in " << dir << " to compare with";

  // Every code point to itself, then the mappings the data lists.
  std::vector<char32_t> lower(0x110000), upper(0x110000);
  for (char32_t r = 0; r < lower.size(); ++r) lower[r] = upper[r] = r;
  std::ifstream in(dir + "/UnicodeData.txt");
  std::size_t mapped = 0;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, ';');) fields.push_back(f);
    if (fields.size() < 14) continue;
    const auto cp = std::stoul(fields[0], nullptr, 16);
    if (!fields[12].empty()) upper[cp] = static_cast<char32_t>(std::stoul(fields[12], nullptr, 16));
    if (!fields[13].empty()) lower[cp] = static_cast<char32_t>(std::stoul(fields[13], nullptr, 16));
    mapped += !fields[12].empty() || !fields[13].empty();
  }
  ASSERT_GT(mapped, 2000u);
  int wrong = 0;
  for (char32_t r = 0; r < lower.size() && wrong < 10; ++r) {
    if (SimpleLower(r) != lower[r] || SimpleUpper(r) != upper[r]) {
      ++wrong;
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(r);
    }
  }
}

}  // namespace
}  // namespace platform
