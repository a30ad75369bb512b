#include "internal/netx/mdns_codec.h"

#include "internal/platform/dns/name.h"

namespace netx::mdns_detail {
namespace {

// Room reserved up front for the query: the service types in use need at most 45 bytes.
constexpr std::size_t kQueryReserve = 64;
constexpr std::size_t kHeaderSize = 12;
// Type, class, TTL and data length between a record's owner name and its data.
constexpr std::size_t kFixedRRSize = 10;
// Priority, weight and port before an SRV record's target.
constexpr std::size_t kSRVTargetOffset = 6;

std::uint16_t be16(Bytes msg, std::size_t at) {
  return static_cast<std::uint16_t>((msg[at] << 8) | msg[at + 1]);
}

void putBE16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Walks the name at offset; appends its labels to text unless text is null (questions are
// skipped without building their names, which may be long). Any pointer target is followed, up
// to kMaxPointers of them; label bytes 64 to 191 are not valid DNS label lengths, but read as
// lengths like any other. With budget, text may grow by at most *budget bytes, which it uses
// up; a longer name fails with kNamesTooLong, having built no more than that.
platform::Result<std::size_t> walkName(Bytes msg, std::size_t offset, std::string* text,
                                       std::size_t* budget = nullptr) {
  static constexpr platform::dns::NameRules kRules{.max_pointers = kMaxPointers};
  bool first = true;
  bool too_long = false;
  auto walked = platform::dns::WalkName(msg, offset, kRules, [&](Bytes label) {
    if (!text || too_long) return;
    const std::size_t grow = label.size() + (first ? 0 : 1);
    if (budget) {
      if (grow > *budget) {
        too_long = true;
        return;
      }
      *budget -= grow;
    }
    if (!first) *text += '.';
    text->append(reinterpret_cast<const char*>(label.data()), label.size());
    first = false;
  });
  if (!walked.fault) {
    if (too_long) return platform::Fail(std::string(kNamesTooLong));
    return walked.end;
  }
  switch (*walked.fault) {
    case platform::dns::NameFault::kLabelOverrun:
      return platform::Fail(std::string(kLabelOverflow));
    case platform::dns::NameFault::kBadPointer:
      return platform::Fail(std::string(kBadPointer));
    default:  // running off the end; these rules give no other fault
      return platform::Fail(std::string(kNameOverflow));
  }
}

bool tooLong(const platform::Error& e) { return e.text == kNamesTooLong; }

}  // namespace

std::vector<std::uint8_t> query(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::vector<std::uint8_t> out;
  out.reserve(kQueryReserve);
  putBE16(out, 0);  // ID
  putBE16(out, 0);  // flags
  putBE16(out, 1);  // questions
  putBE16(out, 0);  // answers
  putBE16(out, 0);  // authority
  putBE16(out, 0);  // additional
  for (;;) {
    std::size_t dot = name.find('.');
    std::string_view part = name.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(part.size() & 0xFF));
    out.insert(out.end(), part.begin(), part.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
  putBE16(out, kTypePTR);
  putBE16(out, kClassIN);
  return out;
}

platform::Result<Name> readName(Bytes msg, std::size_t offset) {
  Name n;
  auto end = walkName(msg, offset, &n.text);
  if (!end) return end.error();
  n.end = *end;
  return n;
}

Parsed parse(Bytes msg) {
  Parsed p;
  if (msg.size() < kHeaderSize) {
    p.status = platform::Fail(std::string(kShort));
    return p;
  }
  std::size_t questions = be16(msg, 4);
  std::size_t records = std::size_t{be16(msg, 6)} + be16(msg, 8) + be16(msg, 10);

  std::size_t budget = kDecodeFactor * msg.size();
  std::size_t offset = kHeaderSize;
  for (std::size_t i = 0; i < questions; ++i) {
    auto end = walkName(msg, offset, nullptr);
    if (!end) {
      p.status = end.error();
      return p;
    }
    // Type and class are skipped unread, even when the message ends before them.
    offset = *end + 4;
  }

  for (std::size_t i = 0; i < records; ++i) {
    std::string owner;
    auto end = walkName(msg, offset, &owner, &budget);
    if (!end) {
      p.status = tooLong(end.error()) ? end.error() : platform::Fail(std::string(kBadRR));
      return p;
    }
    std::size_t e = *end;
    if (msg.size() < e + kFixedRRSize) {
      p.status = platform::Fail(std::string(kBadRR));
      return p;
    }
    std::uint16_t typ = be16(msg, e);
    std::size_t length = be16(msg, e + 8);
    std::size_t data = e + kFixedRRSize;
    if (msg.size() < data + length) {
      p.status = platform::Fail(std::string(kBadRData));
      return p;
    }
    rr r;
    r.name = std::move(owner);
    r.typ = typ;
    if (typ == kTypeA && length == 4) {
      r.ip = IPv4{msg[data], msg[data + 1], msg[data + 2], msg[data + 3]};
    } else if (typ == kTypeSRV && length > kSRVTargetOffset) {
      r.port = be16(msg, data + 4);
      // An unreadable target leaves the record with its port and an empty host; one beyond the
      // budget refuses the message like any other name.
      std::string target;
      auto read = walkName(msg, data + kSRVTargetOffset, &target, &budget);
      if (read) {
        r.target = std::move(target);
      } else if (tooLong(read.error())) {
        p.status = read.error();
        return p;
      }
    }
    p.records.push_back(std::move(r));
    offset = data + length;
  }
  return p;
}

}  // namespace netx::mdns_detail
