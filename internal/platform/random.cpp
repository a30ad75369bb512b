#include "internal/platform/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace platform {

Result<std::string> SecureRandom(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Fail(std::string("secure random source: ") + buf);
  }
  return Ok(std::move(out));
}

}  // namespace platform
