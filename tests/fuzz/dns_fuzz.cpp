// libFuzzer target for the stub resolver's DNS codec: whatever a name server (or a forger)
// sends, Decode must neither crash nor read out of bounds, and what it gives must keep its
// invariants; Answers and Addresses must hold up on any decoded message. The input is also
// taken as a host name for EncodeQuery, whose query must decode back to that name.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/dns/wire.h"

namespace {

namespace wire = platform::dns::wire;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckAddresses(const wire::Message& m, std::string_view name, std::uint16_t type) {
  for (const auto& a : wire::Addresses(m, name, type))
    check(type == wire::kTypeA ? a.is_v4() : a.is_v6());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto m = wire::Decode(bytes);
  if (size < wire::kHeaderSize) check(!m);
  if (m) {
    check(m->id == (data[0] << 8 | data[1]));
    check(m->rcode <= 15 && m->opcode <= 15);
    // A message never holds more records than its bytes could carry.
    check(m->questions.size() * 5 + m->answers.size() * 11 <= size - wire::kHeaderSize);
    for (const auto& r : m->answers) {
      // Data is kept for class IN only.
      if (r.klass == wire::kClassIN && r.type == wire::kTypeA) check(r.address.is_v4());
      if (r.klass == wire::kClassIN && r.type == wire::kTypeAAAA) check(r.address.is_v6());
      if (r.klass != wire::kClassIN || r.type != wire::kTypeCNAME) check(r.target.empty());
      check(r.name.size() <= 4 * 255);  // escapes at most quadruple a wire name's 255 bytes
    }
    const std::string name = m->questions.empty() ? std::string("a.test") : m->questions[0].name;
    for (std::uint16_t type : {wire::kTypeA, wire::kTypeAAAA}) {
      wire::Answers(*m, m->id, name, type);
      CheckAddresses(*m, name, type);
    }
  }

  // The input as a host name: a query for it reads back as that very question.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto query = wire::EncodeQuery(0x1234, text, wire::kTypeA);
  if (query) {
    check(query->size() <= 12 + 255 + 4);
    auto back = wire::Decode(*query);
    check(back.has_value());
    check(!back->response && back->id == 0x1234 && back->questions.size() == 1);
    check(wire::SameName(back->questions[0].name, text));
    check(back->questions[0].type == wire::kTypeA && back->questions[0].klass == wire::kClassIN);
  }
  return 0;
}
