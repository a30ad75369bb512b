// Throwaway TLS material made at test time: a CA and server certificates it signs.
//
// Nothing of it is committed; the keys live in a fresh temporary directory that goes away with
// the object (or in a directory the caller names, which then stays). Keys are EC P-256,
// certificates valid from an hour ago for a day, signed with SHA-256.
//
//   auto certs = testsupport::TestCerts::Make();   // SAN DNS:localhost, IP:127.0.0.1
//   ASSERT_TRUE(certs) << certs.error().text;
//   FakeService svc({.tls_cert_file = certs->ServerCert(), .tls_key_file = certs->ServerKey()});
//   auto other = certs->Issue({.dns = {"wrong.example"}, .ips = {}}, "wrong");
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

// PEM files of one issued certificate.
struct CertFiles {
  std::string cert;
  std::string key;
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

  // One more server certificate from the same CA, as dir/<stem>.pem and dir/<stem>.key.
  platform::Result<CertFiles> Issue(const CertNames& names, const std::string& stem) const;

  struct Impl;

 private:
  explicit TestCerts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
