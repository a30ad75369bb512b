// The TCP sweep: a connect to every host of the /24 around each local address, at most
// kMaxInFlight of one sweep at a time, each cut off after kAttemptTimeout or when the caller's
// context ends. Every attempt also holds one descriptor of the process's budget (fd_limit.h):
// when sweeps, tunnels and browses have taken it all, a sweep waits its turn for each further
// attempt and so runs with fewer under way.
//
// Every attempt is a child context of the caller's with its own deadline: its end, whichever
// comes first, closes the attempt's socket, which ends the connect. A child and its timer cost
// under 1 kB for each attempt under way, and take no measurable time beside the connects.
#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "internal/netx/netx.h"
#include "internal/netx/refusal.h"
#include "internal/platform/async/event.h"
#include "internal/platform/base/log.h"
#include "internal/platform/net/hostport.h"
#include "internal/platform/net/ip.h"
#include "internal/platform/os/fd_limit.h"

namespace netx {
namespace {

using asio::ip::tcp;
using platform::Task;

// Attempts of one sweep under way at once: two rounds cover a silent /24.
constexpr int kMaxInFlight = 128;
// A sweep starts this many attempts, then lets the others of the event loop start theirs: a
// turn per attempt would cost a queued handler for each of them.
constexpr int kStartsBetweenTurns = 8;
// A host on the LAN answers a connect far sooner than this.
constexpr auto kAttemptTimeout = std::chrono::milliseconds(400);
// Networks with a longer prefix hold no other host worth sweeping.
constexpr int kLongestSweptPrefix = 30;

// What the attempts of one call share. Single event-loop thread: no lock is needed.
struct Sweep {
  Sweep(platform::Context ctx, Nets nets, int port, Refusals* refusals)
      : ctx(std::move(ctx)),
        nets(std::move(nets)),
        port(std::to_string(port)),
        refusals(refusals) {}

  void Started() { ++in_flight; }
  void Finished() {
    --in_flight;
    platform::DescriptorBudget::Here().Give(1);
    ended.Set();
  }
  // Sleeps until this sweep may start another attempt: a slot of its own and a descriptor of
  // the budget, which it then holds. false when the caller's context has ended (nothing is
  // held then).
  Task<bool> WaitForSlot() {
    while (!ctx.Done() && in_flight >= kMaxInFlight) {
      ended.Reset();
      co_await ended.Wait(ctx);
    }
    if (ctx.Done()) co_return false;
    auto& budget = platform::DescriptorBudget::Here();
    if (budget.TryTake(1)) co_return true;
    const bool taken = co_await budget.Take(1, ctx);
    if (taken && ctx.Done()) budget.Give(1);
    co_return taken && !ctx.Done();
  }
  // Sleeps until the last attempt has ended, the caller's context or not.
  Task<void> Drain() {
    while (in_flight > 0) {
      ended.Reset();
      co_await ended.Wait();
    }
  }

  platform::Context ctx;
  Nets nets;  // never null
  std::vector<std::string> found;
  platform::Event ended;  // an attempt has ended
  int in_flight = 0;
  std::string port;
  Refusals* refusals;  // may be null
};

Task<void> attempt(std::shared_ptr<Sweep> s, tcp::endpoint ep) {
  try {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(tcp::v4(), ec);
    if (!ec && !s->ctx.Done()) {
      auto limit = platform::WithTimeout(s->ctx, ex, kAttemptTimeout).first;
      // Closing the socket ends the connect with operation_aborted.
      auto watch = limit.OnDone([&sock] {
        boost::system::error_code ignored;
        sock.close(ignored);
      });
      auto [cec] = co_await sock.async_connect(ep, platform::use_tuple);
      watch.Release();
      if (!cec && sock.is_open()) {
        sock.close(ec);
        s->found.push_back(platform::JoinHostPort(ep.address().to_string(), s->port));
      } else if (cec && s->refusals) {
        s->refusals->Note(cec, ep.address().to_v4().to_bytes(), *s->nets);
      }
    }
  } catch (...) {
    // The attempt then finds nothing; the sweep goes on.
    platform::LogEscaped{"sweep attempt"}(std::current_exception());
  }
  s->Finished();
}

}  // namespace

platform::Task<std::vector<std::string>> Scan(platform::Context ctx, Nets nets, int port,
                                              Refusals* refusals) {
  auto ex = co_await asio::this_coro::executor;
  if (!nets) nets = std::make_shared<const NetList>();
  auto s = std::make_shared<Sweep>(ctx, nets, port, refusals);
  // A port that no connect can use fails every attempt at once.
  const bool dialable = port >= 0 && port <= 65535;

  int started = 0;
  for (const Net& n : *nets) {
    if (PrefixLength(n.mask) > kLongestSweptPrefix) continue;
    for (int last = 1; last <= 254; ++last) {
      if (last == n.addr[3]) continue;
      // An ended context fails the attempt at once; there is no need to start it.
      if (ctx.Done() || !dialable) continue;
      if (!co_await s->WaitForSlot()) continue;
      s->Started();
      asio::ip::address_v4 host({n.addr[0], n.addr[1], n.addr[2], static_cast<std::uint8_t>(last)});
      asio::co_spawn(ex, attempt(s, tcp::endpoint(host, static_cast<unsigned short>(port))),
                     asio::detached);
      // Other sweeps of a flood start theirs in between, so that all of them make progress.
      if (++started % kStartsBetweenTurns == 0) co_await asio::post(ex, platform::use_tuple);
    }
  }
  co_await s->Drain();

  std::vector<std::string> found = std::move(s->found);
  std::sort(found.begin(), found.end());
  co_return found;
}

}  // namespace netx
