#include "internal/platform/text/pathclean.h"

#include <gtest/gtest.h>

#include "tests/platform/fixture.h"

namespace {

TEST(CleanTarget, Fixtures) {
  int n = 0;
  for (const auto& v : fixture::Load("path_clean.json")) {
    const auto& c = v.as_object();
    const std::string target = fixture::Str(c.at("request_target"));
    SCOPED_TRACE(target);
    const auto t = platform::CleanTarget(target);
    EXPECT_FALSE(t.malformed);
    ASSERT_EQ(t.redirect.has_value(), c.at("redirect").as_bool());
    if (t.redirect) {
      EXPECT_EQ(*t.redirect, fixture::Str(c.at("location")));
    }
    ++n;
  }
  EXPECT_GT(n, 15);
}

TEST(CleanTarget, Edges) {
  struct Case {
    const char* name;
    const char* target;
    const char* path;
    const char* redirect;  // nullptr: none
    bool malformed;
  };
  const Case cases[] = {
      {"decoded path is what routes see", "/api%2Fstate", "/api/state", nullptr, false},
      {"empty query gives no question mark", "/a//b?", "/a/b", "/a/b", false},
      {"query kept raw, even with slashes", "/./x?a=//..", "/x", "/x?a=//..", false},
      {"decoded ? and # are re-escaped", "/a%3Fb%23c//", "/a?b#c/", "/a%3Fb%23c/", false},
      {"sub-delims stay, others escaped", "/$&+,:;=@!*'()//", "/$&+,:;=@!*'()/",
       "/$&+,:;=@%21%2A%27%28%29/", false},
      {"control byte re-escaped upper-case", "/%0a/./", "/\n/", "/%0A/", false},
      {"invalid UTF-8 passes as bytes", "/%ff//", "/\xff/", "/%FF/", false},
      {"a plus stays a plus", "/a+b", "/a+b", nullptr, false},
      {"dot segments after decoding at the end", "/x/%2E%2E", "/", "/", false},
      {"absolute-form: judged by its path", "http://127.0.0.1:8080/a//b?q", "/a/b", "/a/b?q",
       false},
      {"absolute-form already clean", "http://127.0.0.1/api/state", "/api/state", nullptr, false},
      {"absolute-form without a path", "http://127.0.0.1:8080", "/", "/", false},
      {"absolute-form with only a query", "http://h?x=1", "/", "/?x=1", false},
      {"bad escape is kept and flagged", "/a%zz", "/a%zz", nullptr, true},
      {"cut escape is flagged", "/a%4", "/a%4", nullptr, true},
      {"asterisk-form is flagged", "*", "/*", "/%2A", true},
      {"empty target is flagged", "", "/", "/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = platform::CleanTarget(c.target);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.malformed, c.malformed);
    if (c.redirect) {
      ASSERT_TRUE(t.redirect);
      EXPECT_EQ(*t.redirect, c.redirect);
    } else {
      EXPECT_FALSE(t.redirect) << *t.redirect;
    }
  }
}

TEST(CleanPath, RootedCleaning) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/b/../c/", "/a/c/"},
      {"/.a/..b/", "/.a/..b/"},
      {"//a//", "/a/"},
      {"/a/.", "/a"},
      {"/../a/../", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(platform::CleanPath(in), want) << in;
}

}  // namespace
