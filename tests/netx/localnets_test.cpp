// LocalNets against interfaces that the test makes in a namespace of its own; the machine's
// real interfaces are never read.
#include <gtest/gtest.h>

#include "internal/netx/netx.h"
#include "tests/support/lab.h"

namespace netx {
void PrintTo(const Net& n, std::ostream* os) {
  *os << +n.addr[0] << "." << +n.addr[1] << "." << +n.addr[2] << "." << +n.addr[3] << " mask";
  for (auto b : n.mask) *os << " " << +b;
}
}  // namespace netx

namespace {

using netx::Net;
using netx::NetList;
using Mask = std::vector<std::uint8_t>;

const Mask k24{255, 255, 255, 0};

Mask Mask16(int ones) {
  Mask m(16, 0);
  for (int i = 0; i < ones; ++i) m[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return m;
}

NetList LocalNetsIn(lab::Lab& lab, const std::string& ns) {
  return *lab.RunIn(ns, [] { return netx::LocalNets(); });
}

// One namespace with every kind of address that must be taken or left out:
//   up1   (up)     public, private, second private, link-local, labelled alias, secondary,
//                  IPv6 unique-local and an IPv4-mapped IPv6 address
//   down1 (down)   private
//   up2   (up, no carrier: its peer is down)  private 172.16/12 and just outside it
//   tun0  (up, point-to-point, like a VPN)    private with a peer address
//   lo    (loopback)  a private alias
TEST(LocalNets, TakesPrivateIPv4OfUpInterfacesInSystemOrder) {
  ZRT_REQUIRE_LAB();
  lab::Lab lab;
  // IPv6 stays on here so that the IPv6 addresses below can exist; both ends of every link
  // are inside this one namespace, so nothing leaves it.
  const auto ns = lab.Namespace("ifs", {.ipv6 = true});
  lab.Veth(ns, "up1", ns, "down1");
  lab.Veth(ns, "up2", ns, "peer2");
  lab.Ip(ns, {"link", "set", "down1", "down"});
  lab.Ip(ns, {"link", "set", "peer2", "down"});

  for (const char* cidr : {"203.0.113.5/24", "192.168.50.2/24", "192.168.51.2/24", "169.254.3.4/16",
                           "192.168.50.3/24"})
    lab.Address(ns, "up1", cidr);
  lab.Ip(ns, {"addr", "add", "192.168.53.2/24", "dev", "up1", "label", "up1:x"});
  lab.Ip(ns, {"addr", "add", "fd00::5/64", "dev", "up1", "nodad"});
  lab.Ip(ns, {"addr", "add", "::ffff:192.168.52.2/120", "dev", "up1", "nodad"});
  lab.Address(ns, "down1", "10.60.0.2/24");
  lab.Address(ns, "up2", "172.16.5.5/12");
  lab.Address(ns, "up2", "172.32.0.1/16");
  lab.Address(ns, "lo", "192.168.99.1/32");
  bool tun = true;  // a machine without the tun driver still runs the rest
  try {
    lab.Ip(ns, {"tuntap", "add", "dev", "tun0", "mode", "tun"});
  } catch (const lab::Error&) {
    tun = false;
  }
  if (tun) {
    lab.Ip(ns, {"link", "set", "tun0", "up"});
    lab.Ip(ns, {"addr", "add", "10.8.0.2", "peer", "10.8.0.1/32", "dev", "tun0"});
  }

  // The system keeps a secondary address (192.168.50.3, same subnet as .50.2) behind the
  // primaries, and lists the IPv6 addresses after every interface's IPv4 ones; the result
  // follows interfaces first, then each interface's own order.
  NetList want{
      Net{{192, 168, 50, 2}, k24},         Net{{192, 168, 51, 2}, k24},
      Net{{192, 168, 53, 2}, k24},         Net{{192, 168, 50, 3}, k24},
      Net{{192, 168, 52, 2}, Mask16(120)}, Net{{172, 16, 5, 5}, {255, 240, 0, 0}},
  };
  if (tun) want.push_back(Net{{10, 8, 0, 2}, {255, 255, 255, 255}});
  EXPECT_EQ(LocalNetsIn(lab, ns), want);
}

TEST(LocalNets, EmptyWithoutPrivateIPv4) {
  ZRT_REQUIRE_LAB();
  lab::Lab lab;
  const auto ns = lab.Namespace("pub", {.ipv6 = true});
  lab.Veth(ns, "up1", ns, "up2");
  for (const char* cidr : {"8.8.4.4/24", "169.254.7.7/16", "100.64.0.9/10"})
    lab.Address(ns, "up1", cidr);
  lab.Ip(ns, {"addr", "add", "fd00::9/64", "dev", "up2", "nodad"});
  lab.Address(ns, "lo", "10.0.0.1/8");  // private, but loopback
  EXPECT_EQ(LocalNetsIn(lab, ns), NetList{});
}

TEST(LocalNets, HomeNetworkOfTheLab) {
  ZRT_REQUIRE_LAB();
  lab::Lab lab;
  lab::HomeNetwork net(lab);
  EXPECT_EQ(LocalNetsIn(lab, net.home),
            (NetList{Net{{192, 168, 77, 2}, k24}, Net{{10, 77, 0, 2}, k24}}));
}

}  // namespace
