#include "internal/platform/async/context.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "internal/platform/base/log.h"

namespace platform {

namespace {

const std::string kEmpty;

// One callback's run: what it throws is logged, so that the end reaches every other callback
// and nothing escapes into whoever ended the context (a timer handler, a cancel call).
void RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    Log(std::string("context callback failed: ") + e.what());
  } catch (...) {
    Log("context callback failed");
  }
}

}  // namespace

struct Context::State {
  bool done = false;
  std::string err;
  std::uint64_t next_id = 1;
  // Weak: each callback belongs to its Watch, which erases its entry when it goes. In the order
  // of their ids, which only grow: a vector, since watches come and go on every read and write.
  struct Callback {
    std::uint64_t id;
    std::weak_ptr<std::function<void()>> fn;
  };
  std::vector<Callback> callbacks;

  void Erase(std::uint64_t id) {
    auto at = std::lower_bound(callbacks.begin(), callbacks.end(), id,
                               [](const Callback& c, std::uint64_t v) { return c.id < v; });
    if (at != callbacks.end() && at->id == id) callbacks.erase(at);
  }
  // The registration in the parent, dropped with this state so that a long-lived parent
  // does not collect callbacks of children long gone.
  Watch in_parent;
  std::unique_ptr<asio::steady_timer> timer;

  void End(std::string_view why) {
    if (done) return;
    done = true;
    err = why;
    if (timer) timer->cancel();
    auto pending = std::move(callbacks);
    callbacks.clear();
    for (auto& [id, weak] : pending) {
      // Held for the call: a callback may drop its own Watch. One whose Watch an earlier
      // callback dropped is not run. What a callback captured goes with its run, even
      // while its Watch lives on.
      if (auto fn = weak.lock()) {
        RunGuarded(*fn);
        *fn = nullptr;
      }
    }
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

bool Context::Done() const { return state_->done; }

const std::string& Context::Err() const { return state_->done ? state_->err : kEmpty; }

Context::Watch& Context::Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = o.id_;
    fn_ = std::move(o.fn_);
  }
  return *this;
}

Context::Watch::~Watch() { Release(); }

void Context::Watch::Release() {
  if (auto s = state_.lock()) s->Erase(id_);
  state_.reset();
  fn_.reset();
}

Context::Watch Context::OnDone(std::function<void()> fn) const {
  if (state_->done) {
    RunGuarded(fn);
    return Watch{};
  }
  auto id = state_->next_id++;
  auto owned = std::make_shared<std::function<void()>>(std::move(fn));
  state_->callbacks.push_back({id, owned});
  return Watch{state_, id, std::move(owned)};
}

std::size_t Context::Watchers() const { return state_->callbacks.size(); }

Task<void> Context::Wait() const {
  if (Done()) co_return;
  asio::steady_timer waiter(co_await asio::this_coro::executor,
                            asio::steady_timer::time_point::max());
  auto watch = OnDone([&waiter] { waiter.cancel(); });
  co_await waiter.async_wait(use_tuple);
}

namespace {

std::shared_ptr<Context::State> Child(const Context& parent) {
  auto child = std::make_shared<Context::State>();
  const auto& p = parent.state();
  if (p->done) {
    child->End(p->err);
    return child;
  }
  std::weak_ptr<Context::State> weak = child;
  child->in_parent = parent.OnDone([weak, praw = p.get()] {
    if (auto c = weak.lock()) c->End(praw->err);
  });
  return child;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = Child(parent);
  std::weak_ptr<Context::State> weak = child;
  return {Context(child), [weak] {
            if (auto c = weak.lock()) c->End(kCanceled);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Executor ex,
                                           std::chrono::steady_clock::duration d) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& st = *ctx.state();
  // A deadline already past ends the context now, not on the loop's next turn, so that
  // nothing started under it gets a first go.
  if (d <= std::chrono::steady_clock::duration::zero()) st.End(kDeadlineExceeded);
  if (!st.done) {
    st.timer = std::make_unique<asio::steady_timer>(ex, d);
    std::weak_ptr<Context::State> weak = ctx.state();
    st.timer->async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->End(kDeadlineExceeded);
    });
  }
  return {ctx, cancel};
}

}  // namespace platform
