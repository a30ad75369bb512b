// Stand-ins for what page_fuzz must not reach: the two calls to the service (consent.cpp), the
// WebSocket client (websocket.cpp, here only for the type information of its interface), the
// system's interface list and the embedded page. Everything else of the agent is the real code.
#include <string_view>

#include "internal/agent/agent.h"
#include "internal/platform/ws/websocket.h"

namespace agent {

extern const std::string_view kPage;
const std::string_view kPage = "<!doctype html><title>page</title>";

Task<Result<std::optional<platform::json::StringMap>>> Agent::ConsentText() {
  co_return std::optional<platform::json::StringMap>(
      platform::json::StringMap{{"sha256", "00"}, {"text", "# terms"}});
}

// The sign route relays the service's word either way; an empty signature stands for a refusal.
Task<Status> Agent::Sign(std::string signature) {
  if (signature.empty()) co_return platform::Fail("bad server answer");
  co_return Status{};
}

}  // namespace agent

namespace netx {

// The page never asks for the networks; the agent only holds the seam.
std::shared_ptr<Interfaces> SystemInterfaces() {
  struct None : Interfaces {
    Nets LocalNets() override { return {}; }
  };
  return std::make_shared<None>();
}

}  // namespace netx

namespace platform::ws {

// No control connection exists here, so no Conn is ever made.
Task<Result<Conn::Piece>> Conn::ReadSome(Context, asio::mutable_buffer) { __builtin_trap(); }
Task<Status> Conn::WriteView(asio::const_buffer, bool, std::chrono::steady_clock::duration) {
  __builtin_trap();
}
Task<Status> Conn::WriteInPlace(asio::mutable_buffer, bool, std::chrono::steady_clock::duration) {
  __builtin_trap();
}
Task<void> Conn::WaitReadable(Context) { __builtin_trap(); }

}  // namespace platform::ws
