// A DNS stub resolver of our own: asks a fixed list of name servers for A and AAAA records
// over UDP, and over TCP when an answer comes back truncated.
//
// Every connection it opens to a name server, UDP or TCP, takes the next server of the list
// (one shared atomic turn counter), so retries and the TCP fall-back go round the list too.
// Only answers from the connected server, with our random id and our question, are taken; any
// other datagram is ignored until the try's time runs out. No hosts file and no search list:
// names are taken as absolute.
//
//   platform::dns::Stub stub({"192.168.1.1:53", "[2001:db8::53]:53"});
//   auto addrs = co_await stub.Lookup(ctx, "example.org");  // error text: the bare cause
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/async/context.h"
#include "internal/platform/base/asio.h"
#include "internal/platform/base/result.h"

namespace platform::dns {

namespace wire {
struct Message;
}  // namespace wire

struct StubOptions {
  // Rounds over the server list, as a resolv.conf's "attempts" (default there 2); with the two
  // fallback servers a dead network costs at most 4 tries.
  int attempts = 2;
  // Wait for the answers of one try, as a resolv.conf's "timeout" (default there 5 s).
  std::chrono::milliseconds timeout{5000};
};

// Connecting to a name server; fixed, the only setting of the dial.
inline constexpr std::chrono::seconds kDialTimeout{4};

class Stub {
 public:
  explicit Stub(std::vector<std::string> servers, StubOptions options = {});
  Stub(const Stub&) = delete;
  Stub& operator=(const Stub&) = delete;

  // The addresses of name, IPv4 first. Error texts are the bare cause: "no such host",
  // "server misbehaving", "i/o timeout", a socket error, or the context's error.
  Task<Result<std::vector<asio::ip::address>>> Lookup(Context ctx, std::string name);

  // Connections opened so far (the turn counter).
  std::int64_t Turns() const { return turn_.load(); }

  // The dial function: ignores which server the caller may have in mind and connects to the
  // server of the next turn, within kDialTimeout, ending early when ctx ends.
  Task<Result<asio::ip::udp::socket>> DialUdp(const Context& ctx);
  Task<Result<asio::ip::tcp::socket>> DialTcp(const Context& ctx);

 private:
  struct Server {
    std::string text;
    std::optional<asio::ip::address> address;  // nullopt: not an IP address and port
    std::uint16_t port = 0;
  };
  struct Ask;

  Result<const Server*> NextServer();
  Task<Status> AskUdp(const Context& ctx, const std::string& name, std::vector<Ask*> asks);
  Task<Status> AskTcp(const Context& ctx, const std::string& name, std::vector<Ask*> asks);
  // Gives reply to the first question still open that it answers; false when none is.
  static bool TakeAnswer(const std::vector<Ask*>& asks, const std::string& name,
                         wire::Message& reply);

  std::vector<Server> servers_;
  StubOptions options_;
  std::atomic<std::int64_t> turn_{0};
};

}  // namespace platform::dns
