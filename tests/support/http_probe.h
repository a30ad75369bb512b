// Exact-bytes HTTP requests for black-box tests of the page server: the test writes the request
// text itself (so it can forge Host or Origin) and gets the parsed answer back.
//
//   auto r = testsupport::RawHttp(port, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
//   EXPECT_EQ(r.status, 200);
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace testsupport {

struct RawReply {
  int status = 0;                                   // 0 when no answer came
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;
  std::string Header(const std::string& lower_name) const;
};

// Sends request to 127.0.0.1:port and reads one answer (Content-Length or until close).
// head_request: the answer has no body whatever its Content-Length says.
// until_close: keep reading until the server closes (to see several pipelined answers in raw).
RawReply RawHttp(int port, const std::string& request, bool head_request = false,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10),
                 bool until_close = false);

// One client connection to 127.0.0.1:port for a test that talks in steps (a request head, an
// interim answer, then the body), or that just holds the connection open.
class RawConn {
 public:
  explicit RawConn(int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads until what came so far holds `until`, the peer closes, or the time-out passes; returns
  // everything read on this connection so far.
  const std::string& ReadUntil(const std::string& until, std::chrono::milliseconds timeout);
  // Whether the peer has closed (seen by a read).
  bool PeerClosed() const { return peer_closed_; }

 private:
  int fd_ = -1;
  std::string got_;
  bool peer_closed_ = false;
};

// A simple GET or POST with Host 127.0.0.1:port.
RawReply Get(int port, const std::string& target);
RawReply Post(int port, const std::string& target, const std::string& body,
              const std::string& extra_headers = "");

// The port of a URL such as http://127.0.0.1:54321/.
int PortOf(const std::string& url);

}  // namespace testsupport
