// Checks that the test fake of the remote service behaves as the black-box tests rely on,
// driven by a plain Beast client on a loop thread of the test's own.
#include "tests/support/fake_service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <future>
#include <thread>

#include "internal/platform/base/asio.h"
#include "tests/support/test_certs.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using platform::Task;
using platform::use_tuple;
using testsupport::FakeService;
using testsupport::HttpAnswer;
using testsupport::UpgradeMode;
using namespace std::chrono_literals;

constexpr auto kWait = 5s;  // for things that happen at once on loopback; only a fault waits it out

// The client's side of one WebSocket, plain or TLS.
template <class Next>
struct Client {
  websocket::stream<Next> ws;
  websocket::response_type res;  // the upgrade answer
  beast::error_code ec;          // of the handshake

  template <class... Args>
  explicit Client(Args&&... args) : ws(std::forward<Args>(args)...) {}
};
using PlainClient = Client<beast::tcp_stream>;

struct Read {
  beast::error_code ec;
  bool text = false;
  std::string data;
  websocket::close_reason close;
};

// Runs coroutines on a loop thread of the test's own, and waits for them with a time-out.
class ClientLoop {
 public:
  ClientLoop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~ClientLoop() {
    io_.stop();
    thread_.join();
  }
  template <class T>
  std::future<T> Spawn(Task<T> t) {
    return asio::co_spawn(io_, std::move(t), asio::use_future);
  }
  template <class T>
  T Await(Task<T> t) {
    auto f = Spawn(std::move(t));
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "client operation timed out";
      return T{};
    }
    return f.get();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

Task<std::shared_ptr<PlainClient>> Dial(std::uint16_t port, std::string target,
                                        std::chrono::milliseconds timeout = kWait) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<PlainClient>(ex);
  auto& tcp_stream = beast::get_lowest_layer(c->ws);
  tcp_stream.expires_after(timeout);
  std::tie(c->ec) = co_await tcp_stream.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
  if (!c->ec) {
    std::tie(c->ec) = co_await c->ws.async_handshake(c->res, "127.0.0.1", target, use_tuple);
  }
  tcp_stream.expires_never();
  c->ws.read_message_max(0);
  co_return c;
}

template <class Next>
Task<Read> ReadOne(std::shared_ptr<Client<Next>> c) {
  Read r;
  beast::flat_buffer buf;
  std::tie(r.ec, std::ignore) = co_await c->ws.async_read(buf, use_tuple);
  r.text = c->ws.got_text();
  r.data = beast::buffers_to_string(buf.data());
  r.close = c->ws.reason();
  co_return r;
}

template <class Next>
Task<beast::error_code> Write(std::shared_ptr<Client<Next>> c, std::string data, bool binary) {
  c->ws.binary(binary);
  auto [ec, n] = co_await c->ws.async_write(asio::buffer(data), use_tuple);
  co_return ec;
}

Task<beast::error_code> CloseFromClient(std::shared_ptr<PlainClient> c, std::uint16_t code,
                                        std::string reason) {
  websocket::close_reason cr(reason);
  cr.code = code;
  auto [ec] = co_await c->ws.async_close(cr, use_tuple);
  co_return ec;
}

struct HttpReply {
  beast::error_code ec;
  http::response<http::string_body> res;
};

Task<HttpReply> Request(std::uint16_t port, http::verb method, std::string target,
                        std::string body = {}, std::string content_type = {}) {
  HttpReply r;
  beast::tcp_stream s(co_await asio::this_coro::executor);
  s.expires_after(kWait);
  std::tie(r.ec) =
      co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
  if (r.ec) co_return r;
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  if (!content_type.empty()) req.set(http::field::content_type, content_type);
  req.body() = std::move(body);
  req.prepare_payload();
  std::tie(r.ec, std::ignore) = co_await http::async_write(s, req, use_tuple);
  if (r.ec) co_return r;
  beast::flat_buffer buf;
  std::tie(r.ec, std::ignore) = co_await http::async_read(s, buf, r.res, use_tuple);
  co_return r;
}

std::string Sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = svc.Start();
    ASSERT_TRUE(s) << s.error().text;
  }
  FakeService svc;
  ClientLoop loop;  // declared after svc: its pending clients go first
};

TEST_F(FakeServiceTest, ControlDialIsRecordedAndCarriesMessagesBothWays) {
  const std::string target =
      "/ws/agent?consent=c1&id=0a1b2c3d4e5f&nets=192.168.1.23%2F24%2C10.0.0.5%2F8"
      "&os=linux%2Famd64&resume=&v=1.0+beta";
  auto c = loop.Await(Dial(svc.Port(), target));
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->ec) << c->ec.message();

  auto agent = svc.WaitAgent(kWait);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->Target(), target);
  // Decoding as a form: %2F and %2C are bytes, "+" a blank, an empty value stays a key.
  EXPECT_EQ(agent->Query(), (testsupport::QueryMap{{"consent", "c1"},
                                                   {"id", "0a1b2c3d4e5f"},
                                                   {"nets", "192.168.1.23/24,10.0.0.5/8"},
                                                   {"os", "linux/amd64"},
                                                   {"resume", ""},
                                                   {"v", "1.0 beta"}}));
  EXPECT_TRUE(agent->HasParam("resume"));
  EXPECT_EQ(agent->Header("sec-websocket-version"), "13");
  EXPECT_EQ(svc.AgentCount(), 1u);
  EXPECT_EQ(svc.RequestCount(testsupport::kAgentPath), 1u);

  agent->Send(R"({"type":"code","code":"123456"})");
  auto in = loop.Await(ReadOne(c));
  EXPECT_FALSE(in.ec);
  EXPECT_TRUE(in.text);
  EXPECT_EQ(in.data, R"({"type":"code","code":"123456"})");

  // Above Beast's default 16 MiB: the service's read limit must be lifted.
  const std::string big(17u << 20, 'x');
  EXPECT_FALSE(loop.Await(Write(c, R"({"type":"end"})", false)));
  EXPECT_FALSE(loop.Await(Write(c, big, true)));
  auto m1 = agent->WaitMessage(kWait);
  auto m2 = agent->WaitMessage(kWait);
  ASSERT_TRUE(m1 && m2);
  EXPECT_FALSE(m1->binary);
  EXPECT_EQ(m1->data, R"({"type":"end"})");
  EXPECT_TRUE(m2->binary);
  EXPECT_EQ(m2->data.size(), big.size());
  EXPECT_LT(m1->seq, m2->seq);
  EXPECT_FALSE(agent->WaitMessage(0ms)) << "each message is handed out once";
  EXPECT_EQ(agent->Received().size(), 2u);
}

TEST_F(FakeServiceTest, EndsOfAConnectionAreRecorded) {
  enum class End { kClientCloses, kServiceCloses, kServiceDrops };
  struct Case {
    const char* name;
    End end;
    std::uint16_t want_code;  // as the service records the client's close frame
  } cases[] = {
      {"client closes with its own status", End::kClientCloses, 4001},
      {"service closes; the client's answer echoes the status", End::kServiceCloses, 4002},
      {"service drops: no close frame at all", End::kServiceDrops, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = loop.Await(Dial(svc.Port(), "/ws/agent?id=x"));
    ASSERT_TRUE(c && !c->ec);
    auto agent = svc.WaitAgent(kWait);
    ASSERT_TRUE(agent);
    switch (k.end) {
      case End::kClientCloses:
        EXPECT_FALSE(loop.Await(CloseFromClient(c, 4001, "bye")));
        break;
      case End::kServiceCloses: {
        agent->Close(4002, "done");
        auto r = loop.Await(ReadOne(c));
        EXPECT_EQ(r.ec, websocket::error::closed);
        EXPECT_EQ(r.close.code, 4002);
        EXPECT_EQ(std::string(r.close.reason.data(), r.close.reason.size()), "done");
        break;
      }
      case End::kServiceDrops: {
        agent->Drop();
        auto r = loop.Await(ReadOne(c));
        EXPECT_TRUE(r.ec);
        EXPECT_NE(r.ec, websocket::error::closed);
        break;
      }
    }
    ASSERT_TRUE(agent->WaitClosed(kWait));
    EXPECT_EQ(agent->CloseCode(), k.want_code) << agent->CloseError();
    if (k.end == End::kClientCloses) {
      EXPECT_EQ(agent->CloseReason(), "bye");
    }
    EXPECT_FALSE(svc.NewestOpenAgent());
  }
}

TEST_F(FakeServiceTest, UpgradeModesApplyToDialsInOrder) {
  struct Case {
    const char* name;
    UpgradeMode mode;
    unsigned want_status;  // of the upgrade answer; 0: none came
    bool want_open;        // the handshake succeeded
  } cases[] = {
      {"refuse", UpgradeMode::Refuse(403, "no consent"), 403, false},
      {"redirect", UpgradeMode::Redirect("/ws/agent?hop=1"), 307, false},
      {"drop", UpgradeMode::Drop(), 0, false},
      {"stall", UpgradeMode::Stall(), 0, false},
      {"close after accept", UpgradeMode::CloseAfterAccept(4000, "go away"), 101, true},
  };
  for (const auto& k : cases) svc.QueueAgentMode(k.mode);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& k = cases[i];
    SCOPED_TRACE(k.name);
    // A stalled upgrade never answers; the client gives up on its own deadline.
    auto timeout = k.mode.kind == UpgradeMode::Kind::kStall ? 300ms : kWait;
    auto c = loop.Await(Dial(svc.Port(), "/ws/agent?n=" + std::to_string(i), timeout));
    ASSERT_TRUE(c);
    EXPECT_EQ(!c->ec, k.want_open) << c->ec.message();
    if (k.want_status != 0) {
      EXPECT_EQ(c->res.result_int(), k.want_status);
    } else {
      EXPECT_NE(c->ec, websocket::error::upgrade_declined) << "no answer was to come";
    }
    if (k.mode.kind == UpgradeMode::Kind::kStall) {
      EXPECT_EQ(c->ec, beast::error::timeout);
    }
    if (k.mode.kind == UpgradeMode::Kind::kRefuse) {
      EXPECT_EQ(c->res.body(), "no consent");
    }
    if (k.mode.kind == UpgradeMode::Kind::kRedirect) {
      EXPECT_EQ(c->res[http::field::location], "/ws/agent?hop=1");
    }
    if (k.mode.kind == UpgradeMode::Kind::kCloseAfterAccept) {
      auto r = loop.Await(ReadOne(c));
      EXPECT_EQ(r.ec, websocket::error::closed);
      EXPECT_EQ(r.close.code, 4000);
    }
  }
  // The queue is used up: the next dial gets the default mode, accept.
  auto c = loop.Await(Dial(svc.Port(), "/ws/agent?n=last"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->ec);

  ASSERT_TRUE(svc.WaitAgentCount(std::size(cases) + 1, kWait));
  auto agents = svc.Agents();
  auto times = svc.AgentDialTimes();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(agents[i]->Index(), i);
    EXPECT_EQ(agents[i]->Mode(), cases[i].mode.kind);
    EXPECT_EQ(agents[i]->Param("n"), std::to_string(i));
    EXPECT_LE(times[i], times[i + 1]);
  }
  // Only accepted dials are handed out by WaitAgent, the newest first.
  auto newest = svc.WaitAgent(kWait);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->Param("n"), "last");
  EXPECT_FALSE(svc.WaitAgent(0ms));
}

TEST_F(FakeServiceTest, StreamCollectsBytesAndServesPingsAndRawFrames) {
  auto c = loop.Await(Dial(svc.Port(), "/ws/stream?role=agent&sid=s1&token="));
  ASSERT_TRUE(c && !c->ec);
  auto stream = svc.WaitStream(kWait);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->Param("role"), "agent");
  EXPECT_EQ(stream->Param("sid"), "s1");
  EXPECT_TRUE(stream->HasParam("token"));
  EXPECT_EQ(svc.AgentCount(), 0u);

  EXPECT_FALSE(loop.Await(Write(c, "abc", true)));
  EXPECT_FALSE(loop.Await(Write(c, "12345", true)));
  ASSERT_TRUE(stream->WaitBytes(8, kWait));
  EXPECT_EQ(stream->Bytes(), "abc12345");
  EXPECT_EQ(stream->MessageSizes(), (std::vector<std::size_t>{3, 5}));

  // The client answers the ping while it reads the message after it.
  stream->Ping("p");
  stream->SendBinary("device bytes");
  auto r = loop.Await(ReadOne(c));
  EXPECT_FALSE(r.text);
  EXPECT_EQ(r.data, "device bytes");
  EXPECT_TRUE(stream->WaitPongs(1, kWait));

  // An unmasked binary frame with FIN set and the one byte "z", written as it stands.
  stream->SendRaw(std::string("\x82\x01z", 3));
  r = loop.Await(ReadOne(c));
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.data, "z");
}

TEST_F(FakeServiceTest, ConsentEndpointsAnswerAsScriptedAndAreRecorded) {
  auto terms =
      loop.Await(Request(svc.Port(), http::verb::get, std::string(testsupport::kTermsPath)));
  ASSERT_FALSE(terms.ec);
  EXPECT_EQ(terms.res.result_int(), 200u);
  auto v = boost::json::parse(terms.res.body()).as_object();
  std::string text(v.at("text").as_string());
  EXPECT_EQ(text, FakeService::DefaultTermsText());
  EXPECT_TRUE(text.starts_with("# "));
  EXPECT_EQ(v.at("sha256").as_string(), Sha256Hex(text));

  svc.SetSign(HttpAnswer::Text(403, "  подпись не принята \n"));
  const std::string form = R"({"name":"Иван","phone":"+7 900","accepted_terms":true})";
  auto sign = loop.Await(Request(svc.Port(), http::verb::post, std::string(testsupport::kSignPath),
                                 form, "application/json"));
  ASSERT_FALSE(sign.ec);
  EXPECT_EQ(sign.res.result_int(), 403u);
  EXPECT_EQ(sign.res.body(), "  подпись не принята \n");

  auto wrong =
      loop.Await(Request(svc.Port(), http::verb::post, std::string(testsupport::kTermsPath)));
  EXPECT_EQ(wrong.res.result_int(), 405u);
  EXPECT_EQ(wrong.res[http::field::allow], "GET");
  auto missing = loop.Await(Request(svc.Port(), http::verb::get, "/nowhere"));
  EXPECT_EQ(missing.res.result_int(), 404u);

  auto rec = svc.WaitRequest(testsupport::kSignPath, kWait);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->method, "POST");
  EXPECT_EQ(rec->body, form);
  EXPECT_EQ(rec->Header("content-type"), "application/json");
  EXPECT_FALSE(svc.WaitRequest(testsupport::kSignPath, 0ms)) << "one sign request so far";
  EXPECT_EQ(svc.Requests().size(), 4u);
}

TEST_F(FakeServiceTest, DelayedAndStalledAnswers) {
  svc.SetTerms(HttpAnswer{.status = 404, .body = R"({"text":"late"})", .delay = 200ms});
  auto start = std::chrono::steady_clock::now();
  auto late =
      loop.Await(Request(svc.Port(), http::verb::get, std::string(testsupport::kTermsPath)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(late.res.result_int(), 404u);
  EXPECT_EQ(late.res.body(), R"({"text":"late"})");

  // A stalled answer holds the client until the service stops, which must cut it loose.
  svc.SetTerms(HttpAnswer{.stall = true});
  auto pending =
      loop.Spawn(Request(svc.Port(), http::verb::get, std::string(testsupport::kTermsPath)));
  ASSERT_TRUE(svc.WaitRequest(testsupport::kTermsPath, kWait));  // the delayed one
  ASSERT_TRUE(svc.WaitRequest(testsupport::kTermsPath, kWait));  // the stalled one
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  svc.Stop();
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(pending.get().ec);
}

TEST(FakeServiceTls, ServesWithTheTestCaAndItsNames) {
  auto certs = testsupport::TestCerts::Make();
  ASSERT_TRUE(certs) << certs.error().text;
  auto wrong = certs->Issue({.dns = {"wrong.example"}, .ips = {}}, "wrong");
  ASSERT_TRUE(wrong) << wrong.error().text;

  struct Case {
    const char* name;
    std::string cert, key;
    bool want_ok;
  } cases[] = {
      {"certificate for 127.0.0.1", certs->ServerCert(), certs->ServerKey(), true},
      {"certificate for another name", wrong->cert, wrong->key, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeService svc({.tls_cert_file = k.cert, .tls_key_file = k.key});
    auto s = svc.Start();
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_TRUE(svc.BaseUrl().starts_with("https://127.0.0.1:"));

    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file(certs->CaCert());
    ctx.set_verify_mode(ssl::verify_peer);
    ClientLoop loop;
    auto dial = [&]() -> Task<beast::error_code> {
      auto c = std::make_shared<Client<beast::ssl_stream<beast::tcp_stream>>>(
          co_await asio::this_coro::executor, ctx);
      auto& tcp_stream = beast::get_lowest_layer(c->ws);
      tcp_stream.expires_after(kWait);
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ws.next_layer().native_handle()),
                                    "127.0.0.1");
      auto [ec] = co_await tcp_stream.async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), svc.Port()), use_tuple);
      if (!ec)
        std::tie(ec) =
            co_await c->ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
      if (!ec)
        std::tie(ec) = co_await c->ws.async_handshake("127.0.0.1", "/ws/agent?id=t", use_tuple);
      co_return ec;
    };
    auto ec = loop.Await(dial());
    EXPECT_EQ(!ec, k.want_ok) << ec.message();
    EXPECT_EQ(svc.WaitAgentCount(1, k.want_ok ? kWait : 0ms), k.want_ok);
  }
}

}  // namespace
