#include "internal/platform/os/trust_bundle.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace platform::os {

std::vector<std::string> BundleCerts(const std::string& path) {
  std::vector<std::string> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!bio) {
    ERR_clear_error();
    return out;
  }
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, PEM_STRING_X509) == 0) {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        out.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(p - data));
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The end of the file is reported as an error too.
  ERR_clear_error();
  return out;
}

}  // namespace platform::os
