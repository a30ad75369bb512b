// Plain records of what reached the fake service, and the answers a test scripts for it.
//
// The fake service (fake_service.h) fills these in on its own thread and hands out copies, so a
// test can read them without locking.
//
//   auto q = testsupport::ParseQuery("/ws/agent?id=ab12&nets=10.0.0.5%2F8");
//   EXPECT_EQ(q["nets"], "10.0.0.5/8");
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
// Decoded query parameters; of a key given more than once the first value is kept (the raw
// target is recorded beside it for tests that care).
using QueryMap = std::map<std::string, std::string>;
// Header fields in arrival order, names as the client spelled them.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The path of a request target ("/a/b?x=1" gives "/a/b").
std::string_view TargetPath(std::string_view target);

// The query of a request target, form-decoded: "+" is a blank, %XX a byte. Never fails: a
// malformed escape is kept as it stands.
QueryMap ParseQuery(std::string_view target);

// The value of the first header named name (letter case ignored), if any.
std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name);

// One HTTP request as it arrived, WebSocket upgrade requests included.
struct HttpRecord {
  std::string method;
  std::string target;  // raw, as on the request line
  std::string path;
  QueryMap query;
  HeaderList headers;
  std::string body;
  Clock::time_point at;

  std::optional<std::string> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
};

// What the service answers to one HTTP endpoint.
struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;        // extra fields
  Millis delay{0};           // wait this long before answering
  bool stall = false;        // never answer; the connection stays open until the client gives up
  std::vector<int> interim;  // 1xx answers sent first, in order (103 with a Link header)

  static HttpAnswer Json(int status, std::string body) {
    return HttpAnswer{.status = status, .body = std::move(body)};
  }
  static HttpAnswer Text(int status, std::string body) {
    return HttpAnswer{
        .status = status, .body = std::move(body), .content_type = "text/plain; charset=utf-8"};
  }
};

// How the service answers the next WebSocket upgrade request on one endpoint.
struct UpgradeMode {
  enum class Kind {
    kAccept,            // 101, then a live connection
    kRefuse,            // an ordinary HTTP answer with status and body
    kStall,             // read the request, never answer
    kRedirect,          // status (307 by default) with a Location header
    kCloseAfterAccept,  // 101, then at once a close frame with code and reason
    kDrop,              // read the request, close the TCP connection without a word
    kAcceptThenHold,    // 101, then at once the raw bytes; then never answer nor close: what
                        // the client sends is read and dropped, and its end is not answered
  };
  Kind kind = Kind::kAccept;
  int status = 403;           // kRefuse, kRedirect
  std::string body;           // kRefuse
  std::string location;       // kRedirect
  std::uint16_t code = 1000;  // kCloseAfterAccept
  std::string reason;         // kCloseAfterAccept
  std::string raw;            // kAcceptThenHold: bytes as they go on the wire (a broken frame)
  HeaderList headers;         // kAccept: extra fields of the 101 answer

  static UpgradeMode Accept() { return {}; }
  static UpgradeMode Refuse(int status, std::string body = {}) {
    return {.kind = Kind::kRefuse, .status = status, .body = std::move(body)};
  }
  static UpgradeMode Stall() { return {.kind = Kind::kStall}; }
  static UpgradeMode Redirect(std::string location, int status = 307) {
    return {.kind = Kind::kRedirect, .status = status, .location = std::move(location)};
  }
  static UpgradeMode CloseAfterAccept(std::uint16_t code, std::string reason = {}) {
    return {.kind = Kind::kCloseAfterAccept, .code = code, .reason = std::move(reason)};
  }
  static UpgradeMode Drop() { return {.kind = Kind::kDrop}; }
  static UpgradeMode AcceptThenHold(std::string raw) {
    return {.kind = Kind::kAcceptThenHold, .raw = std::move(raw)};
  }
  static UpgradeMode AcceptWith(HeaderList headers) {
    return {.kind = Kind::kAccept, .headers = std::move(headers)};
  }
};

// One WebSocket message received from the client.
struct WsMessage {
  bool binary = false;
  std::string data;
  Clock::time_point at;
  std::uint64_t seq = 0;  // arrival order across every connection of one service
};

}  // namespace testsupport
