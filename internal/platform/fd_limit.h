// The process's limit on open descriptors.
#pragma once

namespace platform {

// Raises the soft limit on open descriptors to the hard limit (on macOS at most OPEN_MAX).
// Every tunnel holds two descriptors and every discovery request up to 130 at once, so the
// soft limit that desktop sessions start programs with (1024, or 256 on macOS) would make a
// few requests at once lose devices without a word. Failure leaves the limit as it was.
void RaiseOpenFileLimit();

}  // namespace platform
