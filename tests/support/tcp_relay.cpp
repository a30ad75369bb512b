#include "tests/support/tcp_relay.h"

#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#include "internal/platform/base/asio.h"

namespace testsupport {

using tcp = asio::ip::tcp;
using platform::Task;
using platform::use_tuple;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kRequestHeadLimit = 64 * 1024;
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

using SocketPtr = std::shared_ptr<tcp::socket>;

void Close(tcp::socket& s, bool reset) {
  boost::system::error_code ignored;
  if (!s.is_open()) return;
  // A zero linger time makes close send a reset instead of a FIN.
  if (reset) s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

// "CONNECT host:port HTTP/1.1" -> "host:port"; empty when the line is not a CONNECT.
std::string ConnectTarget(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  constexpr std::string_view kMethod = "CONNECT ";
  if (!line.starts_with(kMethod)) return {};
  line.remove_prefix(kMethod.size());
  return std::string(line.substr(0, line.find(' ')));
}
}  // namespace

struct TcpRelay::Loop : std::enable_shared_from_this<TcpRelay::Loop> {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  Mode mode = Mode::kForward;

  // Loop thread only: both sockets of every connection under way, so that they can be cut.
  std::map<std::uint64_t, std::pair<SocketPtr, SocketPtr>> live;
  std::uint64_t next_id = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string up_host;
  std::uint16_t up_port = 0;
  std::deque<Fate> fates;
  std::vector<Accept> accepts;
  std::size_t live_count = 0;

  void SetLive(std::size_t n) {
    std::lock_guard lock(mu);
    live_count = n;
  }

  // One direction; an end of stream is passed on as such, anything else ends both sides.
  static Task<void> Pipe(SocketPtr from, SocketPtr to) {
    auto buf = std::make_unique<std::array<char, kChunk>>();
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(*buf), use_tuple);
      if (n > 0) {
        auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf->data(), n), use_tuple);
        if (wec) {
          Close(*from, false);
          Close(*to, false);
          break;
        }
      }
      if (ec == asio::error::eof) {
        boost::system::error_code ignored;
        to->shutdown(tcp::socket::shutdown_send, ignored);
        break;
      }
      if (ec) {
        Close(*from, false);
        Close(*to, false);
        break;
      }
    }
  }

  Task<void> Serve(SocketPtr client, std::size_t index) {
    const std::uint64_t id = next_id++;
    auto upstream = std::make_shared<tcp::socket>(io);
    live[id] = {client, upstream};
    SetLive(live.size());

    std::string head;
    std::string host;
    std::uint16_t port = 0;
    Fate fate = Fate::kRelay;
    bool go = true;
    if (mode == Mode::kProxy) {
      auto [ec, n] = co_await asio::async_read_until(
          *client, asio::dynamic_buffer(head, kRequestHeadLimit), "\r\n\r\n", use_tuple);
      std::string target = ec ? std::string() : ConnectTarget(head);
      head.erase(0, ec ? head.size() : n);  // what follows the request belongs to the tunnel
      {
        std::lock_guard lock(mu);
        accepts[index].target = target;
        if (!fates.empty()) {
          fate = fates.front();
          fates.pop_front();
        }
      }
      cv.notify_all();
      auto colon = target.rfind(':');
      if (target.empty() || colon == std::string::npos || fate == Fate::kCloseUnanswered) {
        go = false;
      } else {
        host = target.substr(0, colon);
        const char* digits = target.data() + colon + 1;
        auto [end, perr] = std::from_chars(digits, target.data() + target.size(), port);
        go = perr == std::errc() && end == target.data() + target.size();
      }
    } else {
      std::lock_guard lock(mu);
      host = up_host;
      port = up_port;
    }

    boost::system::error_code ec;
    auto addr = go ? asio::ip::make_address(host, ec) : asio::ip::address();
    if (go && !ec) {
      auto [cec] = co_await upstream->async_connect(tcp::endpoint(addr, port), use_tuple);
      ec = cec;
    }
    if (go && ec) {
      if (mode == Mode::kProxy) {
        co_await asio::async_write(*client, asio::buffer(kBadGateway), use_tuple);
      }
      go = false;
    }
    if (go && mode == Mode::kProxy) {
      auto [wec, wn] = co_await asio::async_write(*client, asio::buffer(kEstablished), use_tuple);
      if (!wec && fate == Fate::kCloseAfter200) {
        // An orderly end: what the client sent meanwhile is read, so no reset goes out.
        client->shutdown(tcp::socket::shutdown_send, ec);
        std::array<char, 4096> junk;
        for (;;) {
          auto [rec, rn] = co_await client->async_read_some(asio::buffer(junk), use_tuple);
          if (rec) break;
        }
      }
      if (wec || fate == Fate::kCloseAfter200) go = false;
    }
    if (go && !head.empty()) {
      auto [wec, wn] = co_await asio::async_write(*upstream, asio::buffer(head), use_tuple);
      if (wec) go = false;
    }
    if (go) {
      tcp::no_delay nd(true);
      client->set_option(nd, ec);
      upstream->set_option(nd, ec);
      co_await (Pipe(client, upstream) && Pipe(upstream, client));
    }
    Close(*client, false);
    Close(*upstream, false);
    live.erase(id);
    SetLive(live.size());
  }

  Task<void> AcceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(use_tuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      std::size_t index;
      {
        std::lock_guard lock(mu);
        index = accepts.size();
        accepts.push_back({Clock::now(), {}});
      }
      cv.notify_all();
      asio::co_spawn(io, Serve(std::make_shared<tcp::socket>(std::move(s)), index), asio::detached);
    }
  }

  std::size_t ResetLive() {
    auto all = live;  // Serve erases its entry once its pipes have seen the reset
    for (auto& [id, pair] : all) {
      Close(*pair.first, true);
      Close(*pair.second, true);
    }
    return all.size();
  }
};

TcpRelay::TcpRelay(Options options)
    : options_(std::move(options)), loop_(std::make_shared<Loop>()) {
  loop_->mode = options_.mode;
  loop_->up_host = options_.upstream_host;
  loop_->up_port = options_.upstream_port;
}

TcpRelay::~TcpRelay() {
  if (!thread_.joinable()) return;
  asio::post(loop_->io, [loop = loop_.get()] {
    boost::system::error_code ignored;
    loop->acceptor.close(ignored);
    loop->ResetLive();
  });
  thread_.join();
}

platform::Status TcpRelay::Start() {
  if (thread_.joinable()) return platform::Fail("relay: already started");
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(options_.bind, ec);
  if (ec) return platform::Fail("relay: bind address: " + ec.message());
  tcp::endpoint ep(addr, options_.port);
  auto& a = loop_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return platform::Fail("relay: listen: " + ec.message());
  asio::co_spawn(loop_->io, loop_->AcceptLoop(), asio::detached);
  // Started from here, the thread shares the caller's network namespace.
  thread_ = std::thread([loop = loop_] { loop->io.run(); });
  return {};
}

std::uint16_t TcpRelay::Port() const {
  boost::system::error_code ec;
  auto ep = loop_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void TcpRelay::SetUpstream(std::string host, std::uint16_t port) {
  std::lock_guard lock(loop_->mu);
  loop_->up_host = std::move(host);
  loop_->up_port = port;
}

void TcpRelay::QueueFate(Fate fate) {
  std::lock_guard lock(loop_->mu);
  loop_->fates.push_back(fate);
}

std::size_t TcpRelay::ResetAll() {
  if (!thread_.joinable()) return 0;
  std::promise<std::size_t> done;
  auto got = done.get_future();
  asio::post(loop_->io, [&] { done.set_value(loop_->ResetLive()); });
  return got.get();
}

std::vector<TcpRelay::Accept> TcpRelay::Accepted() const {
  std::lock_guard lock(loop_->mu);
  return loop_->accepts;
}

std::size_t TcpRelay::AcceptCount() const {
  std::lock_guard lock(loop_->mu);
  return loop_->accepts.size();
}

bool TcpRelay::WaitAcceptCount(std::size_t n, Millis timeout) {
  std::unique_lock lock(loop_->mu);
  return loop_->cv.wait_for(lock, timeout, [&] { return loop_->accepts.size() >= n; });
}

std::size_t TcpRelay::Live() const {
  std::lock_guard lock(loop_->mu);
  return loop_->live_count;
}

}  // namespace testsupport
