// The one reader of possibly compressed DNS names (RFC 1035 4.1.4), shared by the stub
// resolver's codec and the mDNS codec. They differ only in what they accept, which each states
// as its NameRules; every length is bounds-checked whatever the rules.
//
//   auto walked = platform::dns::WalkName(msg, offset, rules, [&](auto label) { ... });
//   if (walked.fault) ...; else next = walked.end;
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace platform::dns {

struct NameRules {
  // Compression pointers followed per name; a negative value: no count limit.
  int max_pointers = -1;
  // Every pointer must land strictly before the previous jump's target (the first one before
  // itself), so that a walk cannot loop whatever the count.
  bool backward_pointers = false;
  // Label bytes 0x40 to 0xBF (the extended label types) fail; otherwise they read as lengths.
  bool reject_extended_labels = false;
  // Longest name on the wire, root label included; 0: no limit.
  std::size_t max_wire_bytes = 0;
};

enum class NameFault {
  kRanOff,         // the name runs past the end of the message
  kLabelOverrun,   // a label's bytes run past the end of the message
  kBadPointer,     // a pointer cut short, one too many, or one the rules forbid
  kExtendedLabel,  // a label type the rules refuse
  kTooLong,        // longer than the rules' wire limit
};

struct WalkedName {
  // Where the name ends in the message as it stands: after its root label, or after its first
  // pointer when it is compressed.
  std::size_t end = 0;
  std::optional<NameFault> fault;
};

// Walks the name at offset of the whole message msg, calling label with the bytes of each
// label in order.
WalkedName WalkName(std::span<const std::uint8_t> msg, std::size_t offset, const NameRules& rules,
                    const std::function<void(std::span<const std::uint8_t>)>& label);

}  // namespace platform::dns
