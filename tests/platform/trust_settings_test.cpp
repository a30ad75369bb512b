// Trust settings into the roots a TLS client trusts: which usage constraint decides, and which
// domain wins when the system, the administrator and the user disagree.
#include "internal/platform/os/trust_settings.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::os::DecideForTLS;
using platform::os::DomainCert;
using platform::os::kResultDeny;
using platform::os::kResultTrustAsRoot;
using platform::os::kResultTrustRoot;
using platform::os::Trust;
using platform::os::TrustedCerts;
using platform::os::UsageConstraint;

constexpr int kResultUnspecified = 4;

TEST(TrustSettings, FirstConstraintThatAppliesDecides) {
  UsageConstraint root{};  // no result: trusted as a root
  UsageConstraint as_root{.result = kResultTrustAsRoot};
  UsageConstraint deny{.result = kResultDeny};
  UsageConstraint unspecified{.result = kResultUnspecified};
  UsageConstraint other_app{.application = true, .result = kResultTrustRoot};
  UsageConstraint other_policy{.other_policy = true, .result = kResultDeny};
  UsageConstraint one_host{.host_only = true, .result = kResultTrustRoot};
  struct Case {
    const char* name;
    std::vector<UsageConstraint> constraints;
    Trust want;
  } cases[] = {
      {"empty: trusted for everything", {}, Trust::kTrusted},
      {"no result", {root}, Trust::kTrusted},
      {"trust as root", {as_root}, Trust::kTrusted},
      {"deny", {deny}, Trust::kDenied},
      {"unspecified", {unspecified}, Trust::kUnspecified},
      {"unspecified then deny", {unspecified, deny}, Trust::kDenied},
      {"another program's trust", {other_app}, Trust::kUnspecified},
      {"another policy's denial", {other_policy, root}, Trust::kTrusted},
      {"trusted for one host only", {one_host}, Trust::kUnspecified},
      {"deny before trust", {deny, root}, Trust::kDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecideForTLS(c.constraints), c.want);
  }
}

TEST(TrustSettings, UserOverAdminOverSystem) {
  const std::vector<std::string> system = {"apple-root", "distrusted-root", "user-denied"};
  const std::vector<DomainCert> admin = {{"company-ca", Trust::kTrusted},
                                         {"distrusted-root", Trust::kDenied},
                                         {"user-restored", Trust::kDenied},
                                         {"admin-unsure", Trust::kUnspecified}};
  const std::vector<DomainCert> user = {{"user-denied", Trust::kDenied},
                                        {"user-restored", Trust::kTrusted},
                                        {"own-ca", Trust::kTrusted},
                                        {"company-ca", Trust::kUnspecified},
                                        {"own-ca", Trust::kTrusted}};
  EXPECT_EQ(TrustedCerts(system, admin, user),
            (std::vector<std::string>{"apple-root", "company-ca", "user-restored", "own-ca"}));
}

TEST(TrustSettings, SystemRootsAloneAreTrusted) {
  EXPECT_EQ(TrustedCerts({"a", "b", "a"}, {}, {}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(TrustedCerts({}, {{"x", Trust::kUnspecified}}, {}).empty());
}

}  // namespace
