// The system's trust on macOS, loaded into OpenSSL's store once per TLS context.
//
// Why not Security.framework's own verification (SecTrust with an SSL policy for the host)? It
// may fetch revocation data and missing intermediates over the network, so it must not run on
// the event loop's thread, and OpenSSL asks for the verdict synchronously in the middle of the
// handshake: it would take a thread hand-off inside every handshake. Loading the trusted
// certificates once keeps verification in OpenSSL, on the loop, with the error texts it has
// everywhere. What this misses: revocation, distrust of intermediates, trust settings limited
// to one application or host, and changes made after the context was built (the next start
// sees them).
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/platform/base/log.h"
#include "internal/platform/os/trust.h"
#include "internal/platform/os/trust_bundle.h"
#include "internal/platform/os/trust_settings.h"

namespace platform::os {
namespace {

struct CFReleaser {
  void operator()(CFTypeRef ref) const {
    if (ref) CFRelease(ref);
  }
};
template <class Ref>
using Owned = std::unique_ptr<std::remove_pointer_t<Ref>, CFReleaser>;

std::string DerOf(SecCertificateRef cert) {
  Owned<CFDataRef> data(SecCertificateCopyData(cert));
  if (!data) return {};
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data.get())),
                     static_cast<std::size_t>(CFDataGetLength(data.get())));
}

bool IsTLSPolicy(CFTypeRef value) {
  if (!value || CFGetTypeID(value) != SecPolicyGetTypeID()) return false;
  Owned<CFDictionaryRef> props(
      SecPolicyCopyProperties(static_cast<SecPolicyRef>(const_cast<void*>(value))));
  if (!props) return false;
  CFTypeRef oid = CFDictionaryGetValue(props.get(), kSecPolicyOid);
  return oid && CFEqual(oid, kSecPolicyAppleSSL);
}

UsageConstraint ConstraintOf(CFDictionaryRef d) {
  UsageConstraint c;
  c.application = CFDictionaryContainsKey(d, kSecTrustSettingsApplication);
  if (CFTypeRef policy = CFDictionaryGetValue(d, kSecTrustSettingsPolicy))
    c.other_policy = !IsTLSPolicy(policy);
  c.host_only = CFDictionaryContainsKey(d, kSecTrustSettingsPolicyString);
  CFTypeRef result = CFDictionaryGetValue(d, kSecTrustSettingsResult);
  SInt32 value = 0;
  if (result && CFGetTypeID(result) == CFNumberGetTypeID() &&
      CFNumberGetValue(static_cast<CFNumberRef>(result), kCFNumberSInt32Type, &value))
    c.result = value;
  return c;
}

Trust VerdictOf(SecCertificateRef cert, SecTrustSettingsDomain domain) {
  CFArrayRef raw = nullptr;
  if (SecTrustSettingsCopyTrustSettings(cert, domain, &raw) != errSecSuccess || !raw)
    return Trust::kUnspecified;
  Owned<CFArrayRef> settings(raw);
  std::vector<UsageConstraint> constraints;
  for (CFIndex i = 0, n = CFArrayGetCount(raw); i < n; ++i) {
    CFTypeRef d = CFArrayGetValueAtIndex(raw, i);
    if (d && CFGetTypeID(d) == CFDictionaryGetTypeID())
      constraints.push_back(ConstraintOf(static_cast<CFDictionaryRef>(d)));
  }
  return DecideForTLS(constraints);
}

// The certificates that have trust settings in domain (errSecNoTrustSettings: none).
std::vector<DomainCert> CertsOf(SecTrustSettingsDomain domain) {
  CFArrayRef raw = nullptr;
  if (SecTrustSettingsCopyCertificates(domain, &raw) != errSecSuccess || !raw) return {};
  Owned<CFArrayRef> certs(raw);
  std::vector<DomainCert> out;
  for (CFIndex i = 0, n = CFArrayGetCount(raw); i < n; ++i) {
    auto cert = static_cast<SecCertificateRef>(const_cast<void*>(CFArrayGetValueAtIndex(raw, i)));
    // The system domain holds Apple's roots, trusted as shipped.
    Trust t = domain == kSecTrustSettingsDomainSystem ? Trust::kTrusted : VerdictOf(cert, domain);
    if (auto der = DerOf(cert); !der.empty()) out.push_back({std::move(der), t});
  }
  return out;
}

}  // namespace

bool LoadTrustStore(SSL_CTX* ctx) {
  if (std::getenv("SSL_CERT_FILE") || std::getenv("SSL_CERT_DIR"))
    return SSL_CTX_set_default_verify_paths(ctx) == 1;
  std::vector<std::string> system;
  for (auto& c : CertsOf(kSecTrustSettingsDomainSystem)) system.push_back(std::move(c.der));
  // No system roots at all means the Keychain could not be read (no access to the security
  // daemon, as in some sandboxes); the bundle macOS ships holds the same roots. The trust
  // settings below still apply to them.
  if (system.empty()) {
    static std::once_flag logged;
    std::call_once(logged, [] {
      Log(std::string("trust: the Keychain gave no root certificates; using ") + kSystemBundle);
    });
    system = BundleCerts(kSystemBundle);
  }
  auto trusted = TrustedCerts(system, CertsOf(kSecTrustSettingsDomainAdmin),
                              CertsOf(kSecTrustSettingsDomainUser));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& der : trusted) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) continue;  // one that OpenSSL cannot read is left out, not the whole store
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  ERR_clear_error();
  // A certificate trusted "as a root" need not be self-signed (an intermediate the
  // administrator trusts): every certificate in this store is an anchor.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return true;
}

}  // namespace platform::os
