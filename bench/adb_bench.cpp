// adb benchmark driver (bench/adb.sh): Debian's adb client pushes and pulls a file of random
// bytes to the lab's TV three ways in one run, and prints the rates and their ratios:
//
//   direct      adb in the lab's home namespace → the TV at 192.168.77.10:5555
//   tunnel      adb in home → the development service's technician port on home's loopback →
//               the agent's tunnel → the TV (everything inside one lab)
//   forwarded   adb on this computer → 127.0.0.1:PORT of `scripts/run --lab` (the service here,
//               the agent in the demonstration's lab behind its forwarder) → the TV
//   relay       adb in home → socat (-b 32768, the agent's copy size) on home's loopback → the TV
//   relay x2    adb in home → socat → socat → the TV: as many processes on the path as the
//               tunnel has (the service's splice and the agent), the yardstick for its hops
//
//   adb_bench --run SCRIPTS_RUN [--mib 64] [--rounds 3]
//
// Rates are adb's own ("N bytes in T s"), in MB/s (10^6 bytes): the median of the rounds and
// their spread. Each round goes through the three paths in turn. Every pulled copy is compared
// with the pushed file. Needs root; every network it uses is a lab's or
// this computer's loopback.
#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <thread>

#include <unistd.h>

#include "tests/support/adb_client.h"
#include "tests/support/adb_lab.h"
#include "tests/support/byte_pattern.h"
#include "tests/support/http_probe.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using testsupport::AdbClient;

struct Options {
  std::string run_script;
  int mib = 64;
  int rounds = 3;
};

int run_page_port = 0;  // the demonstration's page, to end it

struct Rates {
  std::vector<double> push, pull;  // MB/s per round
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void Die(const std::string& why) {
  std::cerr << "adb_bench: " << why << "\n";
  std::exit(1);
}

// adb's own figure: "(67108864 bytes in 1.234s)".
double RateOf(const lab::Output& r) {
  std::smatch m;
  if (r.status != 0 ||
      !std::regex_search(r.text, m, std::regex(R"(\((\d+) bytes in ([0-9.]+)s\))")))
    Die("adb failed (" + std::to_string(r.status) + "): " + r.text);
  double secs = std::stod(m[2]);
  return secs > 0 ? std::stod(m[1]) / secs / 1e6 : 0;
}

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Connects serial and waits until adb sees it as a device.
void Online(AdbClient& adb, const std::string& serial) {
  std::string out;
  if (!adb.Connect(serial, &out)) Die("adb connect " + serial + ": " + out);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       adb.Run({"-s", serial, "get-state"}).text != "device\n";) {
    if (std::chrono::steady_clock::now() > until) Die(serial + " never came online");
    std::this_thread::sleep_for(50ms);
  }
}

// One push and one pull of the file through serial, the copy checked.
void Round(AdbClient& adb, const std::string& serial, const fs::path& dir, const std::string& bytes,
           Rates& r) {
  const fs::path up = dir / "up.bin", down = dir / "down.bin";
  r.push.push_back(
      RateOf(adb.Run({"-s", serial, "push", up.string(), "/data/local/tmp/bench.bin"}, 600s)));
  fs::remove(down);
  r.pull.push_back(
      RateOf(adb.Run({"-s", serial, "pull", "/data/local/tmp/bench.bin", down.string()}, 600s)));
  if (Slurp(down) != bytes)
    Die("the copy pulled through " + serial + " differs from the pushed file");
}

std::string Field(const std::string& text, const char* key) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  const json::value* f = v.as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : std::string();
}

// `scripts/run --lab` as a user starts it, driven as the user and the technician would: the
// consent signed on the page, then join and a tunnel on the console, all on this computer's
// loopback. Returns the tunnel's port here.
int StartDemo(testsupport::Process& run) {
  std::string text;
  std::smatch m;
  for (auto until = std::chrono::steady_clock::now() + 60s;; std::this_thread::sleep_for(100ms)) {
    text = run.Stdout();
    run.Stderr();  // drained, so that the agent's log lines never fill its pipe
    if (std::regex_search(
            text, m,
            std::regex(
                R"(User's page: +http://127\.0\.0\.1:(\d+)/\nTechnician console: +http://127\.0\.0\.1:(\d+)/)")))
      break;
    if (run.Wait(0ms) || std::chrono::steady_clock::now() > until)
      Die("scripts/run --lab did not come up:\n" + text + run.Stderr());
  }
  const int page = std::stoi(m[1]), console = std::stoi(m[2]);
  std::string digest = Field(testsupport::Get(page, "/api/consent").body, "sha256");
  if (digest.empty()) Die("no terms on the demonstration's page");
  json::object form{{"name", "Bench"},
                    {"phone", "+7 900 000-00-00"},
                    {"text_sha256", digest},
                    {"accepted_terms", true},
                    {"grey", false}};
  if (testsupport::Post(page, "/api/sign", json::serialize(form)).status != 200)
    Die("signing refused");
  std::string code;
  for (auto until = std::chrono::steady_clock::now() + 10s; code.empty();
       std::this_thread::sleep_for(50ms)) {
    code = Field(testsupport::Get(page, "/api/state").body, "code");
    if (std::chrono::steady_clock::now() > until) Die("no code on the demonstration's page");
  }
  const std::string c = json::serialize(json::string(code));
  if (testsupport::Post(console, "/api/join", "{\"code\":" + c + "}").status != 200)
    Die("join refused");
  auto r = testsupport::Post(console, "/api/tunnel",
                             "{\"code\":" + c + ",\"target\":\"192.168.77.10:5555\"}");
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (r.status != 200 || ec || !v.is_object()) Die("tunnel refused: " + r.raw);
  // The page's end button ends the demonstration afterwards.
  run_page_port = page;
  return static_cast<int>(v.as_object().at("port").to_number<std::int64_t>());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--run")
      o.run_script = v;
    else if (k == "--mib")
      o.mib = std::stoi(v);
    else if (k == "--rounds")
      o.rounds = std::stoi(v);
    else
      Die("unknown option " + k);
  }
  if (o.run_script.empty() || o.mib <= 0 || o.rounds <= 0)
    Die("usage: adb_bench --run SCRIPTS_RUN [--mib N] [--rounds N]");
  if (!testsupport::AdbInstalled()) Die("adb is not installed (scripts/setup)");
  if (const auto& why = lab::Unavailable(); !why.empty()) Die("no namespace lab here: " + why);

  char tmpl[] = "/tmp/zrt-adbbench-XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp failed");
  const fs::path dir = tmpl;
  const std::string bytes =
      testsupport::Pattern(std::random_device{}(), static_cast<std::size_t>(o.mib) << 20);
  std::ofstream(dir / "up.bin", std::ios::binary) << bytes;

  if (access("/usr/bin/socat", X_OK) != 0) Die("socat is missing (apt-get install socat)");
  // Both set-ups stand at once and every round goes through all three paths in turn, so that
  // whatever else runs on the machine weighs on each path alike.
  const std::string direct_serial = "192.168.77.10:5555";
  const std::string relay_serial = "127.0.0.1:5601", relay2_serial = "127.0.0.1:5602";
  std::string why;
  auto demo = testsupport::AdbLab::Start(&why);
  if (!demo) Die(why);
  auto port = demo->OpenTunnel("192.168.77.10:5555");
  if (!port) Die(port.error().text);
  auto lab_adb = AdbClient::Start(&demo->lab(), demo->home(), 5041, &why);
  if (!lab_adb) Die(why);
  auto socat = [&](int listen, const std::string& to) {
    demo->lab().Start(demo->home(), {"socat", "-b32768",
                                     "TCP4-LISTEN:" + std::to_string(listen) +
                                         ",bind=127.0.0.1,reuseaddr,fork,nodelay",
                                     "TCP4:" + to + ",nodelay"});
  };
  socat(5601, direct_serial);
  socat(5603, direct_serial);
  socat(5602, "127.0.0.1:5603");
  std::this_thread::sleep_for(300ms);  // socat has no ready line
  testsupport::Process run(o.run_script, {"--lab", "-no-browser"},
                           {{"ZRT_RUN_BUILT", "1"}, {"ZRT_BUILD_DIR", ZRT_BINARY_DIR}});
  const int forwarded_port = StartDemo(run);
  auto here_adb = AdbClient::Start(nullptr, "", 5042, &why);
  if (!here_adb) Die(why);

  const std::string tunnel_serial = "127.0.0.1:" + std::to_string(*port);
  const std::string forwarded_serial = "127.0.0.1:" + std::to_string(forwarded_port);
  Online(*lab_adb, direct_serial);
  Online(*lab_adb, tunnel_serial);
  Online(*lab_adb, relay_serial);
  Online(*lab_adb, relay2_serial);
  Online(*here_adb, forwarded_serial);
  Rates direct, tunnel, forwarded, relay, relay2;
  for (int i = 0; i < o.rounds; ++i) {
    Round(*lab_adb, direct_serial, dir, bytes, direct);
    Round(*lab_adb, relay_serial, dir, bytes, relay);
    Round(*lab_adb, relay2_serial, dir, bytes, relay2);
    Round(*lab_adb, tunnel_serial, dir, bytes, tunnel);
    Round(*here_adb, forwarded_serial, dir, bytes, forwarded);
  }
  here_adb.reset();
  lab_adb.reset();
  testsupport::Post(run_page_port, "/api/end", "");
  if (!run.Wait(15s)) Die("scripts/run did not end after the end button");
  demo.reset();
  fs::remove_all(dir);

  std::printf("adb push and pull of %d MiB, %d rounds: median (lowest-highest), MB/s\n", o.mib,
              o.rounds);
  std::printf("%-44s %22s %22s\n", "path", "push", "pull");
  auto cell = [](const std::vector<double>& v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f (%.0f-%.0f)", Median(v),
                  *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    return std::string(buf);
  };
  auto row = [&](const char* name, const Rates& r) {
    std::printf("%-44s %22s %22s\n", name, cell(r.push).c_str(), cell(r.pull).c_str());
  };
  row("direct (adb -> TV in the lab)", direct);
  row("relay (socat inside the lab)", relay);
  row("relay x2 (socat -> socat inside the lab)", relay2);
  row("tunnel (technician port inside the lab)", tunnel);
  row("forwarded (127.0.0.1:PORT of scripts/run)", forwarded);
  std::printf("through/direct:   push %.2f  pull %.2f\n", Median(tunnel.push) / Median(direct.push),
              Median(tunnel.pull) / Median(direct.pull));
  std::printf("relay/direct:     push %.2f  pull %.2f\n", Median(relay.push) / Median(direct.push),
              Median(relay.pull) / Median(direct.pull));
  std::printf("relay x2/direct:  push %.2f  pull %.2f\n", Median(relay2.push) / Median(direct.push),
              Median(relay2.pull) / Median(direct.pull));
  std::printf("tunnel/relay x2:  push %.2f  pull %.2f\n", Median(tunnel.push) / Median(relay2.push),
              Median(tunnel.pull) / Median(relay2.pull));
  std::printf("forwarder/tunnel: push %.2f  pull %.2f\n",
              Median(forwarded.push) / Median(tunnel.push),
              Median(forwarded.pull) / Median(tunnel.pull));
  return 0;
}
