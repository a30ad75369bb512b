// Local networks that a test fixes, for code that reads them through netx::Interfaces: each call
// gives the next list, the last one again once they run out, and counts itself.
//
//   auto ifs = std::make_shared<FixedInterfaces>(std::vector<netx::NetList>{{home}, {home, work}});
//   agent->Interfaces = ifs;
#pragma once

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "internal/netx/netx.h"

namespace testsupport {

class FixedInterfaces final : public netx::Interfaces {
 public:
  explicit FixedInterfaces(std::vector<netx::NetList> lists) : lists_(std::move(lists)) {}

  netx::Nets LocalNets() override {
    if (lists_.empty()) return std::make_shared<const netx::NetList>();
    const auto& list = lists_[std::min(calls_, lists_.size() - 1)];
    ++calls_;
    return std::make_shared<const netx::NetList>(list);
  }
  std::size_t Calls() const { return calls_; }

 private:
  std::vector<netx::NetList> lists_;
  std::size_t calls_ = 0;
};

}  // namespace testsupport
