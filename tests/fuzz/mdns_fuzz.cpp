// libFuzzer target for the mDNS codec: whatever a peer sends, parse and readName must neither
// crash nor read out of bounds, and their results must keep their invariants. The input is
// also taken as a name for query, which must read back as the name it was given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/netx/mdns_codec.h"

namespace {

namespace md = netx::mdns_detail;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Every label 1 to 63 bytes long, so that the name survives the wire unchanged.
bool plainName(std::string_view name) {
  if (name.empty()) return false;
  for (;;) {
    std::size_t dot = name.find('.');
    std::size_t len = dot == std::string_view::npos ? name.size() : dot;
    if (len == 0 || len > 63) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  md::Bytes msg(data, size);

  md::Parsed p = md::parse(msg);
  if (size < 12) check(!p.status && p.records.empty());
  // However the names point at each other, what one message decodes to is bounded by its size.
  std::size_t decoded = 0;
  for (const md::rr& r : p.records) decoded += r.name.size() + r.target.size();
  check(decoded <= md::kDecodeFactor * size);
  for (const md::rr& r : p.records) {
    check(!r.ip || r.typ == md::kTypeA);
    check((r.port == 0 && r.target.empty()) || r.typ == md::kTypeSRV);
    check(r.port >= 0 && r.port <= 0xFFFF);
  }

  // A name's end lies after its start and within the message.
  for (std::size_t off = 0; off < size && off < 64; ++off) {
    auto n = md::readName(msg, off);
    if (n) check(n->end > off && n->end <= size);
  }

  std::string_view name(reinterpret_cast<const char*>(data), size);
  auto q = md::query(name);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (plainName(name)) {
    auto back = md::readName(q, 12);
    check(back && back->text == name && back->end + 4 == q.size());
    auto qp = md::parse(q);
    check(qp.status && qp.records.empty());
  }
  return 0;
}
