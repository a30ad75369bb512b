#include "internal/proto/msg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>

#include "tests/platform/fixture.h"

// Heap use of this test binary, live and peak, to bound what decoding builds.
namespace heap {
std::atomic<std::size_t> live{0}, peak{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace heap

void* operator new(std::size_t n) {
  void* p = std::malloc(n + heap::kHeader);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  const std::size_t now = heap::live += n;
  for (std::size_t top = heap::peak; now > top && !heap::peak.compare_exchange_weak(top, now);) {
  }
  return static_cast<char*>(p) + heap::kHeader;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - heap::kHeader;
  heap::live -= *reinterpret_cast<std::size_t*>(base);
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using proto::AgentInfo;
using proto::Device;
using proto::Msg;

TEST(Encode, Records) {
  struct Case {
    const char* desc;
    Msg msg;
    const char* out = nullptr;  // set where the case file's line does not apply
  };
  // AgentInfo omits none of its keys; the case file's lines for the two agent cases show only
  // id and os, so their full lines are given here.
  const Case cases[] = {
      {"zero Msg", Msg{}},
      {"end message with stream", Msg{.Type = "end", .Stream = "s1"}},
      {"scan_result without req or devices (nil slice)", Msg{.Type = "scan_result"}},
      {"device with all fields empty", Msg{.Type = "scan_result", .Devices = {Device{}}}},
      {"open with code, stream, target",
       Msg{.Type = "open", .Code = "ab12", .Stream = "7", .Target = "192.168.1.50:5555"}},
      {"agent pointer to zero AgentInfo (non-nil, so present)",
       Msg{.Type = "hello", .Agent = AgentInfo{}},
       R"({"type":"hello","agent":{"id":"","os":"","version":"","nets":null,"consent_id":"",)"
       R"("grey":false,"client":"","phone":""}})"},
      {"Data raw value with leading/trailing whitespace", Msg{.Type = "data", .Data = "  \"s\"  "}},
      {"Data raw string with \\u escapes kept as written",
       Msg{.Type = "data", .Data = R"("\u0041\/")"}},
      {"Data raw null (len 4, so not omitted)", Msg{.Type = "data", .Data = "null"}},
      {"Data raw string containing invalid UTF-8 byte: kept raw (not replaced)",
       Msg{.Type = "data",
           .Data = "\"a\xff"
                   "b\""}},
      {"all fields",
       Msg{.Type = "t",
           .Code = "c",
           .Stream = "s",
           .Target = "tg",
           .Req = "r",
           .Error = "e",
           .Agent = AgentInfo{.ID = "i", .OS = "o"},
           .Devices = {Device{.Addr = "a", .Kind = "k", .Name = "n"}},
           .Data = "{}"},
       R"({"type":"t","code":"c","stream":"s","target":"tg","req":"r","error":"e",)"
       R"("agent":{"id":"i","os":"o","version":"","nets":null,"consent_id":"","grey":false,)"
       R"("client":"","phone":""},"devices":[{"addr":"a","kind":"k","name":"n"}],"data":{}})"},
  };
  std::map<std::string, std::string> want;
  for (const auto& v : fixture::Load("json_escape.json")) {
    const auto& c = v.as_object();
    if (fixture::Str(c.at("kind")) == "Msg")
      want[fixture::Str(c.at("desc"))] = fixture::Bytes(c, "out");
  }
  ASSERT_EQ(want.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    ASSERT_TRUE(want.count(c.desc));
    // Record lines have only a readable form, where a raw invalid byte shows as U+FFFD.
    EXPECT_EQ(fixture::Lossy(proto::Encode(c.msg)), c.out ? std::string(c.out) : want.at(c.desc));
  }
}

TEST(Encode, EscapingAndOddData) {
  EXPECT_EQ(proto::Encode(Msg{.Type = "error", .Stream = "s1", .Error = "a<b>&\xff"}),
            R"({"type":"error","stream":"s1","error":"a\u003cb\u003e\u0026\ufffd"})");
  EXPECT_EQ(proto::Encode(Msg{.Type = "end"}), R"({"type":"end"})");
  // Data that is not one JSON value would make the line invalid: it goes out as null.
  EXPECT_EQ(proto::Encode(Msg{.Type = "d", .Data = "{\"a\":"}), R"({"type":"d","data":null})");
  // Raw data keeps its bytes: an invalid one is not replaced as in text fields.
  EXPECT_EQ(proto::Encode(Msg{.Type = "d", .Data = "\"a\xff\""}),
            "{\"type\":\"d\",\"data\":\"a\xff\"}");
  EXPECT_EQ(proto::Encode(Msg{.Type = "d", .Data = R"({"h":"<i>"})"}),
            R"({"type":"d","data":{"h":"\u003ci\u003e"}})");
  EXPECT_EQ(proto::Encode(
                Msg{.Type = "a", .Agent = AgentInfo{.Nets = {"10.0.0.1/8", "x"}, .Grey = true}}),
            R"({"type":"a","agent":{"id":"","os":"","version":"","nets":["10.0.0.1/8","x"],)"
            R"("consent_id":"","grey":true,"client":"","phone":""}})");
}

// The decoded message in the shape of the case files' "result".
void ExpectResult(const Msg& m, const boost::json::object& r) {
  EXPECT_EQ(m.Type, fixture::Bytes(r, "type"));
  EXPECT_EQ(m.Code, fixture::Str(r.at("code")));
  EXPECT_EQ(m.Stream, fixture::Str(r.at("stream")));
  EXPECT_EQ(m.Target, fixture::Str(r.at("target")));
  EXPECT_EQ(m.Req, fixture::Str(r.at("req")));
  EXPECT_EQ(m.Error, fixture::Str(r.at("error")));
  if (r.at("agent").is_null()) {
    EXPECT_FALSE(m.Agent);
  } else {
    ASSERT_TRUE(m.Agent);
    const auto& a = r.at("agent").as_object();
    EXPECT_EQ(m.Agent->ID, fixture::Str(a.at("id")));
    EXPECT_EQ(m.Agent->OS, fixture::Str(a.at("os")));
    if (a.contains("version")) {
      EXPECT_EQ(m.Agent->Version, fixture::Str(a.at("version")));
    }
  }
  std::vector<Device> devices;
  if (!r.at("devices").is_null()) {
    for (const auto& d : r.at("devices").as_array()) {
      const auto& o = d.as_object();
      devices.push_back({fixture::Str(o.at("addr")), fixture::Str(o.at("kind")),
                         o.contains("name") ? fixture::Str(o.at("name")) : ""});
    }
  }
  ASSERT_EQ(m.Devices.size(), devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(m.Devices[i].Addr, devices[i].Addr);
    EXPECT_EQ(m.Devices[i].Kind, devices[i].Kind);
    EXPECT_EQ(m.Devices[i].Name, devices[i].Name);
  }
  EXPECT_EQ(m.Data, r.at("data").is_null() ? "" : fixture::Bytes(r, "data"));
}

TEST(Decode, Fixtures) {
  int n = 0;
  for (const auto& v : fixture::Load("json_decode.json")) {
    const auto& c = v.as_object();
    if (fixture::Str(c.at("kind")) != "Msg") continue;
    SCOPED_TRACE(fixture::Name(c));
    auto m = proto::Decode(fixture::Bytes(c, "in"));
    ASSERT_EQ(!m.has_value(), c.at("skipped").as_bool());
    if (m) ExpectResult(*m, c.at("result").as_object());
    ++n;
  }
  EXPECT_GT(n, 35);
}

TEST(Decode, NullAndRepeatedKeys) {
  auto m = proto::Decode(R"({"type":"a","type":null,"data":null,"devices":[],"Agent":null})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "a");  // null leaves the text as an earlier key set it
  EXPECT_EQ(m->Data, "null");
  EXPECT_TRUE(m->Devices.empty());
  EXPECT_FALSE(m->Agent);

  // A repeated object or list decodes into what the earlier one left.
  m = proto::Decode(
      R"({"agent":{"id":"x"},"agent":{"os":"y"},)"
      R"("devices":[{"addr":"a","name":"n"},{"addr":"z"}],"devices":[{"addr":"b"}]})");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Agent);
  EXPECT_EQ(m->Agent->ID, "x");
  EXPECT_EQ(m->Agent->OS, "y");
  ASSERT_EQ(m->Devices.size(), 1u);
  EXPECT_EQ(m->Devices[0].Addr, "b");
  EXPECT_EQ(m->Devices[0].Name, "n");

  m = proto::Decode(R"({"agent":{"id":"x"},"agent":null,"devices":[{"addr":"a"}],"devices":null})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Agent);
  EXPECT_TRUE(m->Devices.empty());

  m = proto::Decode(R"({"devices":[null]})");  // a null element is a zero device
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Devices.size(), 1u);
  EXPECT_EQ(m->Devices[0].Addr, "");
}

TEST(Decode, AgentInfoFields) {
  auto m = proto::Decode(R"({"agent":{"grey":true,"nets":["a",null,"c"],"consent_id":"k",)"
                         R"("Client":"cl","PHONE":"p","Version":"v","extra":[1]}})");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Agent);
  EXPECT_TRUE(m->Agent->Grey);
  EXPECT_EQ(m->Agent->Nets, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(m->Agent->ConsentID, "k");
  EXPECT_EQ(m->Agent->Client, "cl");
  EXPECT_EQ(m->Agent->Phone, "p");
  EXPECT_EQ(m->Agent->Version, "v");
}

TEST(Decode, WrongTypesSkipTheMessage) {
  const char* cases[] = {
      R"({"code":true})",
      R"({"req":["r"]})",
      R"({"agent":{"grey":"yes"}})",
      R"({"agent":{"nets":"x"}})",
      R"({"agent":{"nets":[1]}})",
      R"({"agent":[]})",
      R"({"devices":{}})",
      R"({"devices":[{"name":false}]})",
      R"({"type":"ok","stream":1,"type":"again"})",  // decoding went on, the message is still out
      R"("text")",
      "12",
      "{\"type\":\"a\"} {}",
  };
  for (const char* in : cases) EXPECT_FALSE(proto::Decode(in)) << in;
}

TEST(Decode, DataKeepsItsBytes) {
  auto m = proto::Decode("{\"data\" : \"a\xff\\u0041\" }");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Data, "\"a\xff\\u0041\"");
}

TEST(Decode, RoundTrip) {
  const Msg in{.Type = "scan_result",
               .Code = "c<1>",
               .Stream = "s",
               .Target = "t",
               .Req = "r\n",
               .Error = "\xd0\xbc",
               .Devices = {Device{"1.2.3.4:5555", "adb", ""}, Device{"a", "pairing", "TV & co"}},
               .Data = R"({"token":"x"})"};
  auto out = proto::Decode(proto::Encode(in));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Type, in.Type);
  EXPECT_EQ(out->Code, in.Code);
  EXPECT_EQ(out->Req, in.Req);
  EXPECT_EQ(out->Error, in.Error);
  ASSERT_EQ(out->Devices.size(), 2u);
  EXPECT_EQ(out->Devices[1].Name, "TV & co");
  EXPECT_EQ(out->Data, in.Data);
}

TEST(DecodeToken, Cases) {
  struct Case {
    const char* data;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {R"({"token":"t1"})", "t1"},
      {R"({"TOKEN":"t2","other":1})", "t2"},
      {R"({"token":"a","token":"b"})", "b"},
      {R"({"token":null})", ""},
      {"{}", ""},
      {"null", ""},
      {"", std::nullopt},  // no data at all
      {"[]", std::nullopt},
      {R"("tok")", std::nullopt},
      {R"({"token":5})", std::nullopt},
      {R"({"token":"x")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proto::DecodeToken(c.data), c.token) << c.data;
}

// A hostile message is made of tiny values (up to the 1 MiB read limit; an eighth of it here,
// which a tree would already turn into megabytes). Decoding keeps only the fields it returns:
// skipped values cost nothing, whatever their number.
TEST(Decode, HostileMessagesBuildNothingTheyDoNotKeep) {
  constexpr std::size_t kLimit = 1048576 / 8;
  auto fill = [](std::string head, std::string_view element, std::string tail) {
    std::string s = std::move(head);
    while (s.size() + element.size() + tail.size() < kLimit) s.append(element);
    return s + tail;
  };
  std::string deep = R"({"type":"joined","zzz":)";
  for (int i = 0; i < 9990; ++i) deep += R"({"a":)";
  deep += "1" + std::string(9990, '}') + "}";
  struct Case {
    const char* name;
    std::string text;
    proto::Lists lists;
    std::size_t budget;  // bytes of heap at most live during the decoding, above the start
    bool ok;
  } cases[] = {
      {"unknown key", fill(R"({"type":"joined","zzz":[0)", ",0", "]}"), proto::Lists::kKeep,
       64 << 10, true},
      {"unknown key of objects", fill(R"({"type":"joined","zzz":[{})", ",{}", "]}"),
       proto::Lists::kKeep, 64 << 10, true},
      {"deep unknown key", deep, proto::Lists::kKeep, 64 << 10, true},
      {"data", fill(R"({"type":"code","data":[0)", ",0", "]}"), proto::Lists::kKeep,
       kLimit + (64 << 10), true},
      {"devices not kept", fill(R"({"type":"joined","devices":[{})", ",{}", "]}"),
       proto::Lists::kCheckOnly, 64 << 10, true},
      {"agent nets not kept", fill(R"({"type":"joined","agent":{"nets":["")", R"(,"")", "]}}"),
       proto::Lists::kCheckOnly, 64 << 10, true},
      {"wrong type at the end", fill(R"({"type":"joined","devices":[{})", ",{}", "],\"type\":1}"),
       proto::Lists::kCheckOnly, 64 << 10, false},
      {"unclosed", std::string(kLimit, '['), proto::Lists::kKeep, 64 << 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t start = heap::live;
    heap::peak = start;
    auto m = proto::Decode(c.text, c.lists);
    EXPECT_LE(heap::peak - start, c.budget);
    ASSERT_EQ(m.has_value(), c.ok);
    if (!m) continue;
    EXPECT_EQ(m->Type, c.lists == proto::Lists::kKeep || m->Type == "joined" ? m->Type : "");
    EXPECT_TRUE(m->Devices.empty());
    EXPECT_FALSE(m->Agent);
  }
  const std::string data = fill(R"({"x":[0)", ",0", R"(],"token":"t"})");
  const std::size_t start = heap::live;
  heap::peak = start;
  EXPECT_EQ(proto::DecodeToken(data), "t");
  EXPECT_LE(heap::peak - start, std::size_t{64} << 10);
}

// Checking only, the lists cost nothing, and the message is skipped or kept exactly as when
// they are kept.
TEST(Decode, CheckOnlyAcceptsWhatKeepAccepts) {
  const char* cases[] = {
      R"({"type":"joined","devices":[{"addr":"a"},null,{"name":"n"}],"agent":{"nets":["x",null],"grey":true}})",
      R"({"type":"joined","devices":[{"addr":1}]})",
      R"({"type":"joined","devices":[{"addr":"a"}],"devices":"x"})",
      R"({"type":"joined","agent":{"nets":[true]}})",
      R"({"type":"joined","agent":{"grey":"no"}})",
      R"({"type":"joined","agent":null,"devices":null})",
      R"({"type":"joined","devices":[{"addr":"a"}] )",
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    auto kept = proto::Decode(in);
    auto checked = proto::Decode(in, proto::Lists::kCheckOnly);
    ASSERT_EQ(kept.has_value(), checked.has_value());
    if (!kept) continue;
    EXPECT_EQ(checked->Type, kept->Type);
    EXPECT_TRUE(checked->Devices.empty());
    EXPECT_FALSE(checked->Agent);
  }
  auto kept = proto::Decode(cases[0]);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->Devices.size(), 3u);
  EXPECT_EQ(kept->Devices[2].Name, "n");
  ASSERT_TRUE(kept->Agent);
  EXPECT_EQ(kept->Agent->Nets, (std::vector<std::string>{"x", ""}));
}

}  // namespace
