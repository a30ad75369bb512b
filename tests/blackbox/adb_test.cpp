// Debian's adb client through the whole demonstration in a namespace lab: the lab's device
// behind the agent, the development service and the agent in the home namespace, the user's
// consent signed on the agent's page routes and the tunnel opened on the technician's console;
// then adb, as the technician runs it, connects to the technician's port, runs shell commands
// and pushes and pulls 20 MiB of random bytes.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "tests/support/adb_client.h"
#include "tests/support/adb_lab.h"
#include "tests/support/byte_pattern.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AdbClient;
using testsupport::AdbLab;
namespace fs = std::filesystem;

constexpr int kAdbServerPort = 5041;          // the namespace is ours; any port would do
constexpr std::size_t kFileBytes = 20 << 20;  // several hundred adb blocks each way

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/zrt-adbtest-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The tunnel's counters on the console: bytes from the technician and towards them.
std::pair<std::int64_t, std::int64_t> Counted(const std::string& view) {
  boost::system::error_code ec;
  auto v = boost::json::parse(view, ec);
  if (ec || !v.is_object()) return {-1, -1};
  const auto& tunnels = v.as_object().at("tunnels").as_array();
  if (tunnels.size() != 1) return {-1, -1};
  const auto& t = tunnels[0].as_object();
  return {t.at("up").to_number<std::int64_t>(), t.at("down").to_number<std::int64_t>()};
}

TEST(AdbThroughTheTunnel, ConnectShellPushAndPullArriveWhole) {
  ZRT_REQUIRE_LAB();
  if (!testsupport::AdbInstalled()) GTEST_SKIP() << "adb is not installed (scripts/setup --test)";
  std::string why;
  auto demo = AdbLab::Start(&why);
  ASSERT_TRUE(demo) << why;
  auto port = demo->OpenTunnel(std::string(testsupport::kLabDeviceAddr) + ":" +
                               std::to_string(testsupport::kLabDevicePort));
  ASSERT_TRUE(port) << port.error().text;
  auto adb = AdbClient::Start(&demo->lab(), demo->home(), kAdbServerPort, &why);
  ASSERT_TRUE(adb) << why;

  const std::string serial = "127.0.0.1:" + std::to_string(*port);
  std::string out;
  ASSERT_TRUE(adb->Connect(serial, &out)) << out << "\nserver: " << adb->ServerLog();
  lab::Output state;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until;) {
    state = adb->Run({"-s", serial, "get-state"});
    if (state.text == "device\n") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(state.text, "device\n") << adb->ServerLog();

  struct {
    std::vector<std::string> args;
    int status;
    std::string text;
  } shells[] = {
      {{"echo", "hello"}, 0, "hello\n"},
      {{"getprop", "ro.product.model"}, 0, "Lab_TV\n"},
      {{"rm", "-rf", "/"},
       127,
       "lab-tv: rm: not here; this lab device answers only echo, getprop, ls and exit\n"},
  };
  for (const auto& c : shells) {
    std::vector<std::string> args{"-s", serial, "shell"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    lab::Output r = adb->Run(args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.text;
    EXPECT_EQ(r.text, c.text) << c.args[0];
  }

  TempDir tmp;
  const std::uint64_t seed = std::random_device{}();
  const std::string bytes = testsupport::Pattern(seed, kFileBytes);
  std::ofstream(tmp.path / "up.bin", std::ios::binary) << bytes;
  lab::Output push =
      adb->Run({"-s", serial, "push", (tmp.path / "up.bin").string(), "/data/local/tmp/"});
  ASSERT_EQ(push.status, 0) << push.text;
  EXPECT_NE(push.text.find("1 file pushed"), std::string::npos) << push.text;
  lab::Output pull =
      adb->Run({"-s", serial, "pull", "/data/local/tmp/up.bin", (tmp.path / "down.bin").string()});
  ASSERT_EQ(pull.status, 0) << pull.text;
  const std::string back = Slurp(tmp.path / "down.bin");
  ASSERT_EQ(back.size(), bytes.size());
  EXPECT_TRUE(back == bytes) << "the pulled file differs from the pushed one (seed " << seed << ")";

  // All of it went through the technician's port and the agent's tunnel.
  auto [up, down] = Counted(demo->AgentView());
  EXPECT_GT(up, static_cast<std::int64_t>(kFileBytes));
  EXPECT_GT(down, static_cast<std::int64_t>(kFileBytes));
}

}  // namespace
