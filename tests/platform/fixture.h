// Loading of the byte-exact JSON case files in tests/fixtures.
//
//   for (const auto& c : fixture::Load("quote.json")) {
//     std::string in = fixture::Bytes(c, "in");   // "in_b64" when present: the true bytes
//   }
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/platform/text/utf8.h"

namespace fixture {

inline boost::json::array Load(const std::string& name) {
  std::ifstream f(std::string(ZRT_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f) << "missing fixture " << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return boost::json::parse(ss.str()).as_array();
}

inline std::string Base64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;  // padding
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

inline std::string Str(const boost::json::value& v) {
  return std::string(v.as_string().data(), v.as_string().size());
}

// The bytes of a field: its "<key>_b64" twin when the case has one (the readable form cannot
// show invalid UTF-8), else the text itself.
inline std::string Bytes(const boost::json::object& c, const std::string& key) {
  if (auto* b = c.if_contains(key + "_b64"); b && b->is_string()) return Base64(Str(*b));
  return Str(c.at(key));
}

// The readable form of bytes as the case files show them: each invalid UTF-8 byte as U+FFFD.
inline std::string Lossy(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, n] = platform::utf8::Decode(s, i);
    if (r == platform::utf8::kInvalid) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

inline std::string Name(const boost::json::object& c) {
  if (auto* d = c.if_contains("desc")) return Str(*d);
  if (auto* t = c.if_contains("request_target")) return Str(*t);
  if (auto* i = c.if_contains("in"); i && i->is_string()) return Str(*i);
  return "case";
}

}  // namespace fixture
