// An exception that escapes a task nobody waits for leaves one log line with its cause, and the
// event loop goes on with the other tasks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "internal/platform/base/asio.h"
#include "internal/platform/base/log.h"

namespace {

// Standard error into a temporary file for the life of the object.
class CapturedStderr {
 public:
  CapturedStderr() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~CapturedStderr() {
    Restore();
    std::fclose(file_);
  }
  std::string Take() {
    Restore();
    std::string out;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

platform::Task<void> Throws(int kind) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (kind == 0) throw std::runtime_error("device buffer\nlost");
  if (kind == 1) throw 42;
}

TEST(LogEscaped, OneLinePerEscapedExceptionAndTheLoopGoesOn) {
  struct Case {
    const char* task;
    int kind;
    std::string line_end;  // empty: nothing is logged
  } cases[] = {
      {"tunnel", 0, "tunnel failed: device buffer lost\n"},
      {"page request", 1, "page request failed: an exception of unknown type\n"},
      {"sweep attempt", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    asio::io_context io;
    bool later_ran = false;
    CapturedStderr captured;
    asio::co_spawn(io, Throws(c.kind), platform::LogEscaped{c.task});
    asio::co_spawn(
        io,
        [&]() -> platform::Task<void> {
          for (int i = 0; i < 3; ++i) co_await asio::post(io, asio::use_awaitable);
          later_ran = true;
        },
        platform::LogEscaped{"other"});
    EXPECT_NO_THROW(io.run());
    const std::string err = captured.Take();
    EXPECT_TRUE(later_ran);
    if (c.line_end.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_TRUE(err.ends_with(c.line_end)) << err;
    }
  }
}

}  // namespace
