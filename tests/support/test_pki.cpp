#include "tests/support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key NewKey() {
  Key k(EVP_EC_gen("P-256"));
  Check(k != nullptr, "key generation");
  return k;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert NewCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
             const std::vector<std::string>& sans) {
  Cert x(X509_new());
  X509_set_version(x.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(x.get(), key);
  X509* signer = issuer ? issuer : x.get();
  if (ca) {
    AddExt(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExt(x.get(), signer, NID_ext_key_usage, "serverAuth");
    std::string list;
    for (const auto& s : sans) list += (list.empty() ? "" : ",") + s;
    if (!list.empty()) AddExt(x.get(), signer, NID_subject_alt_name, list);
  }
  Check(X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return x;
}

void WritePEM(const std::filesystem::path& path, X509* cert, X509* chain = nullptr) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "open cert file");
  PEM_write_X509(f, cert);
  if (chain) PEM_write_X509(f, chain);
  std::fclose(f);
}

void WriteKey(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "open key file");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

struct TestPKI::Keys {
  Key ca_key;
  Cert ca_cert;
};

TestPKI::TestPKI(std::string ca_name) : keys_(std::make_unique<Keys>()) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zrt-pki-XXXXXX").string();
  Check(::mkdtemp(tmpl.data()) != nullptr, "temporary folder");
  dir_ = tmpl;
  keys_->ca_key = NewKey();
  keys_->ca_cert = NewCert(ca_name, keys_->ca_key.get(), nullptr, nullptr, true, {});
  ca_file_ = (dir_ / "ca.pem").string();
  WritePEM(ca_file_, keys_->ca_cert.get());
}

TestPKI::~TestPKI() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestPKI::HashedDir() const {
  const auto dir = dir_ / "hashed";
  std::filesystem::create_directories(dir);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(keys_->ca_cert.get()));
  WritePEM(dir / name, keys_->ca_cert.get());
  return dir.string();
}

CertFiles TestPKI::Issue(const std::string& name, const std::vector<std::string>& sans) {
  Key key = NewKey();
  Cert cert = NewCert(name, key.get(), keys_->ca_cert.get(), keys_->ca_key.get(), false, sans);
  CertFiles files{(dir_ / (name + ".pem")).string(), (dir_ / (name + ".key")).string()};
  WritePEM(files.cert, cert.get(), keys_->ca_cert.get());
  WriteKey(files.key, key.get());
  return files;
}

std::shared_ptr<boost::asio::ssl::context> ServerTLS(const CertFiles& files) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(files.cert);
  ctx->use_private_key_file(files.key, boost::asio::ssl::context::pem);
  return ctx;
}

}  // namespace testsupport
