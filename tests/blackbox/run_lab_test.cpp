// scripts/run --lab as a user runs it (with the build already made): two demonstrations side
// by side, each in a lab named after its run; the technician's port reaches the lab's TV from
// this computer's loopback; the end is shown on the console before the service stops; the
// script then leaves no namespace and no log behind, and keeps its log when it fails.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <filesystem>
#include <regex>
#include <thread>

#include "internal/platform/base/asio.h"
#include "tests/labdevice/adb_wire.h"
#include "tests/support/http_probe.h"
#include "tests/support/lab.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using testsupport::Process;

constexpr auto kStart = 30s;  // the sanitized binaries start in a few seconds
constexpr auto kEnd = 10s;    // the end, the console's last look and the lab's removal

std::string Field(const std::string& text, const char* key) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  const json::value* f = v.as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : std::string();
}

// One `scripts/run --lab -no-browser`, driven through its page and console on loopback.
struct Demo {
  std::unique_ptr<Process> run;
  int page = 0, console = 0;
  std::string logs, lab, code;
  int tunnel = 0;

  static std::unique_ptr<Demo> Start(std::vector<std::string> extra = {}) {
    auto d = std::make_unique<Demo>();
    std::vector<std::string> args{"--lab", "-no-browser"};
    args.insert(args.end(), extra.begin(), extra.end());
    d->run =
        std::make_unique<Process>(std::string(ZRT_SOURCE_DIR) + "/scripts/run", args,
                                  std::vector<std::pair<std::string, std::string>>{
                                      {"ZRT_RUN_BUILT", "1"}, {"ZRT_BUILD_DIR", ZRT_BINARY_DIR}});
    return d;
  }

  // Waits for the addresses it prints; false when it ends first or takes too long.
  bool Up() {
    std::smatch m;
    const std::regex lines(
        "network namespace (zrt-\\d+-run)-home[^]*User's page: +http://127\\.0\\.0\\.1:(\\d+)/\n"
        "Technician console: +http://127\\.0\\.0\\.1:(\\d+)/\nService log: "
        "+(\\S+)/service\\.log\n");
    for (auto until = std::chrono::steady_clock::now() + kStart;
         std::chrono::steady_clock::now() < until;) {
      std::string out = run->Stdout();
      run->Stderr();
      if (std::regex_search(out, m, lines)) {
        lab = m[1];
        page = std::stoi(m[2]);
        console = std::stoi(m[3]);
        logs = m[4];
        return true;
      }
      if (run->Wait(0ms)) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The user signs; the technician joins and opens a tunnel to the TV.
  void Tunnel() {
    std::string digest = Field(testsupport::Get(page, "/api/consent").body, "sha256");
    ASSERT_FALSE(digest.empty());
    json::object form{{"name", "Анна"},
                      {"phone", "+7 900 000-00-00"},
                      {"text_sha256", digest},
                      {"accepted_terms", true},
                      {"grey", false}};
    ASSERT_EQ(testsupport::Post(page, "/api/sign", json::serialize(form)).status, 200);
    for (auto until = std::chrono::steady_clock::now() + 10s; code.empty();
         std::this_thread::sleep_for(50ms)) {
      code = Field(testsupport::Get(page, "/api/state").body, "code");
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no code";
    }
    const std::string c = json::serialize(json::string(code));
    ASSERT_EQ(testsupport::Post(console, "/api/join", "{\"code\":" + c + "}").status, 200);
    auto r = testsupport::Post(console, "/api/tunnel",
                               "{\"code\":" + c + ",\"target\":\"192.168.77.10:5555\"}");
    ASSERT_EQ(r.status, 200) << r.raw;
    tunnel = static_cast<int>(json::parse(r.body).as_object().at("port").to_number<std::int64_t>());
  }

  std::string View() { return testsupport::Get(console, "/api/agent?code=" + code).body; }
};

bool NamespacesLeft(const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/run/netns", ec))
    if (e.path().filename().string().rfind(prefix + "-", 0) == 0) return true;
  return false;
}

// The device's CNXN answer through the technician's port on this computer: the banner.
std::string Handshake(int port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}, ec);
  if (ec) return "connect: " + ec.message();
  std::string hello = labdevice::Encode({labdevice::kCnxn, labdevice::kVersion, 1 << 20, "host::"});
  asio::write(s, asio::buffer(hello), ec);
  std::array<std::uint8_t, labdevice::kHeaderSize> head{};
  asio::read(s, asio::buffer(head), ec);
  if (ec) return "read: " + ec.message();
  auto h = labdevice::ReadHeader(head);
  if (!h) return h.error().text;
  std::string banner(h->length, '\0');
  asio::read(s, asio::buffer(banner), ec);
  return banner;
}

class RunLab : public ::testing::Test {
 protected:
  void SetUp() override { ZRT_REQUIRE_LAB(); }
};

TEST_F(RunLab, TwoRunsSideBySideEachEndingOnItsOwn) {
  auto a = Demo::Start(), b = Demo::Start();
  ASSERT_TRUE(a->Up()) << a->run->Stdout() << a->run->Stderr();
  ASSERT_TRUE(b->Up()) << b->run->Stdout() << b->run->Stderr();
  EXPECT_NE(a->lab, b->lab);
  a->Tunnel();
  b->Tunnel();
  for (Demo* d : {a.get(), b.get()})
    EXPECT_EQ(Handshake(d->tunnel).rfind("device::ro.product.name=lab_tv;", 0), 0u)
        << Handshake(d->tunnel);

  // The technician follows the agent on the console; the user ends the session.
  ASSERT_NE(a->View().find("\"ended\":false"), std::string::npos);
  ASSERT_EQ(testsupport::Post(a->page, "/api/end", "").status, 200);
  std::string last;
  for (auto until = std::chrono::steady_clock::now() + kEnd;
       std::chrono::steady_clock::now() < until;) {
    auto r = testsupport::Get(a->console, "/api/agent?code=" + a->code);
    if (r.status != 200) break;
    last = r.body;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(last.find("\"ended\":true"), std::string::npos)
      << "the service stopped before the console saw the end: " << last;
  EXPECT_EQ(a->run->Wait(kEnd), 0) << a->run->Stderr();
  EXPECT_FALSE(NamespacesLeft(a->lab));
  EXPECT_FALSE(fs::exists(a->logs)) << "a run that went well keeps no log";
  EXPECT_NE(Handshake(a->tunnel).rfind("connect: ", 0), std::string::npos)
      << "the ended run's port still accepts";

  // The other run goes on.
  EXPECT_TRUE(NamespacesLeft(b->lab));
  EXPECT_EQ(Handshake(b->tunnel).rfind("device::", 0), 0u);
  b->run->Signal(SIGTERM);
  EXPECT_TRUE(b->run->Wait(kEnd));
  EXPECT_FALSE(NamespacesLeft(b->lab));
}

TEST_F(RunLab, AFailedRunSaysSoAndKeepsItsLog) {
  auto d = Demo::Start({"-addr", "not-an-address"});
  EXPECT_EQ(d->run->Wait(kStart), 1);
  std::smatch m;
  std::string err = d->run->Stderr();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("the logs stay in (\\S+)"))) << err;
  EXPECT_TRUE(fs::exists(fs::path(m[1].str()) / "service.log"));
  EXPECT_NE(err.find("not-an-address"), std::string::npos) << "the agent's own reason is shown";
  EXPECT_FALSE(NamespacesLeft("zrt-" + std::to_string(d->run->pid()) + "-run"));
  fs::remove_all(m[1].str());
}

}  // namespace
