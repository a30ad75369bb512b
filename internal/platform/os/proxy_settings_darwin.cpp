// System Settings' proxies, read from the dynamic store on each call: a cheap local query, and
// a change the user makes applies to the next connection.
#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>

#include <cstring>

#include "internal/platform/os/proxy_settings.h"

namespace platform::os {
namespace {

std::string TextOf(CFTypeRef value) {
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return {};
  auto s = static_cast<CFStringRef>(value);
  CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<std::size_t>(size), '\0');
  if (!CFStringGetCString(s, out.data(), size, kCFStringEncodingUTF8)) return {};
  out.resize(std::strlen(out.c_str()));
  return out;
}

int NumberOf(CFDictionaryRef d, CFStringRef key) {
  CFTypeRef value = CFDictionaryGetValue(d, key);
  int n = 0;
  if (!value || CFGetTypeID(value) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberIntType, &n))
    return 0;
  return n;
}

}  // namespace

std::optional<ProxySettings> SystemProxySettings() {
  CFDictionaryRef d = SCDynamicStoreCopyProxies(nullptr);
  if (!d) return std::nullopt;
  ProxySettings s;
  if (NumberOf(d, kSCPropNetProxiesHTTPEnable)) {
    s.http_host = TextOf(CFDictionaryGetValue(d, kSCPropNetProxiesHTTPProxy));
    s.http_port = NumberOf(d, kSCPropNetProxiesHTTPPort);
  }
  if (NumberOf(d, kSCPropNetProxiesHTTPSEnable)) {
    s.https_host = TextOf(CFDictionaryGetValue(d, kSCPropNetProxiesHTTPSProxy));
    s.https_port = NumberOf(d, kSCPropNetProxiesHTTPSPort);
  }
  CFTypeRef list = CFDictionaryGetValue(d, kSCPropNetProxiesExceptionsList);
  if (list && CFGetTypeID(list) == CFArrayGetTypeID()) {
    auto a = static_cast<CFArrayRef>(list);
    for (CFIndex i = 0, n = CFArrayGetCount(a); i < n; ++i)
      if (auto e = TextOf(CFArrayGetValueAtIndex(a, i)); !e.empty()) s.exceptions.push_back(e);
  }
  s.exclude_simple_hostnames = NumberOf(d, kSCPropNetProxiesExcludeSimpleHostnames) != 0;
  CFRelease(d);
  return s;
}

}  // namespace platform::os
