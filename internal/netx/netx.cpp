// The local networks and the target policy; the sweep lives in sweep.cpp.
#include "internal/netx/netx.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/platform/net/hostport.h"
#include "internal/platform/net/ip.h"
#include "internal/platform/os/netmask.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/space.h"

namespace netx {
namespace {

std::vector<std::uint8_t> maskOfPrefix(int prefix, int bits) {
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(bits / 8), 0);
  for (int i = 0; i < prefix; ++i) mask[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return mask;
}

std::optional<Net> netOf(const ifaddrs& ifa) {
  if (!ifa.ifa_addr || !ifa.ifa_netmask) return std::nullopt;
  Net n;
  if (ifa.ifa_addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr);
    std::memcpy(n.addr.data(), &a->sin_addr, 4);
    n.mask = platform::os::Netmask(*ifa.ifa_netmask, AF_INET);
  } else if (ifa.ifa_addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_addr);
    platform::IPv6Bytes b;
    std::memcpy(b.data(), &a->sin6_addr, 16);
    auto v4 = platform::To4(b);
    if (!v4) return std::nullopt;
    n.addr = *v4;
    n.mask = platform::os::Netmask(*ifa.ifa_netmask, AF_INET6);
  } else {
    return std::nullopt;
  }
  if (!platform::IsPrivate(n.addr)) return std::nullopt;
  return n;
}

}  // namespace

bool Contains(const Net& n, const std::array<std::uint8_t, 4>& ip) {
  std::size_t off = 0;
  if (n.mask.size() == 16)
    off = 12;
  else if (n.mask.size() != 4)
    return false;
  for (std::size_t i = 0; i < 4; ++i)
    if ((ip[i] & n.mask[off + i]) != (n.addr[i] & n.mask[off + i])) return false;
  return true;
}

Nets LocalNets() {
  auto nets = std::make_shared<NetList>();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return nets;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, freeifaddrs);

  // getifaddrs lists the links first and then the addresses family by family, so an
  // interface's IPv4-mapped IPv6 addresses would trail every IPv4 address; group by interface
  // (in the order the links were listed) to keep interface order, then address order.
  // The kernel resolves an IPv4 label such as "eth0:1" to its interface.
  std::vector<unsigned> links;  // interface indexes in the system's order
  auto rankOf = [&](const char* name) {
    unsigned index = if_nametoindex(name);
    auto it = std::find(links.begin(), links.end(), index);
    if (index == 0 || it == links.end()) {
      links.push_back(index);
      return links.size() - 1;
    }
    return static_cast<std::size_t>(it - links.begin());
  };
  std::vector<std::pair<std::size_t, Net>> found;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    std::size_t rank = rankOf(ifa->ifa_name);
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    if (auto n = netOf(*ifa)) found.emplace_back(rank, std::move(*n));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  nets->reserve(found.size());
  for (auto& [rank, n] : found) nets->push_back(std::move(n));
  return nets;
}

std::shared_ptr<Interfaces> SystemInterfaces() {
  struct System final : Interfaces {
    Nets LocalNets() override { return netx::LocalNets(); }
  };
  return std::make_shared<System>();
}

std::optional<Net> ParseNet(std::string_view text) {
  auto cidr = platform::ParseCIDR(platform::TrimSpace(text));
  if (!cidr) return std::nullopt;
  auto v4 = platform::To4(cidr->ip.bytes);
  if (!v4) return std::nullopt;
  return Net{*v4, maskOfPrefix(cidr->prefix, cidr->bits)};
}

int PrefixLength(const std::vector<std::uint8_t>& mask) {
  int ones = 0;
  std::size_t i = 0;
  for (; i < mask.size() && mask[i] == 0xff; ++i) ones += 8;
  if (i < mask.size()) {
    std::uint8_t b = mask[i];
    for (; b & 0x80; b = static_cast<std::uint8_t>(b << 1)) ++ones;
    if (b != 0) return 0;
    for (++i; i < mask.size(); ++i)
      if (mask[i] != 0) return 0;
  }
  return ones;
}

std::vector<std::string> CIDRs(const NetList& nets) {
  std::vector<std::string> out;
  out.reserve(nets.size());
  for (const Net& n : nets)
    out.push_back(platform::FormatIPv4(n.addr) + "/" + std::to_string(PrefixLength(n.mask)));
  return out;
}

platform::Status Allowed(std::string_view target, const NetList& nets) {
  auto hp = platform::SplitHostPort(target);
  if (!hp) return platform::Fail("bad target " + platform::Quote(target));
  const std::string& host = hp->host;

  auto v4 = platform::ParseIPv4Host(host);
  if (!v4 || !platform::IsPrivate(*v4))
    return platform::Fail("target " + host + " is not a private IPv4 address");

  if (std::none_of(nets.begin(), nets.end(), [&](const Net& n) { return Contains(n, *v4); }))
    return platform::Fail("target " + host + " is outside the local network");
  // Any address of this computer, whichever entry holds it: with two interfaces on one network
  // (Wi-Fi and Ethernet to one router), the second address reaches this computer's own services
  // as surely as the first.
  if (std::any_of(nets.begin(), nets.end(), [&](const Net& n) { return n.addr == *v4; }))
    return platform::Fail("target " + host + " is this computer");
  return {};
}

}  // namespace netx
