#include "internal/proto/msg.h"

#include <initializer_list>
#include <utility>

#include "internal/platform/json.h"

namespace proto {
namespace {

using platform::json::KeyMatches;
using platform::json::Value;
using platform::json::Writer;

// The field a key names: an exact match wins over a case-insensitive one.
template <class T>
T* Lookup(std::string_view key, std::initializer_list<std::pair<std::string_view, T*>> fields) {
  for (const auto& [name, dst] : fields)
    if (key == name) return dst;
  for (const auto& [name, dst] : fields)
    if (KeyMatches(key, name)) return dst;
  return nullptr;
}

// Each reader stores what a value says into a field the way record decoding does: JSON null
// leaves the field as it is, and a value of the wrong type returns false (the caller goes on
// and in the end skips the whole message).

bool ReadText(const Value& v, std::string& out) {
  if (v.IsString()) out = v.str;
  return v.IsString() || v.IsNull();
}

bool ReadBool(const Value& v, bool& out) {
  if (v.kind == Value::Kind::kBool) out = v.boolean;
  return v.kind == Value::Kind::kBool || v.IsNull();
}

// A list: null empties it; an array replaces it, element by element into what was there
// (so a null element keeps an earlier value at that place).
template <class T, class ReadElement>
bool ReadList(const Value& v, std::vector<T>& out, ReadElement read) {
  if (v.IsNull()) {
    out.clear();
    return true;
  }
  if (!v.IsArray()) return false;
  out.resize(v.items.size());
  bool ok = true;
  for (std::size_t i = 0; i < v.items.size(); ++i) ok = read(v.items[i], out[i]) && ok;
  return ok;
}

bool ReadDevice(const Value& v, Device& d) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  bool ok = true;
  for (const auto& [key, val] : v.members) {
    if (auto* dst =
            Lookup<std::string>(key, {{"addr", &d.Addr}, {"kind", &d.Kind}, {"name", &d.Name}}))
      ok = ReadText(val, *dst) && ok;
  }
  return ok;
}

bool ReadAgent(const Value& v, std::optional<AgentInfo>& out) {
  if (v.IsNull()) {
    out.reset();
    return true;
  }
  if (!v.IsObject()) return false;
  AgentInfo& a = out ? *out : out.emplace();
  bool ok = true;
  for (const auto& [key, val] : v.members) {
    if (auto* dst = Lookup<std::string>(key, {{"id", &a.ID},
                                              {"os", &a.OS},
                                              {"version", &a.Version},
                                              {"consent_id", &a.ConsentID},
                                              {"client", &a.Client},
                                              {"phone", &a.Phone}})) {
      ok = ReadText(val, *dst) && ok;
    } else if (Lookup<bool>(key, {{"grey", &a.Grey}})) {
      ok = ReadBool(val, a.Grey) && ok;
    } else if (Lookup<std::vector<std::string>>(key, {{"nets", &a.Nets}})) {
      ok = ReadList(val, a.Nets, ReadText) && ok;
    }
  }
  return ok;
}

void WriteAgent(Writer& w, const AgentInfo& a) {
  w.BeginObject();
  w.Key("id");
  w.String(a.ID);
  w.Key("os");
  w.String(a.OS);
  w.Key("version");
  w.String(a.Version);
  w.Key("nets");
  if (a.Nets.empty()) {
    w.Null();  // an empty list reads as no list
  } else {
    w.BeginArray();
    for (const auto& n : a.Nets) w.String(n);
    w.EndArray();
  }
  w.Key("consent_id");
  w.String(a.ConsentID);
  w.Key("grey");
  w.Bool(a.Grey);
  w.Key("client");
  w.String(a.Client);
  w.Key("phone");
  w.String(a.Phone);
  w.EndObject();
}

}  // namespace

std::string Encode(const Msg& m) {
  Writer w;
  w.BeginObject();
  w.Key("type");
  w.String(m.Type);
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"code", &m.Code},
                                   {"stream", &m.Stream},
                                   {"target", &m.Target},
                                   {"req", &m.Req},
                                   {"error", &m.Error}}) {
    if (value->empty()) continue;
    w.Key(key);
    w.String(*value);
  }
  if (m.Agent) {
    w.Key("agent");
    WriteAgent(w, *m.Agent);
  }
  if (!m.Devices.empty()) {
    w.Key("devices");
    w.BeginArray();
    for (const auto& d : m.Devices) {
      w.BeginObject();
      w.Key("addr");
      w.String(d.Addr);
      w.Key("kind");
      w.String(d.Kind);
      if (!d.Name.empty()) {
        w.Key("name");
        w.String(d.Name);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (!m.Data.empty()) {
    w.Key("data");
    w.Raw(m.Data);
  }
  w.EndObject();
  return w.Take();
}

std::optional<Msg> Decode(std::string_view text) {
  auto v = platform::json::Parse(text);
  if (!v) return std::nullopt;
  Msg m;
  if (v->IsNull()) return m;
  if (!v->IsObject()) return std::nullopt;
  bool ok = true;
  for (const auto& [key, val] : v->members) {
    if (auto* dst = Lookup<std::string>(key, {{"type", &m.Type},
                                              {"code", &m.Code},
                                              {"stream", &m.Stream},
                                              {"target", &m.Target},
                                              {"req", &m.Req},
                                              {"error", &m.Error},
                                              {"data", &m.Data}})) {
      if (dst == &m.Data) {
        m.Data.assign(val.raw);  // any value, null included, as it was written
      } else {
        ok = ReadText(val, *dst) && ok;
      }
    } else if (KeyMatches(key, "agent")) {
      ok = ReadAgent(val, m.Agent) && ok;
    } else if (KeyMatches(key, "devices")) {
      ok = ReadList(val, m.Devices, ReadDevice) && ok;
    }
  }
  if (!ok) return std::nullopt;
  return m;
}

std::optional<std::string> DecodeToken(std::string_view data) {
  auto v = platform::json::Parse(data);
  if (!v) return std::nullopt;
  std::string token;
  if (v->IsNull()) return token;
  if (!v->IsObject()) return std::nullopt;
  bool ok = true;
  for (const auto& [key, val] : v->members) {
    if (Lookup<std::string>(key, {{"token", &token}})) ok = ReadText(val, token) && ok;
  }
  if (!ok) return std::nullopt;
  return token;
}

}  // namespace proto
