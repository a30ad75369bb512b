#include "internal/platform/text/json.h"

#include "internal/platform/base/ascii.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/unicode_case.h"
#include "internal/platform/text/utf8.h"

namespace platform::json {
namespace {

void AppendU4(std::string& out, unsigned v) {
  out += "\\u";
  AppendHex(out, v, 4);
}

// ---- Key folding ----

// Keys match when upper(lower(r)) agrees rune by rune: "K", "k" and the Kelvin sign alike.
char32_t Fold(char32_t r) {
  if (r < 0x80) return static_cast<char32_t>(UpperAscii(static_cast<char>(r)));
  return SimpleUpper(SimpleLower(r));
}

// ---- Reading ----

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A byte as error messages show it: 'x', '\n', '\x01', '\''.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  utf8::Append(rune, c);
  const std::string q = Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error EndOfInput() { return Fail("unexpected end of JSON input"); }

// Builds the tree of one value from the reader's steps, with an explicit stack of open
// containers instead of recursion.
Result<Value> Build(Reader& r) {
  struct Frame {
    Value v;
    std::string key;  // objects: the key whose value is being read
    std::size_t start;
  };
  std::vector<Frame> stack;
  Value done;
  auto close = [&](Frame f) {
    f.v.raw = r.Text().substr(f.start, r.Pos() - f.start);
    return std::move(f.v);
  };
  for (;;) {
    // A value starts here.
    auto kind = r.Peek();
    if (!kind) return kind.error();
    if (*kind == Value::Kind::kObject || *kind == Value::Kind::kArray) {
      Frame f;
      f.v.kind = *kind;
      f.start = r.Pos();
      auto more = r.Enter(&f.key);
      if (!more) return more.error();
      if (*more) {
        stack.push_back(std::move(f));
        continue;  // read the first member or element
      }
      done = close(std::move(f));
    } else {
      auto v = r.Scalar();
      if (!v) return v;
      done = std::move(*v);
    }
    // A value is complete: hand it to the open containers, closing those that end here.
    for (;;) {
      if (stack.empty()) return done;
      Frame& top = stack.back();
      if (top.v.kind == Value::Kind::kArray) {
        top.v.items.push_back(std::move(done));
      } else {
        top.v.members.emplace_back(std::move(top.key), std::move(done));
      }
      auto more = r.Next(&top.key);
      if (!more) return more.error();
      if (*more) break;
      Frame f = std::move(stack.back());
      stack.pop_back();
      done = close(std::move(f));
    }
  }
}

Result<Value> ParseText(std::string_view text, bool whole) {
  Reader r(text);
  auto v = Build(r);
  if (!v) return v;
  if (whole) {
    if (auto st = r.Finish(); !st) return st.error();
  }
  return v;
}

// Whether text is exactly one JSON value, checked without building it.
bool Valid(std::string_view text) {
  Reader r(text);
  return r.Skip() && r.Finish();
}

// The compact form of a valid JSON text: blanks between tokens dropped, and inside strings
// <, >, & and U+2028/U+2029 escaped; everything else, invalid UTF-8 included, kept.
std::string Compact(std::string_view valid) {
  std::string out;
  out.reserve(valid.size());
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    if (!in_string) {
      if (IsSpace(c)) continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (escaped) {
      escaped = false;
      out += c;
    } else if (c == '\\') {
      escaped = true;
      out += c;
    } else if (c == '"') {
      in_string = false;
      out += c;
    } else if (c == '<' || c == '>' || c == '&') {
      AppendU4(out, static_cast<unsigned char>(c));
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(valid[i + 2]) & ~1u) == 0xA8) {
      AppendU4(out, 0x2028u + (static_cast<unsigned char>(valid[i + 2]) & 1u));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// ---- Reader ----

void Reader::SkipSpace() {
  while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
}

Error Reader::Bad(std::string_view context) const {
  if (Eof()) return EndOfInput();
  return Fail("invalid character " + QuoteChar(static_cast<unsigned char>(s_[pos_])) + " " +
              std::string(context));
}

Result<Value::Kind> Reader::Peek() {
  SkipSpace();
  if (Eof()) return EndOfInput();
  switch (s_[pos_]) {
    case '{':
      return Value::Kind::kObject;
    case '[':
      return Value::Kind::kArray;
    case '"':
      return Value::Kind::kString;
    case 't':
    case 'f':
      return Value::Kind::kBool;
    case 'n':
      return Value::Kind::kNull;
    default:
      if (s_[pos_] == '-' || IsDigit(s_[pos_])) return Value::Kind::kNumber;
      return Bad("looking for beginning of value");
  }
}

Result<Value> Reader::Scalar() {
  auto kind = Peek();
  if (!kind) return kind.error();
  switch (*kind) {
    case Value::Kind::kString:
      return ParseString();
    case Value::Kind::kNumber:
      return ParseNumber();
    case Value::Kind::kBool:
      if (s_[pos_] == 't') return ParseLiteral("true", Value::Kind::kBool, true);
      return ParseLiteral("false", Value::Kind::kBool, false);
    case Value::Kind::kNull:
      return ParseLiteral("null", Value::Kind::kNull, false);
    default:
      return Bad("looking for beginning of value");
  }
}

Result<bool> Reader::Enter(std::string* key) {
  auto kind = Peek();
  if (!kind) return kind.error();
  const bool object = *kind == Value::Kind::kObject;
  if (!object && *kind != Value::Kind::kArray) return Bad("looking for beginning of value");
  if (open_.size() >= kMaxDepth) return Fail("JSON nested too deeply");
  ++pos_;
  open_.push_back(object);
  SkipSpace();
  if (Eof()) return EndOfInput();
  if (s_[pos_] == (object ? '}' : ']')) {
    ++pos_;
    open_.pop_back();
    return false;
  }
  if (object) {
    if (auto st = ReadKey(key ? *key : scratch_); !st) return st.error();
  }
  return true;
}

Result<bool> Reader::Next(std::string* key) {
  if (open_.empty()) return Fail("json: no open container");
  const bool object = open_.back();
  SkipSpace();
  if (Eof()) return EndOfInput();
  const char d = s_[pos_];
  if (d == ',') {
    ++pos_;
    if (object) {
      if (auto st = ReadKey(key ? *key : scratch_); !st) return st.error();
    }
    return true;
  }
  if (d == (object ? '}' : ']')) {
    ++pos_;
    open_.pop_back();
    return false;
  }
  return Bad(object ? "after object key:value pair" : "after array element");
}

Result<std::string_view> Reader::Skip() {
  auto kind = Peek();
  if (!kind) return kind.error();
  const std::size_t start = pos_;
  const std::size_t base = open_.size();
  for (;;) {
    // A value starts here.
    auto k = Peek();
    if (!k) return k.error();
    if (*k == Value::Kind::kObject || *k == Value::Kind::kArray) {
      auto more = Enter(nullptr);
      if (!more) return more.error();
      if (*more) continue;
    } else if (auto v = Scalar(); !v) {
      return v.error();
    }
    // A value is complete: close the containers that end here.
    for (;;) {
      if (open_.size() == base) return s_.substr(start, pos_ - start);
      auto more = Next(nullptr);
      if (!more) return more.error();
      if (*more) break;
    }
  }
}

Status Reader::Finish() {
  SkipSpace();
  if (pos_ < s_.size()) return Bad("after top-level value");
  return {};
}

// Reads `"key" :`, leaving the position at the value.
Status Reader::ReadKey(std::string& key) {
  SkipSpace();
  if (Eof()) return EndOfInput();
  if (s_[pos_] != '"') return Bad("looking for beginning of object key string");
  auto k = ParseString();
  if (!k) return k.error();
  key = std::move(k->str);
  SkipSpace();
  if (Eof()) return EndOfInput();
  if (s_[pos_] != ':') return Bad("after object key");
  ++pos_;
  return {};
}

Result<Value> Reader::ParseLiteral(std::string_view word, Value::Kind kind, bool b) {
  const std::size_t start = pos_;
  for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (Eof()) return EndOfInput();
    if (s_[pos_] != word[i]) {
      return Bad("in literal " + std::string(word) + " (expecting " +
                 QuoteChar(static_cast<unsigned char>(word[i])) + ")");
    }
  }
  Value v;
  v.kind = kind;
  v.boolean = b;
  v.raw = s_.substr(start, pos_ - start);
  return v;
}

Result<Value> Reader::ParseNumber() {
  const std::size_t start = pos_;
  auto digits = [&] {
    while (!Eof() && IsDigit(s_[pos_])) ++pos_;
  };
  if (s_[pos_] == '-') {
    ++pos_;
    if (Eof()) return EndOfInput();
    if (!IsDigit(s_[pos_])) return Bad("in numeric literal");
  }
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    digits();
  }
  if (!Eof() && s_[pos_] == '.') {
    ++pos_;
    if (Eof()) return EndOfInput();
    if (!IsDigit(s_[pos_])) return Bad("after decimal point in numeric literal");
    digits();
  }
  if (!Eof() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (Eof()) return EndOfInput();
    if (s_[pos_] == '+' || s_[pos_] == '-') {
      ++pos_;
      if (Eof()) return EndOfInput();
    }
    if (!IsDigit(s_[pos_])) return Bad("in exponent of numeric literal");
    digits();
  }
  Value v;
  v.kind = Value::Kind::kNumber;
  v.raw = s_.substr(start, pos_ - start);
  return v;
}

// Four hex digits after "\u"; -1 after setting err when they are not there.
long Reader::ReadHex4(Error& err) {
  long v = 0;
  for (int i = 0; i < 4; ++i, ++pos_) {
    if (Eof()) {
      err = EndOfInput();
      return -1;
    }
    const int h = HexDigitValue(s_[pos_]);
    if (h < 0) {
      err = Bad("in \\u hexadecimal character escape");
      return -1;
    }
    v = v * 16 + h;
  }
  return v;
}

// A low surrogate escape "\uDC00".."\uDFFF" right at the position, consumed when present.
long Reader::TakeLowSurrogate() {
  if (s_.size() - pos_ < 6 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int h = HexDigitValue(s_[pos_ + i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  if (v < 0xDC00 || v > 0xDFFF) return -1;
  pos_ += 6;
  return v;
}

Result<Value> Reader::ParseString() {
  const std::size_t start = pos_++;
  Value v;
  v.kind = Value::Kind::kString;
  std::string& out = v.str;
  for (;;) {
    if (Eof()) return EndOfInput();
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      break;
    }
    if (c == '\\') {
      ++pos_;
      if (Eof()) return EndOfInput();
      const char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          Error err;
          long r = ReadHex4(err);
          if (r < 0) return err;
          if (r >= 0xD800 && r <= 0xDFFF) {
            // Only a high surrogate followed by an escaped low one makes a pair; anything
            // else is U+FFFD, and what follows is read on its own.
            const long low = r < 0xDC00 ? TakeLowSurrogate() : -1;
            r = low < 0 ? utf8::kReplacement : 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8::Append(out, static_cast<char32_t>(r));
          break;
        }
        default:
          --pos_;
          return Bad("in string escape code");
      }
      continue;
    }
    if (c < 0x20) return Bad("in string literal");
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    const auto [r, n] = utf8::Decode(s_, pos_);
    if (r == utf8::kInvalid) {
      utf8::Append(out, utf8::kReplacement);
    } else {
      out.append(s_.substr(pos_, n));
    }
    pos_ += n;
  }
  v.raw = s_.substr(start, pos_ - start);
  return v;
}

// ---- Value ----

Value::~Value() {
  if (items.empty() && members.empty()) return;
  // Move the descendants into a flat list, so that each one dies with empty children.
  std::vector<Value> pending;
  auto adopt = [&pending](Value& v) {
    for (auto& item : v.items) pending.push_back(std::move(item));
    for (auto& member : v.members) pending.push_back(std::move(member.second));
    v.items.clear();
    v.members.clear();
  };
  adopt(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    adopt(v);
  }
}

std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

Result<Value> Parse(std::string_view text) { return ParseText(text, /*whole=*/true); }

Result<Value> ParseFirst(std::string_view text) { return ParseText(text, /*whole=*/false); }

bool KeyMatches(std::string_view key, std::string_view field) {
  if (key == field) return true;
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < field.size()) {
    auto a = utf8::Decode(key, i);
    auto b = utf8::Decode(field, j);
    if (a.r == utf8::kInvalid) a.r = utf8::kReplacement;
    if (b.r == utf8::kInvalid) b.r = utf8::kReplacement;
    if (Fold(a.r) != Fold(b.r)) return false;
    i += a.n;
    j += b.n;
  }
  return i == key.size() && j == field.size();
}

// ---- Writing ----

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          AppendU4(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendU4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto [r, n] = utf8::Decode(s, i);
    if (r == utf8::kInvalid) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      AppendU4(out, r);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

void Writer::Sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  Sep();
  out_ += '{';
  first_.push_back(true);
}

void Writer::EndObject() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
}

void Writer::BeginArray() {
  Sep();
  out_ += '[';
  first_.push_back(true);
}

void Writer::EndArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
}

void Writer::Key(std::string_view k) {
  Sep();
  out_ += QuoteString(k);
  out_ += ':';
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  Sep();
  out_ += QuoteString(s);
}

void Writer::Int(std::int64_t v) {
  Sep();
  out_ += std::to_string(v);
}

void Writer::Bool(bool v) {
  Sep();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  Sep();
  out_ += "null";
}

void Writer::Raw(std::string_view json) {
  Sep();
  if (Valid(json)) {
    out_ += Compact(json);
  } else {
    out_ += "null";
  }
}

// ---- Objects of strings ----

Result<std::optional<StringMap>> DecodeStringMap(std::string_view text, bool whole) {
  // Read without a tree (a terms answer may be megabytes). A value of the wrong type is
  // reported only once the whole text has been found to be JSON, as a tree parse would.
  Reader r(text);
  auto finish = [&](std::optional<Error> type_error) -> Result<std::optional<StringMap>> {
    if (whole) {
      if (auto st = r.Finish(); !st) return st.error();
    }
    if (type_error) return *type_error;
    return std::optional<StringMap>();
  };
  auto kind = r.Peek();
  if (!kind) return kind.error();
  if (*kind != Value::Kind::kObject) {
    if (auto skipped = r.Skip(); !skipped) return skipped.error();
    if (*kind == Value::Kind::kNull) return finish(std::nullopt);
    return finish(Fail("json: cannot unmarshal " + std::string(KindName(*kind)) +
                       " into an object of strings"));
  }
  StringMap m;
  std::optional<Error> type_error;
  std::string key;
  auto more = r.Enter(&key);
  for (; more && *more; more = r.Next(&key)) {
    auto k = r.Peek();
    if (!k) return k.error();
    if (type_error || (*k != Value::Kind::kString && *k != Value::Kind::kNull)) {
      if (!type_error) {
        type_error =
            Fail("json: cannot unmarshal " + std::string(KindName(*k)) + " into a string value");
      }
      if (auto skipped = r.Skip(); !skipped) return skipped.error();
      continue;
    }
    auto v = r.Scalar();
    if (!v) return v.error();
    // null stores the empty text, replacing an earlier value of the key
    m[key] = std::move(v->str);
  }
  if (!more) return more.error();
  if (auto done = finish(type_error); !done) return done;
  return std::optional<StringMap>(std::move(m));
}

std::string EncodeStringMap(const std::optional<StringMap>& m) {
  if (!m) return "null";
  Writer w;
  w.BeginObject();
  for (const auto& [k, v] : *m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace platform::json
