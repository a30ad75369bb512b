// The records of the control protocol between the agent and the service, and their JSON form.
//
//   proto::Msg m{.Type = "error", .Stream = "s1", .Error = "no answer"};
//   std::string line = proto::Encode(m);          // {"type":"error","stream":"s1",...}
//   if (auto in = proto::Decode(text)) dispatch(*in);   // nullopt: skip the message
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proto {

// Every field has a default member initializer, so designated initializers may leave any out.

// One device in a discovery answer.
struct Device {
  std::string Addr{};  // "addr", always written
  std::string Kind{};  // "kind", always written
  std::string Name{};  // "name", omitted when empty
};

// A description of an agent; none of its keys is omitted. The agent never sends one.
struct AgentInfo {
  std::string ID{};                 // "id"
  std::string OS{};                 // "os"
  std::string Version{};            // "version"
  std::vector<std::string> Nets{};  // "nets"
  std::string ConsentID{};          // "consent_id"
  bool Grey = false;                // "grey"
  std::string Client{};             // "client"
  std::string Phone{};              // "phone"
};

// A control message. Text fields are omitted from JSON when empty.
struct Msg {
  std::string Type{};                // "type", always written
  std::string Code{};                // "code"
  std::string Stream{};              // "stream"
  std::string Target{};              // "target"
  std::string Req{};                 // "req"
  std::string Error{};               // "error"
  std::optional<AgentInfo> Agent{};  // "agent", written when present
  std::vector<Device> Devices{};     // "devices", written when not empty
  std::string Data{};  // "data": raw JSON text of the value ("null" included); empty = absent
};

// Compact JSON with the escaping rules of the protocol (<, >, & as \u003c..., invalid UTF-8 as
// \ufffd); cannot fail. Data is written compacted (HTML characters escaped, its bytes otherwise
// as they are), or as null when it is not one JSON value. An AgentInfo writes all its keys,
// with "nets" null when the list is empty.
std::string Encode(const Msg& m);

// Reads one JSON value. nullopt when the message must be skipped whole: not JSON, not an object
// (null gives an empty Msg), trailing data, or a known key with a value of the wrong type.
// Keys match exactly first, else case-insensitively (Unicode simple folding); unknown keys are
// ignored; the last of several matching keys wins. JSON null leaves a text field unchanged
// (empty unless an earlier key set it), empties "devices" and "agent", and is kept as "null" in
// Data. A repeated "agent" or "devices" decodes into what the earlier one left.
//
// lists: kCheckOnly checks "agent" and "devices" exactly as kKeep does (so the same messages
// are skipped) but keeps neither; the agent reads no such record from the service, and a
// hostile message of half a million tiny devices then costs no memory. Nothing is built
// beyond the fields kept, whatever the message holds.
enum class Lists { kKeep, kCheckOnly };
std::optional<Msg> Decode(std::string_view text, Lists lists = Lists::kKeep);

// The "data" of a "code" message read as a record with one text field "token" (key matched as
// in Decode); nullopt when it is absent (empty), not JSON, not an object, or the token is not a
// text. JSON null, an object without the key, or a null token give the empty text.
std::optional<std::string> DecodeToken(std::string_view data);

}  // namespace proto
