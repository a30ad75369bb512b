// An in-process agent signed in against the fake service, for the tests that drive it through
// its control connection.
//
//   auto conn = co_await testsupport::SignIn(*agent, svc);
//   CO_ASSERT_TRUE(conn);
//   conn->Send(R"({"type":"scan","req":"r1"})");
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "internal/agent/agent.h"
#include "tests/support/fake_service.h"
#include "tests/support/run_loop.h"

namespace testsupport {

// Signs with the service's default answer and returns the control connection once it is up;
// nullptr, with the test failed, when either does not happen.
inline platform::Task<ConnPtr> SignIn(agent::Agent& a, FakeService& svc) {
  auto signed_ = co_await a.Sign("{}");
  if (!signed_) {
    ADD_FAILURE() << "sign: " << signed_.error().text;
    co_return nullptr;
  }
  if (!co_await Until([&] { return svc.NewestOpenAgent() != nullptr; }, std::chrono::seconds(10))) {
    ADD_FAILURE() << "no control connection";
    co_return nullptr;
  }
  co_return svc.NewestOpenAgent();
}

}  // namespace testsupport
