// The bundle the macOS trust store falls back to: every certificate in it, in order, whatever
// else the file holds.
#include "internal/platform/os/trust_bundle.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_certs.h"

namespace {

using platform::os::BundleCerts;

std::string Text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The DER of a PEM certificate file, read on its own.
std::string Der(const std::string& path) {
  std::unique_ptr<FILE, decltype(&fclose)> f(fopen(path.c_str(), "r"), fclose);
  if (!f) return {};
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_X509(f.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {};
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<const char*>(der), n > 0 ? static_cast<std::size_t>(n) : 0);
  OPENSSL_free(der);
  return out;
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class TrustBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = testsupport::TestCerts::Make();
    ASSERT_TRUE(certs) << certs.error().text;
    certs_ = std::make_unique<testsupport::TestCerts>(std::move(*certs));
    auto other = certs_->Issue({.dns = {"other.example"}, .ips = {}}, "other");
    ASSERT_TRUE(other) << other.error().text;
    other_ = other->cert;
  }
  std::string Path(const char* name) const { return certs_->Dir() + "/" + name; }

  std::unique_ptr<testsupport::TestCerts> certs_;
  std::string other_;
};

TEST_F(TrustBundle, EveryCertificateInOrderAndNothingElse) {
  const std::string bundle = Path("bundle.pem");
  // A key block and a certificate block that is not a certificate are left out; comments
  // between blocks are skipped.
  Write(bundle, "## roots\n" + Text(certs_->CaCert()) + "\n" + Text(certs_->ServerKey()) +
                    "text between\n" + Text(certs_->ServerCert()) +
                    "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                    Text(other_));
  const std::vector<std::string> want{Der(certs_->CaCert()), Der(certs_->ServerCert()),
                                      Der(other_)};
  for (const auto& der : want) ASSERT_FALSE(der.empty());
  EXPECT_EQ(BundleCerts(bundle), want);
}

TEST_F(TrustBundle, TextThatIsNoLongerPemEndsTheReading) {
  const std::string bundle = Path("broken.pem");
  Write(bundle, Text(certs_->CaCert()) + "-----BEGIN CERTIFICATE-----\n!!!!\n" +
                    "-----END CERTIFICATE-----\n" + Text(other_));
  EXPECT_EQ(BundleCerts(bundle), std::vector<std::string>{Der(certs_->CaCert())});
}

TEST_F(TrustBundle, MissingOrEmptyFileHasNone) {
  EXPECT_TRUE(BundleCerts(Path("absent.pem")).empty());
  Write(Path("empty.pem"), "");
  EXPECT_TRUE(BundleCerts(Path("empty.pem")).empty());
}

}  // namespace
