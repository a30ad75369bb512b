// The TCP sweep: a connect to every host of the /24 around each local address, at most
// kMaxInFlight of one sweep at a time, each cut off after kAttemptTimeout or when the caller's
// context ends. Every attempt also holds one descriptor of the process's budget (fd_limit.h):
// when sweeps, tunnels and browses have taken it all, a sweep waits its turn for each further
// attempt and so runs with fewer under way.
//
// Every attempt gets the same time-out and they start one after another, so their deadlines
// come in start order: one timer per sweep walking a list of the attempts under way replaces a
// timer (and a race) per attempt, and one context watch per sweep closes them all at its end.
#include <boost/intrusive/list.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "internal/netx/netx.h"
#include "internal/platform/fd_limit.h"
#include "internal/platform/hostport.h"
#include "internal/platform/ip.h"
#include "internal/platform/log.h"

namespace netx {
namespace {

namespace bi = boost::intrusive;
using asio::ip::tcp;
using platform::Task;
using Clock = std::chrono::steady_clock;

// Attempts of one sweep under way at once: two rounds cover a silent /24.
constexpr int kMaxInFlight = 128;
// A sweep starts this many attempts, then lets the others of the event loop start theirs: a
// turn per attempt would cost a queued handler for each of them.
constexpr int kStartsBetweenTurns = 8;
// A host on the LAN answers a connect far sooner than this.
constexpr auto kAttemptTimeout = std::chrono::milliseconds(400);
// Networks with a longer prefix hold no other host worth sweeping.
constexpr int kLongestSweptPrefix = 30;

// One connect under way; lives in its attempt's frame and unlinks itself when that goes.
struct Pending : bi::list_base_hook<bi::link_mode<bi::auto_unlink>> {
  tcp::socket* socket = nullptr;
  Clock::time_point deadline;
};

// What the attempts of one call share. Single event-loop thread: no lock is needed.
struct Sweep : std::enable_shared_from_this<Sweep> {
  explicit Sweep(const platform::Executor& ex, int port)
      : wake(ex, Clock::time_point::max()),
        budget_wake(ex, Clock::time_point::max()),
        reaper(ex),
        port(std::to_string(port)) {}

  // The loop sleeps here until an attempt ends: for a free slot, or for the last one.
  Task<void> Sleep() {
    wake.expires_at(Clock::time_point::max());
    co_await wake.async_wait(platform::use_tuple);
  }
  void Started() { ++in_flight; }
  void Finished() {
    --in_flight;
    platform::DescriptorBudget::Here().Give(1);
    wake.cancel();
  }
  // Sleeps until this sweep may start another attempt: a slot of its own and a descriptor of
  // the budget, which it then holds. false when the sweep has stopped (nothing is held then).
  Task<bool> WaitForSlot() {
    while (!stopped && in_flight >= kMaxInFlight) co_await Sleep();
    if (stopped) co_return false;
    auto& budget = platform::DescriptorBudget::Here();
    if (budget.TryTake(1)) co_return true;
    const bool taken = co_await budget.Take(1, budget_wake, Clock::time_point::max());
    if (taken && stopped) budget.Give(1);
    co_return taken && !stopped;
  }

  void Track(Pending& p) {
    pending.push_back(p);
    Arm();
  }

  // Closing a socket ends its pending connect with operation_aborted.
  void CloseAll() {
    stopped = true;
    while (!pending.empty()) close(pending.front());
    wake.cancel();
    budget_wake.cancel();  // also when it waits for the budget with nothing of its own under way
  }

  std::vector<std::string> found;
  asio::steady_timer wake;
  asio::steady_timer budget_wake;  // its turn in the descriptor budget
  asio::steady_timer reaper;       // due at the oldest pending attempt's deadline
  bool reaper_armed = false;
  bi::list<Pending, bi::constant_time_size<false>> pending;  // in deadline order
  int in_flight = 0;
  bool stopped = false;  // the caller's context has ended
  std::string port;

 private:
  static void close(Pending& p) {
    p.unlink();
    boost::system::error_code ignored;
    p.socket->close(ignored);
  }

  void Arm() {
    if (reaper_armed || pending.empty()) return;
    reaper_armed = true;
    reaper.expires_at(pending.front().deadline);
    reaper.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->reaper_armed = false;
      if (ec) return;  // the sweep is over
      auto now = Clock::now();
      while (!self->pending.empty() && self->pending.front().deadline <= now)
        close(self->pending.front());
      self->Arm();
    });
  }
};

Task<void> attempt(std::shared_ptr<Sweep> s, tcp::endpoint ep) {
  try {
    tcp::socket sock(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    sock.open(tcp::v4(), ec);
    if (!ec && !s->stopped) {
      Pending p;
      p.socket = &sock;
      p.deadline = Clock::now() + kAttemptTimeout;
      s->Track(p);
      auto [cec] = co_await sock.async_connect(ep, platform::use_tuple);
      if (p.is_linked()) p.unlink();
      if (!cec && sock.is_open()) {
        sock.close(ec);
        s->found.push_back(platform::JoinHostPort(ep.address().to_string(), s->port));
      }
    }
  } catch (...) {
    // The attempt then finds nothing; the sweep goes on.
    platform::LogEscaped{"sweep attempt"}(std::current_exception());
  }
  s->Finished();
}

}  // namespace

platform::Task<std::vector<std::string>> Scan(platform::Context ctx, Nets nets, int port) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Sweep>(ex, port);
  auto watch = ctx.OnDone([w = std::weak_ptr<Sweep>(s)] {
    if (auto s = w.lock()) s->CloseAll();
  });
  // A port that no connect can use fails every attempt at once.
  const bool dialable = port >= 0 && port <= 65535;

  static const NetList kNone;
  int started = 0;
  for (const Net& n : nets ? *nets : kNone) {
    if (PrefixLength(n.mask) > kLongestSweptPrefix) continue;
    for (int last = 1; last <= 254; ++last) {
      if (last == n.addr[3]) continue;
      // An ended context fails the attempt at once; there is no need to start it.
      if (s->stopped || !dialable) continue;
      if (!co_await s->WaitForSlot()) continue;
      s->Started();
      asio::ip::address_v4 host({n.addr[0], n.addr[1], n.addr[2], static_cast<std::uint8_t>(last)});
      asio::co_spawn(ex, attempt(s, tcp::endpoint(host, static_cast<unsigned short>(port))),
                     asio::detached);
      // Other sweeps of a flood start theirs in between, so that all of them make progress.
      if (++started % kStartsBetweenTurns == 0) co_await asio::post(ex, platform::use_tuple);
    }
  }
  while (s->in_flight > 0) co_await s->Sleep();
  s->reaper.cancel();

  std::vector<std::string> found = std::move(s->found);
  std::sort(found.begin(), found.end());
  co_return found;
}

}  // namespace netx
