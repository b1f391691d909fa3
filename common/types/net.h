// Network address values as the records of this package carry them.
//
// IP is an IPv4 or IPv6 address (or none). Its JSON form is its usual text ("192.168.1.5",
// "fe80::1"), the empty string for none; decoding takes the same texts, and null or "" give none.
// HardwareAddr is a MAC address: its JSON form is the standard base64 text of its bytes, and null
// when it has none (the record field is then absent).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json/binder.h"
#include "common/json/writer.h"

namespace dirod::types {

class IP {
 public:
  IP() = default;  // no address
  // Parses dotted IPv4 or IPv6 text; anything else fails with "invalid IP address: %s".
  static common::Result<IP> Parse(std::string_view text);
  // From 4 or 16 raw bytes (network order); other lengths give no address.
  static IP FromBytes(const std::uint8_t* b, std::size_t n);

  bool Empty() const { return len_ == 0; }
  // True for IPv4 and IPv4-mapped IPv6 addresses.
  bool Is4() const;
  // Dotted quad for IPv4 (also IPv4-mapped), RFC 5952 text for IPv6, "" for none.
  std::string String() const;
  // The 16-byte form (IPv4 mapped into ::ffff:0:0/96); meaningless when Empty.
  const std::array<std::uint8_t, 16>& Bytes16() const { return b_; }

  friend bool operator==(const IP& a, const IP& b) { return a.len_ == b.len_ && a.b_ == b.b_; }

  void toJson(json::Writer& w) const { w.String(String()); }
  static common::Result<IP> fromJson(const nlohmann::json& j);
  static constexpr std::string_view kJsonTypeName = "net.IP";

 private:
  std::array<std::uint8_t, 16> b_{};
  std::uint8_t len_ = 0;  // 0 (none), 4 or 16; IPv4 is kept in its mapped 16-byte form
};

class HardwareAddr {
 public:
  HardwareAddr() = default;
  explicit HardwareAddr(std::vector<std::uint8_t> bytes) : b_(std::move(bytes)) {}
  // "aa:bb:cc:dd:ee:ff" (also "-" as separator) of 6, 8 or 20 bytes, else
  // "address %s: invalid MAC address".
  static common::Result<HardwareAddr> Parse(std::string_view text);

  bool Empty() const { return b_.empty(); }
  const std::vector<std::uint8_t>& Bytes() const { return b_; }
  // "aa:bb:cc:dd:ee:ff".
  std::string String() const;

  friend bool operator==(const HardwareAddr&, const HardwareAddr&) = default;

  void toJson(json::Writer& w) const;
  static common::Result<HardwareAddr> fromJson(const nlohmann::json& j);
  static constexpr std::string_view kJsonTypeName = "net.HardwareAddr";

 private:
  std::vector<std::uint8_t> b_;
};

}  // namespace dirod::types
