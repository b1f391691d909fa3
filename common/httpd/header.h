// Header fields of a request or a reply, without the rest of the HTTP layer: what code that only
// sets or reads header fields (file helpers, reply helpers) includes.
//
// HeaderMap keeps header fields in canonical form ("content-length" is "Content-Length") with
// case-insensitive look-up and, per key, the values in the order they were added.
//
// Thread safety: a HeaderMap belongs to one request's thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dirod::httpd {

// "content-type" -> "Content-Type": the first letter and every letter after a '-' upper case,
// the rest lower case (keys with a blank or other odd byte are kept as they are).
std::string CanonicalHeaderKey(std::string_view key);

class HeaderMap {
 public:
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  // The first value, or "".
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Del(std::string_view key);
  // Every (canonical key, value) pair in insertion order.
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace dirod::httpd
