#include "internal/platform/context.h"

#include <map>
#include <vector>

namespace platform {

struct Context::State {
  bool done = false;
  std::string err;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The registration in the parent, dropped when this state goes away so that a
  // long-lived parent does not collect callbacks of children long gone.
  std::weak_ptr<State> parent;
  std::uint64_t parent_id = 0;
  std::unique_ptr<asio::steady_timer> timer;

  ~State() {
    if (auto p = parent.lock()) p->callbacks.erase(parent_id);
  }

  void End(std::string_view why) {
    if (done) return;
    done = true;
    err = why;
    if (timer) timer->cancel();
    auto pending = std::move(callbacks);
    callbacks.clear();
    for (auto& [id, fn] : pending) fn();
  }
};

namespace {
const std::string kEmpty;
}

Context::Context() : state_(std::make_shared<State>()) {}

bool Context::Done() const { return state_->done; }

const std::string& Context::Err() const { return state_->done ? state_->err : kEmpty; }

Context::Watch& Context::Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

Context::Watch::~Watch() { Release(); }

void Context::Watch::Release() {
  if (auto s = state_.lock()) s->callbacks.erase(id_);
  state_.reset();
}

Context::Watch Context::OnDone(std::function<void()> fn) const {
  if (state_->done) {
    fn();
    return Watch{};
  }
  auto id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return Watch{state_, id};
}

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
  auto id = p->next_id++;
  p->callbacks.emplace(id, [weak, praw = p.get()] {
    if (auto c = weak.lock()) c->End(praw->err);
  });
  child->parent = p;
  child->parent_id = id;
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
