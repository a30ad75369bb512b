#include "internal/platform/text/query.h"

#include <gtest/gtest.h>

#include "tests/platform/fixture.h"

namespace {

TEST(Query, Fixtures) {
  int n = 0;
  for (const auto& v : fixture::Load("query.json")) {
    const auto& c = v.as_object();
    SCOPED_TRACE(fixture::Name(c));
    platform::QueryValues values;
    bool lossy = false;
    if (c.at("values").is_object()) {
      for (const auto& [k, list] : c.at("values").as_object()) {
        auto& dst = values[std::string(k)];
        for (const auto& s : list.as_array()) {
          dst.push_back(fixture::Str(s));
          // The readable form shows invalid bytes as U+FFFD; that case is checked below.
          lossy = lossy || dst.back().find("\xef\xbf\xbd") != std::string::npos;
        }
      }
    }
    if (lossy) continue;
    EXPECT_EQ(platform::EncodeQuery(values), fixture::Str(c.at("out")));
    ++n;
  }
  EXPECT_GT(n, 8);
}

TEST(Query, EscapesEveryByteOutsideTheUnreservedSet) {
  EXPECT_EQ(platform::EncodeQuery({{"b", {"\xff\x80"}}}), "b=%FF%80");
  EXPECT_EQ(platform::QueryEscape(std::string("\0\n#&=?/", 7)), "%00%0A%23%26%3D%3F%2F");
}

TEST(Query, RepeatedValuesAndEmptyLists) {
  // Values of one key keep their order; a key without values writes nothing.
  EXPECT_EQ(platform::EncodeQuery({{"k", {"2", "1"}}, {"e", {}}, {"a", {"x"}}}), "a=x&k=2&k=1");
  EXPECT_EQ(platform::EncodeQuery({{"", {""}}, {"a", {""}}}), "=&a=");
}

}  // namespace
