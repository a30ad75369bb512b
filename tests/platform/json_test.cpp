#include "internal/platform/text/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "tests/platform/fixture.h"

namespace json = platform::json;

namespace {

TEST(QuoteString, Fixtures) {
  int n = 0;
  for (const auto& v : fixture::Load("json_escape.json")) {
    const auto& c = v.as_object();
    if (fixture::Str(c.at("kind")) != "string") continue;
    SCOPED_TRACE(fixture::Name(c));
    EXPECT_EQ(json::QuoteString(fixture::Bytes(c, "in")), fixture::Bytes(c, "out"));
    ++n;
  }
  EXPECT_GT(n, 30);
}

TEST(QuoteString, ShortEscapesAndLineSeparators) {
  EXPECT_EQ(json::QuoteString("\b\f\n\r\t\"\\/"), R"("\b\f\n\r\t\"\\/")");
  EXPECT_EQ(json::QuoteString("\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa"),
            "\"\\u2028\\u2029\xe2\x80\xaa\"");
}

// The state record as the state route writes it, built with the Writer the same way.
TEST(Writer, StateRecords) {
  struct Case {
    const char* desc;
    const char* phase;
    const char* code;
    std::string error;
    std::int64_t streams;
  };
  const Case cases[] = {
      {"waiting, everything else zero", "waiting", "", "", 0},
      {"code phase", "code", "123-456", "", 0},
      {"negative streams", "running", "", "", -1},
      {"error with invalid UTF-8 and newline", "error", "", "x\xffy\nz", 0},
  };
  std::map<std::string, std::string> want;
  for (const auto& v : fixture::Load("json_escape.json")) {
    const auto& c = v.as_object();
    if (fixture::Str(c.at("kind")) == "State")
      want[fixture::Str(c.at("desc"))] = fixture::Str(c.at("out"));
  }
  ASSERT_EQ(want.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    json::Writer w;
    w.BeginObject();
    w.Key("phase");
    w.String(c.phase);
    if (*c.code) {
      w.Key("code");
      w.String(c.code);
    }
    if (!c.error.empty()) {
      w.Key("error");
      w.String(c.error);
    }
    w.Key("streams");
    w.Int(c.streams);
    w.EndObject();
    EXPECT_EQ(w.str(), want.at(c.desc));
  }
}

TEST(Writer, NestingAndSeparators) {
  json::Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.Bool(true);
  w.EndArray();
  w.Key("b");
  w.Bool(false);
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"a":[1,{},[],null,true],"b":false})");
}

TEST(Writer, RawIsCompactedAndEscaped) {
  struct Case {
    const char* name;
    std::string raw;
    std::string out;
  };
  const Case cases[] = {
      {"blanks between tokens go", " { \"a\" : [ 1 , 2 ] }\n", R"({"a":[1,2]})"},
      {"blanks inside strings stay", R"(" a  b ")", R"(" a  b ")"},
      {"escapes kept as written", R"("\u0041\/\"")", R"("\u0041\/\"")"},
      {"HTML characters escaped", R"({"<":"a&b>"})", R"({"\u003c":"a\u0026b\u003e"})"},
      {"escaped quote does not end the string", R"(["\"<"])", R"(["\"\u003c"])"},
      {"line separators escaped", "\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      {"invalid UTF-8 kept raw", "\"a\xff\"", "\"a\xff\""},
      {"not JSON becomes null", "{", "null"},
      {"two values become null", "1 2", "null"},
      {"empty becomes null", "", "null"},
  };
  for (const auto& c : cases) {
    json::Writer w;
    w.Raw(c.raw);
    EXPECT_EQ(w.str(), c.out) << c.name;
  }
}

TEST(Parse, ValuesAndRawText) {
  auto v = json::Parse(R"( {"a" : [1, -2.5e+3, "x\u00e9", true, false, null], "b":{}} )");
  ASSERT_TRUE(v) << v.error().text;
  ASSERT_TRUE(v->IsObject());
  ASSERT_EQ(v->members.size(), 2u);
  EXPECT_EQ(v->members[0].first, "a");
  const auto& a = v->members[0].second;
  EXPECT_EQ(a.raw, R"([1, -2.5e+3, "x\u00e9", true, false, null])");
  ASSERT_EQ(a.items.size(), 6u);
  EXPECT_EQ(a.items[0].kind, json::Value::Kind::kNumber);
  EXPECT_EQ(a.items[1].raw, "-2.5e+3");
  EXPECT_EQ(a.items[2].str, "x\xc3\xa9");
  EXPECT_EQ(a.items[2].raw, R"("x\u00e9")");
  EXPECT_TRUE(a.items[3].boolean);
  EXPECT_EQ(a.items[4].kind, json::Value::Kind::kBool);
  EXPECT_FALSE(a.items[4].boolean);
  EXPECT_TRUE(a.items[5].IsNull());
  EXPECT_EQ(v->members[1].second.raw, "{}");
}

TEST(Parse, StringDecoding) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"upper-case hex pair", R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {"lone high surrogate", R"("\ud83dx")", "\xef\xbf\xbdx"},
      {"high then non-surrogate escape", R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {"two high surrogates", R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"lone low surrogate", R"("\ude00")", "\xef\xbf\xbd"},
      {"high surrogate at the end", R"("\ud800")", "\xef\xbf\xbd"},
      {"NUL escape", R"("\u0000")", std::string("\0", 1)},
      {"invalid byte",
       "\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"cut sequence before the quote", "\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"encoded surrogate is three bytes", "\"\xed\xa0\x80\"",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"valid multi-byte kept", "\"\xd0\xbc\xf4\x8f\xbf\xbf\"", "\xd0\xbc\xf4\x8f\xbf\xbf"},
      {"DEL is allowed raw", "\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.in);
    ASSERT_TRUE(v) << c.name << ": " << v.error().text;
    EXPECT_EQ(v->str, c.out) << c.name;
  }
}

TEST(Parse, SyntaxErrors) {
  struct Case {
    std::string in;
    const char* error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x41\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().text, c.error) << c.in;
  }
}

TEST(ParseFirst, IgnoresWhatFollowsTheFirstValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\"a\":1} garbage", "{\"a\":1}"},
      {"[1][2]", "[1]"},
      {"12x", "12"},
      {" null,", "null"},
  };
  for (const auto& [in, raw] : cases) {
    auto v = json::ParseFirst(in);
    ASSERT_TRUE(v) << in;
    EXPECT_EQ(v->raw, raw);
  }
  EXPECT_FALSE(json::ParseFirst("{\"a\":1"));
  EXPECT_FALSE(json::ParseFirst(""));
}

std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Parse, DepthLimit) {
  auto deepest = json::Parse(Nested(json::kMaxDepth));
  ASSERT_TRUE(deepest) << deepest.error().text;
  auto over = json::Parse(Nested(json::kMaxDepth + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "JSON nested too deeply");
  EXPECT_FALSE(json::Parse(std::string(std::size_t{1} << 20, '[')));  // a hostile 1 MiB message
  // Objects count as well as arrays.
  std::string objects;
  for (std::size_t i = 0; i <= json::kMaxDepth; ++i) objects += "{\"a\":";
  EXPECT_FALSE(json::Parse(objects + "1"));
}

TEST(Value, DeepTreesMoveAndDieWithoutRecursion) {
  auto v = json::Parse(Nested(json::kMaxDepth));
  ASSERT_TRUE(v);
  json::Value moved = std::move(*v);
  const json::Value* p = &moved;
  std::size_t depth = 1;
  while (!p->items.empty()) {
    p = &p->items[0];
    ++depth;
  }
  EXPECT_EQ(depth, json::kMaxDepth);
}

// Parsing and freeing the deepest allowed tree on a small stack: any recursion per level
// would overflow it.
TEST(Value, DeepestTreeFitsOnASmallStack) {
  static const std::string text = Nested(json::kMaxDepth);
  static bool ok = false;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);  // bytes; far below 10000 frames
  pthread_t th;
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void*) -> void* {
                  ok = json::Parse(text).has_value();
                  return nullptr;
                },
                nullptr),
            0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(ok);
}

TEST(KeyMatches, Folding) {
  struct Case {
    std::string key;
    const char* field;
    bool match;
  };
  const Case cases[] = {
      {"type", "type", true},
      {"TYPE", "type", true},
      {"tYpE", "type", true},
      {"\xe2\x84\xaa"
       "ind",
       "kind", true},                     // KELVIN SIGN
      {"\xc5\xbftream", "stream", true},  // LATIN SMALL LONG S
      {"\xc4\xb0"
       "d",
       "id", true},  // capital I with dot: lower-cases to i
      {"\xc4\xb1"
       "d",
       "id", true},                                      // dotless i: upper-cases to I
      {"\xc3\x89T\xc3\xa9", "\xc3\xa9t\xc3\xa9", true},  // non-ASCII field names fold too
      {"\xce\xa3", "\xcf\x82", true},                    // capital sigma and final sigma
      {"types", "type", false},
      {"typ", "type", false},
      {"ty pe", "type", false},
      {"\xc3\xa9", "e", false},
      {"", "type", false},
      {"\xff", "\xef\xbf\xbd", true},  // an invalid byte reads as U+FFFD
      {"type\xff", "type", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::KeyMatches(c.key, c.field), c.match) << c.key;
}

TEST(StringMap, TermsFixtures) {
  int n = 0;
  for (const auto& v : fixture::Load("json_decode.json")) {
    const auto& c = v.as_object();
    if (fixture::Str(c.at("kind")) != "terms") continue;
    const std::string in = fixture::Bytes(c, "in");
    for (const char* mode : {"whole", "first_value"}) {
      SCOPED_TRACE(fixture::Name(c) + " / " + mode);
      const auto& want = c.at(mode).as_object();
      auto got = json::DecodeStringMap(in, std::string_view(mode) == "whole");
      ASSERT_EQ(got.has_value(), want.at("ok").as_bool());
      if (!got) continue;
      if (want.at("map").is_null()) {
        EXPECT_FALSE(got->has_value());
      } else {
        ASSERT_TRUE(got->has_value());
        json::StringMap m;
        for (const auto& [k, val] : want.at("map").as_object())
          m[std::string(k)] = fixture::Str(val);
        EXPECT_EQ(**got, m);
      }
      EXPECT_EQ(json::EncodeStringMap(*got), fixture::Str(want.at("line")));
    }
    ++n;
  }
  EXPECT_GT(n, 5);
}

TEST(StringMap, NullTypesAndRepeats) {
  auto null = json::DecodeStringMap(" null ", true);
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->has_value());
  EXPECT_EQ(json::EncodeStringMap(*null), "null");

  auto repeated = json::DecodeStringMap(R"({"a":"x","a":"y","b":"z","b":null})", true);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(**repeated, (json::StringMap{{"a", "y"}, {"b", ""}}));

  const std::pair<const char*, const char*> errors[] = {
      {R"({"id":"x","ok":true})", "json: cannot unmarshal bool into a string value"},
      {R"({"n":12})", "json: cannot unmarshal number into a string value"},
      {R"({"a":[]})", "json: cannot unmarshal array into a string value"},
      {R"(["a"])", "json: cannot unmarshal array into an object of strings"},
      {R"("text")", "json: cannot unmarshal string into an object of strings"},
      {R"({"a":"x"} {)", "invalid character '{' after top-level value"},
      // A syntax error anywhere counts before a value of the wrong type, as if the whole text
      // were parsed first.
      {R"({"n":1,"a":"x" "b":"y"})", "invalid character '\"' after object key:value pair"},
      {R"({"n":[1,2}"})", "invalid character '}' after array element"},
      {R"({"n":1} x)", "invalid character 'x' after top-level value"},
      {R"([1,})", "invalid character '}' looking for beginning of value"},
      {R"({"n":1,"m":true})", "json: cannot unmarshal number into a string value"},
  };
  for (const auto& [in, text] : errors) {
    auto r = json::DecodeStringMap(in, true);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().text, text) << in;
  }
}

}  // namespace
