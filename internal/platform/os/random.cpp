#include "internal/platform/os/random.h"

#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <sys/random.h>
#elif defined(__APPLE__)
#include <stdlib.h>
#endif

namespace platform {

// The operating system's source, not a library's: it needs no set-up, so an agent that has
// not yet spoken TLS does not pay for a crypto library's initialisation.
Result<std::string> SecureRandom(std::size_t n) {
  std::string out(n, '\0');
#if defined(__APPLE__)
  arc4random_buf(out.data(), n);
#else
  for (std::size_t got = 0; got < n;) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("secure random source: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
#endif
  return Ok(std::move(out));
}

}  // namespace platform
