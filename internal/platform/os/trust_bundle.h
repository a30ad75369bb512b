// The certificates of a PEM bundle file, such as the one macOS ships at /etc/ssl/cert.pem: the
// roots that the macOS trust store falls back to when the Keychain yields none.
//
//   std::vector<std::string> roots = platform::os::BundleCerts(platform::os::kSystemBundle);
#pragma once

#include <string>
#include <vector>

namespace platform::os {

inline constexpr const char* kSystemBundle = "/etc/ssl/cert.pem";

// The DER form of each certificate in the file, in order. Text between blocks, other PEM
// blocks (keys) and certificates that OpenSSL cannot read are left out; reading stops at a
// block whose base64 is broken. A file that cannot be opened has none.
std::vector<std::string> BundleCerts(const std::string& path);

}  // namespace platform::os
