// Hostile peers against the built agent: a service that breaks the WebSocket framing rules,
// sends every wrong shape of message, floods it with requests, never answers an upgrade,
// drips its HTTP answers or redirects the agent into this computer or its networks; a page
// client that forges Host or Origin or holds every connection; a device that never reads; a
// proxy variable that holds a password; a LAN peer that floods the browse.
// The agent must drop what is broken, go on with its state, stay within bounded memory and
// keep answering.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "tests/netx/mdns_wire.h"
#include "tests/support/agent_run.h"
#include "tests/support/fake_device.h"
#include "tests/support/fake_service.h"
#include "tests/support/http_probe.h"
#include "tests/support/lab.h"
#include "tests/support/proc_stats.h"
#include "tests/support/test_certs.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Clock;
using testsupport::ConnPtr;
using testsupport::FakeService;
using testsupport::HttpAnswer;
using testsupport::RunningAgent;
using testsupport::UpgradeMode;

// The peak size of the agent may grow by at most extra over what it was before the hostile
// input. A sanitized agent starts far higher (shadow memory) and pads every block, so it gets
// twice the room; the growth still shows a tree or a queue that should not be there.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kRoomFactor = 2;
#else
constexpr std::size_t kRoomFactor = 1;
#endif

void ExpectPeakGrowthBelow(pid_t pid, std::size_t before_kib, std::size_t extra_mib,
                           const std::string& what) {
  const std::size_t hwm = testsupport::HwmKiB(pid);
  ::testing::Test::RecordProperty(what + "_peak_kib", std::to_string(hwm));
  std::cout << "[ figures  ] " << what << ": agent peak " << before_kib / 1024 << " -> "
            << hwm / 1024 << " MiB" << std::endl;
  EXPECT_LT(hwm, before_kib + extra_mib * kRoomFactor * 1024) << what;
}

// An agent that has signed and whose control connection is up and in phase "code".
struct Session {
  FakeService svc;
  std::unique_ptr<RunningAgent> agent;
  ConnPtr conn;

  // fd_limit: the agent's open-file limit, set by prlimit (0: the test's own).
  void Begin(const std::string& netns = {}, std::vector<std::string> extra = {}, int fd_limit = 0) {
    if (netns.empty()) {
      ASSERT_TRUE(svc.Start());
    }
    std::string why;
    if (fd_limit > 0)
      agent = RunningAgent::StartInWithFdLimit(netns, svc.BaseUrl(), fd_limit, &why);
    else
      agent = netns.empty()
                  ? RunningAgent::Start(svc.BaseUrl(), std::move(extra), {}, &why)
                  : RunningAgent::StartIn(netns, svc.BaseUrl(), std::move(extra), {}, &why);
    if (!agent && why == "no prlimit") return;  // the caller skips
    ASSERT_TRUE(agent) << why;
    ASSERT_EQ(agent->Sign("{}").status, 200);
    conn = svc.WaitAgent(5s);
    ASSERT_TRUE(conn);
    conn->SendText(R"({"type":"code","code":"123456","data":{"token":"tk"}})");
    ASSERT_TRUE(agent->WaitPhase("code", 5s)) << agent->StateJson();
  }
};

// ---- WebSocket framing

// One server frame (never masked unless asked): FIN and RSV bits with the opcode, the length,
// the payload.
std::string Frame(unsigned first, std::string payload, bool masked = false) {
  std::string f(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  const char mask_bit = masked ? '\x80' : 0;
  if (n < 126) {
    f += static_cast<char>(mask_bit | static_cast<char>(n));
  } else {
    f += static_cast<char>(mask_bit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  }
  if (masked) {
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
  }
  return f + payload;
}

std::string CloseFrame(std::uint16_t code) {
  return Frame(0x88, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)});
}

// Every rule a server frame can break ends that connection with the close status the RFC names
// (1002 protocol error, 1007 bad text); the agent then dials again after its pause and its
// state goes on. The agents run side by side so that each starts from its first 1 s pause.
TEST(HostileFrames, BrokenFramesDropTheConnectionAndTheAgentRedials) {
  struct Row {
    const char* name;
    std::string bytes;
    std::uint16_t close;
  } rows[] = {
      {"reserved opcode 3", Frame(0x83, ""), 1002},
      {"reserved control opcode 0xB", Frame(0x8B, ""), 1002},
      {"RSV1 without an extension", Frame(0xC1, "{}"), 1002},
      {"RSV2 and RSV3", Frame(0xB1, "{}"), 1002},
      {"ping of 126 bytes", Frame(0x89, std::string(126, 'p')), 1002},
      {"fragmented ping", Frame(0x09, "") + Frame(0x80, ""), 1002},
      {"continuation without a start", Frame(0x80, "x"), 1002},
      {"close status 1005", CloseFrame(1005), 1002},
      {"close status 999", CloseFrame(999), 1002},
      {"close status 1016", CloseFrame(1016), 1002},
      {"close of one byte", Frame(0x88, "\x03"), 1002},
      {"masked server frame", Frame(0x81, R"({"type":"joined"})", true), 1002},
      {"text that is not UTF-8", Frame(0x81, "\xc3\x28"), 1007},
  };
  std::vector<std::unique_ptr<Session>> sessions;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sessions.push_back(std::make_unique<Session>());
    sessions.back()->Begin();
    if (HasFatalFailure()) return;
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) sessions[i]->conn->SendRaw(rows[i].bytes);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    Session& s = *sessions[i];
    ASSERT_TRUE(s.conn->WaitClosed(5s));
    EXPECT_EQ(s.conn->CloseCode(), rows[i].close) << s.conn->CloseError();
    auto again = s.svc.WaitAgent(5s);
    ASSERT_TRUE(again) << "no new dial";
    EXPECT_EQ(again->Param("resume"), "tk");
    // The state went on: the code is still shown, and the new connection is obeyed.
    EXPECT_TRUE(s.agent->WaitState("\"code\":\"123456\"", 1s)) << s.agent->StateJson();
    again->SendText(R"({"type":"joined"})");
    EXPECT_TRUE(s.agent->WaitPhase("joined", 3s)) << s.agent->StateJson();
    EXPECT_FALSE(s.agent->process().Wait(0ms)) << "the agent exited";
  }
}

// ---- Messages of the wrong shape

// What the control tests leave out: each message below is skipped whole (or, where noted, has
// exactly its effect), the connection stays and the next message is obeyed.
TEST(HostileMessages, WrongShapesAreSkippedAndTheConnectionStays) {
  Session s;
  s.Begin();
  if (HasFatalFailure()) return;
  constexpr const char* kReplacement = "\xef\xbf\xbd";  // U+FFFD
  // Nothing here may start a scan: this agent runs outside the lab.
  std::string deep = R"({"type":"code","code":"x","zzz":)" + std::string(10001, '[') +
                     std::string(10001, ']') + "}";
  struct Row {
    const char* name;
    std::string send;
    bool binary;
    const char* code;  // the code shown afterwards
  } rows[] = {
      {"empty", "", false, "123456"},
      {"array", R"([{"type":"code","code":"1"}])", false, "123456"},
      {"string", R"("code")", false, "123456"},
      {"number", "12", false, "123456"},
      {"null", "null", false, "123456"},
      {"code of the wrong type", R"({"type":"code","code":5})", false, "123456"},
      {"type of the wrong type", R"({"type":["code"],"code":"1"})", false, "123456"},
      {"trailing garbage", R"({"type":"code","code":"1"} x)", false, "123456"},
      {"two objects", R"({"type":"code","code":"1"}{})", false, "123456"},
      {"cut short", R"({"type":"code","code":"1")", false, "123456"},
      {"nested too deeply", deep, false, "123456"},
      {"bad escape", R"({"type":"code","code":"\q"})", false, "123456"},
      {"lone surrogate is a character", R"({"type":"code","code":"\ud800"})", false, kReplacement},
      {"binary garbage", std::string("\xff\xfe\x00\x01", 4), true, kReplacement},
      {"devices of the wrong type", R"({"type":"code","code":"2","devices":{}})", false,
       kReplacement},
      {"agent with a bad field", R"({"type":"code","code":"2","agent":{"grey":"y"}})", false,
       kReplacement},
      {"data not an object", R"({"type":"code","code":"3","data":5})", false, "3"},
      {"token not a text", R"({"type":"code","code":"4","data":{"token":[1]}})", false, "4"},
      {"open of the wrong type", R"({"type":"open","stream":7})", false, "4"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.binary)
      s.conn->SendBinary(r.send);
    else
      s.conn->SendText(r.send);
    // A marker behind it: once it is seen, the row's message has been handled.
    s.conn->SendText(R"({"type":"joined"})");
    EXPECT_TRUE(
        s.agent->WaitState(std::string(R"({"phase":"joined","code":")") + r.code + "\"", 3s))
        << s.agent->StateJson();
    s.conn->SendText(R"({"type":"operator_off"})");
    EXPECT_TRUE(s.agent->WaitPhase("away", 3s));
  }
  EXPECT_EQ(s.svc.AgentCount(), 1u);
  EXPECT_FALSE(s.conn->Closed());
  EXPECT_TRUE(s.conn->Received().empty()) << s.conn->Received()[0].data;
}

// A message within the read limit made of half a million tiny values: the decoder keeps only
// the fields it returns, so such messages leave the agent's peak size where it was.
TEST(HostileMessages, MebibyteOfTinyValuesCostsNoMemory) {
  Session s;
  s.Begin();
  if (HasFatalFailure()) return;
  auto fill = [](std::string head, std::string_view element, std::string tail) {
    while (head.size() + element.size() + tail.size() <= 1048576) head.append(element);
    return head + tail;
  };
  const std::string messages[] = {
      fill(R"({"type":"joined","zzz":[0)", ",0", "]}"),
      fill(R"({"type":"joined","devices":[{})", ",{}", "]}"),
      fill(R"({"type":"joined","agent":{"nets":["")", R"(,"")", "]}}"),
      fill(R"({"type":"code","code":"9","data":{"token":"t","x":[0)", ",0", "]}}"),
  };
  const std::size_t before = testsupport::HwmKiB(s.agent->process().pid());
  for (const auto& m : messages) s.conn->SendText(m);
  s.conn->SendText(R"({"type":"code","code":"done"})");
  ASSERT_TRUE(s.agent->WaitState("\"code\":\"done\"", 60s)) << s.agent->StateJson();
  EXPECT_FALSE(s.conn->Closed());
  // A tree of one such message alone took about 144 MiB.
  ExpectPeakGrowthBelow(s.agent->process().pid(), before, 24, "tiny_values");
}

// ---- The dial and the consent endpoints

// An upgrade request that is never answered keeps the agent dialling, never stuck: the page
// answers and the end button ends it at once.
TEST(HostileService, UpgradeAnswerThatNeverComes) {
  FakeService svc;
  svc.SetAgentMode(UpgradeMode::Stall());
  ASSERT_TRUE(svc.Start());
  auto agent = RunningAgent::Start(svc.BaseUrl());
  ASSERT_TRUE(agent);
  ASSERT_EQ(agent->Sign("{}").status, 200);
  ASSERT_TRUE(svc.WaitAgentCount(1, 5s));
  ASSERT_TRUE(agent->WaitPhase("connect", 2s)) << agent->StateJson();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(agent->StateJson(), R"({"phase":"connect","streams":0})");
  const auto t0 = Clock::now();
  EXPECT_EQ(agent->End().body, "ok");
  EXPECT_EQ(agent->process().Wait(3s), 0);
  EXPECT_LT(Clock::now() - t0, 2s);
}

// A plain HTTP server on loopback that answers every request with a head and then its body one
// byte at a time. With endless, the body never ends (blanks, then nothing).
class DripServer {
 public:
  DripServer(std::string body, std::chrono::milliseconds gap) : body_(std::move(body)), gap_(gap) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("drip server: cannot listen");
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~DripServer() {
    stop_ = true;
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetEndless(bool on) { endless_ = on; }
  int Requests() const { return requests_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && !stop_) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    const bool endless = endless_;
    const std::string body = endless ? std::string(1 << 20, ' ') : body_;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    for (std::size_t i = 0; ok && i < body.size() && !stop_; ++i) {
      std::this_thread::sleep_for(gap_);
      ok = ::send(c, body.data() + i, 1, MSG_NOSIGNAL) == 1;
    }
    ::close(c);
  }

  std::string body_;
  std::chrono::milliseconds gap_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, endless_{false};
  std::atomic<int> requests_{0};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

// Answers dripped at one byte per 100 ms: the terms and the acceptance still arrive (no overall
// time-out applies to them), the page answers its other routes meanwhile, and an endless drip
// does not hold up the end button.
TEST(HostileService, SlowDripAnswersOnTheConsentEndpoints) {
  DripServer drip(R"({"id":"c1","text":"t"})", 100ms);
  auto agent = RunningAgent::Start(drip.Url());
  ASSERT_TRUE(agent);
  testsupport::RawReply terms;
  std::thread slow([&] { terms = agent->Consent(); });
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    EXPECT_EQ(agent->StateJson(), R"({"phase":"consent","streams":0})");
    EXPECT_LT(Clock::now() - t0, 500ms) << "the state route waited for the terms";
    std::this_thread::sleep_for(200ms);
  }
  slow.join();
  EXPECT_EQ(terms.status, 200);
  EXPECT_EQ(terms.body, "{\"id\":\"c1\",\"text\":\"t\"}\n");
  EXPECT_EQ(agent->Sign("{}").body, "ok");

  drip.SetEndless(true);
  const int before = drip.Requests();
  std::thread endless([&] { agent->Consent(); });
  for (auto until = Clock::now() + 3s; drip.Requests() == before && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  const auto t0 = Clock::now();
  EXPECT_EQ(agent->End().body, "ok");
  EXPECT_EQ(agent->process().Wait(3s), 0);
  EXPECT_LT(Clock::now() - t0, 2s);
  endless.join();
}

// A connection whose request is in progress is never closed to make room: with 32 requests of
// the terms waiting for a slow service, a 33rd connection waits, and is served as soon as one
// of them has had its answer and waits for its next request.
TEST(HostileService, RequestsInProgressKeepTheirConnectionsAtTheCap) {
  constexpr int kCap = 32;
  DripServer drip(R"({"id":"c1","text":"t"})", 100ms);  // 2.2 s per answer
  auto agent = RunningAgent::Start(drip.Url());
  ASSERT_TRUE(agent);
  const int port = agent->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<std::unique_ptr<testsupport::RawConn>> terms;
  for (int i = 0; i < kCap; ++i) {
    terms.push_back(std::make_unique<testsupport::RawConn>(port));
    ASSERT_TRUE(terms.back()->Connected());
    ASSERT_TRUE(terms.back()->Send("GET /api/consent HTTP/1.1\r\n" + host + "\r\n"));
  }
  for (auto until = Clock::now() + 5s; drip.Requests() < kCap && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  testsupport::RawConn late(port);
  ASSERT_TRUE(late.Connected());
  ASSERT_TRUE(late.Send("GET /api/state HTTP/1.1\r\n" + host + "\r\n"));
  EXPECT_EQ(late.ReadUntil("\r\n\r\n", 1s), "") << "served beyond the cap";
  for (auto& t : terms) {
    EXPECT_NE(t->ReadUntil("\"text\":\"t\"", 15s).find("HTTP/1.1 200"), std::string::npos)
        << t->ReadUntil("", 0ms);
  }
  EXPECT_NE(late.ReadUntil("streams", 5s).find("HTTP/1.1 200"), std::string::npos)
      << late.ReadUntil("", 0ms);
}

// ---- The page client

// Requests with a foreign Origin or a rebinding Host never reach the service and change
// nothing, before the signature and after it.
TEST(HostilePage, ForgedHostOrOriginForwardsNothing) {
  FakeService svc;
  ASSERT_TRUE(svc.Start());
  auto agent = RunningAgent::Start(svc.BaseUrl());
  ASSERT_TRUE(agent);
  const std::string port = std::to_string(agent->port());
  const std::string own = "Host: 127.0.0.1:" + port + "\r\n";
  struct Row {
    const char* name;
    std::string headers;
  } forged[] = {
      {"foreign origin", own + "Origin: http://evil.example\r\n"},
      {"rebinding host", "Host: evil.example:" + port + "\r\n"},
      {"rebinding host, matching origin",
       "Host: evil.example:" + port + "\r\nOrigin: http://evil.example:" + port + "\r\n"},
      {"null origin", own + "Origin: null\r\n"},
  };
  auto post = [&](const std::string& path, const std::string& headers) {
    const std::string body = R"({"name":"x"})";
    return testsupport::RawHttp(
        agent->port(), "POST " + path + " HTTP/1.1\r\n" + headers +
                           "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
  for (const auto& r : forged) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(post("/api/sign", r.headers).status, 403);
    EXPECT_EQ(post("/api/end", r.headers).status, 403);
    EXPECT_EQ(testsupport::RawHttp(agent->port(), "GET /api/consent HTTP/1.1\r\n" + r.headers +
                                                      "Connection: close\r\n\r\n")
                  .status,
              403);
  }
  EXPECT_EQ(svc.RequestCount(testsupport::kSignPath), 0u);
  EXPECT_EQ(svc.RequestCount(testsupport::kTermsPath), 0u);
  EXPECT_EQ(svc.AgentCount(), 0u);
  EXPECT_EQ(agent->StateJson(), R"({"phase":"consent","streams":0})");

  ASSERT_EQ(agent->Sign("{}").status, 200);
  auto conn = svc.WaitAgent(5s);
  ASSERT_TRUE(conn);
  conn->SendText(R"({"type":"code","code":"1"})");
  ASSERT_TRUE(agent->WaitPhase("code", 3s));
  for (const auto& r : forged) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(post("/api/end", r.headers).status, 403);
    EXPECT_EQ(post("/api/sign", r.headers).status, 403);
  }
  EXPECT_FALSE(conn->WaitMessage(300ms)) << "a forged end reached the service";
  EXPECT_EQ(svc.RequestCount(testsupport::kSignPath), 1u);
  EXPECT_EQ(agent->StateJson(), R"({"phase":"code","code":"1","streams":0})");
  EXPECT_FALSE(agent->process().Wait(0ms));
}

// The page server's 32 connections, taken by local peers: 40 that connect and say nothing and
// 40 that were refused with 403 and keep their connections open. Each new connection closes the
// one that has waited longest for a request, so the page's poll and its end still get in.
TEST(HostilePage, IdleAndRefusedPeersCannotLockThePageOut) {
  FakeService svc;
  ASSERT_TRUE(svc.Start());
  auto agent = RunningAgent::Start(svc.BaseUrl());
  ASSERT_TRUE(agent);
  const int port = agent->port();
  const std::string forged = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nOrigin: http://evil.example\r\n\r\n";
  std::vector<std::unique_ptr<testsupport::RawConn>> idle, refused;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<testsupport::RawConn>(port));
    ASSERT_TRUE(idle.back()->Connected());
  }
  // Each refused peer is answered before the next one comes; the whole flood takes a bounded time.
  int answered = 0;
  const auto flood_until = Clock::now() + 10s;
  for (int i = 0; i < 40 && Clock::now() < flood_until; ++i) {
    refused.push_back(std::make_unique<testsupport::RawConn>(port));
    ASSERT_TRUE(refused.back()->Connected());
    ASSERT_TRUE(refused.back()->Send(forged));
    const std::string& got = refused.back()->ReadUntil("forbidden\n", 2s);
    if (got.starts_with("HTTP/1.1 403") && got.find("Connection: close") == std::string::npos)
      ++answered;
  }
  EXPECT_EQ(answered, 40) << "refused peers answered with their connection kept";

  // The page's polls, each on a new connection as a browser's first request would be.
  const std::string poll = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nConnection: close\r\n\r\n";
  std::vector<testsupport::Millis> took;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    auto r = testsupport::RawHttp(port, poll, false, 3s);
    ASSERT_EQ(r.status, 200) << "poll " << i << " got no answer";
    EXPECT_EQ(r.body, "{\"phase\":\"consent\",\"streams\":0}\n");
    took.push_back(std::chrono::duration_cast<testsupport::Millis>(Clock::now() - t0));
  }
  std::sort(took.begin(), took.end());
  std::cout << "[ figures  ] page poll under 80 peers: median " << took[took.size() / 2].count()
            << " ms, slowest " << took.back().count() << " ms" << std::endl;
  EXPECT_LT(took.back(), 2s);
  const auto t0 = Clock::now();
  EXPECT_EQ(agent->End().body, "ok");
  EXPECT_EQ(agent->process().Wait(5s), 0);
  std::cout << "[ figures  ] end under 80 peers: answered and exited in "
            << std::chrono::duration_cast<testsupport::Millis>(Clock::now() - t0).count() << " ms"
            << std::endl;
}

// ---- Redirects out of the service

using Env = std::vector<std::pair<std::string, std::string>>;

// The proxy variables of whoever runs the tests must not reach the agent.
const Env kNoProxy = {{"HTTP_PROXY", ""},  {"HTTPS_PROXY", ""}, {"http_proxy", ""},
                      {"https_proxy", ""}, {"NO_PROXY", ""},    {"no_proxy", ""}};

constexpr const char* kLost = "Нет связи с сервером, переподключаемся… (";
constexpr const char* kNoService = "Нет связи с сервером: ";

// The lab's home namespace with the service on a public address (of its loopback) and, for
// the service's redirects to lead to, listeners on every other kind of address the agent can
// reach from there: loopback, a host of the home LAN, link-local, and a second public one.
// All speak TLS with one certificate for every name; the agent trusts its CA.
class RedirectLab : public ::testing::Test {
 protected:
  static constexpr const char* kServiceAddr = "203.0.113.7";
  static constexpr const char* kOtherPublic = "203.0.113.8";
  static constexpr const char* kLinkLocal = "169.254.7.7";
  static constexpr const char* kLanHost = "192.168.77.10";

  void SetUp() override {
    ZRT_REQUIRE_LAB();
    lab_ = std::make_unique<lab::Lab>();
    net_ = std::make_unique<lab::HomeNetwork>(*lab_);
    for (const char* a : {kServiceAddr, kOtherPublic, kLinkLocal})
      lab_->Address(net_->home, "lo", std::string(a) + "/32");
    lab_->Address(net_->lan1, lab::kDeviceIf, std::string(kLanHost) + "/24");
    auto certs = testsupport::TestCerts::Make(
        {.dns = {"localhost"},
         .ips = {"127.0.0.1", kServiceAddr, kOtherPublic, kLinkLocal, kLanHost}});
    ASSERT_TRUE(certs) << certs.error().text;
    certs_ = std::make_unique<testsupport::TestCerts>(std::move(*certs));
    svc_ = Tls(kServiceAddr);
    public_ = Tls(kOtherPublic);
    plain_public_ = std::make_unique<FakeService>(FakeService::Options{.bind = kOtherPublic});
    loopback_ = Tls("127.0.0.1");
    link_local_ = Tls(kLinkLocal);
    lan_host_ = Tls(kLanHost);
    for (FakeService* s :
         {svc_.get(), public_.get(), plain_public_.get(), loopback_.get(), link_local_.get()}) {
      auto started = lab_->RunIn(net_->home, [&] { return s->Start(); });
      ASSERT_TRUE(started) << started.error().text;
    }
    auto started = lab_->RunIn(net_->lan1, [&] { return lan_host_->Start(); });
    ASSERT_TRUE(started) << started.error().text;
    device_ =
        std::make_unique<testsupport::FakeDevice>(lab_->ListenTCP(net_->lan1, kLanHost, kAdbPort));
  }

  std::unique_ptr<FakeService> Tls(const char* bind) {
    return std::make_unique<FakeService>(FakeService::Options{
        .bind = bind, .tls_cert_file = certs_->ServerCert(), .tls_key_file = certs_->ServerKey()});
  }
  std::unique_ptr<RunningAgent> StartAgent() {
    Env env = kNoProxy;
    env.emplace_back("SSL_CERT_FILE", certs_->CaCert());
    std::string why;
    auto a = RunningAgent::StartIn(net_->home, svc_->BaseUrl(), {}, env, &why);
    EXPECT_TRUE(a) << why;
    return a;
  }
  // "https://host:port" of a listener, with host as the redirect writes it.
  static std::string At(const std::string& scheme, const std::string& host, const FakeService& s) {
    return scheme + "://" + host + ":" + std::to_string(s.Port());
  }
  // Every listener but the service and the one allowed to answer saw nothing at all.
  void ExpectUntouched(const FakeService* allowed = nullptr) {
    for (const FakeService* s : {plain_public_.get(), loopback_.get(), link_local_.get(),
                                 lan_host_.get(), public_.get()}) {
      if (s == allowed) continue;
      SCOPED_TRACE(s->BaseUrl());
      EXPECT_EQ(s->Requests().size(), 0u);
      EXPECT_EQ(s->AgentCount(), 0u);
      EXPECT_EQ(s->StreamCount(), 0u);
    }
  }

  std::unique_ptr<lab::Lab> lab_;
  std::unique_ptr<lab::HomeNetwork> net_;
  std::unique_ptr<testsupport::TestCerts> certs_;
  std::unique_ptr<FakeService> svc_, public_, plain_public_, loopback_, link_local_, lan_host_;
  std::unique_ptr<testsupport::FakeDevice> device_;
  static constexpr int kAdbPort = 5555;
};

// A service on the internet may send the agent on to another public address, but never into
// this computer, its networks or a link-local address, nor from https to http: the address
// judged is the one connected to, so a name that leads to loopback is refused like the literal.
// The refusal names where the redirect led; nothing reaches the listener there.
TEST_F(RedirectLab, TermsAreNeverFetchedFromInsideTheNetwork) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  const std::string path = std::string(testsupport::kTermsPath);
  struct Row {
    const char* name;
    std::string location;
    std::string refused;  // what follows "refused: "; empty: followed
  } rows[] = {
      {"loopback", At("https", "127.0.0.1", *loopback_), "127.0.0.1 is a loopback address"},
      {"a name of loopback", At("https", "localhost", *loopback_),
       "127.0.0.1 is a loopback address"},
      {"a host of the home LAN", At("https", kLanHost, *lan_host_),
       std::string(kLanHost) + " is a private address"},
      {"link-local", At("https", kLinkLocal, *link_local_),
       std::string(kLinkLocal) + " is a link-local address"},
      {"unspecified, which is this computer", At("https", "0.0.0.0", *loopback_),
       "0.0.0.0 is an unspecified address"},
      {"multicast", "https://224.0.0.1:443", "224.0.0.1 is a multicast address"},
      {"unique local IPv6", "https://[fd00::1]:443", "fd00::1 is a private address"},
      {"from https to http", At("http", kOtherPublic, *plain_public_), "a downgrade from TLS"},
      {"another public address", At("https", kOtherPublic, *public_), ""},
  };
  public_->SetTerms(HttpAnswer::Json(200, R"({"text":"elsewhere"})"));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    svc_->SetTerms(HttpAnswer{.status = 302, .headers = {{"Location", r.location + path}}});
    auto got = agent->Consent();
    if (r.refused.empty()) {
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, "{\"text\":\"elsewhere\"}\n");
      continue;
    }
    EXPECT_EQ(got.status, 502);
    EXPECT_EQ(got.body, kNoService + ("Get \"" + r.location + path + "\": redirect to " +
                                      r.location + " refused: " + r.refused + "\n"));
  }
  ExpectUntouched(public_.get());
  EXPECT_EQ(public_->RequestCount(testsupport::kTermsPath), 1u);
}

// The signature is the user's name and phone: a 307 or 308 never carries it to another origin,
// not even a public one, while one to another path of the service's own origin does.
TEST_F(RedirectLab, SignatureIsNeverPostedToAnotherOrigin) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  const std::string body = R"({"name":"Секретова Анна","phone":"+79161234567"})";
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    const std::string to = At("https", kOtherPublic, *public_);
    svc_->SetSign(HttpAnswer{.status = status,
                             .headers = {{"Location", to + std::string(testsupport::kSignPath)}}});
    auto got = agent->Sign(body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, "Post \"" + to + std::string(testsupport::kSignPath) + "\": redirect to " +
                            to + " refused: the request body is not sent to another origin\n");
  }
  ExpectUntouched();

  std::mutex mu;
  std::string moved_body;
  svc_->AddRoute("/moved", [&](const testsupport::HttpRecord& r) -> std::optional<HttpAnswer> {
    std::lock_guard lock(mu);
    moved_body = r.body;
    return HttpAnswer::Json(200, R"({"id":"moved-1"})");
  });
  svc_->SetSign(HttpAnswer{.status = 307, .headers = {{"Location", "/moved/consent"}}});
  EXPECT_EQ(agent->Sign(body).body, "ok");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(moved_body, body);
  }
  auto conn = svc_->WaitAgent(5s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Param("consent"), "moved-1");
}

// The control dial is redirected into the network, down to ws and at last to another public
// address: each refusal is shown in the state, then the next attempt follows the schedule, and
// the one to the public address connects. The stream dials of tunnels are judged the same way:
// the one sent to loopback is never made (the device's connection is closed, nothing counted),
// the one sent to the public address carries the tunnel.
TEST_F(RedirectLab, ControlAndStreamDialsStayOutOfTheNetwork) {
  const std::string agent_path(testsupport::kAgentPath), stream_path(testsupport::kStreamPath);
  struct Row {
    std::string to;
    std::string refused;
  } rows[] = {
      {At("wss", "127.0.0.1", *loopback_), "127.0.0.1 is a loopback address"},
      {At("wss", kLanHost, *lan_host_), std::string(kLanHost) + " is a private address"},
      {At("ws", kOtherPublic, *plain_public_), "a downgrade from TLS"},
  };
  for (const auto& r : rows) svc_->QueueAgentMode(UpgradeMode::Redirect(r.to + agent_path));
  svc_->QueueAgentMode(UpgradeMode::Redirect(At("wss", kOtherPublic, *public_) + agent_path));
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  ASSERT_EQ(agent->Sign("{}").status, 200);

  std::set<std::string> errors;
  ConnPtr conn;
  // Attempts at 0, 1, 3 and 7 s.
  for (auto until = Clock::now() + 15s; !conn && Clock::now() < until;) {
    const std::string st = agent->StateJson();
    if (auto at = st.find(R"("error":")"); at != std::string::npos) {
      at += 9;
      errors.insert(st.substr(at, st.find('"', at) - at));
    }
    conn = public_->WaitAgent(40ms);
  }
  ASSERT_TRUE(conn) << "the redirect to the public address was not followed";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.to);
    const std::string text = "redirect to " + r.to + " refused: " + r.refused;
    EXPECT_EQ(errors.count(kLost + text.substr(0, 80) + ")"), 1u);
  }
  EXPECT_EQ(errors.size(), std::size(rows));
  EXPECT_EQ(svc_->AgentCount(), std::size(rows) + 1);

  conn->SendText(R"({"type":"code","code":"123456","data":{"token":"tk"}})");
  ASSERT_TRUE(agent->WaitPhase("code", 5s)) << agent->StateJson();
  const std::string open = R"({"type":"open","stream":"s1","target":")" + std::string(kLanHost) +
                           ":" + std::to_string(kAdbPort) + "\"}";
  svc_->QueueStreamMode(UpgradeMode::Redirect(At("wss", "127.0.0.1", *loopback_) + stream_path));
  conn->SendText(open);
  auto refused = device_->WaitConn(5s);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->WaitPeerClosed(5s)) << "the tunnel went on after a refused stream dial";
  EXPECT_EQ(svc_->StreamCount(), 1u);
  EXPECT_EQ(agent->StateJson(), R"({"phase":"code","code":"123456","streams":0})");

  svc_->QueueStreamMode(UpgradeMode::Redirect(At("wss", kOtherPublic, *public_) + stream_path));
  conn->SendText(open);
  auto stream = public_->WaitStream(5s);
  ASSERT_TRUE(stream) << "the redirect to the public address was not followed";
  EXPECT_TRUE(agent->WaitState(R"("streams":1})", 5s)) << agent->StateJson();
  ExpectUntouched(public_.get());
}

// A service on loopback, as the development service is, may send the agent on to loopback.
TEST(Redirects, ServiceOnLoopbackMayRedirectToLoopback) {
  FakeService svc, other;
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(other.Start());
  other.SetTerms(HttpAnswer::Json(200, R"({"text":"moved"})"));
  svc.SetTerms(
      HttpAnswer{.status = 302,
                 .headers = {{"Location", "http://localhost:" + std::to_string(other.Port()) +
                                              std::string(testsupport::kTermsPath)}}});
  auto agent = RunningAgent::Start(svc.BaseUrl(), {}, kNoProxy);
  ASSERT_TRUE(agent);
  auto got = agent->Consent();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"text\":\"moved\"}\n");
}

// ---- Secrets in error texts

// A proxy variable that is no usable proxy address shows in the error texts, but never with its
// password: the page's routes are open to every local user.
TEST(HostileProxy, PasswordOfABrokenProxyAddressNeverShows) {
  ZRT_REQUIRE_LAB();
  lab::Lab lab;
  // Nothing leaves this namespace, whatever the agent makes of the variable.
  const std::string ns = lab.Namespace("proxy");
  const std::string secret = "cr3t";
  const struct {
    const char* value;
    const char* shown;
  } rows[] = {
      {"http://user:s3cr3t@", "http://user:xxxxx@"},
      {"user:s3cr3t@", "user:xxxxx@"},
      {"http://user:s3cr3t@@", "http://user:xxxxx@"},
      {"http://user:s3 cr3t@proxy:3128", "http://user:xxxxx@proxy:3128"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    Env env = kNoProxy;
    std::erase_if(env, [](const auto& e) { return e.first == "HTTPS_PROXY"; });
    env.emplace_back("HTTPS_PROXY", r.value);
    std::string why;
    auto agent = RunningAgent::StartIn(ns, "https://203.0.113.9", {}, env, &why);
    ASSERT_TRUE(agent) << why;
    const std::string cause = std::string("proxy: invalid proxy address \"") + r.shown + "\"\n";
    auto terms = agent->Consent();
    EXPECT_EQ(terms.status, 502);
    EXPECT_EQ(terms.body, kNoService + ("Get \"https://203.0.113.9/api/consent/text\": " + cause));
    auto sign = agent->Sign("{}");
    EXPECT_EQ(sign.status, 400);
    EXPECT_EQ(sign.body, "Post \"https://203.0.113.9/api/consent\": " + cause);
    EXPECT_EQ(agent->End().body, "ok");
    EXPECT_EQ(agent->process().Wait(5s), 0);
    EXPECT_EQ(agent->process().Stderr().find(secret), std::string::npos);
  }
}

// ---- In the lab: floods, a device that never reads, secrets

constexpr const char* kDevice = "192.168.77.10";
constexpr int kAdbPort = 5555;
constexpr int kDeafPort = 5556;     // accepts, never reads
constexpr int kRefusedPort = 5557;  // nothing listens

class HostileLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!lab::Unavailable().empty()) return;
    lab_ = new lab::Lab;
    net_ = new lab::HomeNetwork(*lab_);
    lab_->Address(net_->lan1, lab::kDeviceIf, std::string(kDevice) + "/24");
  }
  static void TearDownTestSuite() {
    delete net_;
    delete lab_;
    net_ = nullptr;
    lab_ = nullptr;
  }
  void Begin(std::vector<std::string> extra = {}, int fd_limit = 0) {
    auto started = lab_->RunIn(net_->home, [&] { return s_.svc.Start(); });
    ASSERT_TRUE(started) << started.error().text;
    s_.Begin(net_->home, std::move(extra), fd_limit);
  }
  pid_t Pid() { return s_.agent->process().pid(); }

  static inline lab::Lab* lab_ = nullptr;
  static inline lab::HomeNetwork* net_ = nullptr;
  Session s_;
};

std::size_t CountType(const ConnPtr& c, const std::string& type) {
  std::size_t n = 0;
  for (const auto& m : c->Received())
    if (m.data.find("\"type\":\"" + type + "\"") != std::string::npos) ++n;
  return n;
}

// With the open-file limit at 300 the agent keeps 128 descriptors for the page, the control
// connection and its own, and gives the other 172 to tunnels (2 each), sweeps and browses. Once
// 86 tunnels hold them all, a further "open" waits 5 s for room and is then answered like a
// connection that failed; a scan runs with no probe at all until its limit and answers with
// nothing found; the page and the control connection go on. When a tunnel ends, the next
// "open" gets its room.
TEST_F(HostileLab, DescriptorBudgetExhausted) {
  ZRT_REQUIRE_LAB();
  constexpr int kFdLimit = 300;
  constexpr int kTunnels = (kFdLimit - 128) / 2;
  testsupport::FakeDevice dev(lab_->ListenTCP(net_->lan1, kDevice, kAdbPort));
  auto started = lab_->RunIn(net_->home, [&] { return s_.svc.Start(); });
  ASSERT_TRUE(started) << started.error().text;
  std::string why;
  s_.agent = RunningAgent::StartInWithFdLimit(net_->home, s_.svc.BaseUrl(), kFdLimit, &why);
  if (!s_.agent && why == "no prlimit") GTEST_SKIP() << "prlimit is not installed";
  ASSERT_TRUE(s_.agent) << why;
  ASSERT_EQ(s_.agent->Sign("{}").status, 200);
  s_.conn = s_.svc.WaitAgent(5s);
  ASSERT_TRUE(s_.conn);
  s_.conn->SendText(R"({"type":"code","code":"123456","data":{"token":"tk"}})");
  ASSERT_TRUE(s_.agent->WaitPhase("code", 5s)) << s_.agent->StateJson();
  auto open = [&](const std::string& stream) {
    s_.conn->SendText(R"({"type":"open","stream":")" + stream + R"(","target":")" + kDevice +
                      ":5555\"}");
  };

  for (int i = 0; i < kTunnels; ++i) open("t" + std::to_string(i));
  ASSERT_TRUE(s_.agent->WaitState("\"streams\":" + std::to_string(kTunnels) + "}", 15s))
      << s_.agent->StateJson();
  ASSERT_TRUE(s_.svc.WaitStreamCount(kTunnels, 5s));

  const auto t0 = Clock::now();
  open("over");
  s_.conn->SendText(R"({"type":"scan","req":"r1"})");
  std::optional<testsupport::WsMessage> refused, scanned;
  while ((!refused || !scanned) && Clock::now() < t0 + 20s) {
    auto m = s_.conn->WaitMessage(1s);
    if (!m) continue;
    if (m->data.find("\"over\"") != std::string::npos) refused = m;
    if (m->data.find("scan_result") != std::string::npos) scanned = m;
  }
  ASSERT_TRUE(refused) << "no answer to the open beyond the budget";
  EXPECT_EQ(refused->data,
            std::string(R"({"type":"error","stream":"over","error":"no answer from )") + kDevice +
                ":5555: dial tcp4 " + kDevice + ":5555: socket: too many open files\"}");
  EXPECT_GE(refused->at - t0, 4500ms) << "it waited for room first";
  ASSERT_TRUE(scanned) << "no answer to the scan";
  EXPECT_EQ(scanned->data, R"({"type":"scan_result","req":"r1"})") << "nothing found";
  EXPECT_NE(s_.agent->process().Stderr().find("mdns: socket: too many open files"),
            std::string::npos)
      << s_.agent->process().Stderr();
  // The page and the control connection had their own descriptors all along.
  EXPECT_EQ(s_.agent->StateJson(),
            R"({"phase":"code","code":"123456","streams":)" + std::to_string(kTunnels) + "}");
  EXPECT_FALSE(s_.conn->Closed());

  // One tunnel ends; the next open has room again.
  s_.svc.Streams().front()->Close();
  ASSERT_TRUE(s_.agent->WaitState("\"streams\":" + std::to_string(kTunnels - 1) + "}", 5s));
  open("again");
  ASSERT_TRUE(s_.agent->WaitState("\"streams\":" + std::to_string(kTunnels) + "}", 5s))
      << s_.agent->StateJson();
  EXPECT_TRUE(s_.svc.WaitStreamCount(kTunnels + 1, 5s));
}

// 2000 "open" messages at once to a port that refuses: 2000 error answers, no tunnel left.
TEST_F(HostileLab, TwoThousandOpensToARefusedPort) {
  ZRT_REQUIRE_LAB();
  Begin();
  if (HasFatalFailure()) return;
  constexpr int kOpens = 2000;
  const std::size_t before = testsupport::HwmKiB(Pid());
  const auto t0 = Clock::now();
  for (int i = 0; i < kOpens; ++i) {
    s_.conn->SendText(R"({"type":"open","stream":"f)" + std::to_string(i) + R"(","target":")" +
                      kDevice + ":" + std::to_string(kRefusedPort) + "\"}");
  }
  for (auto until = Clock::now() + 30s;
       CountType(s_.conn, "error") < kOpens && Clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(CountType(s_.conn, "error"), static_cast<std::size_t>(kOpens));
  std::cout << "[ figures  ] " << kOpens << " refused opens answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()
            << " ms" << std::endl;
  EXPECT_EQ(s_.agent->StateJson(), R"({"phase":"code","code":"123456","streams":0})");
  EXPECT_FALSE(s_.conn->Closed());
  ExpectPeakGrowthBelow(Pid(), before, 24, "opens_2000");
}

// 200 "scan" messages at once: 50000 probes of the /24, far more than the descriptors the
// agent may hold at once (a desktop's limit of 1024 here). Sweeps, tunnels and browses share a
// budget below that limit, so every request gets its answer and meanwhile the page answers and
// a tunnel opens and carries bytes.
TEST_F(HostileLab, TwoHundredScansAtOnce) {
  ZRT_REQUIRE_LAB();
  constexpr int kFdLimit = 1024;
  testsupport::FakeDevice dev(lab_->ListenTCP(net_->lan1, kDevice, kAdbPort));
  Begin({}, kFdLimit);
  if (HasFatalFailure()) return;
  if (!s_.agent) GTEST_SKIP() << "prlimit is not installed";
  constexpr int kScans = 200;
  const std::size_t before = testsupport::HwmKiB(Pid());
  const auto t0 = Clock::now();
  for (int i = 0; i < kScans; ++i)
    s_.conn->SendText(R"({"type":"scan","req":"r)" + std::to_string(i) + "\"}");
  std::this_thread::sleep_for(1s);  // the sweeps are under way
  const std::size_t fds = testsupport::OpenFds(Pid());
  // The page's connections at least are left.
  EXPECT_LT(fds, static_cast<std::size_t>(kFdLimit - 32)) << "descriptors under the flood";
  EXPECT_EQ(s_.agent->StateJson(), R"({"phase":"code","code":"123456","streams":0})");
  s_.conn->SendText(std::string(R"({"type":"open","stream":"t","target":")") + kDevice +
                    ":5555\"}");
  auto stream = s_.svc.WaitStream(5s);
  ASSERT_TRUE(stream) << "no tunnel during the flood";
  ASSERT_TRUE(s_.agent->WaitState("\"streams\":1", 5s));
  for (auto until = Clock::now() + 5s; !stream->Accepted() && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  stream->SendBinary("ping");
  // Among the sweeps' probes, the one connection that got the bytes.
  std::vector<testsupport::DeviceConnPtr> conns;
  testsupport::DeviceConnPtr tunnel;
  for (auto until = Clock::now() + 5s; Clock::now() < until && !tunnel;) {
    while (auto c = dev.WaitConn(0ms)) conns.push_back(c);
    for (auto& c : conns)
      if (c->ByteCount() > 0) tunnel = c;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(tunnel) << "the tunnel carried nothing";
  EXPECT_EQ(tunnel->Bytes(), "ping");

  for (auto until = Clock::now() + 30s;
       CountType(s_.conn, "scan_result") < kScans && Clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  std::cout << "[ figures  ] " << kScans << " scans answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()
            << " ms, " << fds << " descriptors at the height" << std::endl;
  std::set<std::string> reqs;
  std::size_t with_device = 0;
  for (const auto& m : s_.conn->Received()) {
    if (m.data.find("scan_result") == std::string::npos) continue;
    std::smatch req;
    ASSERT_TRUE(std::regex_search(m.data, req, std::regex(R"re("req":"(r[0-9]+)")re"))) << m.data;
    reqs.insert(req[1]);
    if (m.data.find(std::string(R"({"addr":")") + kDevice + ":5555\",\"kind\":\"adb\"}") !=
        std::string::npos)
      ++with_device;
  }
  EXPECT_EQ(reqs.size(), static_cast<std::size_t>(kScans));
  // The sweeps that got their probes in before their 8 s limit found the device.
  EXPECT_GT(with_device, 0u);
  std::cout << "[ figures  ] " << with_device << " answers name the device" << std::endl;
  ExpectPeakGrowthBelow(Pid(), before, 40, "scans_200");
}

// A device that takes the connection and never reads, while the service sends 64 MiB down and
// the device sends 16 MiB up: the way up keeps flowing, and with one write in flight per way the
// agent holds at most a message or so, not what the service sent.
TEST_F(HostileLab, DeviceThatNeverReads) {
  ZRT_REQUIRE_LAB();
  lab::Fd listener = lab_->ListenTCP(net_->lan1, kDevice, kDeafPort);
  Begin();
  if (HasFatalFailure()) return;
  const std::size_t before = testsupport::HwmKiB(Pid());
  s_.conn->SendText(std::string(R"({"type":"open","stream":"deaf","target":")") + kDevice + ":" +
                    std::to_string(kDeafPort) + "\"}");
  pollfd p{listener.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the agent did not connect";
  lab::Fd device(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(device);
  auto stream = s_.svc.WaitStream(5s);
  ASSERT_TRUE(stream);
  for (auto until = Clock::now() + 5s; !stream->Accepted() && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(s_.agent->WaitState("\"streams\":1", 5s));

  const std::string mib(1 << 20, 'd');
  for (int i = 0; i < 64; ++i) stream->SendBinary(mib);
  constexpr std::size_t kUp = 16u << 20;
  const std::string up(1 << 16, 'u');
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < kUp;) {
      ssize_t n = ::send(device.Get(), up.data(), up.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  EXPECT_TRUE(stream->WaitBytes(kUp, 60s)) << stream->Bytes().size();
  writer.join();
  std::this_thread::sleep_for(1s);  // let the way down fill whatever it would buffer
  EXPECT_EQ(s_.agent->StateJson(), R"({"phase":"code","code":"123456","streams":1})");
  ExpectPeakGrowthBelow(Pid(), before, 16, "deaf_device");
  const auto t0 = Clock::now();
  EXPECT_EQ(s_.agent->End().body, "ok");
  EXPECT_EQ(s_.agent->process().Wait(3s), 0);
  EXPECT_LT(Clock::now() - t0, 2s);
}

// A whole session (terms, a signature with name and phone, the consent id, a token, a
// reconnection that carries it, a refused and an accepted tunnel, a refused stream dial, the
// end): none of the secrets shows up on the agent's standard output or in its log.
TEST_F(HostileLab, SecretsNeverReachTheLogOrStandardOutput) {
  ZRT_REQUIRE_LAB();
  auto device_fd = lab_->ListenTCP(net_->lan1, kDevice, kAdbPort);
  testsupport::FakeDevice dev(std::move(device_fd));
  const std::string consent = "consent-7d1f3a9e42";
  const std::string token = "tok-5b8c0e27f1";
  const std::string name = "Секретова Анна";
  const std::string phone = "+79161234567";
  auto started = lab_->RunIn(net_->home, [&] { return s_.svc.Start(); });
  ASSERT_TRUE(started);
  s_.svc.SetSign(HttpAnswer::Json(200, R"({"id":")" + consent + "\"}"));
  std::string why;
  s_.agent = RunningAgent::StartIn(net_->home, s_.svc.BaseUrl(), {}, {}, &why);
  ASSERT_TRUE(s_.agent) << why;
  ASSERT_EQ(s_.agent->Consent().status, 200);
  ASSERT_EQ(s_.agent
                ->Sign(R"({"name":")" + name + R"(","phone":")" + phone +
                       R"(","text_sha256":"x","accepted_terms":true,"grey":false})")
                .status,
            200);
  auto conn = s_.svc.WaitAgent(5s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Param("consent"), consent);
  conn->SendText(R"({"type":"code","code":"424242","data":{"token":")" + token + "\"}}");
  ASSERT_TRUE(s_.agent->WaitPhase("code", 3s));

  // A tunnel that works, one whose stream dial is refused, one whose target refuses.
  conn->SendText(std::string(R"({"type":"open","stream":"s1","target":")") + kDevice + ":5555\"}");
  auto device = dev.WaitConn(5s);
  ASSERT_TRUE(device);
  auto stream = s_.svc.WaitStream(5s);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->Param("token"), token);
  device->Send("hello");
  ASSERT_TRUE(stream->WaitBytes(5, 5s));
  s_.svc.QueueStreamMode(UpgradeMode::Refuse(401, token));
  conn->SendText(std::string(R"({"type":"open","stream":"s2","target":")") + kDevice + ":5555\"}");
  ASSERT_TRUE(s_.svc.WaitStreamCount(2, 5s));
  conn->SendText(std::string(R"({"type":"open","stream":"s3","target":")") + kDevice + ":" +
                 std::to_string(kRefusedPort) + "\"}");
  auto error = conn->WaitMessage(5s);
  ASSERT_TRUE(error);

  // A reconnection that is refused once (with the secrets in the refusal), then carries the token.
  s_.svc.QueueAgentMode(UpgradeMode::Refuse(403, consent + " " + token));
  conn->Drop();
  ASSERT_TRUE(s_.svc.WaitAgentCount(3, 10s));
  auto again = s_.svc.WaitAgent(5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Param("resume"), token);
  EXPECT_EQ(s_.agent->End().body, "ok");
  ASSERT_EQ(s_.agent->process().Wait(5s), 0);

  const std::string out = s_.agent->process().Stdout();
  const std::string err = s_.agent->process().Stderr();
  EXPECT_EQ(out, "") << "nothing after the page line";
  for (const std::string& secret : {consent, token, name, phone}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
  }
}

// ---- A LAN peer's mDNS answers

// A datagram that makes the most names of the fewest bytes: a first record (TXT, no data)
// owns a long name of 1500 labels of 2 bytes (4.5 KB), its last label the datagram's serial
// number; then `records` A records whose owners are pointers to its labels, each to another
// one, spread evenly from the first. So each 16 bytes of a record name another host of up to
// 4.5 KB, and no name repeats across datagrams. Padded to 9000 bytes; *decoded: the bytes of
// the names the records carry.
mdns_wire::Bytes PointerFlood(std::uint32_t serial, std::size_t records, std::size_t* decoded) {
  using namespace mdns_wire;
  constexpr std::size_t kLabels = 1500;
  constexpr std::uint16_t TXT = 16;
  Bytes m = header(0, static_cast<std::uint16_t>(records + 1), 0, 0);
  m.reserve(9000);
  const std::size_t at = m.size();
  for (std::size_t i = 0; i + 1 < kLabels; ++i) m.insert(m.end(), {2, 'a', 'b'});
  const std::string last = std::to_string(serial);
  const Bytes tail = cat({labels(last), Bytes{0}, u16(TXT), u16(1), u16(0), u16(120), u16(0)});
  m.insert(m.end(), tail.begin(), tail.end());
  // Type A, class IN, TTL 120, 4 bytes of address.
  const Bytes fixed = cat({u16(1), u16(1), u16(0), u16(120), u16(4), {192, 168, 77, 10}});
  *decoded = 3 * (kLabels - 1) + last.size();  // "ab." per label, then the last
  for (std::size_t r = 0; r < records; ++r) {
    const std::size_t from = r * kLabels / records;  // the label this owner begins at
    *decoded += 3 * (kLabels - 1 - from) + last.size();
    const Bytes owner = pointer(static_cast<std::uint16_t>(at + 3 * from));
    m.insert(m.end(), owner.begin(), owner.end());
    m.insert(m.end(), fixed.begin(), fixed.end());
  }
  if (m.size() < 9000) m.resize(9000, 0);
  return m;
}

// An mDNS responder on LAN 1 that answers the first question it hears, by unicast to its
// source: a real instance first, then the flood, spread evenly over `spread` so that the
// browse has the time to read it.
class FloodResponder {
 public:
  FloodResponder(const std::string& ns, const char* addr, mdns_wire::Bytes first,
                 std::vector<mdns_wire::Bytes> flood, std::chrono::milliseconds spread)
      : first_(std::move(first)), flood_(std::move(flood)), spread_(spread) {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, ns, addr, ready = std::move(ready)]() mutable {
      std::string err = Open(ns, addr);
      ready.set_value(err);
      if (err.empty()) Serve();
    });
    const std::string err = started.get();
    if (!err.empty()) {
      stop_ = true;
      thread_.join();
      throw std::runtime_error(err);
    }
  }
  ~FloodResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::size_t Sent() const { return sent_; }
  bool Heard() const { return heard_; }

 private:
  std::string Open(const std::string& ns, const char* addr) {
    try {
      lab::Lab::Enter(ns);
    } catch (const std::exception& e) {
      return e.what();
    }
    fd_ = lab::CloexecSocket(AF_INET, SOCK_DGRAM);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(5353);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return "bind 5353";
    ip_mreq group{};
    inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
    inet_pton(AF_INET, addr, &group.imr_interface);
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
      return "join 224.0.0.251";
    return "";
  }
  void Serve() {
    std::vector<std::uint8_t> buf(9000);
    sockaddr_in src{};
    socklen_t len = sizeof src;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &len) > 0)
        break;
    }
    if (stop_) return;
    heard_ = true;
    auto send = [&](const mdns_wire::Bytes& m) {
      if (::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&src), len) > 0)
        sent_ += m.size();
    };
    send(first_);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < flood_.size() && !stop_; ++i) {
      std::this_thread::sleep_until(start + spread_ * i / flood_.size());
      send(flood_[i]);
    }
  }

  mdns_wire::Bytes first_;
  std::vector<mdns_wire::Bytes> flood_;
  std::chrono::milliseconds spread_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false}, heard_{false};
  std::atomic<std::size_t> sent_{0};
};

// 10 MiB of answers in one 3 s browse, names built from pointers: datagrams that would decode to
// 652 KB of names each, and datagrams that decode to just under the codec's bound (32 times
// their size), each naming 71 new hosts. The agent's peak grows by a few MiB: the
// first kind is refused whole, the second fills the browse's tables up to their bound and no
// further. A real instance sent first is still reported.
TEST(HostileLan, MdnsFloodOfPointerNamesStaysBounded) {
  ZRT_REQUIRE_LAB();
  lab::Lab lab;
  lab::HomeNetwork net(lab);
  lab.MulticastRoute(net.home, lab::kHomeLan1If);
  constexpr const char* kResponder = "192.168.77.10";
  lab.Address(net.lan1, lab::kDeviceIf, std::string(kResponder) + "/24");

  using namespace mdns_wire;
  const Bytes real = cat({header(0, 2, 0, 0),
                          record(name("Flood TV._adb-tls-connect._tcp.local"), 33,
                                 srvData(37145, name("floodtv.local"))),
                          record(name("floodtv.local"), 1, {192, 168, 77, 10})});
  // 124 records name 283 KB, under the bound of 288 KB for 9000 bytes; 277 records, as many
  // as fit, name 629 KB.
  std::size_t under = 0, over = 0;
  ASSERT_EQ(PointerFlood(9999, 277, &over).size(), 9000u);
  ASSERT_EQ(PointerFlood(9999, 124, &under).size(), 9000u);
  ASSERT_GT(over, 600000u);
  ASSERT_LT(under, 32 * 9000u);
  ASSERT_GT(under, 32 * 9000u - 16000);
  std::vector<Bytes> flood;
  for (std::uint32_t i = 0; flood.size() * 9000 < (10u << 20); ++i) {
    std::size_t decoded;
    flood.push_back(PointerFlood(i, i % 2 ? 124 : 277, &decoded));
  }

  Session s;
  ASSERT_TRUE(lab.RunIn(net.home, [&] { return s.svc.Start(); }));
  s.Begin(net.home);
  ASSERT_TRUE(s.agent);
  const pid_t pid = s.agent->process().pid();
  FloodResponder responder(net.lan1, kResponder, real, std::move(flood), 2000ms);
  const std::size_t before = testsupport::HwmKiB(pid);
  s.conn->SendText(R"({"type":"scan","req":"m1"})");
  std::optional<testsupport::WsMessage> answer;
  for (auto until = Clock::now() + 20s; !answer && Clock::now() < until;) {
    auto m =
        s.conn->WaitMessage(std::chrono::duration_cast<testsupport::Millis>(until - Clock::now()));
    if (m && m->data.find("scan_result") != std::string::npos) answer = m;
  }
  ASSERT_TRUE(answer) << "no answer to the scan";
  EXPECT_TRUE(responder.Heard());
  std::cout << "[ figures  ] mDNS flood: " << responder.Sent() / 1024 << " KiB sent" << std::endl;
  EXPECT_GE(responder.Sent(), 10u << 20);
  EXPECT_NE(
      answer->data.find(R"({"addr":"192.168.77.10:37145","kind":"adb-tls","name":"Flood TV"})"),
      std::string::npos)
      << answer->data;
  ExpectPeakGrowthBelow(pid, before, 8, "mdns_flood");
  EXPECT_EQ(s.agent->End().body, "ok");
  EXPECT_EQ(s.agent->process().Wait(5s), 0);
}

}  // namespace
