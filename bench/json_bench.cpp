// Our JSON reader against Boost.JSON's basic_parser, each under the control-message decoding
// that the agent runs on every message from the service. Prints, per reader: nanoseconds per
// control message, and the peak heap bytes while reading 1 MiB hostile messages.
//
//   cmake --build --preset release --target json_bench && build/release/bench/json_bench
//
// The Boost side is its lower bound: the handler keeps the text fields at the top level and
// nothing else, matches keys as ours do, and captures no raw "data" text (basic_parser reports
// no positions, so that would need a second pass); its errors are Boost's own codes.
#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

#include <boost/json/basic_parser_impl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "internal/platform/text/json.h"
#include "internal/proto/msg.h"

// ---- Heap accounting: live bytes and their peak, over every allocation of the process.
namespace {
std::size_t live = 0;
std::size_t peak = 0;

// The bytes malloc set aside for p, which may be more than were asked for.
std::size_t BlockSize(void* p) {
#if defined(__APPLE__)
  return malloc_size(p);
#else
  return malloc_usable_size(p);
#endif
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  live += BlockSize(p);
  if (live > peak) peak = live;
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  live -= BlockSize(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace bj = boost::json;

// Fills the text fields of a control message from the top-level object, keys matched the way
// proto::Decode matches them; any other value is checked by the parser and dropped.
struct MsgHandler {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  proto::Msg msg;
  int depth = 0;
  std::string key, str;
  std::string* field = nullptr;

  std::string* Field(const std::string& k) {
    static constexpr std::pair<const char*, std::string proto::Msg::*> kFields[] = {
        {"type", &proto::Msg::Type},     {"code", &proto::Msg::Code},
        {"stream", &proto::Msg::Stream}, {"target", &proto::Msg::Target},
        {"req", &proto::Msg::Req},       {"error", &proto::Msg::Error},
    };
    for (auto [name, member] : kFields)
      if (k == name) return &(msg.*member);
    for (auto [name, member] : kFields)
      if (platform::json::KeyMatches(k, name)) return &(msg.*member);
    return nullptr;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return ++depth, true; }
  bool on_array_end(std::size_t, bj::error_code&) { return --depth, true; }
  bool on_object_begin(bj::error_code&) { return ++depth, true; }
  bool on_object_end(std::size_t, bj::error_code&) { return --depth, true; }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth == 1) str.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth == 1) {
      str.append(s.data(), s.size());
      if (field) *field = std::move(str);
      str.clear();
    }
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth == 1) {
      key.append(s.data(), s.size());
      field = Field(key);
      key.clear();
    }
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bool BoostDecode(const std::string& text, proto::Msg* out) {
  bj::parse_options opt;
  opt.max_depth = platform::json::kMaxDepth;
  bj::basic_parser<MsgHandler> p(opt);
  bj::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec || text.find_first_not_of(" \t\r\n", n) != std::string::npos) return false;
  if (out) *out = std::move(p.handler().msg);
  return true;
}

bool OursDecode(const std::string& text, proto::Msg* out) {
  auto m = proto::Decode(text, proto::Lists::kCheckOnly);
  if (!m) return false;
  if (out) *out = std::move(*m);
  return true;
}

using Decoder = bool (*)(const std::string&, proto::Msg*);

double NanosPerMessage(Decoder decode, const std::vector<std::string>& msgs, int rounds) {
  proto::Msg m;
  std::size_t ok = 0;
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r)
    for (const auto& t : msgs) ok += decode(t, &m);
  auto took = std::chrono::steady_clock::now() - start;
  if (ok != msgs.size() * rounds) std::fprintf(stderr, "a control message failed to decode\n");
  return std::chrono::duration<double, std::nano>(took).count() / double(msgs.size() * rounds);
}

std::size_t PeakBytes(Decoder decode, const std::string& text) {
  peak = live;
  const std::size_t before = live;
  decode(text, nullptr);
  return peak - before;
}

std::string Repeat(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() + piece.size() <= bytes) out += piece;
  return out;
}

}  // namespace

int main() {
  const std::vector<std::string> control = {
      R"({"type":"code","code":"123456","data":{"token":"tok-0123456789abcdef0123456789abcdef"}})",
      R"({"type":"open","stream":"s-000042","target":"192.168.1.23:5555"})",
      R"({"type":"scan","req":"r-17"})",
      R"({"type":"joined"})",
      R"({"type":"operator_off"})",
      R"({"Type":"open","Stream":"s-2","Target":"10.0.0.5:5555","extra":[1,2,{"x":null}]})",
  };
  constexpr std::size_t kMiB = 1 << 20;
  const std::string tiny_devices = R"({"type":"x","devices":[)" + Repeat("{},", kMiB - 40) + "{}]}";
  const std::string tiny_values = R"({"type":"x","junk":[)" + Repeat("0,", kMiB - 40) + "0]}";
  const std::string long_string = R"({"type":")" + std::string(kMiB - 20, 'a') + R"("})";
  const std::string deep = R"({"type":"x","junk":)" + std::string(kMiB - 40, '[');

  struct Reader {
    const char* name;
    Decoder decode;
  } readers[] = {{"ours", OursDecode}, {"boost basic_parser", BoostDecode}};
  for (const auto& r : readers) NanosPerMessage(r.decode, control, 20000);  // warm up
  std::printf("%-20s %14s %14s %14s %14s %14s\n", "reader", "ns/control", "peak devices",
              "peak values", "peak string", "peak deep");
  for (const auto& r : readers) {
    double ns = NanosPerMessage(r.decode, control, 200000);
    std::printf("%-20s %14.1f %14zu %14zu %14zu %14zu\n", r.name, ns,
                PeakBytes(r.decode, tiny_devices), PeakBytes(r.decode, tiny_values),
                PeakBytes(r.decode, long_string), PeakBytes(r.decode, deep));
  }

  // The error texts each reader gives; ours are fixed texts of the agent.
  for (std::string bad :
       {std::string(R"({"type":)"), std::string(R"({"type":"x"} x)"), std::string("{'a':1}")}) {
    auto ours = platform::json::Parse(bad);
    bj::parse_options opt;
    bj::basic_parser<MsgHandler> p(opt);
    bj::error_code ec;
    const std::size_t n = p.write_some(false, bad.data(), bad.size(), ec);
    std::string theirs = ec ? ec.message() : n < bad.size() ? "(stops after the value)" : "ok";
    std::printf("%-16s ours: %-68s boost: %s\n", bad.c_str(),
                ours ? "ok" : ours.error().text.c_str(), theirs.c_str());
  }
  return 0;
}
