// A discovery request: the TCP sweep of port 5555 and the mDNS browse side by side, one answer.
#include <array>
#include <cstdint>

#include "internal/agent/agent.h"
#include "internal/netx/mdns.h"
#include "internal/netx/refusal.h"
#include "internal/platform/base/log.h"
#include "internal/platform/os/fd_limit.h"

namespace agent {

namespace {

using namespace asio::experimental::awaitable_operators;  // the sweep and the browse joined

constexpr int kAdbPort = 5555;
// The sweep alone runs under this limit; the browse has its own listening time.
constexpr auto kSweepLimit = std::chrono::seconds(8);
constexpr auto kBrowseTime = std::chrono::seconds(3);
const std::vector<std::string> kBrowseTypes = {"_adb-tls-connect._tcp", "_adb-tls-pairing._tcp"};

Task<void> SweepTask(Context limit, netx::Nets nets, std::vector<proto::Device>& devices,
                     netx::Refusals& refusals) {
  auto found = co_await netx::Scan(limit, std::move(nets), kAdbPort, &refusals);
  for (auto& addr : found) devices.push_back({.Addr = std::move(addr), .Kind = "adb"});
}

Task<void> BrowseTask(const Agent& agent, std::vector<proto::Device>& devices,
                      netx::Refusals& refusals) {
  // The browse's socket is one descriptor of the budget (fd_limit.h); with none free it waits
  // its turn, and gives up after its own listening time.
  auto& budget = platform::DescriptorBudget::Here();
  bool room = budget.TryTake(1);
  if (!room) {
    room = co_await budget.Take(
        1, platform::WithTimeout(Context(), agent.executor(), kBrowseTime).first);
  }
  if (!room) {
    platform::Log(std::string("mdns: ") + platform::kNoDescriptorText);
    co_return;
  }
  struct Held {
    platform::DescriptorBudget& budget;
    ~Held() { budget.Give(1); }
  } held{budget};
  // A question on each local network's interface: one send reaches one network only.
  std::vector<std::array<std::uint8_t, 4>> interfaces;
  for (const netx::Net& n : *agent.nets()) interfaces.push_back(n.addr);
  auto found = co_await netx::Browse(kBrowseTypes, kBrowseTime, std::move(interfaces), &refusals);
  if (!found) {
    platform::Log("mdns: " + found.error().text);
    co_return;
  }
  for (auto& svc : *found) {
    // The networks current at this moment decide; refused instances are left out silently.
    netx::Nets nets = agent.nets();
    if (!netx::Allowed(svc.Addr, *nets)) continue;
    std::string kind = svc.Service.find("pairing") != std::string::npos ? "pairing" : "adb-tls";
    devices.push_back({.Addr = svc.Addr, .Kind = std::move(kind), .Name = svc.Name});
  }
}

}  // namespace

Task<void> Agent::scan(std::string req) {
  auto self = shared_from_this();
  // Bound neither to the control connection nor to the agent's end.
  auto [limit, release] = platform::WithTimeout(Context(), ex_, kSweepLimit);
  std::vector<proto::Device> devices;
  netx::Refusals refusals(LocalNetworkPrivacy);
  co_await (SweepTask(limit, nets_, devices, refusals) && BrowseTask(*this, devices, refusals));
  // Once per request, however many connects and sends were refused; the answer is what it
  // would be anyway.
  if (refusals.Any()) {
    localNetworkRefused();
  } else {
    set(setters::LocalNetworkReached());
  }
  proto::Msg answer;
  answer.Type = "scan_result";
  answer.Req = req;
  answer.Devices = std::move(devices);
  co_await send(std::move(answer));
  release();
}

}  // namespace agent
