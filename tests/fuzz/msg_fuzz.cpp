// libFuzzer target for the control messages: whatever the service sends, Decode must neither
// crash nor accept what is not one JSON value, and a message it accepts must encode to valid
// JSON that decodes back to the same message. The "data" of a "code" message goes through
// DecodeToken, which must read the same whether it is given the bytes alone or inside a message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/text/json.h"
#include "internal/platform/text/utf8.h"
#include "internal/proto/msg.h"

namespace {

namespace json = platform::json;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = platform::utf8::Decode(s, i);
    if (r == platform::utf8::kInvalid) return false;
    i += n;
  }
  return true;
}

// A text field survives the round trip when it is valid UTF-8 (what is not becomes U+FFFD).
void SameText(const std::string& before, const std::string& after) {
  if (ValidUTF8(before)) check(before == after);
}

void CheckRoundTrip(const proto::Msg& m) {
  const std::string line = proto::Encode(m);
  auto parsed = json::Parse(line);
  check(parsed.has_value() && parsed->IsObject());
  // The HTML characters never reach the wire raw, nor does a line break (one message, one line).
  check(line.find_first_of("<>&\n") == std::string::npos);

  auto back = proto::Decode(line);
  check(back.has_value());
  SameText(m.Type, back->Type);
  SameText(m.Code, back->Code);
  SameText(m.Stream, back->Stream);
  SameText(m.Target, back->Target);
  SameText(m.Req, back->Req);
  SameText(m.Error, back->Error);
  check(m.Devices.size() == back->Devices.size());
  for (std::size_t i = 0; i < m.Devices.size(); ++i) {
    SameText(m.Devices[i].Addr, back->Devices[i].Addr);
    SameText(m.Devices[i].Kind, back->Devices[i].Kind);
    SameText(m.Devices[i].Name, back->Devices[i].Name);
  }
  check(m.Agent.has_value() == back->Agent.has_value());
  // Data is written compacted, so the second encoding must be the first one exactly.
  check(proto::Encode(*back) == line);
}

void CheckToken(std::string_view text) {
  auto token = proto::DecodeToken(text);
  if (!token) return;
  check(json::Parse(text).has_value());
  // The token as the agent gets it: the raw "data" of a "code" message.
  const std::string wrapped = R"({"type":"code","data":)" + std::string(text) + "}";
  auto m = proto::Decode(wrapped);
  if (!m) {
    // Only the one level of nesting that the message adds may be too many.
    auto v = json::Parse(wrapped);
    check(!v && v.error().text == "JSON nested too deeply");
    return;
  }
  check(proto::DecodeToken(m->Data) == token);
  // And written out again, it reads back the same.
  check(proto::DecodeToken(R"({"token":)" + json::QuoteString(*token) + "}") == token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto m = proto::Decode(text);
  // Checking the lists without keeping them skips exactly the same messages.
  auto checked = proto::Decode(text, proto::Lists::kCheckOnly);
  check(checked.has_value() == m.has_value());
  if (m) {
    check(checked->Type == m->Type && checked->Code == m->Code && checked->Stream == m->Stream &&
          checked->Target == m->Target && checked->Req == m->Req && checked->Error == m->Error &&
          checked->Data == m->Data && checked->Devices.empty() && !checked->Agent);
  }
  if (m) {
    // Only one JSON value, an object or null, is a message.
    auto v = json::Parse(text);
    check(v.has_value() && (v->IsObject() || v->IsNull()));
    CheckRoundTrip(*m);
  } else if (auto v = json::Parse(text); v && v->IsNull()) {
    check(false);  // null is the empty message, never skipped
  }
  CheckToken(text);
  return 0;
}
