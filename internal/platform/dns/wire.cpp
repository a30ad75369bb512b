#include "internal/platform/dns/wire.h"

#include <array>
#include <optional>

#include "internal/platform/base/ascii.h"
#include "internal/platform/dns/name.h"

namespace platform::dns::wire {

namespace {

constexpr std::size_t kMaxNameText = 253;  // bytes of a host name without its trailing dot
constexpr std::size_t kMaxLabel = 63;      // bytes, RFC 1035 2.3.4
constexpr std::size_t kMaxNameWire = 255;  // bytes of a name on the wire, RFC 1035 2.3.4
constexpr std::uint16_t kFlagResponse = 0x8000;
constexpr std::uint16_t kFlagTruncated = 0x0200;
constexpr std::uint16_t kFlagRecursionDesired = 0x0100;

const Error kMalformed{"malformed DNS message"};

bool HostChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string_view StripDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Sequential reads over a message; every read is bounds-checked.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> msg) : msg_(msg) {}

  std::size_t pos() const { return pos_; }
  bool Skip(std::size_t n) {
    if (msg_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  std::optional<std::uint16_t> U16() {
    if (msg_.size() - pos_ < 2) return std::nullopt;
    std::uint16_t v = static_cast<std::uint16_t>(msg_[pos_] << 8 | msg_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::optional<std::uint32_t> U32() {
    auto hi = U16();
    auto lo = U16();
    if (!hi || !lo) return std::nullopt;
    return std::uint32_t{*hi} << 16 | *lo;
  }

  // A possibly compressed name, in presentation form. Every pointer must land strictly before
  // the previous jump's target (the first one before itself), so a walk cannot loop, and the
  // whole name must fit the 255-byte wire limit.
  std::optional<std::string> Name() {
    static constexpr NameRules kRules{
        .backward_pointers = true, .reject_extended_labels = true, .max_wire_bytes = kMaxNameWire};
    std::string out;
    auto walked = WalkName(msg_, pos_, kRules, [&out](std::span<const std::uint8_t> label) {
      if (!out.empty()) out.push_back('.');
      for (std::uint8_t c : label) AppendEscaped(out, c);
    });
    if (walked.fault) return std::nullopt;
    pos_ = walked.end;
    return out;
  }

 private:
  // Bytes other than those of host names are escaped, so that a label holding a "." can never
  // read as two labels and never equals a name that we asked for.
  static void AppendEscaped(std::string& out, std::uint8_t c) {
    if (HostChar(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '.' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + c / 100));
      out.push_back(static_cast<char>('0' + c / 10 % 10));
      out.push_back(static_cast<char>('0' + c % 10));
    }
  }

  std::span<const std::uint8_t> msg_;
  std::size_t pos_ = 0;
};

std::optional<Question> ReadQuestion(Reader& r) {
  Question q;
  auto name = r.Name();
  auto type = r.U16();
  auto klass = r.U16();
  if (!name || !type || !klass) return std::nullopt;
  q.name = std::move(*name);
  q.type = *type;
  q.klass = *klass;
  return q;
}

std::optional<Record> ReadRecord(Reader& r, std::span<const std::uint8_t> msg) {
  Record rec;
  auto name = r.Name();
  auto type = r.U16();
  auto klass = r.U16();
  auto ttl = r.U32();
  auto rdlength = r.U16();
  if (!name || !type || !klass || !ttl || !rdlength) return std::nullopt;
  rec.name = std::move(*name);
  rec.type = *type;
  rec.klass = *klass;
  rec.ttl = *ttl;
  const std::size_t start = r.pos();
  if (!r.Skip(*rdlength)) return std::nullopt;
  const auto rdata = msg.subspan(start, *rdlength);
  if (rec.klass != kClassIN) return rec;
  switch (rec.type) {
    case kTypeA: {
      if (rdata.size() != 4) return std::nullopt;
      asio::ip::address_v4::bytes_type b;
      std::copy(rdata.begin(), rdata.end(), b.begin());
      rec.address = asio::ip::address_v4(b);
      break;
    }
    case kTypeAAAA: {
      if (rdata.size() != 16) return std::nullopt;
      asio::ip::address_v6::bytes_type b;
      std::copy(rdata.begin(), rdata.end(), b.begin());
      rec.address = asio::ip::address_v6(b);
      break;
    }
    case kTypeCNAME: {
      // The target may point anywhere earlier in the message, but its own bytes stay inside
      // the record data.
      Reader target(msg.first(start + rdata.size()));
      target.Skip(start);
      auto t = target.Name();
      if (!t) return std::nullopt;
      rec.target = std::move(*t);
      break;
    }
    default:
      break;
  }
  return rec;
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  return EqualFoldAscii(StripDot(a), StripDot(b));
}

Result<std::vector<std::uint8_t>> EncodeQuery(std::uint16_t id, std::string_view name,
                                              std::uint16_t type) {
  const Error invalid{"no such host"};
  name = StripDot(name);
  if (name.empty() || name.size() > kMaxNameText) return invalid;

  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + name.size() + 6);
  Put16(out, id);
  Put16(out, kFlagRecursionDesired);
  Put16(out, 1);  // one question
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  while (true) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel) return invalid;
    for (char c : label) {
      if (!HostChar(static_cast<unsigned char>(c))) return invalid;
    }
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
  Put16(out, type);
  Put16(out, kClassIN);
  return out;
}

Result<Message> Decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Message m;
  auto id = r.U16();
  auto flags = r.U16();
  auto qdcount = r.U16();
  auto ancount = r.U16();
  if (!id || !flags || !qdcount || !ancount || !r.Skip(4)) return kMalformed;
  m.id = *id;
  m.response = (*flags & kFlagResponse) != 0;
  m.opcode = static_cast<std::uint8_t>(*flags >> 11 & 0x0F);
  m.truncated = (*flags & kFlagTruncated) != 0;
  m.rcode = static_cast<std::uint8_t>(*flags & 0x0F);

  for (std::uint16_t i = 0; i < *qdcount; ++i) {
    auto q = ReadQuestion(r);
    if (!q) return kMalformed;
    m.questions.push_back(std::move(*q));
  }
  for (std::uint16_t i = 0; i < *ancount; ++i) {
    auto rec = ReadRecord(r, bytes);
    if (!rec) {
      if (m.truncated) break;
      return kMalformed;
    }
    m.answers.push_back(std::move(*rec));
  }
  return m;
}

bool Answers(const Message& m, std::uint16_t id, std::string_view name, std::uint16_t type) {
  if (!m.response || m.opcode != 0 || m.id != id || m.questions.size() != 1) return false;
  const auto& q = m.questions.front();
  return q.type == type && q.klass == kClassIN && SameName(q.name, name);
}

std::vector<asio::ip::address> Addresses(const Message& m, std::string_view name,
                                         std::uint16_t type) {
  std::string current(StripDot(name));
  for (int hop = 0; hop <= kMaxCnameHops; ++hop) {
    std::vector<asio::ip::address> found;
    const Record* alias = nullptr;
    for (const auto& rec : m.answers) {
      if (rec.klass != kClassIN || !SameName(rec.name, current)) continue;
      if (rec.type == type) found.push_back(rec.address);
      if (rec.type == kTypeCNAME && !alias) alias = &rec;
    }
    if (!found.empty()) return found;
    if (!alias) return {};
    current = alias->target;
  }
  return {};
}

}  // namespace platform::dns::wire
