// A stream tunnel: one TCP connection to a device joined to one stream WebSocket to the service.
#include <sys/mman.h>

#include <array>
#include <memory>
#include <new>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/netx/refusal.h"
#include "internal/platform/net/hostport.h"
#include "internal/platform/net/ip.h"
#include "internal/platform/net/tcp.h"
#include "internal/platform/os/fd_limit.h"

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
// Each device read becomes one message of 1..32768 bytes; each message from the service reaches
// the device in pieces of at most this much.
constexpr std::size_t kCopyBuffer = 32768;
// A copy buffer keeps room before its payload for the frame head, so that a device read is
// framed and masked where it lies and leaves with its head in one send.
constexpr std::size_t kHeadRoom = platform::ws::Conn::kHeadRoom;

struct CopySpace {
  std::array<char, kHeadRoom + kCopyBuffer> bytes;
  asio::mutable_buffer Payload() { return asio::buffer(bytes.data() + kHeadRoom, kCopyBuffer); }
  // The frame of a payload of n bytes: the room and the payload.
  asio::mutable_buffer Frame(std::size_t n) { return asio::buffer(bytes.data(), kHeadRoom + n); }
};
// Mapped from the system and unmapped when dropped: freed to the heap instead, the buffers of a
// burst of busy tunnels would stay resident once the burst is over (64 idle wss:// tunnels after
// 256 KiB each: 1.7 MiB more). The buffer starts mid-page, which costs no page more: started
// at the map's first byte, ws:// up ran at 0.8 of a heap buffer's speed and at other offsets as
// fast, likely because the kernel's own buffers mostly start at a page and copies between
// addresses at nearly the same offset in their pages are slow (4K aliasing).
constexpr std::size_t kMapOffset = 2048;
constexpr std::size_t kMapSize = kMapOffset + sizeof(CopySpace);
struct Unmap {
  void operator()(CopySpace* b) const {
    ::munmap(reinterpret_cast<char*>(b) - kMapOffset, kMapSize);
  }
};
using CopyBuffer = std::unique_ptr<CopySpace, Unmap>;
CopyBuffer NewCopyBuffer() {
  void* p = ::mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return CopyBuffer(::new (static_cast<char*>(p) + kMapOffset) CopySpace);
}

// Buffers for both copies, taken only while bytes flow and given back when a copy waits, so
// that an idle tunnel holds none (64 quiet tunnels: 4 MiB less).
class CopyBuffers {
 public:
  CopyBuffer Take() {
    if (free_.empty()) return NewCopyBuffer();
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
thread_local CopyBuffers copy_buffers;

// Service -> device. Ends on the stream's end or error, or a failed write; then closes the device
// connection, which ends the other copy's read. A buffer is taken once the next piece is there
// and given back after its device write.
Task<void> CopyToDevice(platform::ws::Stream& from, tcp::socket& to) {
  for (;;) {
    co_await from.WaitReadable();
    CopyBuffer buf = copy_buffers.Take();
    auto n = co_await from.ReadSome(buf->Payload());
    if (!n || *n == 0) {
      copy_buffers.Give(std::move(buf));
      break;
    }
    auto ec = co_await platform::WriteNow(to, asio::buffer(buf->Payload().data(), *n));
    copy_buffers.Give(std::move(buf));
    if (ec) break;
  }
  boost::system::error_code ignored;
  to.close(ignored);
}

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
      buf = copy_buffers.Take();
    }
    const std::size_t n = from.read_some(buf->Payload(), ec);
    if (ec == asio::error::would_block) {
      copy_buffers.Give(std::move(buf));
      continue;
    }
    if (ec) break;
    if (!co_await to.WriteInPlace(buf->Frame(n))) break;
  }
  if (buf) copy_buffers.Give(std::move(buf));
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
    auto [wait, release] = platform::WithTimeout(ctx, ex_, kDescriptorWait);
    room = co_await budget.Take(kTunnelDescriptors, wait);
    release();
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

  boost::system::error_code cause;
  auto device = co_await platform::DialTCP4(ctx, target, kDeviceConnectTimeout, &cause);
  if (!device) {
    // Allowed has read the target as an IPv4 address inside nets.
    auto host = platform::SplitHostPort(target);
    auto to = host ? platform::ParseIPv4Host(host->host) : std::nullopt;
    if (to && netx::Refused(cause, *to, *nets, LocalNetworkPrivacy)) localNetworkRefused();
    auto unanswered = ErrorMessage(stream, "no answer from " + target + ": " + device.error().text);
    co_await send(std::move(unanswered));
    co_return;
  }
  set(setters::LocalNetworkReached());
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
