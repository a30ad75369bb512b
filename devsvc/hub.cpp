#include "devsvc/hub.h"

#include <cstdio>
#include <ctime>

#include "internal/platform/base/log.h"
#include "internal/platform/net/hostport.h"
#include "internal/platform/os/random.h"

namespace devsvc {

namespace json = platform::json;
using platform::Fail;

namespace {

constexpr std::size_t kMaxConsents = 10000;  // oldest forgotten first
constexpr std::size_t kMaxAgents = 1000;
constexpr std::size_t kMaxEvents = 200;
constexpr std::size_t kMaxPorts = 16;  // per agent
constexpr std::size_t kMaxIdLen = 64;
constexpr std::size_t kMaxNets = 64;
constexpr auto kKeepEnded = std::chrono::minutes(10);  // so the console can still show the end

std::string RandomBytes(std::size_t n) {
  auto b = platform::SecureRandom(n);
  if (!b) {
    std::fprintf(stderr, "secure random source: %s\n", b.error().text.c_str());
    std::abort();
  }
  return *b;
}

std::string RandomHex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : RandomBytes(bytes)) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Get(const Query& q, std::string_view key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second;
}

std::vector<std::string> SplitNets(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size() && out.size() < kMaxNets) {
    std::size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::string ClockNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string TokenData(const std::string& token) {
  json::Writer w;
  w.BeginObject();
  w.Key("token");
  w.String(token);
  w.EndObject();
  return w.Take();
}

}  // namespace

Hub::Hub(platform::Executor ex, Options opt) : ex_(std::move(ex)), opt_(std::move(opt)) {
  terms_["text"] = SampleTerms();
  terms_["sha256"] = Sha256Hex(SampleTerms());
}

Hub::~Hub() {
  *alive_ = false;
  for (auto& [code, a] : agents_) ClosePorts(*a);
  for (auto& [sid, p] : pending_) p.timer->cancel();
}

// ---- consent

platform::Result<std::string> Hub::Sign(std::string_view body) {
  auto sig = CheckSignature(body, terms_.at("sha256"));
  if (!sig) return sig.error();
  std::string id = "c-" + RandomHex(8);
  consents_[id] = std::move(*sig);
  consent_order_.push_back(id);
  if (consent_order_.size() > kMaxConsents) {
    consents_.erase(consent_order_.front());
    consent_order_.pop_front();
  }
  return platform::Ok(id);
}

// ---- control connections

std::optional<Refusal> Hub::CheckAgent(const Query& q) const {
  std::string id = Get(q, "id");
  if (id.empty() || id.size() > kMaxIdLen) return Refusal{400, "missing or bad agent id"};
  if (!consents_.contains(Get(q, "consent"))) return Refusal{403, "unknown consent"};
  if (agents_.size() >= kMaxAgents && !Get(q, "resume").empty()) {
    for (const auto& [code, a] : agents_)
      if (!a->ended && a->token == Get(q, "resume")) return std::nullopt;
  }
  if (agents_.size() >= kMaxAgents) return Refusal{503, "too many agents"};
  return std::nullopt;
}

std::uint64_t Hub::AttachAgent(const Query& q, std::function<void(std::string)> send,
                               std::function<void()> drop) {
  Expire();
  if (CheckAgent(q)) return 0;
  std::string resume = Get(q, "resume");
  AgentRecord* a = nullptr;
  if (!resume.empty()) {
    for (auto& [code, r] : agents_) {
      if (!r->ended && r->token == resume) a = r.get();
    }
  }
  bool resumed = a != nullptr;
  if (a && a->online) {
    // The agent dialled again before we noticed that its old connection had gone.
    conns_.erase(a->conn);
    if (a->drop) a->drop();
  }
  if (!a) {
    auto r = std::make_unique<AgentRecord>();
    r->code = NewCode();
    r->token = RandomHex(16);
    a = r.get();
    agents_[r->code] = std::move(r);
  }
  a->id = Get(q, "id");
  a->os = Get(q, "os");
  a->version = Get(q, "v");
  a->consent = Get(q, "consent");
  a->nets = SplitNets(Get(q, "nets"));
  a->signer = consents_.at(a->consent);
  a->online = true;
  a->conn = next_conn_++;
  ++a->connections;
  a->send = std::move(send);
  a->drop = std::move(drop);
  a->last_seen = Clock::now();
  conns_[a->conn] = a->code;
  Event(*a, resumed ? "agent reconnected (resume)" : "agent connected");

  proto::Msg code{.Type = "code", .Code = a->code, .Data = TokenData(a->token)};
  Send(*a, code);
  if (a->joined) Send(*a, proto::Msg{.Type = "joined"});
  return a->conn;
}

void Hub::AgentMessage(std::uint64_t conn, std::string_view data) {
  AgentRecord* a = ByConn(conn);
  if (!a) return;
  a->last_seen = Clock::now();
  auto m = proto::Decode(data);
  if (!m) {
    Event(*a, "unreadable message from the agent");
    return;
  }
  if (m->Type == "end") {
    a->ended = true;
    a->ended_at = ClockNow();
    a->joined = false;
    a->scanning = false;
    ClosePorts(*a, true);
    Event(*a, "the user ended the session");
  } else if (m->Type == "scan_result") {
    if (m->Req == a->scan_req) a->scanning = false;
    a->devices = std::move(m->Devices);
    Event(*a, "scan " + (m->Req.empty() ? std::string("(no id)") : m->Req) + ": " +
                  std::to_string(a->devices.size()) + " device(s)");
  } else if (m->Type == "error") {
    Event(*a, "tunnel " + m->Stream + ": " + m->Error);
    FailPending(m->Stream, m->Error);
  } else {
    Event(*a, "unexpected message \"" + m->Type + "\"");
  }
}

void Hub::AgentGone(std::uint64_t conn) {
  AgentRecord* a = ByConn(conn);
  conns_.erase(conn);
  if (!a) return;
  a->online = false;
  a->send = nullptr;
  a->drop = nullptr;
  a->last_seen = Clock::now();
  if (!a->ended) Event(*a, "control connection lost; the code holds for a resume");
}

// ---- streams

Hub::Claim Hub::ClaimStream(const Query& q) {
  if (Get(q, "role") != "agent") return {std::nullopt, {400, "unknown role"}};
  auto it = pending_.find(Get(q, "sid"));
  if (it == pending_.end()) return {std::nullopt, {404, "unknown stream"}};
  // A wrong token leaves the stream waiting for the agent that owns it.
  if (it->second.token.empty() || it->second.token != Get(q, "token"))
    return {std::nullopt, {403, "wrong token"}};
  Pending p = std::move(it->second);
  pending_.erase(it);
  p.timer->cancel();
  --p.stats->waiting;
  ++p.stats->open;
  if (auto a = agents_.find(p.code); a != agents_.end())
    Event(*a->second, "tunnel to " + p.stats->target + " open");
  return {StreamClaim{std::move(p.tech), std::move(p.stats), p.code}, {}};
}

void Hub::StreamEnded(const StreamClaim& c, std::string_view why) {
  --c.stats->open;
  if (auto a = agents_.find(c.code); a != agents_.end())
    Event(*a->second, "tunnel to " + c.stats->target + " closed" +
                          (why.empty() ? std::string() : ": " + std::string(why)));
}

// ---- the technician

const AgentRecord* Hub::Find(std::string_view code) const {
  auto it = agents_.find(code);
  return it == agents_.end() ? nullptr : it->second.get();
}

void Hub::Shown(std::string_view code) {
  auto it = agents_.find(code);
  if (it == agents_.end()) return;
  AgentRecord& a = *it->second;
  if (!a.followed) {
    a.followed = true;
    platform::Log("agent " + a.code + ": the console is following");
  }
  if (a.ended && !a.end_shown) {
    a.end_shown = true;
    platform::Log("agent " + a.code + ": the console has shown the end");
  }
}

AgentRecord* Hub::Live(std::string_view code, bool need_joined, platform::Error& err) {
  auto it = agents_.find(code);
  if (it == agents_.end()) {
    err = Fail("no agent with this code");
    return nullptr;
  }
  AgentRecord& a = *it->second;
  if (a.ended) {
    err = Fail("the session has ended");
    return nullptr;
  }
  if (!a.online) {
    err = Fail("the agent is not connected");
    return nullptr;
  }
  if (need_joined && !a.joined) {
    err = Fail("join first");
    return nullptr;
  }
  return &a;
}

platform::Status Hub::Join(std::string_view code) {
  platform::Error err;
  AgentRecord* a = Live(code, false, err);
  if (!a) return err;
  if (a->joined) return {};
  a->joined = true;
  Send(*a, proto::Msg{.Type = "joined"});
  Event(*a, "technician joined");
  return {};
}

platform::Status Hub::Leave(std::string_view code) {
  auto it = agents_.find(code);
  if (it == agents_.end()) return Fail("no agent with this code");
  AgentRecord& a = *it->second;
  if (!a.joined) return {};
  a.joined = false;
  ClosePorts(a);
  Send(a, proto::Msg{.Type = "operator_off"});
  Event(a, "technician left");
  return {};
}

platform::Result<std::string> Hub::Scan(std::string_view code) {
  platform::Error err;
  AgentRecord* a = Live(code, true, err);
  if (!a) return err;
  a->scan_req = "r" + std::to_string(++a->scans);
  a->scanning = true;
  proto::Msg m{.Type = "scan", .Req = a->scan_req};
  Send(*a, m);
  Event(*a, "scan " + a->scan_req + " asked");
  return platform::Ok(a->scan_req);
}

platform::Result<std::uint16_t> Hub::OpenPort(std::string_view code, std::string target) {
  platform::Error err;
  AgentRecord* a = Live(code, true, err);
  if (!a) return err;
  auto hp = platform::SplitHostPort(target);
  if (!hp || hp->host.empty() || hp->port.empty()) return Fail("target: want host:port");
  std::erase_if(a->ports, [](const auto& p) { return p->Closed(); });
  if (a->ports.size() >= kMaxPorts) return Fail("too many tunnel ports");
  std::shared_ptr<bool> alive = alive_;
  std::string c = a->code;
  auto port =
      TechPort::Open(ex_, opt_.tunnel_host, opt_.tunnel_ports, target,
                     [this, alive, c](std::shared_ptr<TechPort> p, std::shared_ptr<tcp::socket> s) {
                       if (*alive) TechConnected(p, std::move(s), c);
                     });
  if (!port) return port.error();
  std::uint16_t n = (*port)->Stats().port;
  a->ports.push_back(std::move(*port));
  Event(*a, "port " + std::to_string(n) + " opened for " + target);
  return n;
}

platform::Status Hub::ClosePort(std::string_view code, std::uint16_t port) {
  auto it = agents_.find(code);
  if (it == agents_.end()) return Fail("no agent with this code");
  AgentRecord& a = *it->second;
  for (auto p = a.ports.begin(); p != a.ports.end(); ++p) {
    if ((*p)->Stats().port != port) continue;
    (*p)->Close();
    a.ports.erase(p);
    Event(a, "port " + std::to_string(port) + " closed");
    return {};
  }
  return Fail("no such port");
}

// ---- inside

void Hub::TechConnected(const std::shared_ptr<TechPort>& port, std::shared_ptr<tcp::socket> s,
                        const std::string& code) {
  PortStats& st = port->Stats();
  auto it = agents_.find(code);
  AgentRecord* a = it == agents_.end() ? nullptr : it->second.get();
  if (!a || !a->online || a->ended || !a->joined) {
    boost::system::error_code ec;
    s->close(ec);
    st.last_error = "the agent is not connected";
    return;
  }
  std::string sid = "s" + RandomHex(8);
  auto timer = std::make_shared<asio::steady_timer>(ex_, opt_.stream_wait);
  std::shared_ptr<bool> alive = alive_;
  timer->async_wait([this, alive, sid](const boost::system::error_code& ec) {
    if (!ec && *alive) FailPending(sid, "the agent's stream did not come in time");
  });
  ++st.waiting;
  pending_[sid] = Pending{a->code, a->token, std::move(s), port->StatsPtr(), std::move(timer)};
  proto::Msg open{.Type = "open", .Stream = sid, .Target = st.target};
  Send(*a, open);
  Event(*a, "connection on port " + std::to_string(st.port) + ": tunnel " + sid + " to " +
                st.target + " asked");
}

void Hub::FailPending(const std::string& sid, std::string why) {
  auto it = pending_.find(sid);
  if (it == pending_.end()) return;
  Pending p = std::move(it->second);
  pending_.erase(it);
  p.timer->cancel();
  boost::system::error_code ec;
  p.tech->close(ec);
  --p.stats->waiting;
  p.stats->last_error = std::move(why);
}

AgentRecord* Hub::ByConn(std::uint64_t conn) {
  auto it = conns_.find(conn);
  if (it == conns_.end()) return nullptr;
  auto a = agents_.find(it->second);
  return a == agents_.end() ? nullptr : a->second.get();
}

void Hub::Event(AgentRecord& a, std::string text) {
  platform::Log("agent " + a.code + ": " + text);
  a.events.push_back(ClockNow() + " " + text);
  if (a.events.size() > kMaxEvents) a.events.pop_front();
}

void Hub::Send(AgentRecord& a, const proto::Msg& m) {
  if (a.send) a.send(proto::Encode(m));
}

void Hub::ClosePorts(AgentRecord& a, bool keep) {
  for (auto& p : a.ports) p->Close();
  if (!keep) a.ports.clear();
  std::vector<std::string> mine;
  for (const auto& [sid, p] : pending_)
    if (p.code == a.code) mine.push_back(sid);
  for (const auto& sid : mine) FailPending(sid, "port closed");
}

std::string Hub::NewCode() const {
  for (;;) {
    std::string b = RandomBytes(4);
    std::uint32_t n = 0;
    for (unsigned char c : b) n = n << 8 | c;
    std::string code = std::to_string(100000 + n % 900000);
    if (!agents_.contains(code)) return code;
  }
}

void Hub::Expire() {
  auto now = Clock::now();
  for (auto it = agents_.begin(); it != agents_.end();) {
    AgentRecord& a = *it->second;
    bool old = !a.online && now - a.last_seen > (a.ended ? kKeepEnded : opt_.keep_offline);
    if (old) {
      ClosePorts(a);
      it = agents_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace devsvc
