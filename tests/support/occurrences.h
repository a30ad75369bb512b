// How often a text holds a part, for checking that a log line was written once, or not at all.
//
//   EXPECT_EQ(testsupport::Occurrences(log, "refused"), 1u);
#pragma once

#include <cstddef>
#include <string_view>

namespace testsupport {

// Overlapping occurrences count each.
inline std::size_t Occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace testsupport
