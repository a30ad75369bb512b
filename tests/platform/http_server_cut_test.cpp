// The page server reading requests that break off: every exchange of the table is cut after
// each of its bytes, the client then closing or going silent before it closes. Whatever the
// cut, serving the connection ends once the client has closed; the handler sees exactly the
// requests whose head came whole, with a prefix of their body; and the client reads back a
// clean sequence of answers, one for each request served.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/asio.h"
#include "internal/platform/http/router.h"
#include "internal/platform/http/server.h"

namespace {

namespace http = platform::http;

struct Part {
  std::string bytes;  // one whole, valid request
  std::string body;   // its body as the handler reads it; empty where it reads none
};

struct Exchange {
  const char* name;
  std::vector<Part> parts;  // sent back to back

  std::string Bytes() const {
    std::string all;
    for (const auto& p : parts) all += p.bytes;
    return all;
  }
  // How many requests of the first n bytes have their whole head.
  std::size_t WholeHeads(std::size_t n) const {
    std::size_t heads = 0, offset = 0;
    for (const auto& p : parts) {
      if (offset + p.bytes.find("\r\n\r\n") + 4 <= n) ++heads;
      offset += p.bytes.size();
    }
    return heads;
  }
};

// POST /s... reads its body; every other route answers from the head alone.
const Exchange kExchanges[] = {
    {"get", {{"GET /a?b=1 HTTP/1.1\r\nHost: x\r\nUser-Agent: t\r\n\r\n", ""}}},
    {"sized body, read",
     {{"POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "hello"}}},
    {"chunked body with extension and trailer, read",
     {{"POST /s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2;e=1\r\nhe\r\n3\r\nllo\r\n0\r\nT: v\r\n\r\n",
       "hello"}}},
    {"body after 100 Continue",
     {{"POST /s HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
       "hello"}}},
    {"body left unread",
     {{"POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", ""}}},
    {"head", {{"HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n", ""}}},
    {"pipelined",
     {{"GET /1 HTTP/1.1\r\nHost: x\r\n\r\n", ""}, {"GET /2 HTTP/1.1\r\nHost: x\r\n\r\n", ""}}},
    {"read body, then another request",
     {{"POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"GET /2 HTTP/1.1\r\nHost: x\r\n\r\n", ""}}},
};

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The answers the client read, their bodies in order; a failure for anything that is not a
// clean sequence: "100 Continue" only where allowed, every final answer with its length.
std::vector<std::string> Answers(std::string_view out, int continues_allowed,
                                 const std::vector<bool>& heads) {
  std::vector<std::string> bodies;
  while (!out.empty()) {
    EXPECT_TRUE(out.starts_with("HTTP/1.1 ")) << out;
    const auto end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "answer head cut: " << out;
      break;
    }
    const std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    if (head.starts_with("HTTP/1.1 100 ")) {
      EXPECT_EQ(head, "HTTP/1.1 100 Continue\r\n");
      EXPECT_GT(continues_allowed--, 0) << "100 Continue where none was due";
      continue;
    }
    const auto at = head.find("\r\nContent-Length: ");
    if (at == std::string_view::npos) {
      ADD_FAILURE() << "no length: " << head;
      break;
    }
    std::size_t length = 0;
    for (std::size_t i = at + 18; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i)
      length = length * 10 + static_cast<std::size_t>(head[i] - '0');
    if (bodies.size() < heads.size() && heads[bodies.size()]) length = 0;
    if (out.size() < length) {
      ADD_FAILURE() << "answer body cut";
      break;
    }
    bodies.emplace_back(out.substr(0, length));
    out.remove_prefix(length);
  }
  return bodies;
}

// Runs the handlers ready to run, without waiting for anything.
void RunReady(asio::io_context& io) {
  while (io.poll() > 0) {
  }
  io.restart();
}

void ServeCut(const Exchange& ex, std::size_t n, bool silent) {
  asio::io_context io;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string request = ex.Bytes();
  WriteAll(fds[0], std::string_view(request).substr(0, n));
  if (!silent) ::shutdown(fds[0], SHUT_WR);

  asio::ip::tcp::socket server(io);
  server.assign(asio::ip::tcp::v4(), fds[1]);
  std::vector<std::string> seen;  // what each answer should carry: target and body read
  std::vector<bool> heads;
  int body_reads = 0;
  const bool expects_continue = request.find("Expect: 100-continue") != std::string::npos;
  http::Handler handler =
      [&](const http::ServerRequest& req) -> platform::Task<http::ServerResponse> {
    heads.push_back(req.method == "HEAD");
    std::string body;
    if (req.method == "POST" && req.target.starts_with("/s")) {
      ++body_reads;
      body = co_await req.ReadBody();
    }
    seen.push_back(req.target + " " + body);
    co_return http::TextAnswer(seen.back());
  };
  bool ended = false;
  asio::co_spawn(io, http::ServeConnection(std::move(server), handler), [&](std::exception_ptr e) {
    EXPECT_FALSE(e) << "serving threw";
    ended = true;
  });
  const std::size_t whole = ex.WholeHeads(n);
  if (silent) {
    RunReady(io);
    // Nothing is answered that has not come whole; the connection waits for the rest.
    EXPECT_EQ(heads.size(), whole);
    EXPECT_FALSE(ended) << "gave up on a client that is still there";
    ::shutdown(fds[0], SHUT_WR);
  }
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(ended) << "serving did not end after the client closed";

  EXPECT_EQ(heads.size(), whole);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const std::string& body = ex.parts[i].body;
    const std::string got = seen[i].substr(seen[i].find(' ') + 1);
    EXPECT_TRUE(body.starts_with(got)) << got;
    // A whole exchange gives every body whole.
    if (n == request.size()) {
      EXPECT_EQ(got, body);
    }
  }
  const int continues = expects_continue ? body_reads : 0;
  const auto answered = Answers(ReadToEnd(fds[0]), continues, heads);
  EXPECT_EQ(answered.size(), seen.size());
  for (std::size_t i = 0; i < answered.size() && i < seen.size(); ++i)
    if (!heads[i]) {
      EXPECT_EQ(answered[i], seen[i]);
    }
  ::close(fds[0]);
}

class HttpServerCut : public ::testing::TestWithParam<bool> {};

TEST_P(HttpServerCut, EveryCutOfEveryExchange) {
  const bool silent = GetParam();
  for (const auto& ex : kExchanges) {
    const std::size_t size = ex.Bytes().size();
    for (std::size_t n = 0; n <= size; ++n) {
      SCOPED_TRACE(std::string(ex.name) + ", cut after " + std::to_string(n) + " bytes");
      ServeCut(ex, n, silent);
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ClientThen, HttpServerCut, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Silent" : "Closing"; });

}  // namespace
