// DNS messages as multicast DNS (RFC 6762) and DNS-SD (RFC 6763) use them: the wire form and the
// presentation (zone file) form of the record types they need.
//
// Names are held as presentation texts with a trailing dot: labels joined by ".", a "." or "\"
// inside a label escaped with "\" ("Living\.Room._dirod._tcp.local."). Names compare without
// regard to ASCII case (SameName). Records of other types keep their data as raw bytes.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace dirod::mdns {

enum : uint16_t {
  kTypeA = 1,
  kTypePTR = 12,
  kTypeTXT = 16,
  kTypeAAAA = 28,
  kTypeSRV = 33,
  kTypeNSEC = 47,
  kTypeANY = 255,
};
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kClassMask = 0x7fff;  // the top bit: unicast-response / cache-flush

struct Question {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = kClassIN;
  bool unicastResponse = false;  // the QU bit
  std::string String() const;    // ";name.\tIN\t A" as a zone file writes a question
};

struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = kClassIN;
  bool cacheFlush = false;
  uint32_t ttl = 0;
  // PTR: the target name; SRV: the target host.
  std::string target;
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> txt;                 // TXT strings
  std::array<uint8_t, 4> a{};                   // A
  std::string raw;                              // data of any other type
  std::string String() const;                   // presentation form of the record
  std::string AText() const;                    // A: the dotted quad
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;  // 0x8400 for an authoritative response
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;
  bool IsResponse() const { return (flags & 0x8000) != 0; }
};

// The wire form (no name compression).
std::string Encode(const Message& m);
// Parses a datagram (name compression followed, loops refused); a malformed one is an error.
common::Result<Message> Decode(std::span<const uint8_t> data);

bool SameName(std::string_view a, std::string_view b);
// The name of one label joined before `rest` ("myhost" + "local." -> "myhost.local."), the
// label's dots and backslashes escaped.
std::string JoinName(std::string_view label, std::string_view rest);
// The first label of `name`, unescaped, and what follows it.
std::pair<std::string, std::string> SplitFirstLabel(std::string_view name);
// `n` with a trailing dot.
std::string Fqdn(std::string_view n);
// "A", "PTR", ... or "TYPE<n>".
std::string TypeName(uint16_t type);

}  // namespace dirod::mdns
