// The HTTP client reading answers that break off: every exchange of the table is cut after each
// of its bytes, the peer then closing or going silent. Whatever the cut, the request ends with a
// clean value: an error that names the request, or the final answer's head with a prefix of its
// body. A hang fails the test at the loop's limit; a crash, under the sanitizers, at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "internal/platform/http/client.h"
#include "tests/support/run_loop.h"

namespace {

using platform::Context;
using platform::Task;
using platform::use_tuple;
using platform::http::Do;
using platform::http::Request;
using testsupport::RunLoop;
using testsupport::ScopedEnv;
using tcp = asio::ip::tcp;

// Answers every connection with the first `length` bytes of `answer`, then closes its side or,
// when `hold`, sends nothing more until the client goes.
class CutPeer : public std::enable_shared_from_this<CutPeer> {
 public:
  explicit CutPeer(asio::any_io_executor ex)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  void Start() { asio::co_spawn(acceptor_.get_executor(), Accept(), asio::detached); }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(path);
  }

  std::string answer;
  std::size_t length = 0;
  bool hold = false;
  std::function<void()> sent;  // called once the cut answer is written

 private:
  Task<void> Accept() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), Serve(std::move(s)), asio::detached);
    }
  }

  Task<void> Serve(tcp::socket s) {
    auto self = shared_from_this();
    std::string request;
    auto [rec, rn] =
        co_await asio::async_read_until(s, asio::dynamic_buffer(request), "\r\n\r\n", use_tuple);
    if (rec) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(answer.data(), length), use_tuple);
    if (wec) co_return;
    boost::system::error_code ignored;
    if (!hold) s.shutdown(tcp::socket::shutdown_send, ignored);
    if (sent) sent();
    char sink[256];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), use_tuple);
      if (ec) co_return;
    }
  }

  tcp::acceptor acceptor_;
};

struct Exchange {
  const char* name;
  const char* method;
  std::string answer;  // a whole, valid answer
  int status;          // of the final answer
  std::string body;    // as the client gives it back
  // The body's end shows in the bytes (a length, the last chunk, or no body at all); otherwise
  // it runs to the end of the connection.
  bool delimited;
};

const Exchange kExchanges[] = {
    {"sized body", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-A: b\r\n\r\nhello world", 200,
     "hello world", true},
    {"chunked body with extension and trailer", "GET",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5;x=1\r\nhello\r\n6\r\n world\r\n0\r\nT: v\r\n\r\n",
     200, "hello world", true},
    {"interim answers first", "POST",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
     "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
     201, "ok", true},
    {"no content", "GET", "HTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n", 204, "", true},
    {"head of a long body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", 200, "",
     true},
    {"body until close", "GET", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nabcdef", 200,
     "abcdef", false},
};

// Where the final answer's head ends: after the blank line that follows its status line.
std::size_t FinalHeadEnd(const Exchange& ex) {
  const auto at = ex.answer.find("HTTP/1.1 " + std::to_string(ex.status));
  return ex.answer.find("\r\n\r\n", at) + 4;
}

// From this many bytes on the answer is whole; npos when only the close can end it.
std::size_t CompleteAt(const Exchange& ex) {
  if (!ex.delimited) return std::string::npos;
  return ex.body.empty() ? FinalHeadEnd(ex) : ex.answer.size();
}

// "GET" as error texts name it: "Get".
std::string Shown(std::string method) {
  for (std::size_t i = 1; i < method.size(); ++i) method[i] = static_cast<char>(method[i] + 32);
  return method;
}

class HttpClientCutTest : public ::testing::Test {
 protected:
  ScopedEnv no_http_proxy_{"HTTP_PROXY", std::nullopt};
  ScopedEnv no_http_proxy_lower_{"http_proxy", std::nullopt};
  asio::io_context ioc_;
  std::shared_ptr<CutPeer> peer_ = std::make_shared<CutPeer>(ioc_.get_executor());
};

Task<platform::Result<platform::http::Response>> Fetch(Context ctx, std::string method,
                                                       std::string url) {
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (req.method == "POST") req.body = "x";
  co_return co_await Do(std::move(ctx), req, 1024);
}

TEST_F(HttpClientCutTest, CutThenClosed) {
  peer_->Start();
  const std::string url = peer_->URL("/a");
  // What a broken-off head may be told as: nothing came, or part of a head came.
  const std::set<std::string> head_causes = {"server closed the connection before answering",
                                             "read response: partial message"};
  RunLoop(ioc_, [&]() -> Task<void> {
    for (const auto& ex : kExchanges) {
      const std::string prefix = Shown(ex.method) + " \"" + url + "\": ";
      peer_->answer = ex.answer;
      for (std::size_t n = 0; n <= ex.answer.size(); ++n) {
        SCOPED_TRACE(std::string(ex.name) + ", cut after " + std::to_string(n) + " bytes");
        peer_->length = n;
        auto r = co_await Fetch(Context(), ex.method, url);
        if (n < FinalHeadEnd(ex)) {
          CO_ASSERT_TRUE(!r, "an answer from a broken-off head");
          CO_ASSERT_TRUE(r.error().text.starts_with(prefix), r.error().text);
          EXPECT_TRUE(head_causes.contains(r.error().text.substr(prefix.size()))) << r.error().text;
          continue;
        }
        CO_ASSERT_TRUE(r, r.error().text);
        EXPECT_EQ(r->status, ex.status);
        EXPECT_TRUE(ex.body.starts_with(r->body)) << r->body;
        if (n == ex.answer.size()) {
          EXPECT_EQ(r->body, ex.body);
        }
      }
    }
  });
}

TEST_F(HttpClientCutTest, CutThenSilent) {
  peer_->hold = true;
  peer_->Start();
  const std::string url = peer_->URL("/a");
  RunLoop(ioc_, [&]() -> Task<void> {
    for (const auto& ex : kExchanges) {
      peer_->answer = ex.answer;
      for (std::size_t n = 0; n <= ex.answer.size(); ++n) {
        SCOPED_TRACE(std::string(ex.name) + ", cut after " + std::to_string(n) + " bytes");
        peer_->length = n;
        auto [ctx, cancel] = platform::WithCancel(Context());
        const bool whole = n >= CompleteAt(ex);
        // A whole answer must end the request by itself; for any other the client has to wait,
        // until the caller's context ends it.
        asio::steady_timer give_up(ioc_);
        peer_->sent = [&, cancel = cancel] {
          if (whole) return;
          give_up.expires_after(std::chrono::milliseconds(2));
          give_up.async_wait([cancel](boost::system::error_code) { cancel(); });
        };
        auto r = co_await Fetch(ctx, ex.method, url);
        if (!whole) {
          CO_ASSERT_TRUE(!r, "an answer while the peer was still to send");
          EXPECT_EQ(r.error().text, Shown(ex.method) + " \"" + url + "\": context canceled");
          continue;
        }
        CO_ASSERT_TRUE(r, r.error().text);
        EXPECT_EQ(r->status, ex.status);
        EXPECT_EQ(r->body, ex.body);
      }
    }
    peer_->sent = nullptr;
  });
}

}  // namespace
