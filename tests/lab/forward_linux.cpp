// lab-forward: a TCP forwarder between two network namespaces, for the demonstration in a
// lab (Linux, root). Its listening socket is made in one namespace and every onward
// connection in another, so a page or a service on one side's loopback is reached from the
// other's; no process is started per connection.
//
//   lab-forward -listen 127.0.0.1:0 -to 127.0.0.1:8700 [-listen-netns NAME] [-to-netns NAME]
//
// NAME is a namespace of `ip netns` (/run/netns/NAME); without one, a side stays in the
// namespace the forwarder was started in. Prints "listening HOST:PORT" once it accepts, then
// forwards until SIGINT or SIGTERM. Both sockets of every connection have TCP_NODELAY: a peer
// that waits for each block's answer (adb does) would otherwise wait out a delayed
// acknowledgement per block.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "internal/platform/base/asio.h"
#include "internal/platform/base/log.h"
#include "internal/platform/net/hostport.h"
#include "internal/platform/text/flags.h"

namespace {

using tcp = asio::ip::tcp;
using platform::Task;
using platform::use_tuple;

constexpr std::size_t kChunk = 256 * 1024;  // one adb block per read at full speed

// Enters the named namespace (or the one behind an open descriptor); false with errno set.
bool Enter(int fd) { return fd >= 0 && setns(fd, CLONE_NEWNET) == 0; }

int OpenNetns(const std::string& name) {
  std::string path = "/run/netns/" + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::cerr << "lab-forward: " << path << ": " << std::strerror(errno) << "\n";
  return fd;
}

void CloseBoth(tcp::socket& a, tcp::socket& b) {
  boost::system::error_code ignored;
  a.close(ignored);
  b.close(ignored);
}

// Copies until from ends, then passes the end on; a failure brings both directions down.
Task<void> Copy(tcp::socket& from, tcp::socket& to) {
  std::vector<char> buf(kChunk);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_tuple);
      if (wec) {
        CloseBoth(from, to);
        co_return;
      }
    }
    if (ec == asio::error::eof) break;
    if (ec) {
      CloseBoth(from, to);
      co_return;
    }
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> Forward(tcp::socket client, tcp::endpoint target) {
  using namespace asio::experimental::awaitable_operators;
  // Opened here, so in the namespace this thread is in: the target's.
  tcp::socket up(client.get_executor());
  auto [ec] = co_await up.async_connect(target, use_tuple);
  if (ec) {
    platform::Log("lab-forward: connect " + target.address().to_string() + ":" +
                  std::to_string(target.port()) + ": " + ec.message());
    co_return;
  }
  boost::system::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  up.set_option(tcp::no_delay(true), ignored);
  co_await (Copy(client, up) && Copy(up, client));
}

Task<void> Accept(tcp::acceptor& acceptor, tcp::endpoint target) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, or a connection that died in the queue: try again shortly.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), Forward(std::move(sock), target), asio::detached);
  }
}

bool Endpoint(const std::string& flag, const std::string& text, tcp::endpoint& out) {
  auto hp = platform::SplitHostPort(text);
  boost::system::error_code ec;
  asio::ip::address_v4 addr;
  if (hp) addr = asio::ip::make_address_v4(hp->host, ec);
  bool digits = hp && !hp->port.empty() && hp->port.size() <= 5 &&
                hp->port.find_first_not_of("0123456789") == std::string::npos;
  if (!hp || ec || !digits || std::stoul(hp->port) > 65535) {
    std::cerr << "lab-forward: -" << flag << " wants IPv4:PORT, got " << text << "\n";
    return false;
  }
  out = tcp::endpoint(addr, static_cast<std::uint16_t>(std::stoul(hp->port)));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  platform::FlagSet fs("lab-forward");
  std::string* listen =
      fs.String("listen", "127.0.0.1:0", "where to accept, IPv4:PORT (0: any free port)");
  std::string* to = fs.String("to", "", "where to connect each connection to, IPv4:PORT");
  std::string* listen_ns = fs.String("listen-netns", "", "namespace of the listening socket");
  std::string* to_ns = fs.String("to-netns", "", "namespace of the onward connections");
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string err;
  switch (fs.Parse(args, err)) {
    case platform::FlagSet::Outcome::kHelp:
      std::cerr << err;
      return 0;
    case platform::FlagSet::Outcome::kError:
      std::cerr << err;
      return 2;
    case platform::FlagSet::Outcome::kOk:
      break;
  }
  tcp::endpoint from, target;
  if (!Endpoint("listen", *listen, from) || !Endpoint("to", *to, target)) return 2;

  const int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int listen_fd = listen_ns->empty() ? own : OpenNetns(*listen_ns);
  const int to_fd = to_ns->empty() ? own : OpenNetns(*to_ns);
  if (own < 0 || listen_fd < 0 || to_fd < 0) return 1;

  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  if (!Enter(listen_fd)) {
    std::cerr << "lab-forward: enter " << *listen_ns << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  acceptor.open(from.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(from, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "lab-forward: listen on " << *listen << ": " << ec.message() << "\n";
    return 1;
  }
  // From here on this (only) thread makes its sockets in the target's namespace.
  if (!Enter(to_fd)) {
    std::cerr << "lab-forward: enter " << (to_ns->empty() ? "own namespace" : *to_ns) << ": "
              << std::strerror(errno) << "\n";
    return 1;
  }
  if (listen_fd != own) close(listen_fd);
  if (to_fd != own) close(to_fd);
  close(own);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, Accept(acceptor, target), asio::detached);
  const auto local = acceptor.local_endpoint();
  std::cout << "listening " << local.address().to_string() << ":" << local.port() << "\n"
            << std::flush;
  io.run();
  return 0;
}
