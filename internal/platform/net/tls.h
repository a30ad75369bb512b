// TLS client settings: TLS 1.2 or later at OpenSSL's security level 2, the system trust store
// (SSL_CERT_FILE and SSL_CERT_DIR replace it, as OpenSSL reads them) whose every certificate is
// an anchor, SNI and verification of the server's name or address against subjectAltName. No
// OpenSSL configuration file has a say: the settings are the same with every OpenSSL build.
//
// One context is shared by all connections while SSL_CERT_FILE and SSL_CERT_DIR stay the same;
// the loop is single-threaded, so the cache needs no lock.
//
//   auto tls = platform::net::ClientTLS();
//   platform::net::TlsSocket s(std::move(sock), *tls);
//   platform::net::SetPeerName(s, "api.example.com");
//   if (auto ec = co_await s.Handshake()) fail(platform::net::HandshakeError(s, ec,
//   "api.example.com"));
#pragma once

#include <boost/asio/ssl.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/base/asio.h"
#include "internal/platform/base/result.h"
#include "internal/platform/net/tls_socket.h"

namespace platform::net {

// Keeps OpenSSL from reading a configuration file (openssl.cnf, OPENSSL_CONF) in this process.
// Call first thing in main, before any other use of OpenSSL: the first initialisation decides.
void IgnoreOpenSSLConfig();

// The client context that verifies the peer against the default trust store.
Result<std::shared_ptr<asio::ssl::context>> ClientTLS();

// Sends host as SNI unless it is an IP address, and makes the handshake check that the
// certificate is valid for host (a DNS name or an IP address).
Status SetPeerName(TlsSocket& s, std::string_view host);

// The text of a failed handshake, naming the verification failure when there was one:
// "tls: certificate verify failed: self-signed certificate in certificate chain".
std::string HandshakeError(TlsSocket& s, const boost::system::error_code& ec,
                           std::string_view host);

}  // namespace platform::net
