// Answers to the mDNS questions that a browser asks about the lab device's services, so that
// a scan in a lab finds the device as "adb-tls" and "pairing" as well. Pure: a question
// datagram in, the answer datagram out.
//
//   labdevice::MdnsDevice tv{"Lab TV", {192, 168, 77, 10}, "lab-tv",
//                            {{"_adb-tls-connect._tcp", 37145}, {"_adb-tls-pairing._tcp", 41000}}};
//   auto reply = labdevice::MdnsAnswer(datagram, tv);   // empty: nothing to answer
//
// The answer is the one for a question from an ordinary port (RFC 6762 section 6.7): the
// question's id and questions repeated, every record in the answer section, short TTLs and no
// cache-flush bit, sent back by unicast to where the question came from.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace labdevice {

struct MdnsService {
  std::string type;  // e.g. "_adb-tls-connect._tcp"
  std::uint16_t port = 0;
};

struct MdnsDevice {
  std::string instance;  // one label, any UTF-8 up to 63 bytes, e.g. "Lab TV"
  std::array<std::uint8_t, 4> addr{};
  std::string host;  // published as <host>.local
  std::vector<MdnsService> services;
};

inline constexpr std::uint32_t kMdnsTtl = 10;  // seconds; the most a unicast answer may say

// PTR questions for a service type (and SRV, TXT or A questions for the names it publishes)
// get PTR, SRV, TXT and A records; anything else, answers included, gets nothing.
std::vector<std::uint8_t> MdnsAnswer(std::span<const std::uint8_t> query, const MdnsDevice& dev);

}  // namespace labdevice
