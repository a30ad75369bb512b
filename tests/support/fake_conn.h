// One WebSocket dial that reached the fake service, as a test sees it and scripts it.
//
// A FakeConn is created for every upgrade request on /ws/agent or /ws/stream, whatever the
// upgrade mode did with it: it records what the dial carried (target, query, headers, time),
// whether it was accepted, every message the client sent and how the connection ended. Its
// operations script the service's side; they are queued to the service's loop and take effect
// in call order, one write at a time. All members are thread-safe; waits take a time-out so a
// failing test never hangs. Operations on a connection that was never accepted, or has ended,
// do nothing.
//
//   auto agent = svc.WaitAgent(5s);
//   agent->Send(R"({"type":"code","code":"123456","data":{"token":"t1"}})");
//   auto m = agent->WaitMessage(5s);       // {"type":"end"} when the user ends
//   EXPECT_TRUE(agent->WaitClosed(5s));
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_records.h"

namespace testsupport {

namespace detail {
struct ConnAccess;
}

class FakeConn {
 public:
  // What the service's writer does, in order.
  struct Action {
    enum class Kind { kText, kBinary, kRaw, kPing, kClose, kDrop };
    Kind kind;
    std::string data;           // payload; the close reason for kClose
    std::uint16_t code = 1000;  // kClose
  };

  FakeConn(std::size_t index, HttpRecord dial, UpgradeMode::Kind mode);

  // The dial.
  std::size_t Index() const { return index_; }  // 0-based, per endpoint, in arrival order
  const HttpRecord& Dial() const { return dial_; }
  const std::string& Target() const { return dial_.target; }
  const QueryMap& Query() const { return dial_.query; }
  std::string Param(std::string_view key) const;  // empty when absent
  bool HasParam(std::string_view key) const;
  std::optional<std::string> Header(std::string_view name) const { return dial_.Header(name); }
  Clock::time_point DialedAt() const { return dial_.at; }
  UpgradeMode::Kind Mode() const { return mode_; }
  bool Accepted() const;  // the 101 answer went out

  // The service's side.
  void Send(std::string text) { SendText(std::move(text)); }
  void SendText(std::string text);
  void SendBinary(std::string bytes);  // any size, one message
  // Bytes written as they are on the connection's stream (inside TLS when there is TLS), for
  // malformed frames.
  void SendRaw(std::string bytes);
  void Ping(std::string payload = {});
  // A close frame; the connection ends once the client answers it.
  void Close(std::uint16_t code = 1000, std::string reason = {});
  // Closes the TCP connection without a close frame.
  void Drop();

  // What the client sent.
  std::vector<WsMessage> Received() const;
  // The next message that no earlier WaitMessage returned.
  std::optional<WsMessage> WaitMessage(Millis timeout);
  // Binary payloads concatenated, and the size of each binary message (a stream's view).
  std::string Bytes() const;
  std::vector<std::size_t> MessageSizes() const;
  bool WaitBytes(std::size_t n, Millis timeout);
  std::size_t Pongs() const;
  bool WaitPongs(std::size_t n, Millis timeout);

  // How it ended.
  bool Closed() const;
  bool WaitClosed(Millis timeout);
  // The status of the client's close frame (its answer when the service closed first); 0 when
  // the connection ended without one.
  std::uint16_t CloseCode() const;
  std::string CloseReason() const;
  // The read error that ended the connection, empty after a close handshake.
  std::string CloseError() const;

 private:
  friend struct detail::ConnAccess;

  void Post(Action a);
  // Waits until pred holds (under mu_) or timeout passes; returns pred's last value.
  template <class Pred>
  bool WaitFor(Millis timeout, Pred pred);

  const std::size_t index_;
  const HttpRecord dial_;
  const UpgradeMode::Kind mode_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::function<void(Action)> post_;  // set once the connection is live
  bool accepted_ = false;
  std::vector<WsMessage> received_;
  std::size_t next_unread_ = 0;
  std::string bytes_;
  std::vector<std::size_t> sizes_;
  std::size_t pongs_ = 0;
  bool closed_ = false;
  std::uint16_t close_code_ = 0;
  std::string close_reason_;
  std::string close_error_;
};

using ConnPtr = std::shared_ptr<FakeConn>;

namespace detail {
// The service's loop updates a connection's record through these.
struct ConnAccess {
  static void Accepted(FakeConn& c, std::function<void(FakeConn::Action)> post);
  static void Message(FakeConn& c, WsMessage m);
  static void Pong(FakeConn& c);
  static void Ended(FakeConn& c, std::uint16_t code, std::string reason, std::string error);
};
}  // namespace detail

}  // namespace testsupport
