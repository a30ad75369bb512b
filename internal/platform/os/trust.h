// The trust store of the client TLS context: what the system trusts, unless SSL_CERT_FILE or
// SSL_CERT_DIR are set, which then name the store as OpenSSL reads them.
//
// Linux: OpenSSL's default paths (the distribution's bundle). macOS: the system's roots and the
// certificates that the administrator's and the user's trust settings (the Keychain) trust for
// TLS, so that a company CA installed there works.
//
//   if (!platform::os::LoadTrustStore(ctx)) fail(ERR_get_error());
#pragma once

#include <openssl/ssl.h>

namespace platform::os {

// Fills ctx's certificate store; false when OpenSSL refused (its error queue says why).
bool LoadTrustStore(SSL_CTX* ctx);

}  // namespace platform::os
