#include "tests/support/http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "tests/support/lab.h"

namespace testsupport {

std::string RawReply::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

bool ParseHead(RawReply& a, size_t& body_at) {
  auto end = a.raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  body_at = end + 4;
  std::string head = a.raw.substr(0, end);
  auto sp = head.find(' ');
  if (sp == std::string::npos) return false;
  a.status = std::atoi(head.c_str() + sp + 1);
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.headers.emplace(name, value);
    }
    pos = next;
  }
  return true;
}

}  // namespace

// A send to a peer that has gone fails with EPIPE instead of killing the test with SIGPIPE
// (BSD systems say so on the socket, SO_NOSIGPIPE, instead).
#if defined(MSG_NOSIGNAL)
constexpr int kNoSigPipe = MSG_NOSIGNAL;
#else
constexpr int kNoSigPipe = 0;
#endif

RawReply RawHttp(int port, const std::string& request, bool head_request,
                 std::chrono::milliseconds timeout, bool until_close) {
  RawReply a;
  int fd = lab::CloexecSocket(AF_INET, SOCK_STREAM);
#if defined(SO_NOSIGPIPE)
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return a;
  }
  for (size_t off = 0; off < request.size();) {
    ssize_t n = send(fd, request.data() + off, request.size() - off, kNoSigPipe);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t body_at = 0;
  bool have_head = false;
  for (;;) {
    if (!have_head) have_head = ParseHead(a, body_at);
    if (have_head && !until_close) {
      if (head_request || a.status == 304 || a.status / 100 == 1) break;
      auto cl = a.headers.find("content-length");
      if (cl != a.headers.end() && a.raw.size() >= body_at + std::stoul(cl->second)) break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    a.raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!have_head) have_head = ParseHead(a, body_at);
  if (have_head) {
    a.body = a.raw.substr(body_at);
    auto cl = a.headers.find("content-length");
    if (cl != a.headers.end() && !head_request) a.body = a.body.substr(0, std::stoul(cl->second));
    if (head_request) a.body.clear();
  } else {
    a.status = 0;
  }
  return a;
}

RawConn::RawConn(int port) {
  fd_ = lab::CloexecSocket(AF_INET, SOCK_STREAM);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) close(fd_);
}

bool RawConn::Send(const std::string& bytes) {
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

const std::string& RawConn::ReadUntil(const std::string& until, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0 && !peer_closed_ && got_.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      peer_closed_ = true;
      break;
    }
    got_.append(buf, static_cast<size_t>(n));
  }
  return got_;
}

RawReply Get(int port, const std::string& target) {
  return RawHttp(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nConnection: close\r\n\r\n");
}

RawReply Post(int port, const std::string& target, const std::string& body,
              const std::string& extra_headers) {
  return RawHttp(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body);
}

int PortOf(const std::string& url) {
  auto colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

}  // namespace testsupport
