// A fake device on the lab's LAN for tunnel tests: a TCP listener whose every accepted
// connection records what it receives and writes what the test tells it to.
//
// The listening socket is made by the test (lab::Lab::ListenTCP in a device namespace); the
// device runs its own event loop on its own thread, and the sockets stay in the namespace of
// the listener whatever thread serves them. All members are thread-safe; waits take a time-out.
//
//   testsupport::FakeDevice dev(lab.ListenTCP(net.lan1, "192.168.77.10", 5555));
//   auto c = dev.WaitConn(5s);
//   c->Send("hello");
//   EXPECT_TRUE(c->WaitBytes(5, 5s));
//   c->Close();
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_records.h"
#include "tests/support/lab.h"

namespace testsupport {

class DeviceConn {
 public:
  // Writes are queued and go out in call order; Close comes after the writes before it.
  void Send(std::string bytes);
  // Closes the connection (both directions) once the queued writes are out.
  void Close();

  std::string Bytes() const;  // everything received so far
  std::size_t ByteCount() const;
  bool WaitBytes(std::size_t n, Millis timeout);
  // The agent ended the connection: its end of stream or a reset came.
  bool PeerClosed() const;
  bool WaitPeerClosed(Millis timeout);

  struct Loop;  // the device's side; public for the .cpp only

 private:
  friend struct Loop;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string bytes_;
  bool peer_closed_ = false;
  std::function<void(std::string, bool)> post_;  // (bytes, close after them)
};

using DeviceConnPtr = std::shared_ptr<DeviceConn>;

class FakeDevice {
 public:
  explicit FakeDevice(lab::Fd listener);
  ~FakeDevice();  // closes every connection and ends the loop thread
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // The next accepted connection that no earlier WaitConn returned; nullptr on time-out.
  DeviceConnPtr WaitConn(Millis timeout);
  std::size_t ConnCount() const;

 private:
  std::shared_ptr<DeviceConn::Loop> loop_;
  std::thread thread_;
};

}  // namespace testsupport
