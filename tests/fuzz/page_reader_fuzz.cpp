// libFuzzer target for the page server's reading of one connection: the input is everything a
// client sends before it stops sending. Whatever it is, serving must end (no wait for bytes
// that cannot come), a handler that reads the body must get at most kBodyKeep bytes and the
// same text twice, and the client must read back a clean sequence of answers: interim
// "100 Continue" lines only before a body is read, and exactly one final answer, with its
// length, for every request that reached the handler.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/asio.h"
#include "internal/platform/http/router.h"
#include "internal/platform/http/server.h"

namespace {

namespace http = platform::http;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Past this the answers could fill the socket buffer that nobody reads while the loop runs.
constexpr std::size_t kMaxInput = 16 * 1024;

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    check(n > 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The final answers in what the client read; traps on anything that is not a clean sequence.
// heads[i]: the i-th request was HEAD, so its answer has a length and no body.
int CountAnswers(std::string_view out, int continues_allowed, const std::vector<bool>& heads) {
  int answers = 0;
  while (!out.empty()) {
    check(out.starts_with("HTTP/1.1 "));
    const auto end = out.find("\r\n\r\n");
    check(end != std::string_view::npos);
    const std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    if (head.starts_with("HTTP/1.1 100 ")) {
      check(head == "HTTP/1.1 100 Continue\r\n");
      check(continues_allowed-- > 0);
      continue;
    }
    const auto at = head.find("\r\nContent-Length: ");
    check(at != std::string_view::npos);
    std::size_t length = 0;
    for (std::size_t i = at + 18; head[i] >= '0' && head[i] <= '9'; ++i)
      length = length * 10 + (head[i] - '0');
    check(static_cast<std::size_t>(answers) < heads.size());
    if (heads[static_cast<std::size_t>(answers)]) length = 0;
    check(out.size() >= length);
    out.remove_prefix(length);
    ++answers;
  }
  return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  static asio::io_context io;
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  WriteAll(fds[0], std::string_view(reinterpret_cast<const char*>(data), size));
  ::shutdown(fds[0], SHUT_WR);

  asio::ip::tcp::socket server(io);
  server.assign(asio::ip::tcp::v4(), fds[1]);
  int calls = 0, body_reads = 0;
  std::vector<bool> heads;
  http::Handler handler =
      [&](const http::ServerRequest& req) -> platform::Task<http::ServerResponse> {
    ++calls;
    heads.push_back(req.method == "HEAD");
    check(!req.method.empty());
    // Like the page: one route reads the body, every other answers from the head alone.
    if (req.method == "POST" && req.target.starts_with("/s")) {
      ++body_reads;
      const std::string body = co_await req.ReadBody();
      check(body.size() <= http::kBodyKeep);
      check(co_await req.ReadBody() == body);
    }
    co_return http::TextAnswer(req.target.substr(0, 64));
  };
  bool ended = false;
  asio::co_spawn(io, http::ServeConnection(std::move(server), handler), [&](std::exception_ptr e) {
    check(!e);
    ended = true;
  });
  io.restart();
  io.run();
  check(ended);

  const std::string out = ReadToEnd(fds[0]);
  ::close(fds[0]);
  check(CountAnswers(out, body_reads, heads) == calls);
  return 0;
}
