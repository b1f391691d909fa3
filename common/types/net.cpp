/*
 * Converts IP and MAC addresses between text, raw bytes and JSON. IP text or bytes end up in one
 * 16-byte form, with IPv4 mapped behind a fixed prefix, so equality and printing work on a single
 * layout. JSON strings for IP go through the text parser, while MAC addresses travel in JSON as
 * bytes, not as colon text.
 */
#include "common/types/net.h"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace dirod::types {
namespace {
constexpr std::uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

common::Result<IP> IP::Parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IP ip;
  std::uint8_t v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) return FromBytes(v4, 4);
  // Text with a zone, such as "fe80::1%eth0", is refused because the record has no place for the
  // zone.
  if (s.find('%') == std::string::npos && inet_pton(AF_INET6, s.c_str(), ip.b_.data()) == 1) {
    ip.len_ = 16;
    return ip;
  }
  return common::Errorf("invalid IP address: %s", s);
}

IP IP::FromBytes(const std::uint8_t* b, std::size_t n) {
  IP ip;
  if (n == 4) {
    std::copy(kV4Prefix, kV4Prefix + 12, ip.b_.begin());
    std::copy(b, b + 4, ip.b_.begin() + 12);
    ip.len_ = 16;
  } else if (n == 16) {
    std::copy(b, b + 16, ip.b_.begin());
    ip.len_ = 16;
  }
  return ip;
}

bool IP::Is4() const { return len_ == 16 && std::equal(kV4Prefix, kV4Prefix + 12, b_.begin()); }

std::string IP::String() const {
  if (len_ == 0) return "";
  if (Is4()) return fmt::format("{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  // RFC 5952: the longest run (two groups or more, the first of equal ones) of zero groups
  // becomes "::"; groups in lower-case hex without leading zeros.
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the earlier of equal runs: 2001:db8:0:0:1:0:0:1 prints as
    // 2001:db8::1:0:0:1.
    if (j - i > bestLen && j - i >= 2) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      // The loop's own ++i steps over the last group of the run. For fe80::1, i goes from 1 to 6,
      // then 7.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

common::Result<IP> IP::fromJson(const nlohmann::json& j) {
  if (!j.is_string()) {
    return json::TypeError(json::KindName(j), {}, std::string(kJsonTypeName));
  }
  const auto& s = j.get_ref<const std::string&>();
  // Handled before Parse, which would reject empty text.
  if (s.empty()) return IP();
  return Parse(s);
}

common::Result<HardwareAddr> HardwareAddr::Parse(std::string_view s) {
  auto bad = [&] { return common::Errorf("address %s: invalid MAC address", std::string(s)); };
  // Groups of two hex digits separated by ':' or '-'.
  if (s.size() < 14) return bad();
  char sep = s[2];
  if (sep != ':' && sep != '-') return bad();
  if ((s.size() + 1) % 3 != 0) return bad();
  // Each byte takes three characters except the last, which has no separator: 17 characters give
  // (17 + 1) / 3 = 6.
  std::size_t n = (s.size() + 1) / 3;
  if (n != 6 && n != 8 && n != 20) return bad();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t at = i * 3;
    int hi = hex(s[at]), lo = hex(s[at + 1]);
    // The first separator must be used throughout. The last group has none, so the i + 1 < n test
    // prevents a read past the end.
    if (hi < 0 || lo < 0 || (i + 1 < n && s[at + 2] != sep)) return bad();
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return HardwareAddr(std::move(b));
}

std::string HardwareAddr::String() const {
  std::string out;
  for (std::size_t i = 0; i < b_.size(); ++i) {
    if (i > 0) out.push_back(':');
    out += fmt::format("{:02x}", b_[i]);
  }
  return out;
}

void HardwareAddr::toJson(json::Writer& w) const {
  if (b_.empty()) {
    w.Null();
  } else {
    w.Bytes(b_.data(), b_.size());
  }
}

common::Result<HardwareAddr> HardwareAddr::fromJson(const nlohmann::json& j) {
  std::vector<std::uint8_t> b;
  if (auto e = json::ReadValue(j, b); e.Failed()) return e;
  return HardwareAddr(std::move(b));
}

}  // namespace dirod::types
