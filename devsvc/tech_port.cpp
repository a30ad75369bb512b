#include "devsvc/tech_port.h"

namespace devsvc {

using platform::use_tuple;

TechPort::TechPort(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<PortStats> stats,
                   OnConn on_conn)
    : acceptor_(std::move(acc)), stats_(std::move(stats)), on_conn_(std::move(on_conn)) {}

platform::Result<std::shared_ptr<TechPort>> TechPort::Open(platform::Executor ex,
                                                           const std::string& host, PortRange range,
                                                           std::string target, OnConn on_conn) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(host, ec);
  if (ec) return platform::Fail("bad tunnel address " + host);
  std::uint16_t from = range.from, to = range.from ? range.to : 0;
  for (std::uint32_t p = from; p <= to; ++p) {
    auto acc = std::make_shared<tcp::acceptor>(ex);
    acc->open(tcp::v4(), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(tcp::endpoint(addr, static_cast<std::uint16_t>(p)), ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;  // taken: try the next one of the range
    auto stats = std::make_shared<PortStats>();
    stats->host = addr.to_string();
    stats->port = acc->local_endpoint().port();
    stats->target = std::move(target);
    auto port = std::make_shared<TechPort>(std::move(acc), std::move(stats), std::move(on_conn));
    asio::co_spawn(ex, port->AcceptLoop(), asio::detached);
    return port;
  }
  return platform::Fail("no free tunnel port: " + ec.message());
}

void TechPort::Track(const std::shared_ptr<tcp::socket>& s) {
  std::erase_if(conns_, [](const auto& w) { return w.expired(); });
  conns_.push_back(s);
}

void TechPort::Close() {
  closed_ = true;
  boost::system::error_code ec;
  acceptor_->close(ec);
  for (auto& w : conns_) {
    if (auto s = w.lock()) s->close(ec);
  }
  conns_.clear();
}

platform::Task<void> TechPort::AcceptLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    auto [ec, sock] = co_await acceptor_->async_accept(use_tuple);
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
        asio::steady_timer pause(acceptor_->get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      break;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto s = std::make_shared<tcp::socket>(std::move(sock));
    ++stats_->total;
    Track(s);
    on_conn_(self, s);
  }
}

}  // namespace devsvc
