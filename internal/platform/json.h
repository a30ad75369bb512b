// JSON as the agent reads and writes it.
//
// Writing is compact, with "<", ">", "&", U+2028 and U+2029 escaped and every byte that is not
// valid UTF-8 written as \ufffd. Reading is strict RFC 8259 and keeps the raw text of every
// value (so a field can hold "whatever JSON value it carries"), decodes strings (escapes and
// surrogate pairs; a lone surrogate or an invalid UTF-8 byte becomes U+FFFD), and offers the
// case-insensitive key match that record decoding uses. Nesting deeper than kMaxDepth is an
// error, and neither parsing nor destroying a Value recurses, so hostile input cannot exhaust
// the stack.
//
//   platform::json::Writer w;
//   w.BeginObject(); w.Key("phase"); w.String("consent"); w.EndObject();
//   auto v = platform::json::Parse(text);          // exactly one value
//   if (v && v->IsObject()) for (auto& [k, m] : v->members) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/result.h"

namespace platform::json {

// Containers nested deeper than this are refused; the reader errs before building them.
inline constexpr std::size_t kMaxDepth = 10000;

// The quoted JSON string for s, with the escaping rules above.
std::string QuoteString(std::string_view s);

class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Bool(bool v);
  void Null();
  // A JSON value given as text; written compacted and with the same HTML escaping (bytes that
  // are not UTF-8 stay as they are). Text that is not exactly one JSON value is written as null,
  // so the output stays valid JSON.
  void Raw(std::string_view json);
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Sep();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  // Move-only: a member-wise copy of a deep tree would recurse once per level.
  Value() = default;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();  // frees nested containers without recursion

  Kind kind = Kind::kNull;
  std::string_view raw;  // the value's text as it stood in the input
  bool boolean = false;
  std::string str;                                     // decoded, for kString
  std::vector<Value> items;                            // kArray
  std::vector<std::pair<std::string, Value>> members;  // kObject, in input order, keys decoded
  bool IsObject() const { return kind == Kind::kObject; }
  bool IsString() const { return kind == Kind::kString; }
  bool IsNull() const { return kind == Kind::kNull; }
  bool IsArray() const { return kind == Kind::kArray; }
};

// "null", "bool", "number", "string", "array" or "object": how errors name a value's type.
std::string_view KindName(Value::Kind k);

// The text must hold exactly one JSON value (white space around it allowed). Value::raw views
// into text, which must outlive the Value. Errors read like "invalid character 'x' after
// top-level value" or "unexpected end of JSON input".
Result<Value> Parse(std::string_view text);

// Only the first JSON value counts; what follows it is ignored.
Result<Value> ParseFirst(std::string_view text);

// Key matching of record decoding: byte-equal, else equal once every rune r of both is mapped
// to upper(lower(r)) by the simple case mappings (an invalid byte counting as U+FFFD). So
// "TYPE" matches "type", and KELVIN SIGN U+212A matches "k", LONG S U+017F matches "s".
bool KeyMatches(std::string_view key, std::string_view field);

using StringMap = std::map<std::string, std::string>;

// A JSON object whose values are all strings (null gives an empty string; of repeated keys the
// last wins). The outer optional is empty for the literal null. whole: the text must be exactly
// one value; otherwise only the first value counts. A value of another type fails with
// "json: cannot unmarshal number into a string value" (and likewise for the other types).
Result<std::optional<StringMap>> DecodeStringMap(std::string_view text, bool whole);

// Compact object with keys in byte order, or "null" for an absent map.
std::string EncodeStringMap(const std::optional<StringMap>& m);

}  // namespace platform::json
