// A network-namespace lab for tests that need a LAN: namespaces, veth links, bridges,
// addresses, routes and processes that exist only as long as one Lab object, so that test
// traffic never reaches the machine's real network. Needs root; ZRT_REQUIRE_LAB() skips the
// test when namespaces cannot be made here.
//
// Every namespace gets its loopback up, IPv6 off (before any link exists, so no router or
// neighbour chatter) and no default route: a packet to an address outside the lab fails
// locally. veth ends are created directly inside their namespaces, never in the root one.
//
//   ZRT_REQUIRE_LAB();
//   lab::Lab lab;
//   lab::HomeNetwork net(lab);                 // home on 192.168.77.0/24 and 10.77.0.0/24
//   lab.Address(net.lan1, lab::kDeviceIf, "192.168.77.10/24");
//   lab::Fd device = lab.ListenTCP(net.lan1, "192.168.77.10", 5555);
//   auto nets = lab.RunIn(net.home, [] { return netx::LocalNets(); });
//
// RunIn runs a function on a fresh thread that has entered the namespace; sockets made there
// stay in that namespace whichever thread later uses them. So one test event loop can serve
// a fake device (socket made in the device's namespace) and drive the code under test (run
// in the home namespace), e.g. lab.RunIn(net.home, [&] { io.run(); }).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace lab {

// A lab command that failed, with its output; GoogleTest reports it as the test's failure.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Why no lab can be made here (not root, `ip netns add` fails), or empty when it can. Checked
// once per process; also removes namespaces left behind by lab processes that no longer run.
const std::string& Unavailable();

#define ZRT_REQUIRE_LAB()                                              \
  do {                                                                 \
    if (const std::string& why_ = ::lab::Unavailable(); !why_.empty()) \
      GTEST_SKIP() << "network namespace lab unavailable: " << why_;   \
  } while (0)

// Moves the calling thread, and the threads it starts afterwards, into a new network namespace
// whose only link is a loopback interface that is down; false with errno set when it cannot
// (ENOSYS where the system has no network namespaces).
bool UnshareNetwork();

// A socket with close-on-exec set, so that the programs a test starts do not hold it (portable
// where SOCK_CLOEXEC is not).
int CloexecSocket(int domain, int type);

// The result of a command run to its end: exit status (-1 when it did not exit normally) and
// its standard output and error together.
struct Output {
  int status = -1;
  std::string text;
};

// Runs argv (no shell) to its end; a program that cannot be started gives status -1.
Output Exec(const std::vector<std::string>& argv);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int Get() const { return fd_; }
  // Hands the descriptor over, e.g. to asio::ip::tcp::acceptor(io, tcp::v4(), fd.Release()).
  int Release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A child process in its own process group, its output captured by a reader thread.
class Process {
 public:
  Process(pid_t pid, Fd output);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // Stop()

  pid_t Pid() const { return pid_; }
  // Everything the process has written so far.
  std::string Output() const;
  // Waits until the output contains text; false when the time runs out or the process ends
  // without writing it.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout);
  // Whether the process has not yet exited (it is reaped if it has).
  bool Running();
  // Signals the whole process group, waits up to grace, then kills it; returns the exit
  // status as waitpid gives it (or the one already collected).
  int Stop(int sig = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  void readLoop();
  bool reap(bool block);

  pid_t pid_;
  Fd out_;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  bool eof_ = false;
  bool stop_reading_ = false;
  std::thread reader_;
};

struct StartOptions {
  bool merge_stderr = true;  // capture standard error with standard output
};

// The bridge's name inside a Switch namespace.
inline constexpr const char* kBridge = "br0";

struct NamespaceOptions {
  bool ipv6 = false;  // leave IPv6 on (for tests about IPv6 addresses on lab links)
};

// Not thread-safe: build and tear down a lab from one thread (RunIn's threads only run fn).
class Lab {
 public:
  Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;
  // Stops every process it started, then deletes its namespaces (their links go with them).
  ~Lab();

  // A new namespace named "zrt-<pid>-<n>-<tag>"; returns that name.
  std::string Namespace(std::string_view tag, NamespaceOptions opt = {});

  // A veth pair with end if_a in ns_a and if_b in ns_b (the same namespace is allowed), both up.
  void Veth(const std::string& ns_a, const std::string& if_a, const std::string& ns_b,
            const std::string& if_b);
  // A namespace holding the bridge kBridge, with multicast snooping off, so that several
  // namespaces plugged into it share one LAN.
  std::string Switch(std::string_view tag);
  // Connects ns to the switch through a veth whose end in ns is ifname (up, no address).
  void Plug(const std::string& sw, const std::string& ns, const std::string& ifname);

  void Address(const std::string& ns, const std::string& ifname, const std::string& cidr);
  // Makes every TCP connect to addr (an address of ns) time out: it answers ARP but its
  // replies are dropped by a policy route.
  void BlackHole(const std::string& ns, const std::string& addr);
  // The route that sending to 224.0.0.251 needs.
  void MulticastRoute(const std::string& ns, const std::string& ifname);
  // /etc/netns/<ns>/resolv.conf, seen by processes started with Start or Exec; removed with
  // the namespace.
  void ResolvConf(const std::string& ns, std::string_view text);

  // `ip -n <ns> args...`; throws Error when it fails.
  Output Ip(const std::string& ns, const std::vector<std::string>& args);
  // Runs argv in ns (`ip netns exec`) to its end; the status is left to the caller.
  Output Exec(const std::string& ns, const std::vector<std::string>& argv);
  // Starts argv in ns (`ip netns exec`, which execs in place, so Pid() is the program's).
  // The Lab owns the process: it is stopped and waited for at the latest in ~Lab.
  Process& Start(const std::string& ns, const std::vector<std::string>& argv,
                 StartOptions opt = {});

  // An IPv4 TCP socket in ns, bound to host:port and listening.
  Fd ListenTCP(const std::string& ns, const std::string& host, int port, int backlog = 512);

  // Runs fn on a new thread that has entered ns and returns its result (exceptions, GoogleTest
  // failures included, pass through). fn never runs in any other namespace.
  template <class F>
  auto RunIn(const std::string& ns, F&& fn) -> std::remove_cvref_t<std::invoke_result_t<F&>> {
    using R = std::remove_cvref_t<std::invoke_result_t<F&>>;
    std::exception_ptr err;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    std::thread t([&] {
      try {
        Enter(ns);
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        err = std::current_exception();
      }
    });
    t.join();
    if (err) std::rethrow_exception(err);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
  }

  // Moves the calling thread into ns, checking that it got there; throws Error otherwise.
  static void Enter(const std::string& ns);

 private:
  std::vector<std::string> namespaces_;
  std::vector<std::unique_ptr<Process>> processes_;
  int switch_ports_ = 0;
};

// The common lab: a home namespace (this computer) with one leg on each of two LANs, and one
// namespace at the other end of each, to which tests add the devices' addresses.
//
//   home  lan1 192.168.77.2/24 ── eth0  lan1 (devices 192.168.77.x)
//   home  lan2 10.77.0.2/24    ── eth0  lan2 (devices 10.77.0.x)
inline constexpr const char* kHomeLan1If = "lan1";
inline constexpr const char* kHomeLan2If = "lan2";
inline constexpr const char* kHomeLan1Addr = "192.168.77.2";
inline constexpr const char* kHomeLan2Addr = "10.77.0.2";
inline constexpr const char* kDeviceIf = "eth0";

struct HomeNetwork {
  explicit HomeNetwork(Lab& lab);
  std::string home;  // namespace names
  std::string lan1;
  std::string lan2;
};

}  // namespace lab
