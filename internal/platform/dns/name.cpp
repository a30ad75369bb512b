#include "internal/platform/dns/name.h"

namespace platform::dns {

WalkedName WalkName(std::span<const std::uint8_t> msg, std::size_t offset, const NameRules& rules,
                    const std::function<void(std::span<const std::uint8_t>)>& label) {
  WalkedName out;
  auto fail = [&out](NameFault f) {
    out.fault = f;
    return out;
  };
  std::optional<std::size_t> end;
  std::size_t limit = 0;  // backward pointers: each target must lie below this
  int pointers = 0;
  std::size_t wire_bytes = 1;  // the root label
  for (std::size_t p = offset;;) {
    if (p >= msg.size()) return fail(NameFault::kRanOff);
    const std::uint8_t len = msg[p];
    if (len >= 0xC0) {
      if (p + 1 >= msg.size()) return fail(NameFault::kBadPointer);
      if (rules.max_pointers >= 0 && pointers == rules.max_pointers)
        return fail(NameFault::kBadPointer);
      const std::size_t target = std::size_t{len & 0x3Fu} << 8 | msg[p + 1];
      if (!end) {
        end = p + 2;
        limit = p;
      }
      if (rules.backward_pointers && target >= limit) return fail(NameFault::kBadPointer);
      limit = target;
      p = target;
      ++pointers;
      continue;
    }
    if (len >= 0x40 && rules.reject_extended_labels) return fail(NameFault::kExtendedLabel);
    if (len == 0) {
      out.end = end ? *end : p + 1;
      return out;
    }
    wire_bytes += len + 1u;
    if (rules.max_wire_bytes != 0 && wire_bytes > rules.max_wire_bytes)
      return fail(NameFault::kTooLong);
    if (msg.size() - (p + 1) < len) return fail(NameFault::kLabelOverrun);
    label(msg.subspan(p + 1, len));
    p += 1u + len;
  }
}

}  // namespace platform::dns
