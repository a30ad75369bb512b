#include "tests/support/lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

extern char** environ;

namespace lab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Policy-routing table that holds the black-hole route; no lab namespace uses it otherwise.
constexpr const char* kBlackHoleTable = "198";
// How often a reader thread looks whether it should give up on a pipe.
constexpr int kReaderPollMs = 100;
const fs::path kNetnsDir = "/run/netns";
const fs::path kNetnsEtc = "/etc/netns";

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string joinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Starts argv in a process group of its own, stdin from /dev/null, stdout (and stderr when
// merge) into a pipe; returns the pid and the pipe's read end.
std::pair<pid_t, Fd> spawn(const std::vector<std::string>& argv, bool merge) {
  int p[2];
  if (pipe(p) != 0) throw Error(errnoText("pipe"));
  Fd rd(p[0]), wr(p[1]);
  // Neither end may live on in a child; the write end reaches this one through dup2 only.
  fcntl(p[0], F_SETFD, FD_CLOEXEC);
  fcntl(p[1], F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.Get(), 1);
  if (merge) posix_spawn_file_actions_adddup2(&fa, wr.Get(), 2);
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 34)
  // Nothing of the test's own (sockets made without close-on-exec) lives on in the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only what the file actions set up is inherited
#endif
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw Error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return {pid, std::move(rd)};
}

void writeFile(const fs::path& path, std::string_view text) {
  std::ofstream f(path);
  f << text;
  f.close();
  if (!f) throw Error("cannot write " + path.string());
}

std::vector<std::string> inNamespace(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> full{"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

void deleteNamespace(const std::string& ns) {
  auto out = Exec({"ip", "netns", "del", ns});
  if (out.status != 0) std::cerr << "lab: ip netns del " << ns << ": " << out.text;
  std::error_code ignored;
  fs::remove_all(kNetnsEtc / ns, ignored);
}

// Namespaces "zrt-<pid>-..." whose process has gone (a crashed or killed test run).
void removeStale() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kNetnsDir, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("zrt-", 0) != 0) continue;
    auto dash = name.find('-', 4);
    if (dash == std::string::npos || dash == 4) continue;
    std::string digits = name.substr(4, dash - 4);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
    deleteNamespace(name);
  }
}

}  // namespace

Output Exec(const std::vector<std::string>& argv) {
  Output out;
  pid_t pid = -1;
  Fd rd;
  try {
    std::tie(pid, rd) = spawn(argv, true);
  } catch (const Error& e) {
    out.text = e.what();
    return out;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(rd.Get(), buf, sizeof buf);
    if (n > 0) {
      out.text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

bool UnshareNetwork() {
#if defined(__linux__)
  return unshare(CLONE_NEWNET) == 0;
#else
  errno = ENOSYS;
  return false;
#endif
}

int CloexecSocket(int domain, int type) {
  int fd = socket(domain, type, 0);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

const std::string& Unavailable() {
  static const std::string why = []() -> std::string {
#if !defined(__linux__)
    return "network namespaces exist only on Linux";
#endif
    if (geteuid() != 0) return "not running as root";
    removeStale();
    std::string probe = "zrt-" + std::to_string(getpid()) + "-probe";
    Output out = Exec({"ip", "netns", "add", probe});
    if (out.status != 0) return "`ip netns add` failed: " + out.text;
    deleteNamespace(probe);
    return "";
  }();
  return why;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

// ---- Process ----

Process::Process(pid_t pid, Fd output) : pid_(pid), out_(std::move(output)) {
  reader_ = std::thread([this] { readLoop(); });
}

Process::~Process() { Stop(); }

void Process::readLoop() {
  char buf[4096];
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stop_reading_) break;
    }
    pollfd p{out_.Get(), POLLIN, 0};
    int r = poll(&p, 1, kReaderPollMs);
    if (r <= 0) continue;
    ssize_t n = read(out_.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lk(mu_);
    if (n <= 0) break;
    text_.append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  std::lock_guard lk(mu_);
  eof_ = true;
  changed_.notify_all();
}

std::string Process::Output() const {
  std::lock_guard lk(mu_);
  return text_;
}

bool Process::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, timeout, [&] {
    return text_.find(text) != std::string::npos || eof_;
  }) && text_.find(text) != std::string::npos;
}

bool Process::reap(bool block) {
  if (status_) return true;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    status_ = r == pid_ ? st : -1;
    return true;
  }
  return false;
}

bool Process::Running() { return !reap(false); }

int Process::Stop(int sig, std::chrono::milliseconds grace) {
  if (!reap(false)) {
    kill(-pid_, sig);
    auto until = std::chrono::steady_clock::now() + grace;
    while (!reap(false) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    if (!reap(false)) {
      kill(-pid_, SIGKILL);
      reap(true);
    }
  }
  if (reader_.joinable()) {
    {
      // Let the reader take what the process wrote last; a grandchild that escaped the
      // group may hold the pipe open, so do not wait for its end for long.
      std::unique_lock lk(mu_);
      changed_.wait_for(lk, 500ms, [&] { return eof_; });
      stop_reading_ = true;
    }
    reader_.join();
  }
  return *status_;
}

// ---- Lab ----

Lab::Lab() = default;

Lab::~Lab() {
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) (*it)->Stop();
  processes_.clear();
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) deleteNamespace(*it);
}

std::string Lab::Namespace(std::string_view tag, NamespaceOptions opt) {
  static std::atomic<int> seq{0};
  std::string name =
      "zrt-" + std::to_string(getpid()) + "-" + std::to_string(++seq) + "-" + std::string(tag);
  auto out = ::lab::Exec({"ip", "netns", "add", name});
  if (out.status != 0) throw Error("ip netns add " + name + ": " + out.text);
  namespaces_.push_back(name);
  if (!opt.ipv6 && fs::exists("/proc/sys/net/ipv6")) {
    // /proc/sys/net shows the namespace of the thread that opens it.
    RunIn(name, [] {
      writeFile("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
      writeFile("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
    });
  }
  Ip(name, {"link", "set", "lo", "up"});
  return name;
}

void Lab::Veth(const std::string& ns_a, const std::string& if_a, const std::string& ns_b,
               const std::string& if_b) {
  // Created from inside ns_a with its peer placed straight into ns_b: neither end ever
  // exists in the root namespace.
  Ip(ns_a, {"link", "add", if_a, "type", "veth", "peer", "name", if_b, "netns", ns_b});
  Ip(ns_a, {"link", "set", if_a, "up"});
  Ip(ns_b, {"link", "set", if_b, "up"});
}

std::string Lab::Switch(std::string_view tag) {
  std::string ns = Namespace(tag);
  // Snooping would keep mDNS from namespaces that never joined the group.
  Ip(ns, {"link", "add", kBridge, "type", "bridge", "mcast_snooping", "0"});
  Ip(ns, {"link", "set", kBridge, "up"});
  return ns;
}

void Lab::Plug(const std::string& sw, const std::string& ns, const std::string& ifname) {
  std::string port = "p" + std::to_string(++switch_ports_);
  Veth(sw, port, ns, ifname);
  Ip(sw, {"link", "set", port, "master", kBridge});
}

void Lab::Address(const std::string& ns, const std::string& ifname, const std::string& cidr) {
  Ip(ns, {"addr", "add", cidr, "dev", ifname});
}

void Lab::BlackHole(const std::string& ns, const std::string& addr) {
  Ip(ns, {"rule", "add", "from", addr, "lookup", kBlackHoleTable});
  Ip(ns, {"route", "replace", "blackhole", "default", "table", kBlackHoleTable});
}

void Lab::MulticastRoute(const std::string& ns, const std::string& ifname) {
  Ip(ns, {"route", "add", "224.0.0.0/4", "dev", ifname});
}

void Lab::ResolvConf(const std::string& ns, std::string_view text) {
  fs::create_directories(kNetnsEtc / ns);
  writeFile(kNetnsEtc / ns / "resolv.conf", text);
}

Output Lab::Ip(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = ::lab::Exec(argv);
  if (out.status != 0) throw Error(joinArgs(argv) + ": " + out.text);
  return out;
}

Output Lab::Exec(const std::string& ns, const std::vector<std::string>& argv) {
  return ::lab::Exec(inNamespace(ns, argv));
}

Process& Lab::Start(const std::string& ns, const std::vector<std::string>& argv, StartOptions opt) {
  auto [pid, rd] = spawn(inNamespace(ns, argv), opt.merge_stderr);
  processes_.push_back(std::make_unique<Process>(pid, std::move(rd)));
  return *processes_.back();
}

Fd Lab::ListenTCP(const std::string& ns, const std::string& host, int port, int backlog) {
  return RunIn(ns, [&] {
    Fd fd(CloexecSocket(AF_INET, SOCK_STREAM));
    if (!fd) throw Error(errnoText("socket"));
    int one = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) throw Error("bad address " + host);
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw Error(errnoText("bind " + host + ":" + std::to_string(port) + " in " + ns));
    if (listen(fd.Get(), backlog) != 0) throw Error(errnoText("listen"));
    return fd;
  });
}

void Lab::Enter(const std::string& ns) {
  const fs::path path = kNetnsDir / ns;
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw Error(errnoText("open " + path.string()));
#if defined(__linux__)
  if (setns(fd.Get(), CLONE_NEWNET) != 0) throw Error(errnoText("setns " + ns));
#else
  throw Error("network namespaces exist only on Linux");
#endif
  // Never let a caller's code run in the wrong namespace, whatever went wrong above.
  struct stat want {
  }, got{};
  if (fstat(fd.Get(), &want) != 0 || stat("/proc/thread-self/ns/net", &got) != 0 ||
      want.st_ino != got.st_ino || want.st_dev != got.st_dev)
    throw Error("thread did not enter namespace " + ns);
}

HomeNetwork::HomeNetwork(Lab& lab)
    : home(lab.Namespace("home")), lan1(lab.Namespace("lan1")), lan2(lab.Namespace("lan2")) {
  lab.Veth(home, kHomeLan1If, lan1, kDeviceIf);
  lab.Veth(home, kHomeLan2If, lan2, kDeviceIf);
  lab.Address(home, kHomeLan1If, std::string(kHomeLan1Addr) + "/24");
  lab.Address(home, kHomeLan2If, std::string(kHomeLan2Addr) + "/24");
}

}  // namespace lab
