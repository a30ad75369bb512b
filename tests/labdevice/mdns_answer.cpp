#include "tests/labdevice/mdns_answer.h"

#include <algorithm>
#include <string_view>

#include "internal/netx/mdns_codec.h"

namespace labdevice {

namespace {

namespace dns = netx::mdns_detail;

constexpr std::uint16_t kTypeTXT = 16;
constexpr std::uint16_t kTypeANY = 255;
constexpr std::uint16_t kFlagResponse = 0x8000;
constexpr std::uint16_t kFlagAuthoritative = 0x0400;
constexpr std::uint16_t kOpcodeMask = 0x7800;
constexpr std::size_t kMaxLabel = 63;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::uint16_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

class Writer {
 public:
  void U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  void Bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Labels in order, then the root; the first label may hold dots (an instance name).
  void Name(const std::vector<std::string>& labels) {
    for (const auto& l : labels) {
      std::string_view label = std::string_view(l).substr(0, kMaxLabel);
      out_.push_back(static_cast<std::uint8_t>(label.size()));
      out_.insert(out_.end(), label.begin(), label.end());
    }
    out_.push_back(0);
  }
  // A record whose data the callback writes; its length is filled in afterwards.
  template <class F>
  void Record(const std::vector<std::string>& owner, std::uint16_t type, F&& data) {
    Name(owner);
    U16(type);
    U16(dns::kClassIN);
    U32(kMdnsTtl);
    std::size_t at = out_.size();
    U16(0);
    data();
    std::size_t len = out_.size() - at - 2;
    out_[at] = static_cast<std::uint8_t>(len >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(len);
  }
  std::vector<std::uint8_t>& Out() { return out_; }

 private:
  std::vector<std::uint8_t> out_;
};

std::vector<std::string> Split(std::string_view name) {
  std::vector<std::string> out;
  while (true) {
    auto dot = name.find('.');
    out.emplace_back(name.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

std::vector<std::uint8_t> MdnsAnswer(std::span<const std::uint8_t> query, const MdnsDevice& dev) {
  if (query.size() < 12) return {};
  std::uint16_t flags = Be16(query, 2);
  if (flags & (kFlagResponse | kOpcodeMask)) return {};

  // What the questions ask for: per service, its PTR and its instance's records; the address.
  std::vector<bool> ptr(dev.services.size()), inst(dev.services.size());
  bool addr = false;
  std::size_t off = 12;
  const std::uint16_t questions = Be16(query, 4);
  const std::string host = Lower(dev.host + ".local");
  for (std::uint16_t i = 0; i < questions; ++i) {
    auto name = dns::readName(query, off);
    if (!name || name->end + 4 > query.size()) return {};
    std::uint16_t type = Be16(query, name->end);
    off = name->end + 4;
    std::string q = Lower(name->text);
    for (std::size_t s = 0; s < dev.services.size(); ++s) {
      std::string type_name = Lower(dev.services[s].type + ".local");
      if (q == type_name && (type == dns::kTypePTR || type == kTypeANY)) ptr[s] = true;
      if (q == Lower(dev.instance) + "." + type_name &&
          (type == dns::kTypeSRV || type == kTypeTXT || type == kTypeANY))
        inst[s] = true;
    }
    if (q == host && (type == dns::kTypeA || type == kTypeANY)) addr = true;
  }

  Writer w;
  int records = 0;
  std::vector<std::string> host_name = Split(dev.host + ".local");
  auto body = [&] {
    for (std::size_t s = 0; s < dev.services.size(); ++s) {
      if (!ptr[s] && !inst[s]) continue;
      std::vector<std::string> type_name = Split(dev.services[s].type + ".local");
      std::vector<std::string> full = type_name;
      full.insert(full.begin(), dev.instance);
      if (ptr[s]) {
        w.Record(type_name, dns::kTypePTR, [&] { w.Name(full); });
        ++records;
      }
      w.Record(full, dns::kTypeSRV, [&] {
        w.U16(0);  // priority
        w.U16(0);  // weight
        w.U16(dev.services[s].port);
        w.Name(host_name);
      });
      w.Record(full, kTypeTXT, [&] { w.Out().push_back(0); });  // one empty string
      records += 2;
      addr = true;
    }
    if (addr) {
      w.Record(host_name, dns::kTypeA, [&] { w.Bytes(dev.addr); });
      ++records;
    }
  };
  // The header and the questions as they came; the counts are set once the records are known.
  w.Bytes(query.subspan(0, 2));
  w.U16(kFlagResponse | kFlagAuthoritative);
  w.U16(questions);
  w.U16(0);
  w.U32(0);
  w.Bytes(query.subspan(12, off - 12));
  body();
  if (records == 0) return {};
  auto& out = w.Out();
  out[6] = static_cast<std::uint8_t>(records >> 8);
  out[7] = static_cast<std::uint8_t>(records);
  return std::move(out);
}

}  // namespace labdevice
