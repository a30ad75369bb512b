// libFuzzer target for the service's objects of strings (the terms and the acceptance answer)
// and for the string quoting of the JSON writer: decoding must never crash, the whole-text and
// first-value readings must agree, and what the agent writes back must read as what it read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/text/json.h"
#include "internal/platform/text/utf8.h"

namespace {

namespace json = platform::json;
namespace utf8 = platform::utf8;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// s with every byte that starts no valid rune replaced by U+FFFD, as JSON reading leaves it.
std::string Scrubbed(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = utf8::Decode(s, i);
    if (r == utf8::kInvalid) {
      utf8::Append(out, utf8::kReplacement);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

void CheckMap(const std::optional<json::StringMap>& m) {
  const std::string line = json::EncodeStringMap(m);
  check(json::Parse(line).has_value());
  check(line.find_first_of("<>&\n") == std::string::npos);
  // Keys and values were decoded, hence valid UTF-8, so they must come back unchanged.
  auto back = json::DecodeStringMap(line, /*whole=*/true);
  check(back.has_value() && *back == m);
  check(json::EncodeStringMap(*back) == line);
}

void CheckQuote(std::string_view s) {
  const std::string q = json::QuoteString(s);
  auto v = json::Parse(q);
  check(v.has_value() && v->IsString());
  check(v->str == Scrubbed(s));  // s itself when it was valid UTF-8
  check(v->raw == q);
  // Nothing a browser could take for markup or a line end, and no control byte, stays raw.
  for (const char c : q)
    check(c != '<' && c != '>' && c != '&' && static_cast<unsigned char>(c) >= 0x20);
  check(q.find("\xE2\x80\xA8") == std::string::npos && q.find("\xE2\x80\xA9") == std::string::npos);
}

// The reading that builds the whole tree first, as the decoder once did: the streaming decoder
// must give the same map or the same error text.
platform::Result<std::optional<json::StringMap>> TreeDecode(std::string_view text, bool whole) {
  auto v = whole ? json::Parse(text) : json::ParseFirst(text);
  if (!v) return v.error();
  if (v->IsNull()) return std::optional<json::StringMap>();
  if (!v->IsObject()) {
    return platform::Fail("json: cannot unmarshal " + std::string(json::KindName(v->kind)) +
                          " into an object of strings");
  }
  json::StringMap m;
  for (auto& [key, val] : v->members) {
    if (!val.IsString() && !val.IsNull()) {
      return platform::Fail("json: cannot unmarshal " + std::string(json::KindName(val.kind)) +
                            " into a string value");
    }
    m[key] = std::move(val.str);
  }
  return std::optional<json::StringMap>(std::move(m));
}

void CheckSame(const platform::Result<std::optional<json::StringMap>>& a,
               const platform::Result<std::optional<json::StringMap>>& b) {
  check(a.has_value() == b.has_value());
  if (a) {
    check(*a == *b);
  } else {
    check(a.error().text == b.error().text);
  }
}

// Skipping a value checks it exactly as building its tree does.
void CheckSkip(std::string_view text) {
  json::Reader r(text);
  auto skipped = r.Skip();
  auto tree = json::ParseFirst(text);
  check(skipped.has_value() == tree.has_value());
  if (skipped) {
    check(*skipped == tree->raw);
  } else {
    check(skipped.error().text == tree.error().text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto whole = json::DecodeStringMap(text, /*whole=*/true);
  auto first = json::DecodeStringMap(text, /*whole=*/false);
  // Reading only the first value can only accept more, and the same object.
  if (whole) check(first && *first == *whole);
  if (!first) check(!whole && !first.error().text.empty());
  if (!whole) check(!whole.error().text.empty());
  if (first) CheckMap(*first);
  CheckSame(whole, TreeDecode(text, /*whole=*/true));
  CheckSame(first, TreeDecode(text, /*whole=*/false));
  CheckSkip(text);

  CheckQuote(text);
  return 0;
}
