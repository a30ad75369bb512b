#include "internal/platform/net/tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "internal/platform/base/ascii.h"
#include "internal/platform/os/trust.h"

namespace platform::net {

namespace {

bool IsAddress(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

std::string OpenSSLText(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return std::string("tls: ") + what + ": " + buf;
}

// 112-bit security: RSA and DH keys of 2048 bits at least, no SHA-1 signatures. Set here
// rather than left to the library's build default, which differs between OpenSSL builds.
constexpr int kSecurityLevel = 2;

Result<std::shared_ptr<asio::ssl::context>> NewClientTLS() {
  // For a program whose main did not (a test's); nothing once OpenSSL has been used.
  IgnoreOpenSSLConfig();
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    return Fail(OpenSSLText("minimum version"));
  SSL_CTX_set_security_level(native, kSecurityLevel);
  // SSL_CERT_FILE and SSL_CERT_DIR when they are set, what the system trusts otherwise.
  if (!os::LoadTrustStore(native)) return Fail(OpenSSLText("trust store"));
  // Every certificate of the store is an anchor, as the systems' own verifiers take it: a
  // store that holds only the intermediate which issued the server's certificate trusts it.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(native), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  // An idle tunnel then holds no record buffers (some 35 KiB each).
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // OpenSSL reads the socket itself: one read takes whole records, not a header and then a body.
  SSL_CTX_set_read_ahead(native, 1);
  return ctx;
}

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) + '\0' : std::string();  // unset and empty stay apart
}

}  // namespace

void IgnoreOpenSSLConfig() {
  // The first initialisation decides whether the configuration is read; later ones, the
  // library's own included, leave it unread.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

Result<std::shared_ptr<asio::ssl::context>> ClientTLS() {
  // Loading a trust store costs about 1 MiB and a few milliseconds per context, which every
  // tunnel over wss:// would pay again; one context is kept while the settings naming the
  // store stay the same.
  struct Cached {
    std::string file, dir;
    std::shared_ptr<asio::ssl::context> ctx;
  };
  static Cached cache;
  std::string file = EnvOr("SSL_CERT_FILE"), dir = EnvOr("SSL_CERT_DIR");
  if (!cache.ctx || cache.file != file || cache.dir != dir) {
    auto fresh = NewClientTLS();
    if (!fresh) return fresh.error();
    cache = Cached{std::move(file), std::move(dir), std::move(*fresh)};
  }
  return cache.ctx;
}

Status SetPeerName(TlsSocket& s, std::string_view host_view) {
  const std::string host(host_view);
  SSL* ssl = s.native_handle();
  if (IsAddress(host)) {
    // SNI carries names only; the address is checked against the certificate's IP entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      return Fail(OpenSSLText("peer address"));
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Fail(OpenSSLText("server name"));
  // Names are checked against subjectAltName only, never the common name: a certificate
  // without the name there is refused, as browsers and the systems' verifiers refuse it.
  SSL_set_hostflags(ssl,
                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (SSL_set1_host(ssl, host.c_str()) != 1) return Fail(OpenSSLText("peer name"));
  return {};
}

std::string HandshakeError(TlsSocket& s, const boost::system::error_code& ec,
                           std::string_view host) {
  long verify = SSL_get_verify_result(s.native_handle());
  bool verify_failed =
      ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
  if (verify_failed || verify != X509_V_OK) {
    std::string text =
        std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify);
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
      text += ": certificate is not valid for " + std::string(host);
    return text;
  }
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof)
    return "tls: handshake: connection closed by peer";
  // OpenSSL's reason without the library name that asio appends: "unsupported protocol".
  std::string text = ec.message();
  if (ec.category() == boost::system::system_category()) text = LowerFirst(std::move(text));
  if (auto paren = text.rfind(" ("); paren != std::string::npos && text.ends_with(")"))
    text.resize(paren);
  return "tls: handshake: " + text;
}

}  // namespace platform::net
