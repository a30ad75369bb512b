// How the trust settings of the administrator's and the user's domains (macOS's Keychain) turn
// into the roots a TLS client trusts: the rules alone, apart from Security.framework, so that
// they are the same and tested everywhere.
//
//   std::vector<UsageConstraint> cs = ...;   // one per usage constraints dictionary
//   Trust t = DecideForTLS(cs);
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::os {

// One usage constraints dictionary of a certificate's trust settings.
struct UsageConstraint {
  bool application = false;   // limited to one application (kSecTrustSettingsApplication)
  bool other_policy = false;  // limited to a policy other than TLS (kSecTrustSettingsPolicy)
  bool host_only = false;     // limited to one host name (kSecTrustSettingsPolicyString)
  std::optional<int> result;  // kSecTrustSettingsResult; absent means "trusted as a root"
};

// kSecTrustSettingsResult values.
inline constexpr int kResultTrustRoot = 1;
inline constexpr int kResultTrustAsRoot = 2;
inline constexpr int kResultDeny = 3;

enum class Trust { kTrusted, kDenied, kUnspecified };

// The verdict of one domain's settings for a TLS server's chain: the first constraint that
// applies decides; an empty list trusts the certificate as a root for everything.
Trust DecideForTLS(const std::vector<UsageConstraint>& constraints);

// A certificate (DER) with its verdict in one domain.
struct DomainCert {
  std::string der;
  Trust trust = Trust::kUnspecified;
};

// The certificates to trust: the user's verdict wins over the administrator's, which wins over
// the system's roots (trusted unless one of the others denies them). Each certificate once, in
// the order first seen.
std::vector<std::string> TrustedCerts(const std::vector<std::string>& system,
                                      const std::vector<DomainCert>& admin,
                                      const std::vector<DomainCert>& user);

}  // namespace platform::os
