#include "internal/platform/os/trust.h"

namespace platform::os {

// SSL_CERT_FILE and SSL_CERT_DIR when they are set, the distribution's store otherwise.
bool LoadTrustStore(SSL_CTX* ctx) { return SSL_CTX_set_default_verify_paths(ctx) == 1; }

}  // namespace platform::os
