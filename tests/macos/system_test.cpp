// What only a Mac can show, read from the machine itself with no privileges: the local network
// of en0, the open-file limit the agent raises to, and the roots the Keychain gives the TLS
// client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/sysctl.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "internal/netx/netx.h"
#include "internal/platform/os/fd_limit.h"
#include "internal/platform/os/trust.h"
#include "tests/support/run_loop.h"

namespace {

struct Address {
  std::array<std::uint8_t, 4> addr{};
  std::array<std::uint8_t, 4> mask{};
};

bool Private(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

// en0's first private IPv4 address while en0 is up, read here without the agent's code. A BSD
// netmask sockaddr may stop after its last non-zero byte (sa_len); the rest is zero.
std::optional<Address> En0Private() {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return std::nullopt;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(all, freeifaddrs);
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (std::strcmp(i->ifa_name, "en0") != 0 || !(i->ifa_flags & IFF_UP) || !i->ifa_addr ||
        i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask)
      continue;
    Address a;
    std::memcpy(a.addr.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    if (!Private(a.addr)) continue;
    sockaddr_in mask{};
    std::memcpy(&mask, i->ifa_netmask, std::min<std::size_t>(i->ifa_netmask->sa_len, sizeof mask));
    std::memcpy(a.mask.data(), &mask.sin_addr, 4);
    return a;
  }
  return std::nullopt;
}

TEST(MacOS, LocalNetsHoldEn0sPrivateAddress) {
  auto en0 = En0Private();
  if (!en0) GTEST_SKIP() << "en0 has no private IPv4 address here";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, en0->addr.data(), text, sizeof text);
  auto nets = netx::LocalNets();
  ASSERT_TRUE(nets);
  auto it = std::find_if(nets->begin(), nets->end(),
                         [&](const netx::Net& n) { return n.addr == en0->addr; });
  ASSERT_NE(it, nets->end()) << "en0's " << text << " is not among " << nets->size()
                             << " local networks";
  ASSERT_EQ(it->mask.size(), 4u);
  EXPECT_TRUE(std::equal(it->mask.begin(), it->mask.end(), en0->mask.begin())) << text;
  EXPECT_GT(netx::PrefixLength(it->mask), 0) << text;
}

// The agent starts with the soft limit a desktop session gives (256 on macOS) and raises it;
// the kernel takes no more than OPEN_MAX, and no more than kern.maxfilesperproc.
TEST(MacOS, OpenFileLimitIsRaisedToOpenMaxOrTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(256, before.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  platform::RaiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  int per_proc = 0;
  std::size_t len = sizeof per_proc;
  ASSERT_EQ(sysctlbyname("kern.maxfilesperproc", &per_proc, &len, nullptr, 0), 0);
  const rlim_t want =
      std::min({static_cast<rlim_t>(OPEN_MAX), before.rlim_max, static_cast<rlim_t>(per_proc)});
  EXPECT_EQ(after.rlim_cur, want) << "hard " << before.rlim_max << ", per process " << per_proc;
  setrlimit(RLIMIT_NOFILE, &before);
}

std::string Sha256Hex(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

// Let's Encrypt's root, in Apple's trust store since 2018.
constexpr const char* kIsrgRootX1 =
    "96bcec06264976f37460779acf28c5a7cfe8a3c0aae11a8ffcee05c0bddf08c6";

TEST(MacOS, TrustStoreHoldsTheSystemRoots) {
  testsupport::ScopedEnv no_file{"SSL_CERT_FILE", std::nullopt};
  testsupport::ScopedEnv no_dir{"SSL_CERT_DIR", std::nullopt};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(platform::os::LoadTrustStore(ctx.get()));
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()));
  int certs = 0;
  bool isrg = false;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (!cert) continue;
    ++certs;
    isrg = isrg || Sha256Hex(cert) == kIsrgRootX1;
  }
  EXPECT_GT(certs, 100);
  EXPECT_TRUE(isrg) << "ISRG Root X1 is not among " << certs << " certificates";
}

}  // namespace
