#include "internal/platform/base/result.h"

#include <stdexcept>

namespace platform {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.text);
}

}  // namespace platform
