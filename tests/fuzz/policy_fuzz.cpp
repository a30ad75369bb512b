// libFuzzer target for the target policy and the "-nets" entries. The first bytes build a list
// of local networks (a count, then per entry a mask length selector, the address and the mask),
// the rest is the target that the service names. Allowed must answer with one of its four
// refusals, each naming the target as written; ParseNet of the whole input must give an entry
// that the policy then recognises as this computer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/netx/netx.h"
#include "internal/platform/net/hostport.h"
#include "internal/platform/net/ip.h"
#include "internal/platform/text/quote.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Takes bytes from the front of the input; zero once it is used up.
struct Reader {
  std::string_view in;
  std::uint8_t Byte() {
    if (in.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    return b;
  }
};

netx::NetList ReadNets(Reader& r) {
  netx::NetList nets;
  const int count = r.Byte() % 4;
  for (int i = 0; i < count; ++i) {
    // Masks of 4 and 16 bytes come from the system and the option; any other length must
    // match nothing rather than read out of bounds.
    static constexpr std::size_t kMaskSizes[] = {4, 16, 4, 0, 3, 17};
    const std::size_t len = kMaskSizes[r.Byte() % std::size(kMaskSizes)];
    netx::Net n;
    for (auto& b : n.addr) b = r.Byte();
    n.mask.resize(len);
    for (auto& b : n.mask) b = r.Byte();
    nets.push_back(std::move(n));
  }
  return nets;
}

void CheckAllowed(std::string_view target, const netx::NetList& nets) {
  auto st = netx::Allowed(target, nets);
  auto hp = platform::SplitHostPort(target);
  if (!hp) {
    check(!st && st.error().text == "bad target " + platform::Quote(target));
    return;
  }
  auto ip = platform::ParseIP(hp->host);
  auto v4 = ip ? platform::To4(ip->bytes) : std::nullopt;
  const std::string prefix = "target " + hp->host + " is ";
  if (!v4 || !platform::IsPrivate(*v4)) {
    check(!st && st.error().text == prefix + "not a private IPv4 address");
    return;
  }
  bool ours = false;
  for (const auto& n : nets) ours = ours || n.addr == *v4;
  // No address of ours is ever a target, whichever entry holds it.
  if (st) {
    check(!ours);
    return;
  }
  const std::string& text = st.error().text;
  check(text == prefix + "this computer" || text == prefix + "outside the local network");
  // "this computer" only for an address of ours.
  if (text == prefix + "this computer") check(ours);
}

void CheckParseNet(std::string_view text) {
  auto net = netx::ParseNet(text);
  if (!net) return;
  check(net->mask.size() == 4 || net->mask.size() == 16);
  const int prefix = netx::PrefixLength(net->mask);
  // The mask is made from a prefix: its ones all come first.
  int ones = 0;
  for (auto b : net->mask) ones += __builtin_popcount(b);
  check(ones == prefix);
  const std::string cidr = netx::CIDRs({*net}).front();
  if (net->mask.size() == 4) check(netx::ParseNet(cidr) == net);
  // An entry's own address always lies in its network.
  const std::string self = platform::FormatIPv4(net->addr) + ":5555";
  auto st = netx::Allowed(self, {*net});
  check(!st);
  check(st.error().text == "target " + platform::FormatIPv4(net->addr) +
                               (platform::IsPrivate(net->addr) ? " is this computer"
                                                               : " is not a private IPv4 address"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Reader r{text};
  const netx::NetList nets = ReadNets(r);
  CheckAllowed(r.in, nets);
  CheckAllowed(text, nets);
  CheckParseNet(text);
  return 0;
}
