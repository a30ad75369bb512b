// The namespace lab that the network tests stand on: that it stays isolated, that it goes
// away whole, and that its switch, multicast route, resolver file and processes work.
#include "tests/support/lab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;

sockaddr_in Addr(const char* host, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host, &sa.sin_addr);
  return sa;
}

// errno of a blocking connect (0 on success), in the calling thread's namespace.
int ConnectErrno(const char* host, int port) {
  lab::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto sa = Addr(host, port);
  return connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
}

TEST(Lab, NamespacesReachNothingOutside) {
  ZRT_REQUIRE_LAB();
  lab::Lab lab;
  lab::HomeNetwork net(lab);
  lab.RunIn(net.home, [] {
    // No default route: an outside address fails on the spot, it is never sent.
    EXPECT_EQ(ConnectErrno("8.8.8.8", 53), ENETUNREACH);
    std::ifstream f("/proc/sys/net/ipv6/conf/all/disable_ipv6");
    std::string v;
    f >> v;
    EXPECT_EQ(v, "1");
  });
  auto listener = lab.ListenTCP(net.lan1, "0.0.0.0", 7000);
  lab.Address(net.lan1, lab::kDeviceIf, "192.168.77.10/24");
  EXPECT_EQ(lab.RunIn(net.home, [] { return ConnectErrno("192.168.77.10", 7000); }), 0);
}

TEST(Lab, GoesAwayWholeWithItsProcesses) {
  ZRT_REQUIRE_LAB();
  std::string ns;
  pid_t pid = 0;
  {
    lab::Lab lab;
    ns = lab.Namespace("gone");
    lab.ResolvConf(ns, "nameserver 10.77.0.53\n");
    EXPECT_EQ(lab.Exec(ns, {"cat", "/etc/resolv.conf"}).text, "nameserver 10.77.0.53\n");
    auto& p = lab.Start(ns, {"sh", "-c", "echo ready; exec sleep 60"});
    ASSERT_TRUE(p.WaitFor("ready", 5s)) << p.Output();
    pid = p.Pid();
    EXPECT_TRUE(p.Running());
  }
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + ns));
  EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + ns));
  EXPECT_EQ(kill(pid, 0), -1) << "the lab's process outlived it";
}

TEST(Lab, StopLetsTheProcessFinishAndGivesItsStatus) {
  ZRT_REQUIRE_LAB();
  lab::Lab lab;
  auto ns = lab.Namespace("proc");
  auto& p = lab.Start(
      ns, {"sh", "-c", "trap 'echo bye; exit 3' TERM; echo up; while :; do sleep 0.05; done"});
  ASSERT_TRUE(p.WaitFor("up", 5s));
  int st = p.Stop();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);
  // The whole group gets the signal, so the shell may also report its sleep's end.
  EXPECT_TRUE(p.Output().starts_with("up\n")) << p.Output();
  EXPECT_TRUE(p.Output().ends_with("bye\n")) << p.Output();
  EXPECT_FALSE(p.Running());
}

// Two namespaces on one switch: unicast passes, and multicast does once the sender has its
// route (without it, sendto fails).
TEST(Lab, SwitchCarriesUnicastAndMulticast) {
  ZRT_REQUIRE_LAB();
  lab::Lab lab;
  auto sw = lab.Switch("sw");
  auto a = lab.Namespace("a");
  auto b = lab.Namespace("b");
  lab.Plug(sw, a, "eth0");
  lab.Plug(sw, b, "eth0");
  lab.Address(a, "eth0", "10.99.0.1/24");
  lab.Address(b, "eth0", "10.99.0.2/24");

  auto listener = lab.ListenTCP(b, "10.99.0.2", 7000);
  EXPECT_EQ(lab.RunIn(a, [] { return ConnectErrno("10.99.0.2", 7000); }), 0);

  lab::Fd rx = lab.RunIn(b, [] {
    lab::Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto any = Addr("0.0.0.0", 5353);
    EXPECT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ip_mreq m{};
    inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    inet_pton(AF_INET, "10.99.0.2", &m.imr_interface);
    EXPECT_EQ(setsockopt(fd.Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
    return fd;
  });
  auto sendTo = [](const char* text) {
    lab::Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto group = Addr("224.0.0.251", 5353);
    return sendto(fd.Get(), text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&group),
                  sizeof group) < 0
               ? errno
               : 0;
  };
  EXPECT_EQ(lab.RunIn(a, [&] { return sendTo("early"); }), ENETUNREACH);
  lab.MulticastRoute(a, "eth0");
  EXPECT_EQ(lab.RunIn(a, [&] { return sendTo("hello"); }), 0);

  pollfd p{rx.Get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1) << "the datagram did not cross the switch";
  char buf[16] = {};
  EXPECT_EQ(recv(rx.Get(), buf, sizeof buf - 1, 0), 5);
  EXPECT_STREQ(buf, "hello");
}

}  // namespace
