// Cancellation and deadlines for tasks, in the manner of a request context.
//
// A Context is a cheap handle; copies share one state. A child ends when its parent
// ends, when its own cancel is called, or when its deadline passes. Operations bind
// to a context with OnDone, which runs a callback (typically closing a socket) when
// the context ends; the returned Watch owns the callback and unregisters it when it
// goes out of scope. The context itself holds its callbacks only weakly, so a callback
// may capture its own context without keeping it alive. A callback that throws is
// logged and does not keep the others from running.
//
//   auto [ctx, cancel] = platform::WithCancel(parent);
//   auto watch = ctx.OnDone([&] { socket.close(); });
//   co_await socket.async_connect(ep, platform::use_tuple);
//
// Contexts belong to the one event loop thread; they are not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/platform/base/asio.h"

namespace platform {

inline constexpr std::string_view kCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

class Context {
 public:
  struct State;

  // A context that never ends.
  Context();

  bool Done() const;
  // Why the context ended: kCanceled or kDeadlineExceeded; empty while it runs.
  const std::string& Err() const;

  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : state_(std::move(o.state_)), id_(o.id_), fn_(std::move(o.fn_)) {}
    Watch& operator=(Watch&& o) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();
    void Release();

   private:
    friend class Context;
    Watch(std::weak_ptr<State> s, std::uint64_t id, std::shared_ptr<std::function<void()>> fn)
        : state_(std::move(s)), id_(id), fn_(std::move(fn)) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
    std::shared_ptr<std::function<void()>> fn_;
  };

  // Runs fn once when the context ends, unless the Watch has gone first; at once if the
  // context has already ended.
  [[nodiscard]] Watch OnDone(std::function<void()> fn) const;

  // How many callbacks (children included) wait for the end; for tests and diagnostics.
  std::size_t Watchers() const;

  // Suspends until the context ends.
  Task<void> Wait() const;

  // Used by WithCancel/WithTimeout.
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

// A child that ends when parent ends or when the returned function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child that also ends after d (a deadline counted from now on ex's clock); at once when d
// is not above zero.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Executor ex,
                                           std::chrono::steady_clock::duration d);

}  // namespace platform
