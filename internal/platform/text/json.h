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
//
// Ours rather than Boost.JSON's basic_parser (bench/json_bench.cpp, release build, a loaded
// 8-core machine): a control message decodes in 1.2 to 3.0 us here against 0.5 to 1.8 us for a
// Boost handler that keeps only the top-level text fields, captures no raw "data" and gives
// Boost's own error texts ("incomplete JSON", "syntax error" where ours must read "unexpected
// end of JSON input" and "invalid character ..."), and Boost rejects the invalid UTF-8 and lone
// surrogates that this reader turns into U+FFFD. 1 MiB hostile messages (half a million tiny
// elements, nesting past kMaxDepth) peak at 24 B and 3 KiB of heap here, 0 B there; one 1 MiB
// string at 2.8 MiB here, 1 MiB there. A few microseconds per message, at the rate the service
// sends them, do not pay for the texts and semantics that a switch would have to rebuild on top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/base/result.h"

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

// A pull reader over one JSON text that builds no tree, for decoders that keep only what they
// need: memory stays at the values they take, whatever the input holds (a 1 MiB message of
// half a million tiny elements costs nothing to skip). Parse is built on it, so both accept
// the same texts and fail with the same errors at the same place.
//
//   Reader r(text);
//   auto kind = r.Peek();                       // the kind of the value at the position
//   std::string key;
//   for (auto more = r.Enter(&key); more && *more; more = r.Next(&key)) {
//     if (key == "type") ... r.Scalar() ... else r.Skip();
//   }
//   r.Finish();                                 // nothing but white space after the value
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // The kind of the value that starts at the position (white space skipped), without reading
  // it; an error when no value can start there.
  Result<Value::Kind> Peek();
  // Reads the string, number or literal at the position; its raw text views into the input.
  Result<Value> Scalar();
  // Reads and checks one whole value of any kind, keeping nothing; returns its raw text.
  Result<std::string_view> Skip();
  // Enters the object or array at the position. true: positioned at its first value (for an
  // object, its key read into *key, which must then be given); false: it was empty and is
  // closed again.
  Result<bool> Enter(std::string* key);
  // After a value inside the innermost open container: true when another follows (its key read
  // into *key for an object), false when the container closed.
  Result<bool> Next(std::string* key);
  // White space only, up to the end of the text.
  Status Finish();

  std::size_t Pos() const { return pos_; }  // after Peek: where the value starts
  std::string_view Text() const { return s_; }

 private:
  bool Eof() const { return pos_ >= s_.size(); }
  void SkipSpace();
  Error Bad(std::string_view context) const;
  Status ReadKey(std::string& key);
  Result<Value> ParseString();
  Result<Value> ParseNumber();
  Result<Value> ParseLiteral(std::string_view word, Value::Kind kind, bool b);
  long ReadHex4(Error& err);
  long TakeLowSurrogate();

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<bool> open_;  // per open container: is an object
  std::string scratch_;     // keys that nobody asked for
};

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
