// Lower-casing of UTF-8 text, as the mDNS browser compares names.
//
//   netx::lowerUTF8("TV.Local")  // "tv.local"
//   netx::lowerUTF8("ГОСТИНАЯ")  // "гостиная"
#pragma once

#include <string>
#include <string_view>

namespace netx {

// Every letter to its simple (one-to-one) lower-case mapping; everything else, invalid UTF-8
// bytes included, is copied unchanged.
std::string lowerUTF8(std::string_view s);

}  // namespace netx
