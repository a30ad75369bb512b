// A technician port: a local TCP listener that stands for one device behind an agent. Every
// connection accepted on it becomes one tunnel; the owner is told of each and pairs it with the
// agent's stream.
//
//   auto port = devsvc::TechPort::Open(ex, "127.0.0.1", {0, 0}, "192.168.1.50:5555", on_conn);
//   (*port)->Stats().port;   // what the technician connects to
//   (*port)->Close();        // stops listening and cuts every tunnel through it
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/base/asio.h"
#include "internal/platform/base/result.h"

namespace devsvc {

using tcp = asio::ip::tcp;

// What the console shows of a port. Bytes "up" went from the technician towards the device.
struct PortStats {
  std::string host;  // where the port listens
  std::uint16_t port = 0;
  std::string target;
  int waiting = 0;  // accepted, the agent's stream not yet there
  int open = 0;     // paired with the agent's stream and copying
  int total = 0;    // connections accepted so far
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::string last_error;
};

struct PortRange {
  std::uint16_t from = 0;  // 0: any free port
  std::uint16_t to = 0;
};

class TechPort : public std::enable_shared_from_this<TechPort> {
 public:
  using OnConn = std::function<void(std::shared_ptr<TechPort>, std::shared_ptr<tcp::socket>)>;

  // Listens on host and the first free port of range, and starts accepting.
  static platform::Result<std::shared_ptr<TechPort>> Open(platform::Executor ex,
                                                          const std::string& host, PortRange range,
                                                          std::string target, OnConn on_conn);
  TechPort(const TechPort&) = delete;
  TechPort& operator=(const TechPort&) = delete;

  PortStats& Stats() { return *stats_; }
  const std::shared_ptr<PortStats>& StatsPtr() const { return stats_; }
  // Remembers a connection so that Close can cut it.
  void Track(const std::shared_ptr<tcp::socket>& s);
  void Close();
  bool Closed() const { return closed_; }

  TechPort(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<PortStats> stats, OnConn on_conn);

 private:
  platform::Task<void> AcceptLoop();

  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<PortStats> stats_;
  OnConn on_conn_;
  std::vector<std::weak_ptr<tcp::socket>> conns_;
  bool closed_ = false;
};

}  // namespace devsvc
