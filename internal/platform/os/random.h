// Bytes from the cryptographically secure random source.
//   auto b = platform::SecureRandom(6);   // error when the source cannot deliver
#pragma once

#include <cstddef>
#include <string>

#include "internal/platform/base/result.h"

namespace platform {
Result<std::string> SecureRandom(std::size_t n);
}
