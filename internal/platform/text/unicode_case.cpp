#include "internal/platform/text/unicode_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>

namespace platform {
namespace {

// Every first + k * stride of [first, last] maps to itself + delta; stride 2 carries the
// alternating capital/small pairs of the Latin, Greek and Cyrillic blocks.
struct CaseRun {
  char32_t first, last;
  std::int32_t stride, delta;
};

#include "internal/platform/text/unicode_case_table.inc"

char32_t Map(std::span<const CaseRun> runs, char32_t r) {
  auto it = std::upper_bound(runs.begin(), runs.end(), r,
                             [](char32_t v, const CaseRun& run) { return v < run.first; });
  if (it == runs.begin()) return r;
  const CaseRun& run = *std::prev(it);
  if (r > run.last || (r - run.first) % static_cast<char32_t>(run.stride) != 0) return r;
  return static_cast<char32_t>(static_cast<std::int32_t>(r) + run.delta);
}

}  // namespace

char32_t SimpleLower(char32_t r) { return Map(kSimpleLower, r); }
char32_t SimpleUpper(char32_t r) { return Map(kSimpleUpper, r); }

}  // namespace platform
