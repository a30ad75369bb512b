#include "tests/support/fake_device.h"

#include <array>
#include <deque>
#include <map>

#include "internal/platform/base/asio.h"

namespace testsupport {

using tcp = asio::ip::tcp;
using platform::Task;
using platform::use_tuple;

namespace {
// Bytes per read; large enough that a bulk transfer is not paced by the device.
constexpr std::size_t kReadChunk = 256 * 1024;
}  // namespace

struct DeviceConn::Loop : std::enable_shared_from_this<DeviceConn::Loop> {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  struct Writer;
  // Loop thread only: every live connection, so that the destructor can end them.
  std::map<std::uint64_t, std::pair<std::shared_ptr<tcp::socket>, std::shared_ptr<Writer>>> live;
  std::uint64_t next_socket = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<DeviceConnPtr> conns;
  std::size_t handed = 0;

  // One connection's writer: drains its queue one write at a time.
  struct Writer {
    std::deque<std::pair<std::string, bool>> queue;
    asio::steady_timer wake;
    explicit Writer(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}
  };

  static void Ended(DeviceConn& c) {
    {
      std::lock_guard lock(c.mu_);
      c.peer_closed_ = true;
      c.post_ = nullptr;
    }
    c.cv_.notify_all();
  }

  Task<void> Read(std::shared_ptr<tcp::socket> sock, DeviceConnPtr conn) {
    auto buf = std::make_unique<std::array<char, kReadChunk>>();
    for (;;) {
      auto [ec, n] = co_await sock->async_read_some(asio::buffer(*buf), use_tuple);
      if (n > 0) {
        {
          std::lock_guard lock(conn->mu_);
          conn->bytes_.append(buf->data(), n);
        }
        conn->cv_.notify_all();
      }
      if (ec) break;
    }
    // Our own Close ends the read as well; only the agent's end counts as the peer's.
    if (sock->is_open()) Ended(*conn);
  }

  Task<void> Write(std::shared_ptr<tcp::socket> sock, std::shared_ptr<Writer> w, std::uint64_t id) {
    for (;;) {
      if (w->queue.empty()) {
        if (!sock->is_open()) break;
        w->wake.expires_at(asio::steady_timer::time_point::max());
        co_await w->wake.async_wait(use_tuple);
        continue;
      }
      auto [bytes, close] = std::move(w->queue.front());
      w->queue.pop_front();
      if (!bytes.empty()) {
        auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(bytes), use_tuple);
        if (ec) break;
      }
      if (close) {
        boost::system::error_code ignored;
        sock->shutdown(tcp::socket::shutdown_both, ignored);
        sock->close(ignored);
        break;
      }
    }
    live.erase(id);
  }

  Task<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      sock->set_option(tcp::no_delay(true));
      auto conn = std::make_shared<DeviceConn>();
      auto writer = std::make_shared<Writer>(io);
      std::weak_ptr<Loop> weak = weak_from_this();
      std::weak_ptr<Writer> weak_writer = writer;
      conn->post_ = [weak, weak_writer](std::string bytes, bool close) {
        auto loop = weak.lock();
        if (!loop) return;
        asio::post(loop->io, [weak_writer, bytes = std::move(bytes), close]() mutable {
          if (auto w = weak_writer.lock()) {
            w->queue.emplace_back(std::move(bytes), close);
            w->wake.cancel();
          }
        });
      };
      const std::uint64_t id = next_socket++;
      live[id] = {sock, writer};
      {
        std::lock_guard lock(mu);
        conns.push_back(conn);
      }
      cv.notify_all();
      asio::co_spawn(io, Read(sock, conn), asio::detached);
      asio::co_spawn(io, Write(sock, writer, id), asio::detached);
    }
  }

  void Shutdown() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    auto all = std::move(live);
    live.clear();
    for (auto& [id, entry] : all) {
      entry.first->close(ignored);
      entry.second->wake.cancel();
    }
  }
};

void DeviceConn::Send(std::string bytes) {
  std::function<void(std::string, bool)> post;
  {
    std::lock_guard lock(mu_);
    post = post_;
  }
  if (post) post(std::move(bytes), false);
}

void DeviceConn::Close() {
  std::function<void(std::string, bool)> post;
  {
    std::lock_guard lock(mu_);
    post = post_;
  }
  if (post) post({}, true);
}

std::string DeviceConn::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t DeviceConn::ByteCount() const {
  std::lock_guard lock(mu_);
  return bytes_.size();
}

bool DeviceConn::WaitBytes(std::size_t n, Millis timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return bytes_.size() >= n; });
}

bool DeviceConn::PeerClosed() const {
  std::lock_guard lock(mu_);
  return peer_closed_;
}

bool DeviceConn::WaitPeerClosed(Millis timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return peer_closed_; });
}

FakeDevice::FakeDevice(lab::Fd listener) : loop_(std::make_shared<DeviceConn::Loop>()) {
  loop_->acceptor.assign(tcp::v4(), listener.Release());
  asio::co_spawn(loop_->io, loop_->Accept(), asio::detached);
  thread_ = std::thread([loop = loop_] { loop->io.run(); });
}

FakeDevice::~FakeDevice() {
  asio::post(loop_->io, [loop = loop_.get()] { loop->Shutdown(); });
  thread_.join();
}

DeviceConnPtr FakeDevice::WaitConn(Millis timeout) {
  std::unique_lock lock(loop_->mu);
  if (!loop_->cv.wait_for(lock, timeout, [&] { return loop_->handed < loop_->conns.size(); }))
    return nullptr;
  return loop_->conns[loop_->handed++];
}

std::size_t FakeDevice::ConnCount() const {
  std::lock_guard lock(loop_->mu);
  return loop_->conns.size();
}

}  // namespace testsupport
