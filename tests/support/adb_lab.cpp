#include "tests/support/adb_lab.h"

#include <boost/json.hpp>
#include <regex>

namespace testsupport {

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

std::string Field(const std::string& text, const char* key) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  const json::value* f = v.as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : std::string();
}

}  // namespace

std::string DevsvcPath() { return std::string(ZRT_BINARY_DIR) + "/devsvc/zrt-devsvc"; }
std::string LabDevicePath() { return std::string(ZRT_BINARY_DIR) + "/tests/labdevice/lab-device"; }

std::unique_ptr<AdbLab> AdbLab::Start(std::string* why) {
  std::unique_ptr<AdbLab> d(new AdbLab);
  const std::string listen = std::string(kLabDeviceAddr) + ":" + std::to_string(kLabDevicePort);
  try {
    d->lab_ = std::make_unique<lab::Lab>();
    d->net_ = std::make_unique<lab::HomeNetwork>(*d->lab_);
    d->lab_->Address(d->net_->lan1, lab::kDeviceIf, std::string(kLabDeviceAddr) + "/24");
    d->lab_->MulticastRoute(d->net_->home, lab::kHomeLan1If);
    d->device_ = &d->lab_->Start(d->net_->lan1, {LabDevicePath(), "-listen", listen});
    d->svc_ = &d->lab_->Start(d->net_->home, {DevsvcPath(), "-addr", "127.0.0.1:0"});
  } catch (const std::exception& e) {
    *why = e.what();
    return nullptr;
  }
  if (!d->device_->WaitFor("listening " + listen, 10s)) {
    *why = "lab-device did not start: " + d->device_->Output();
    return nullptr;
  }
  if (!d->svc_->WaitFor("\nconsole ", 10s) || !d->svc_->WaitFor("/\n", 1s)) {
    *why = "zrt-devsvc did not start: " + d->svc_->Output();
    return nullptr;
  }
  std::smatch m;
  std::string out = d->svc_->Output();
  if (!std::regex_search(
          out, m,
          std::regex(
              "service (http://127\\.0\\.0\\.1:\\d+)\nconsole http://127\\.0\\.0\\.1:(\\d+)/"))) {
    *why = "zrt-devsvc printed no addresses: " + out;
    return nullptr;
  }
  d->console_port_ = std::stoi(m[2]);
  d->agent_ = RunningAgent::StartIn(d->net_->home, m[1], {}, {}, why);
  if (!d->agent_) return nullptr;

  // The user reads the terms and signs them.
  RawReply terms = d->agent_->Consent();
  std::string digest = Field(terms.body, "sha256");
  if (terms.status != 200 || digest.empty()) {
    *why = "no terms: " + terms.raw;
    return nullptr;
  }
  json::object form{{"name", "Анна Смирнова"},
                    {"phone", "+7 900 123-45-67"},
                    {"text_sha256", digest},
                    {"accepted_terms", true},
                    {"grey", false}};
  RawReply signed_ = d->agent_->Sign(json::serialize(form));
  if (signed_.status != 200) {
    *why = "signing refused: " + signed_.raw;
    return nullptr;
  }
  if (!d->agent_->WaitPhase("code", 10s)) {
    *why = "no code: " + d->agent_->StateJson() + "\nservice: " + d->svc_->Output();
    return nullptr;
  }
  d->code_ = Field(d->agent_->StateJson(), "code");
  return d;
}

AdbLab::~AdbLab() {
  // The agent first, so that its end reaches the service; the lab stops the rest.
  agent_.reset();
}

RawReply AdbLab::Console(const std::string& method, const std::string& target,
                         const std::string& body) {
  return lab_->RunIn(net_->home, [&] {
    return method == "GET" ? Get(console_port_, target) : Post(console_port_, target, body);
  });
}

platform::Result<int> AdbLab::OpenTunnel(const std::string& target) {
  const std::string code = json::serialize(json::string(code_));
  if (!joined_) {
    RawReply r = Console("POST", "/api/join", "{\"code\":" + code + "}");
    if (r.status != 200) return platform::Fail("join: " + r.raw);
    joined_ = true;
  }
  RawReply r =
      Console("POST", "/api/tunnel",
              "{\"code\":" + code + ",\"target\":" + json::serialize(json::string(target)) + "}");
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (r.status != 200 || ec || !v.is_object() || !v.as_object().contains("port"))
    return platform::Fail("tunnel: " + r.raw);
  return static_cast<int>(v.as_object().at("port").to_number<std::int64_t>());
}

std::string AdbLab::AgentView() { return Console("GET", "/api/agent?code=" + code_).body; }

}  // namespace testsupport
