// lab-device: the fake TV of the namespace labs. It answers the ADB protocol on TCP (no key is
// asked for, "shell:" answers echo, getprop, ls and exit without running anything, "sync:" keeps
// pushed files in memory for pull) and, with -mdns, answers mDNS questions for its ADB-over-TLS
// connect and pairing services, so that a scan finds it in all three ways.
//
//   lab-device -listen 192.168.77.10:5555 [-mdns "Lab TV"] [-tls-port 37145]
//              [-pairing-port 41000] [-store-mib 512]
//
// Prints "listening HOST:PORT" once it accepts connections (and answers mDNS), then serves
// until SIGINT or SIGTERM. Start it only inside a lab namespace: it answers whoever asks.
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/base/asio.h"
#include "internal/platform/base/log.h"
#include "internal/platform/net/hostport.h"
#include "internal/platform/text/flags.h"
#include "tests/labdevice/adb_session.h"
#include "tests/labdevice/adb_wire.h"
#include "tests/labdevice/mdns_answer.h"

namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using platform::Task;
using platform::use_tuple;
using namespace labdevice;

constexpr std::size_t kDatagramMax = 9000;  // an mDNS question fits in far less
constexpr std::uint16_t kMdnsPort = 5353;

Task<void> Serve(tcp::socket sock, std::shared_ptr<Store> store) {
  boost::system::error_code ec;
  const auto peer = sock.remote_endpoint(ec);
  sock.set_option(tcp::no_delay(true), ec);
  Session session(*store);
  std::array<std::uint8_t, kHeaderSize> head{};
  std::string data, out;
  std::string why = "closed by the host";
  for (;;) {
    auto [rec, rn] = co_await asio::async_read(sock, asio::buffer(head), use_tuple);
    if (rec) break;
    auto h = ReadHeader(head);
    if (!h) {
      why = h.error().text;
      break;
    }
    data.resize(h->length);
    if (h->length) {
      auto [dec, dn] = co_await asio::async_read(sock, asio::buffer(data), use_tuple);
      if (dec) break;
    }
    Packet in{h->command, h->arg0, h->arg1, std::move(data), h->check};
    std::vector<Packet> answer = session.Handle(in);
    data = std::move(in.data);
    if (session.Closed()) {
      why = "data checksum mismatch";
      break;
    }
    out.clear();
    for (const Packet& p : answer) EncodeTo(p, out);
    if (out.empty()) continue;
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(out), use_tuple);
    if (wec) break;
  }
  platform::Log("adb: " + peer.address().to_string() + ":" + std::to_string(peer.port()) + " " +
                why);
}

Task<void> Accept(tcp::acceptor& acceptor, std::shared_ptr<Store> store) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(sock), store), asio::detached);
  }
}

Task<void> AnswerMdns(udp::socket& sock, MdnsDevice dev) {
  std::vector<std::uint8_t> buf(kDatagramMax);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    auto reply = MdnsAnswer(std::span(buf.data(), n), dev);
    if (reply.empty()) continue;
    co_await sock.async_send_to(asio::buffer(reply), from, use_tuple);
  }
}

// Digits only, 1 to 65535.
bool PortFlag(const std::string& name, const std::string& text, std::uint16_t& out) {
  unsigned long n = 0;
  bool ok = !text.empty() && text.size() <= 5 &&
            text.find_first_not_of("0123456789") == std::string::npos;
  if (ok) n = std::stoul(text);
  if (!ok || n == 0 || n > 65535) {
    std::cerr << "lab-device: bad -" << name << " " << text << "\n";
    return false;
  }
  out = static_cast<std::uint16_t>(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  platform::FlagSet fs("lab-device");
  std::string* listen =
      fs.String("listen", "", "the device's address and ADB port, e.g. 192.168.77.10:5555");
  std::string* mdns =
      fs.String("mdns", "", "instance name to answer mDNS questions with (none: no mDNS)");
  std::string* tls_port =
      fs.String("tls-port", "37145", "port announced for _adb-tls-connect._tcp");
  std::string* pairing_port =
      fs.String("pairing-port", "41000", "port announced for _adb-tls-pairing._tcp");
  std::string* store_mib = fs.String("store-mib", "512", "room for pushed files, in MiB");
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string err;
  switch (fs.Parse(args, err)) {
    case platform::FlagSet::Outcome::kHelp:
      std::cerr << err;
      return 0;
    case platform::FlagSet::Outcome::kError:
      std::cerr << err;
      return 2;
    case platform::FlagSet::Outcome::kOk:
      break;
  }
  auto hp = platform::SplitHostPort(*listen);
  boost::system::error_code ec;
  auto addr = hp ? asio::ip::make_address_v4(hp->host, ec) : asio::ip::address_v4();
  std::uint16_t port = 0, tls = 0, pairing = 0;
  if (!hp || ec || !PortFlag("listen", hp->port, port) || !PortFlag("tls-port", *tls_port, tls) ||
      !PortFlag("pairing-port", *pairing_port, pairing)) {
    if (!hp || ec)
      std::cerr << "lab-device: -listen wants an IPv4 address and port, got " << *listen << "\n";
    return 2;
  }
  char* end = nullptr;
  unsigned long mib = std::strtoul(store_mib->c_str(), &end, 10);
  if (store_mib->empty() || *end != '\0' || mib == 0 || mib > (1ul << 20)) {
    std::cerr << "lab-device: bad -store-mib " << *store_mib << "\n";
    return 2;
  }

  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

  tcp::acceptor acceptor(io);
  tcp::endpoint ep(addr, port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "lab-device: listen on " << *listen << ": " << ec.message() << "\n";
    return 1;
  }
  auto store = std::make_shared<Store>(static_cast<std::size_t>(mib) << 20);
  asio::co_spawn(io, Accept(acceptor, store), asio::detached);

  udp::socket mdns_sock(io);
  if (!mdns->empty()) {
    // Bound to every address, since questions come to the group; the group is joined on the
    // device's own interface only.
    mdns_sock.open(udp::v4(), ec);
    if (!ec) mdns_sock.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) mdns_sock.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), ec);
    if (!ec)
      mdns_sock.set_option(
          asio::ip::multicast::join_group(asio::ip::make_address_v4("224.0.0.251"), addr), ec);
    if (ec) {
      std::cerr << "lab-device: mDNS on " << addr.to_string() << ": " << ec.message() << "\n";
      return 1;
    }
    MdnsDevice dev{*mdns,
                   addr.to_bytes(),
                   "lab-tv",
                   {{"_adb-tls-connect._tcp", tls}, {"_adb-tls-pairing._tcp", pairing}}};
    asio::co_spawn(io, AnswerMdns(mdns_sock, std::move(dev)), asio::detached);
  }

  std::cout << "listening " << addr.to_string() << ":" << port << "\n" << std::flush;
  io.run();
  return 0;
}
