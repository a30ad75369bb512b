// URL query encoding with sorted keys.
//
//   platform::EncodeQuery({{"b", {"1"}}, {"a", {"x y"}}});   // "a=x+y&b=1"
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using QueryValues = std::map<std::string, std::vector<std::string>>;

// A query component: letters, digits and - _ . ~ stay, a blank becomes +, every other byte %XX.
std::string QueryEscape(std::string_view s);

// key=value pairs, keys in ascending byte order, each key's values in order, joined with "&".
std::string EncodeQuery(const QueryValues& values);

}  // namespace platform
