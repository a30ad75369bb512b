// A stream tunnel: one TCP connection to a device joined to one stream WebSocket to the service.
#include <array>
#include <memory>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/platform/fd_limit.h"
#include "internal/platform/tcp.h"

namespace agent {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kDeviceConnectTimeout = std::chrono::seconds(5);
// A tunnel holds two descriptors of the budget (fd_limit.h): the device connection and the
// stream WebSocket. When the budget has no room it waits this long, as long as a device may
// take to answer, and then fails as a connection that could not be made.
constexpr int kTunnelDescriptors = 2;
constexpr auto kDescriptorWait = kDeviceConnectTimeout;
// Each direction copies through this much; every device read becomes one message of 1..32768 bytes.
constexpr std::size_t kCopyBuffer = 32768;

// Service -> device. Ends on the stream's end or error, or a failed write; then closes the device
// connection, which ends the other copy's read.
Task<void> CopyToDevice(platform::ws::Stream& from, tcp::socket& to) {
  auto buf = std::make_unique<std::array<char, kCopyBuffer>>();
  for (;;) {
    auto n = co_await from.ReadSome(asio::buffer(*buf));
    if (!n || *n == 0) break;
    auto [ec, written] =
        co_await asio::async_write(to, asio::buffer(buf->data(), *n), platform::use_tuple);
    if (ec) break;
  }
  boost::system::error_code ignored;
  to.close(ignored);
}

using CopyBuffer = std::unique_ptr<std::array<char, kCopyBuffer>>;

// Buffers for device reads, kept between reads for the next one. A device read waits for data
// before it takes one, so an idle tunnel holds none (64 quiet tunnels: 2 MiB less).
class CopyBuffers {
 public:
  CopyBuffer Take() {
    if (free_.empty()) return std::make_unique<std::array<char, kCopyBuffer>>();
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Give(CopyBuffer b) {
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKeep = 8;
  std::vector<CopyBuffer> free_;
};

// One loop per thread; tests may run agents on several.
thread_local CopyBuffers device_buffers;

// Device -> service. Ends on the device's end or error, or a failed write; then closes the
// stream, which ends the other copy's read.
//
// While the device keeps sending, each turn is one read and one write: the read is tried at
// once, and only when nothing is waiting does the copy give its buffer back and wait for the
// socket, so a busy tunnel pays no readiness wait per message and an idle one holds no buffer.
Task<void> CopyToService(tcp::socket& from, platform::ws::Stream& to) {
  boost::system::error_code ec;
  from.non_blocking(true, ec);
  if (ec) {
    co_await to.Close();
    co_return;
  }
  CopyBuffer buf;
  for (;;) {
    if (!buf) {
      auto [wait_ec] = co_await from.async_wait(tcp::socket::wait_read, platform::use_tuple);
      if (wait_ec) break;
      buf = device_buffers.Take();
    }
    const std::size_t n = from.read_some(asio::buffer(*buf), ec);
    if (ec == asio::error::would_block) {
      device_buffers.Give(std::move(buf));
      continue;
    }
    if (ec) break;
    if (!co_await to.Write(asio::buffer(buf->data(), n))) break;
  }
  if (buf) device_buffers.Give(std::move(buf));
  co_await to.Close();
}

proto::Msg ErrorMessage(const std::string& stream, std::string text) {
  proto::Msg m;
  m.Type = "error";
  m.Stream = stream;
  m.Error = std::move(text);
  return m;
}

}  // namespace

Task<void> Agent::open(Context ctx, std::string stream, std::string target) {
  auto self = shared_from_this();
  netx::Nets nets = nets_;
  if (auto allowed = netx::Allowed(target, *nets); !allowed) {
    auto refused = ErrorMessage(stream, allowed.error().text);
    co_await send(std::move(refused));
    co_return;
  }
  auto& budget = platform::DescriptorBudget::Here();
  bool room = budget.TryTake(kTunnelDescriptors);
  if (!room) {
    asio::steady_timer wake(ex_);
    auto watch = ctx.OnDone([&] { wake.cancel(); });
    room = co_await budget.Take(kTunnelDescriptors, wake,
                                std::chrono::steady_clock::now() + kDescriptorWait);
    watch.Release();
  }
  if (!room) {
    const std::string cause = ctx.Done() ? ctx.Err() : platform::kNoDescriptorText;
    auto unanswered =
        ErrorMessage(stream, "no answer from " + target + ": dial tcp4 " + target + ": " + cause);
    co_await send(std::move(unanswered));
    co_return;
  }
  struct Held {
    platform::DescriptorBudget& budget;
    ~Held() { budget.Give(kTunnelDescriptors); }
  } held{budget};

  auto device = co_await platform::DialTCP4(ctx, target, kDeviceConnectTimeout);
  if (!device) {
    auto unanswered = ErrorMessage(stream, "no answer from " + target + ": " + device.error().text);
    co_await send(std::move(unanswered));
    co_return;
  }
  const std::string token = token_;
  const platform::QueryValues query{{"role", {"agent"}}, {"sid", {stream}}, {"token", {token}}};
  std::string url = wsURL("/ws/stream", query);
  auto dialled = co_await platform::ws::Dial(ctx, std::move(url));
  if (!dialled) {
    // Not reported: the device sees a connection that opens and closes.
    boost::system::error_code ignored;
    device->close(ignored);
    co_return;
  }
  platform::ws::Stream view(*dialled, ctx);
  tcp::socket sock = std::move(*device);
  // A relay must not hold back the service's small writes (an ADB header before its payload)
  // until the device acknowledges the earlier ones; the service already chose how to cut them.
  boost::system::error_code no_delay_ignored;
  sock.set_option(tcp::no_delay(true), no_delay_ignored);
  // Counted down however the copies end, an escaping exception included.
  struct Counted {
    std::int64_t& n;
    explicit Counted(std::int64_t& n) : n(n) { ++n; }
    ~Counted() { --n; }
  } counted(streams_);
  co_await (CopyToDevice(view, sock) && CopyToService(sock, view));
}

}  // namespace agent
