#include "internal/platform/os/trust_settings.h"

#include <map>

namespace platform::os {

Trust DecideForTLS(const std::vector<UsageConstraint>& constraints) {
  if (constraints.empty()) return Trust::kTrusted;
  for (const auto& c : constraints) {
    // A constraint for another program, another policy or one host says nothing about this
    // agent's connections; a host-limited trust cannot be expressed in OpenSSL's store.
    if (c.application || c.other_policy || c.host_only) continue;
    int result = c.result.value_or(kResultTrustRoot);
    if (result == kResultTrustRoot || result == kResultTrustAsRoot) return Trust::kTrusted;
    if (result == kResultDeny) return Trust::kDenied;
  }
  return Trust::kUnspecified;
}

std::vector<std::string> TrustedCerts(const std::vector<std::string>& system,
                                      const std::vector<DomainCert>& admin,
                                      const std::vector<DomainCert>& user) {
  std::vector<std::string> order;
  std::map<std::string, Trust> verdict;
  auto note = [&](const std::string& der, Trust t) {
    auto [it, fresh] = verdict.emplace(der, t);
    if (fresh) order.push_back(der);
    return it;
  };
  // Lowest precedence first; a later domain's verdict other than "unspecified" replaces it.
  for (const auto& der : system) note(der, Trust::kTrusted);
  for (const auto* domain : {&admin, &user})
    for (const auto& c : *domain) {
      auto it = note(c.der, c.trust);
      if (c.trust != Trust::kUnspecified) it->second = c.trust;
    }
  std::vector<std::string> out;
  for (const auto& der : order)
    if (verdict[der] == Trust::kTrusted) out.push_back(der);
  return out;
}

}  // namespace platform::os
