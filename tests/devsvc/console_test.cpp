// The console's guard: only the technician's own browser on this computer gets an answer.
#include "devsvc/console.h"

#include <gtest/gtest.h>

namespace devsvc {
namespace {

TEST(ConsoleGuard, AnswersLoopbackRequestsForItsOwnHostAndOrigin) {
  struct Case {
    const char* what;
    const char* peer;
    const char* host;
    const char* origin;  // nullptr: none sent
    bool allowed;
  } cases[] = {
      {"plain page load", "127.0.0.1", "127.0.0.1:8701", nullptr, true},
      {"the console's own POST", "127.0.0.1", "127.0.0.1:8701", "http://127.0.0.1:8701", true},
      {"localhost", "127.0.0.1", "localhost:8701", "http://localhost:8701", true},
      {"v4-mapped loopback peer", "::ffff:127.0.0.1", "127.0.0.1:8701", nullptr, true},
      {"another site's page", "127.0.0.1", "127.0.0.1:8701", "http://evil.example", false},
      {"another port's page", "127.0.0.1", "127.0.0.1:8701", "http://127.0.0.1:9999", false},
      {"opaque origin", "127.0.0.1", "127.0.0.1:8701", "null", false},
      {"rebound name", "127.0.0.1", "evil.example:8701", nullptr, false},
      {"no host", "127.0.0.1", "", nullptr, false},
      {"peer on the LAN", "192.168.1.20", "127.0.0.1:8701", nullptr, false},
  };
  for (const auto& c : cases) {
    platform::http::ServerRequest req;
    req.method = "POST";
    req.target = "/api/join";
    req.peer = asio::ip::tcp::endpoint(asio::ip::make_address(c.peer), 40000);
    if (*c.host) req.headers.push_back({"Host", c.host});
    if (c.origin) req.headers.push_back({"Origin", c.origin});
    EXPECT_EQ(ConsoleGuardAllows(req), c.allowed) << c.what;
  }
}

}  // namespace
}  // namespace devsvc
