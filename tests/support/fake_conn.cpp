#include "tests/support/fake_conn.h"

#include <utility>

namespace testsupport {

FakeConn::FakeConn(std::size_t index, HttpRecord dial, UpgradeMode::Kind mode)
    : index_(index), dial_(std::move(dial)), mode_(mode) {}

std::string FakeConn::Param(std::string_view key) const {
  auto it = dial_.query.find(std::string(key));
  return it == dial_.query.end() ? std::string() : it->second;
}

bool FakeConn::HasParam(std::string_view key) const {
  return dial_.query.contains(std::string(key));
}

bool FakeConn::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void FakeConn::Post(Action a) {
  std::function<void(Action)> post;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    post = post_;
  }
  if (post) post(std::move(a));
}

void FakeConn::SendText(std::string text) { Post({Action::Kind::kText, std::move(text)}); }
void FakeConn::SendBinary(std::string bytes) { Post({Action::Kind::kBinary, std::move(bytes)}); }
void FakeConn::SendRaw(std::string bytes) { Post({Action::Kind::kRaw, std::move(bytes)}); }
void FakeConn::Ping(std::string payload) { Post({Action::Kind::kPing, std::move(payload)}); }
void FakeConn::Close(std::uint16_t code, std::string reason) {
  Post({Action::Kind::kClose, std::move(reason), code});
}
void FakeConn::Drop() { Post({Action::Kind::kDrop, {}}); }

template <class Pred>
bool FakeConn::WaitFor(Millis timeout, Pred pred) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, pred);
}

std::vector<WsMessage> FakeConn::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::optional<WsMessage> FakeConn::WaitMessage(Millis timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return next_unread_ < received_.size(); })) {
    return std::nullopt;
  }
  return received_[next_unread_++];
}

std::string FakeConn::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::vector<std::size_t> FakeConn::MessageSizes() const {
  std::lock_guard lock(mu_);
  return sizes_;
}

bool FakeConn::WaitBytes(std::size_t n, Millis timeout) {
  return WaitFor(timeout, [&] { return bytes_.size() >= n; });
}

std::size_t FakeConn::Pongs() const {
  std::lock_guard lock(mu_);
  return pongs_;
}

bool FakeConn::WaitPongs(std::size_t n, Millis timeout) {
  return WaitFor(timeout, [&] { return pongs_ >= n; });
}

bool FakeConn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool FakeConn::WaitClosed(Millis timeout) {
  return WaitFor(timeout, [&] { return closed_; });
}

std::uint16_t FakeConn::CloseCode() const {
  std::lock_guard lock(mu_);
  return close_code_;
}

std::string FakeConn::CloseReason() const {
  std::lock_guard lock(mu_);
  return close_reason_;
}

std::string FakeConn::CloseError() const {
  std::lock_guard lock(mu_);
  return close_error_;
}

namespace detail {

void ConnAccess::Accepted(FakeConn& c, std::function<void(FakeConn::Action)> post) {
  {
    std::lock_guard lock(c.mu_);
    c.accepted_ = true;
    c.post_ = std::move(post);
  }
  c.cv_.notify_all();
}

void ConnAccess::Message(FakeConn& c, WsMessage m) {
  {
    std::lock_guard lock(c.mu_);
    if (m.binary) {
      c.bytes_ += m.data;
      c.sizes_.push_back(m.data.size());
    }
    c.received_.push_back(std::move(m));
  }
  c.cv_.notify_all();
}

void ConnAccess::Pong(FakeConn& c) {
  {
    std::lock_guard lock(c.mu_);
    ++c.pongs_;
  }
  c.cv_.notify_all();
}

void ConnAccess::Ended(FakeConn& c, std::uint16_t code, std::string reason, std::string error) {
  {
    std::lock_guard lock(c.mu_);
    if (c.closed_) return;  // the first account of the end stands
    c.closed_ = true;
    c.close_code_ = code;
    c.close_reason_ = std::move(reason);
    c.close_error_ = std::move(error);
    // The loop's side may be gone; nothing more can be sent.
    c.post_ = nullptr;
  }
  c.cv_.notify_all();
}

}  // namespace detail
}  // namespace testsupport
