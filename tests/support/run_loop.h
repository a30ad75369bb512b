// Runs a test's coroutine on an event loop until it finishes, failing the test if it throws or
// does not finish within the limit, and a scoped environment variable.
//
//   testsupport::RunLoop(ioc, [&]() -> platform::Task<void> {
//     auto r = co_await platform::http::Do(ctx, req, 1024);
//     EXPECT_TRUE(r);
//   });
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "internal/platform/base/asio.h"

// gtest's ASSERT_* return from the function, which a coroutine cannot: these end the coroutine.
#define CO_ASSERT_TRUE(cond, ...)                                             \
  do {                                                                        \
    if (!(cond)) {                                                            \
      ADD_FAILURE() << "expected: " #cond __VA_OPT__(<< "; " << __VA_ARGS__); \
      co_return;                                                              \
    }                                                                         \
  } while (0)
#define CO_ASSERT_EQ(a, b)        \
  do {                            \
    EXPECT_EQ(a, b);              \
    if (!((a) == (b))) co_return; \
  } while (0)

namespace testsupport {

inline void RunLoop(asio::io_context& ioc, const std::function<platform::Task<void>()>& body,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  bool finished = false;
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    finished = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "test task threw: " << ex.what();
      }
    }
    ioc.stop();
  });
  ioc.restart();
  ioc.run_for(limit);
  if (!finished) ADD_FAILURE() << "test task did not finish in time";
}

// A pause on the loop.
inline platform::Task<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(platform::use_tuple);
}

// Checks pred every 10 ms of the loop until it holds; false when limit passed first. For
// conditions another thread changes (the fake service's records), the loop running meanwhile.
inline platform::Task<bool> Until(const std::function<bool()>& pred,
                                  std::chrono::steady_clock::duration limit) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= give_up) co_return false;
    co_await Sleep(std::chrono::milliseconds(10));
  }
  co_return true;
}

// A flag that a task sets and another waits for, with a limit.
class Event {
 public:
  explicit Event(asio::any_io_executor ex) : wake_(ex, asio::steady_timer::time_point::max()) {}
  void Set() {
    set_ = true;
    wake_.cancel();
  }
  bool IsSet() const { return set_; }
  // True once set; false when limit passed first.
  platform::Task<bool> Wait(std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    if (set_) co_return true;
    asio::steady_timer give_up(wake_.get_executor(), limit);
    co_await (wake_.async_wait(platform::use_tuple) || give_up.async_wait(platform::use_tuple));
    co_return set_;
  }

 private:
  asio::steady_timer wake_;
  bool set_ = false;
};

// Sets (or, with nullopt, removes) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace testsupport
