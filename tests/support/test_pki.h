// Throwaway certificates made at test time: a CA and server certificates that it signs, written
// as PEM files into a fresh temporary folder that goes away with the object. Nothing is kept.
//
//   testsupport::TestPKI pki;
//   auto leaf = pki.Issue("server", {"IP:127.0.0.1"});
//   setenv("SSL_CERT_FILE", pki.CAFile().c_str(), 1);
//   auto server_ctx = testsupport::ServerTLS(leaf);
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct CertFiles {
  std::string cert;  // the leaf, then the CA (a chain as servers send it)
  std::string key;
};

class TestPKI {
 public:
  explicit TestPKI(std::string ca_name = "zrt test CA");
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  // The CA certificate, to be trusted through SSL_CERT_FILE.
  const std::string& CAFile() const { return ca_file_; }
  // A folder holding only the CA under its subject hash, to be trusted through SSL_CERT_DIR.
  std::string HashedDir() const;
  const std::filesystem::path& Dir() const { return dir_; }

  // A server certificate for the subject alternative names given ("IP:127.0.0.1",
  // "DNS:other.example"), signed by this CA.
  CertFiles Issue(const std::string& name, const std::vector<std::string>& sans);

 private:
  struct Keys;
  std::filesystem::path dir_;
  std::string ca_file_;
  std::unique_ptr<Keys> keys_;
};

// A TLS server context serving these files.
std::shared_ptr<boost::asio::ssl::context> ServerTLS(const CertFiles& files);

}  // namespace testsupport
