#include "tests/support/test_certs.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

constexpr long kValidBefore = 60 * 60;      // s back from now: a skewed clock still accepts it
constexpr long kValidAfter = 24 * 60 * 60;  // s ahead: far longer than any test run

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

std::string OpensslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return "test certs: " + what + ": " + buf;
}

// EC P-256, or RSA of rsa_bits when that is not 0.
platform::Result<Key> NewKey(int rsa_bits = 0) {
  Key k(rsa_bits ? EVP_RSA_gen(static_cast<unsigned>(rsa_bits)) : EVP_EC_gen("P-256"));
  if (!k) return platform::Fail(OpensslError("key"));
  return k;
}

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key with subject CN=cn, signed by issuer_key (self-signed when issuer is
// null) with digest, carrying the given extensions.
platform::Result<Cert> NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer,
                               EVP_PKEY* issuer_key,
                               const std::vector<std::pair<int, std::string>>& exts,
                               const EVP_MD* digest = EVP_sha256()) {
  Cert c(X509_new());
  if (!c) return platform::Fail(OpensslError("certificate"));
  X509_set_version(c.get(), 2);  // v3
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return platform::Fail(OpensslError("serial"));
  serial[0] &= 0x7f;  // a positive serial
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -kValidBefore);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), kValidAfter);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  for (const auto& [nid, value] : exts) {
    if (!AddExt(c.get(), issuer ? issuer : c.get(), nid, value)) {
      return platform::Fail(OpensslError("extension " + value));
    }
  }
  if (X509_sign(c.get(), issuer_key, digest) == 0) return platform::Fail(OpensslError("sign"));
  return c;
}

// The certificates one after the other.
platform::Status WriteCert(const std::string& path, X509* c, X509* next = nullptr) {
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "w"));
  if (!f || PEM_write_X509(f.get(), c) != 1 || (next && PEM_write_X509(f.get(), next) != 1))
    return platform::Fail("test certs: cannot write " + path);
  return {};
}

const std::vector<std::pair<int, std::string>> kCAExtensions = {
    {NID_basic_constraints, "critical,CA:TRUE"},
    {NID_key_usage, "critical,keyCertSign,cRLSign"},
    {NID_subject_key_identifier, "hash"}};

platform::Status WriteKey(const std::string& path, EVP_PKEY* k) {
  // Owner-only from the first byte.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::unique_ptr<std::FILE, FileClose> f(fd < 0 ? nullptr : ::fdopen(fd, "w"));
  if (!f) {
    if (fd >= 0) ::close(fd);
    return platform::Fail("test certs: cannot write " + path);
  }
  if (PEM_write_PrivateKey(f.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return platform::Fail("test certs: cannot write " + path);
  }
  return {};
}

platform::Result<std::string> MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zrt-certs-XXXXXX").string();
  if (!::mkdtemp(tmpl.data()))
    return platform::Fail("test certs: cannot make a temporary directory");
  return platform::Ok(std::move(tmpl));
}

}  // namespace

struct TestCerts::Impl {
  std::string dir;
  bool owned = false;  // remove dir at the end
  std::string ca_cert, server_cert, server_key;
  Key ca_key;
  Cert ca;

  ~Impl() {
    if (owned) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
};

platform::Result<TestCerts> TestCerts::Make(const CertNames& names, std::string dir) {
  auto impl = std::make_unique<Impl>();
  if (dir.empty()) {
    auto d = MakeTempDir();
    if (!d) return d.error();
    impl->dir = *d;
    impl->owned = true;
  } else {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return platform::Fail("test certs: cannot make " + dir + ": " + ec.message());
    impl->dir = std::move(dir);
  }
  auto key = NewKey();
  if (!key) return key.error();
  impl->ca_key = std::move(*key);
  auto ca = NewCert(impl->ca_key.get(), "zrt test CA", nullptr, impl->ca_key.get(), kCAExtensions);
  if (!ca) return ca.error();
  impl->ca = std::move(*ca);
  impl->ca_cert = impl->dir + "/ca.pem";
  if (auto s = WriteCert(impl->ca_cert, impl->ca.get()); !s) return s.error();

  TestCerts certs(std::move(impl));
  auto server = certs.Issue(names, "server");
  if (!server) return server.error();
  certs.impl_->server_cert = server->cert;
  certs.impl_->server_key = server->key;
  return certs;
}

platform::Result<IssuedCert> TestCerts::Issue(const CertNames& names, const std::string& stem,
                                              const CertShape& shape) const {
  std::string san;
  for (const auto& d : names.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : names.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (san.empty()) return platform::Fail("test certs: a certificate needs a name");
  std::string cn = !names.dns.empty() ? names.dns.front() : names.ips.front();
  IssuedCert files{impl_->dir + "/" + stem + ".pem", impl_->dir + "/" + stem + ".key", {}};

  X509* issuer = impl_->ca.get();
  EVP_PKEY* issuer_key = impl_->ca_key.get();
  Key middle_key;
  Cert middle;
  if (shape.intermediate) {
    auto k = NewKey();
    if (!k) return k.error();
    middle_key = std::move(*k);
    auto c = NewCert(middle_key.get(), "zrt test intermediate " + stem, issuer, issuer_key,
                     {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"},
                      {NID_authority_key_identifier, "keyid:always"}});
    if (!c) return c.error();
    middle = std::move(*c);
    files.intermediate = impl_->dir + "/" + stem + "-ca.pem";
    if (auto s = WriteCert(files.intermediate, middle.get()); !s) return s.error();
    issuer = middle.get();
    issuer_key = middle_key.get();
  }

  auto key = NewKey(shape.rsa_bits);
  if (!key) return key.error();
  std::vector<std::pair<int, std::string>> exts = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage,
       shape.rsa_bits ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"}};
  if (shape.san) exts.emplace_back(NID_subject_alt_name, san);
  auto cert =
      NewCert(key->get(), cn, issuer, issuer_key, exts, shape.sha1 ? EVP_sha1() : EVP_sha256());
  if (!cert) return cert.error();
  if (auto s = WriteCert(files.cert, cert->get(), middle.get()); !s) return s.error();
  if (auto s = WriteKey(files.key, key->get()); !s) return s.error();
  return files;
}

TestCerts::TestCerts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestCerts::TestCerts(TestCerts&&) noexcept = default;
TestCerts& TestCerts::operator=(TestCerts&&) noexcept = default;
TestCerts::~TestCerts() = default;

const std::string& TestCerts::Dir() const { return impl_->dir; }
const std::string& TestCerts::CaCert() const { return impl_->ca_cert; }
const std::string& TestCerts::ServerCert() const { return impl_->server_cert; }
const std::string& TestCerts::ServerKey() const { return impl_->server_key; }

}  // namespace testsupport
