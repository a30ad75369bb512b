#include "internal/netx/mdns.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/netx/lower.h"
#include "internal/netx/mdns_codec.h"
#include "internal/netx/refusal.h"
#include "internal/platform/async/context.h"
#include "internal/platform/net/hostport.h"

namespace netx {
namespace {

namespace md = mdns_detail;
using asio::ip::address_v4;
using asio::ip::udp;

// The mDNS group and port (RFC 6762).
const address_v4 kGroup(address_v4::bytes_type{224, 0, 0, 251});
constexpr unsigned short kPort = 5353;
// Bytes: the largest mDNS packet RFC 6762 section 17 allows; of a longer datagram only this
// much is seen.
constexpr std::size_t kReceiveBuffer = 9000;
constexpr std::string_view kDomain = ".local";

// One service instance seen in an SRV record.
struct inst {
  std::string svc;  // the requested type that matched, as the caller wrote it
  std::string host;
  int port = 0;
};

// Bytes of names that each table of one browse may hold, an entry counted as its texts and
// kEntryBytes more. Every datagram that parses adds what it names, so without a bound a LAN
// peer's flood of distinct names (legal ones, each under the codec's bound) would grow the
// tables by tens of MiB a second. A home network's answers name a few dozen instances and
// hosts, a few KiB; entries beyond the bound are not learnt, entries already held are still
// replaced.
constexpr std::size_t kTableBytes = 512 * 1024;
constexpr std::size_t kEntryBytes = 96;  // about what a map node and its texts' headers take

// What one browse has learnt; A and SRV records may come in any order and from any sender,
// so the addresses are looked up only when the collection has ended.
struct tables {
  std::map<std::string, std::optional<md::IPv4>> addrs;  // lower-cased A owner name
  std::map<std::string, inst> instances;                 // SRV owner name as received
  std::map<std::string, address_v4> senders;             // SRV owner name as received
  std::size_t addr_bytes = 0;  // held in addrs, by the count of kTableBytes
  std::size_t inst_bytes = 0;  // held in instances and senders
};

platform::Error socketError(std::string_view op, const boost::system::error_code& ec) {
  return platform::Fail(std::string(op) + ": " + ec.message());
}

// types: as the caller wrote them; suffixes: lower-cased, each followed by ".local".
void learn(const std::vector<std::string>& types, const std::vector<std::string>& suffixes,
           std::vector<md::rr>& records, address_v4 from, tables& t) {
  for (md::rr& r : records) {
    if (r.typ == md::kTypeA) {
      std::string key = lowerUTF8(r.name);
      if (auto held = t.addrs.find(key); held != t.addrs.end()) {
        held->second = r.ip;
        continue;
      }
      const std::size_t cost = key.size() + kEntryBytes;
      if (t.addr_bytes + cost > kTableBytes) continue;
      t.addr_bytes += cost;
      t.addrs.emplace(std::move(key), r.ip);
    } else if (r.typ == md::kTypeSRV) {
      std::string owner = lowerUTF8(r.name);
      const std::string* svc = nullptr;
      for (std::size_t i = 0; i < types.size(); ++i) {
        if (owner.ends_with(suffixes[i])) svc = &types[i];  // the last match wins
      }
      if (!svc) continue;
      // Both tables hold the owner; a replaced entry gives back what its target took.
      std::size_t held = 0;
      if (auto old = t.instances.find(r.name); old != t.instances.end())
        held = 2 * (r.name.size() + kEntryBytes) + old->second.host.size();
      const std::size_t cost = 2 * (r.name.size() + kEntryBytes) + r.target.size();
      if (t.inst_bytes - held + cost > kTableBytes) continue;
      t.inst_bytes = t.inst_bytes - held + cost;
      t.instances[r.name] = inst{*svc, r.target, r.port};
      t.senders[r.name] = from;
    }
  }
}

std::vector<MDNSService> services(const tables& t) {
  std::vector<MDNSService> out;
  out.reserve(t.instances.size());
  for (const auto& [key, in] : t.instances) {
    address_v4 addr = t.senders.at(key);
    if (auto a = t.addrs.find(lowerUTF8(in.host)); a != t.addrs.end() && a->second) {
      addr = address_v4(*a->second);
    }
    std::string name = key;
    // Unlike the match above, this suffix test counts letter case.
    std::string suffix = "." + in.svc + std::string(kDomain);
    if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    out.push_back(MDNSService{in.svc, std::move(name),
                              platform::JoinHostPort(addr.to_string(), std::to_string(in.port))});
  }
  return out;
}

// One question per type on the socket's current multicast interface; the first send error
// ends them (the types after it are not asked) and is returned.
platform::Task<boost::system::error_code> ask(udp::socket& sock,
                                              const std::vector<std::string>& types,
                                              Refusals* refusals) {
  static const NetList kNoNets;
  const udp::endpoint group(kGroup, kPort);
  for (const std::string& t : types) {
    auto q = md::query(t + std::string(kDomain));
    auto [err, n] = co_await sock.async_send_to(asio::buffer(q), group, platform::use_tuple);
    if (err) {
      if (refusals) refusals->Note(err, kGroup.to_bytes(), kNoNets);
      co_return err;
    }
  }
  co_return boost::system::error_code{};
}

}  // namespace

platform::Task<platform::Result<std::vector<MDNSService>>> Browse(
    std::vector<std::string> types, std::chrono::steady_clock::duration timeout,
    std::vector<std::array<std::uint8_t, 4>> interfaces, Refusals* refusals) {
  auto ex = co_await asio::this_coro::executor;

  // No group join and no TTL of its own. Responders answer a question from a port other than
  // 5353 by unicast to that port (RFC 6762 section 6.7), so only those answers arrive here.
  udp::socket sock(ex);
  boost::system::error_code ec;
  if (sock.open(udp::v4(), ec); ec) co_return socketError("socket", ec);
  if (sock.bind(udp::endpoint(address_v4::any(), 0), ec); ec) {
    co_return socketError("bind 0.0.0.0:0", ec);
  }

  // The browse fails only when no interface could ask all its questions; it then returns the
  // first send error.
  bool asked = false, any_interface = false;
  boost::system::error_code first;
  auto note = [&](const boost::system::error_code& err) {
    if (!err) asked = true;
    if (err && !first) first = err;
  };
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const auto& addr = interfaces[i];
    // An address listed twice names one interface, asked once.
    if (std::find(interfaces.begin(), interfaces.begin() + i, addr) != interfaces.begin() + i) {
      continue;
    }
    // Fails (EADDRNOTAVAIL) for an address that is no interface of this computer.
    if (sock.set_option(asio::ip::multicast::outbound_interface(address_v4(addr)), ec); ec) {
      continue;
    }
    any_interface = true;
    note(co_await ask(sock, types, refusals));
  }
  if (!any_interface) note(co_await ask(sock, types, refusals));
  if (!asked) co_return socketError("sendto 224.0.0.251:5353", first);

  // The listening time counts from the last send; its end cancels the receive.
  auto listening = platform::WithTimeout(platform::Context(), ex, timeout).first;
  auto watch = listening.OnDone([&sock] {
    boost::system::error_code ignored;
    sock.cancel(ignored);
  });

  std::vector<std::string> suffixes;
  for (const std::string& t : types) suffixes.push_back(lowerUTF8(t) + std::string(kDomain));

  tables t;
  std::vector<std::uint8_t> buf(kReceiveBuffer);
  // A listening time already over ends the collection before any receive, as a read deadline
  // would.
  while (!listening.Done()) {
    udp::endpoint from;
    auto [err, n] = co_await sock.async_receive_from(asio::buffer(buf), from, platform::use_tuple);
    if (err) break;
    auto parsed = md::parse(md::Bytes(buf.data(), n));
    if (!parsed.status) continue;  // a datagram that does not parse is ignored whole
    learn(types, suffixes, parsed.records, from.address().to_v4(), t);
  }
  co_return services(t);
}

}  // namespace netx
