#include "internal/proto/msg.h"

#include <initializer_list>
#include <utility>

#include "internal/platform/text/json.h"

namespace proto {
namespace {

using platform::json::KeyMatches;
using platform::json::Reader;
using platform::json::Writer;
using Kind = platform::json::Value::Kind;

// The field a key names: an exact match wins over a case-insensitive one.
template <class T>
T* Lookup(std::string_view key, std::initializer_list<std::pair<std::string_view, T*>> fields) {
  for (const auto& [name, dst] : fields)
    if (key == name) return dst;
  for (const auto& [name, dst] : fields)
    if (KeyMatches(key, name)) return dst;
  return nullptr;
}

// The readers below take the value at the reader's position, building no tree, and store what
// it says the way record decoding does: JSON null leaves a text field as it is, and a value of
// the wrong type (or text that is not JSON) returns false, which skips the whole message. With
// keep false a value is checked the same way and then dropped.

bool ReadText(Reader& r, std::string& out) {
  auto kind = r.Peek();
  if (!kind || (*kind != Kind::kString && *kind != Kind::kNull)) return false;
  auto v = r.Scalar();
  if (!v) return false;
  if (v->IsString()) out = std::move(v->str);
  return true;
}

bool ReadBool(Reader& r, bool& out) {
  auto kind = r.Peek();
  if (!kind || (*kind != Kind::kBool && *kind != Kind::kNull)) return false;
  auto v = r.Scalar();
  if (!v) return false;
  if (v->kind == Kind::kBool) out = v->boolean;
  return true;
}

// A list: null empties it; an array replaces it, element by element into what was there (so a
// null element keeps an earlier value at that place).
template <class T, class ReadElement>
bool ReadList(Reader& r, std::vector<T>& out, bool keep, ReadElement read) {
  auto kind = r.Peek();
  if (!kind) return false;
  if (*kind == Kind::kNull) {
    out.clear();
    return r.Scalar().has_value();
  }
  if (*kind != Kind::kArray) return false;
  std::size_t n = 0;
  T scratch{};
  auto more = r.Enter(nullptr);
  for (; more && *more; more = r.Next(nullptr), ++n) {
    if (!keep) {
      if (!read(r, scratch)) return false;
      continue;
    }
    if (n == out.size()) out.emplace_back();
    if (!read(r, out[n])) return false;
  }
  if (!more) return false;
  if (keep) out.resize(n);
  return true;
}

// An object: for every member, read(key) reads its value or skips it.
template <class ReadMember>
bool ReadObject(Reader& r, ReadMember read) {
  std::string key;
  auto more = r.Enter(&key);
  for (; more && *more; more = r.Next(&key)) {
    if (!read(key)) return false;
  }
  return more.has_value();
}

bool SkipValue(Reader& r) { return r.Skip().has_value(); }

bool ReadDevice(Reader& r, Device& d) {
  auto kind = r.Peek();
  if (!kind) return false;
  if (*kind == Kind::kNull) return r.Scalar().has_value();
  if (*kind != Kind::kObject) return false;
  return ReadObject(r, [&](const std::string& key) {
    if (auto* dst =
            Lookup<std::string>(key, {{"addr", &d.Addr}, {"kind", &d.Kind}, {"name", &d.Name}}))
      return ReadText(r, *dst);
    return SkipValue(r);
  });
}

bool ReadAgent(Reader& r, std::optional<AgentInfo>& out, bool keep) {
  auto kind = r.Peek();
  if (!kind) return false;
  if (*kind == Kind::kNull) {
    out.reset();
    return r.Scalar().has_value();
  }
  if (*kind != Kind::kObject) return false;
  AgentInfo scratch;
  AgentInfo& a = !keep ? scratch : out ? *out : out.emplace();
  return ReadObject(r, [&](const std::string& key) {
    if (auto* dst = Lookup<std::string>(key, {{"id", &a.ID},
                                              {"os", &a.OS},
                                              {"version", &a.Version},
                                              {"consent_id", &a.ConsentID},
                                              {"client", &a.Client},
                                              {"phone", &a.Phone}})) {
      return ReadText(r, *dst);
    }
    if (Lookup<bool>(key, {{"grey", &a.Grey}})) return ReadBool(r, a.Grey);
    if (Lookup<std::vector<std::string>>(key, {{"nets", &a.Nets}})) {
      return ReadList(r, a.Nets, keep, ReadText);
    }
    return SkipValue(r);
  });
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

std::optional<Msg> Decode(std::string_view text, Lists lists) {
  const bool keep = lists == Lists::kKeep;
  Reader r(text);
  auto kind = r.Peek();
  if (!kind) return std::nullopt;
  Msg m;
  if (*kind == Kind::kNull) {
    if (!r.Scalar() || !r.Finish()) return std::nullopt;
    return m;
  }
  if (*kind != Kind::kObject) return std::nullopt;
  const bool ok = ReadObject(r, [&](const std::string& key) {
    if (auto* dst = Lookup<std::string>(key, {{"type", &m.Type},
                                              {"code", &m.Code},
                                              {"stream", &m.Stream},
                                              {"target", &m.Target},
                                              {"req", &m.Req},
                                              {"error", &m.Error},
                                              {"data", &m.Data}})) {
      if (dst != &m.Data) return ReadText(r, *dst);
      auto raw = r.Skip();  // any value, null included, as it was written
      if (!raw) return false;
      m.Data.assign(*raw);
      return true;
    }
    if (KeyMatches(key, "agent")) return ReadAgent(r, m.Agent, keep);
    if (KeyMatches(key, "devices")) return ReadList(r, m.Devices, keep, ReadDevice);
    return SkipValue(r);
  });
  if (!ok || !r.Finish()) return std::nullopt;
  return m;
}

std::optional<std::string> DecodeToken(std::string_view data) {
  Reader r(data);
  auto kind = r.Peek();
  if (!kind) return std::nullopt;
  std::string token;
  if (*kind == Kind::kNull) {
    if (!r.Scalar() || !r.Finish()) return std::nullopt;
    return token;
  }
  if (*kind != Kind::kObject) return std::nullopt;
  const bool ok = ReadObject(r, [&](const std::string& key) {
    if (Lookup<std::string>(key, {{"token", &token}})) return ReadText(r, token);
    return SkipValue(r);
  });
  if (!ok || !r.Finish()) return std::nullopt;
  return token;
}

}  // namespace proto
