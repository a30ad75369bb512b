// The one redirect follower of the HTTP client and the WebSocket dial: which answers redirect,
// where the next request goes, how a bad Location is told apart, which hops are refused, and
// the count of hops.
#include "internal/platform/http/redirect.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

using Kind = RedirectStep::Kind;

TEST(RedirectFollower, OneStep) {
  struct Case {
    const char* name;
    const char* current;
    int status;
    const char* location;
    Kind kind;
    const char* next;
  } cases[] = {
      {"200 with a Location is final", "http://h/a", 200, "/b", Kind::kFinal, ""},
      {"304 is no redirect", "http://h/a", 304, "/b", Kind::kFinal, ""},
      {"300 is no redirect", "http://h/a", 300, "/b", Kind::kFinal, ""},
      {"101 is final", "ws://h/a", 101, "/b", Kind::kFinal, ""},
      {"302 without Location is final", "http://h/a", 302, "", Kind::kFinal, ""},
      {"301 absolute path", "http://h:8080/a/b?q=1", 301, "/c", Kind::kFollow, "http://h:8080/c"},
      {"302 relative", "ws://h/ws/start", 302, "next?x=1", Kind::kFollow, "ws://h/ws/next?x=1"},
      {"303 dot segments", "http://h/a/b/c", 303, "../d", Kind::kFollow, "http://h/a/d"},
      {"307 other host", "https://h/a", 307, "https://o:81/p", Kind::kFollow, "https://o:81/p"},
      {"https to http", "https://h/a", 307, "http://o:81/p", Kind::kRefused, "http://o:81/p"},
      {"wss to ws", "wss://h/a", 302, "ws://h/a", Kind::kRefused, "ws://h/a"},
      {"wss to http", "wss://h/a", 302, "http://h/a", Kind::kRefused, "http://h/a"},
      {"scheme in capitals", "HTTPS://h/a", 302, "Http://h/b", Kind::kRefused, "Http://h/b"},
      {"http to https", "http://h/a", 301, "https://h/a", Kind::kFollow, "https://h/a"},
      {"wss to https", "wss://h/a", 302, "https://h/b", Kind::kFollow, "https://h/b"},
      {"308 scheme-relative", "https://h/a", 308, "//o/p", Kind::kFollow, "https://o/p"},
      {"query only", "http://h/a?x", 302, "?y", Kind::kFollow, "http://h/a?y"},
      {"space in Location", "http://h/a", 302, "/b c", Kind::kBadLocation, ""},
      {"unclosed IPv6 literal", "http://h/a", 302, "http://[::1/", Kind::kBadLocation, ""},
      {"current URL not absolute", "/only/a/path", 302, "/b", Kind::kUnresolvable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedirectFollower follow;
    const auto step = follow.Next(c.current, c.status, c.location);
    EXPECT_EQ(step.kind, c.kind);
    EXPECT_EQ(step.next, c.next);
    EXPECT_EQ(!step.why.empty(), c.kind == Kind::kBadLocation || c.kind == Kind::kRefused)
        << step.why;
    EXPECT_FALSE(step.over_limit);
  }
}

// A refusal names the origin it would have gone to, never the path or query, which may carry
// what the service put there for its own use.
TEST(RedirectFollower, DowngradeIsRefusedByItsOrigin) {
  RedirectFollower follow;
  EXPECT_EQ(follow.Next("https://h/a", 302, "http://o:81/p?token=t").why,
            "redirect to http://o:81 refused: a downgrade from TLS");
  EXPECT_EQ(follow.Next("wss://h/a", 307, "ws://[fd00::1]/ws").why,
            "redirect to ws://[fd00::1] refused: a downgrade from TLS");
}

TEST(RedirectFollower, TenHopsThenOverTheLimit) {
  RedirectFollower follow;
  for (int hop = 1; hop <= kMaxRedirects; ++hop) {
    const auto step = follow.Next("http://h/a", 302, "/b");
    EXPECT_EQ(step.kind, Kind::kFollow) << hop;
    EXPECT_FALSE(step.over_limit) << hop;
    // Final answers along the way are no hops.
    EXPECT_EQ(follow.Next("http://h/b", 200, "/c").kind, Kind::kFinal);
    EXPECT_EQ(follow.Next("http://h/b", 302, "").kind, Kind::kFinal);
  }
  const auto eleventh = follow.Next("http://h/a", 307, "/b");
  EXPECT_TRUE(eleventh.over_limit);
  EXPECT_EQ(eleventh.kind, Kind::kFollow);
  EXPECT_EQ(eleventh.next, "http://h/b");
  EXPECT_EQ(RedirectFollower::kOverLimitText,
            "stopped after " + std::to_string(kMaxRedirects) + " redirects");

  // Past the limit a bad Location is still told, for callers that report it first.
  const auto bad = follow.Next("http://h/a", 302, "/b c");
  EXPECT_TRUE(bad.over_limit);
  EXPECT_EQ(bad.kind, Kind::kBadLocation);
}

}  // namespace
}  // namespace platform::http
