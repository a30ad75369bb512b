// Throwaway TLS material made at test time: a CA and server certificates it signs.
//
// Nothing of it is committed; the keys live in a fresh temporary directory that goes away with
// the object (or in a directory the caller names, which then stays). Keys are EC P-256,
// certificates valid from an hour ago for a day, signed with SHA-256, unless a CertShape asks
// for a weaker or odder one.
//
//   auto certs = testsupport::TestCerts::Make();   // SAN DNS:localhost, IP:127.0.0.1
//   ASSERT_TRUE(certs) << certs.error().text;
//   FakeService svc({.tls_cert_file = certs->ServerCert(), .tls_key_file = certs->ServerKey()});
//   auto other = certs->Issue({.dns = {"wrong.example"}, .ips = {}}, "wrong");
//   auto weak = certs->Issue({}, "weak", {.rsa_bits = 1024});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/base/result.h"

namespace testsupport {

// The names a server certificate is good for; the first DNS name (else the first IP) is also
// its common name.
struct CertNames {
  std::vector<std::string> dns = {"localhost"};
  std::vector<std::string> ips = {"127.0.0.1"};
};

// PEM files of one issued certificate. (Not test_pki.h's CertFiles: the two may meet in one
// program.)
struct IssuedCert {
  std::string cert;  // the certificate, then the intermediate that issued it, if any
  std::string key;
  std::string intermediate;  // that intermediate alone; empty when the CA issued it directly
};

// The ways a server certificate may be weaker or odder than the default.
struct CertShape {
  bool san = true;            // false: the first name as the common name only, no subjectAltName
  int rsa_bits = 0;           // an RSA key of this many bits instead of EC P-256
  bool sha1 = false;          // signed with SHA-1 instead of SHA-256
  bool intermediate = false;  // issued by an intermediate CA that the CA issues
};

class TestCerts {
 public:
  // A CA and one server certificate for names. dir empty: a new temporary directory, removed
  // with the object; otherwise that directory (made if missing), left in place.
  static platform::Result<TestCerts> Make(const CertNames& names = {}, std::string dir = {});

  TestCerts(TestCerts&&) noexcept;
  TestCerts& operator=(TestCerts&&) noexcept;
  ~TestCerts();

  const std::string& Dir() const;
  const std::string& CaCert() const;      // dir/ca.pem
  const std::string& ServerCert() const;  // dir/server.pem
  const std::string& ServerKey() const;   // dir/server.key

  // One more server certificate from the same CA, as dir/<stem>.pem and dir/<stem>.key (and
  // the intermediate as dir/<stem>-ca.pem).
  platform::Result<IssuedCert> Issue(const CertNames& names, const std::string& stem,
                                     const CertShape& shape = {}) const;

  struct Impl;

 private:
  explicit TestCerts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
