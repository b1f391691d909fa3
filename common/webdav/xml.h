// The XML side of the WebDAV server: request bodies read with expat (namespace-aware) into a
// small element tree, and the texts of replies escaped.
//
// A body is refused (the result is an error) when it is not well-formed XML with namespaces
// (an undeclared prefix, a prefix bound to the empty name, a second root), when it declares a
// document type (no entities are expanded), when elements nest deeper than kMaxDepth, or when
// it is larger than kMaxBodyBytes.
//
// Thread safety: no shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace dirod::webdav {

inline constexpr std::string_view kDAV = "DAV:";

// One element: its namespace name ("" for none), its local name, its child elements and the
// character data directly inside it.
struct XMLNode {
  std::string ns;
  std::string local;
  std::vector<XMLNode> children;
  std::string text;

  bool Is(std::string_view n, std::string_view l) const { return ns == n && local == l; }
  // The first child of that name, or null.
  const XMLNode* Child(std::string_view n, std::string_view l) const;
};

inline constexpr std::size_t kMaxDepth = 32;
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

// The root element of `body`; fails as said above.
common::Result<XMLNode> ParseXML(std::string_view body);

// `text` escaped for character data and attribute values (& < > " ').
std::string EscapeXML(std::string_view text);

// The element as XML with its namespaces declared on it (prefixes D for DAV: and x0, x1 ...
// for the others).
std::string SerializeXML(const XMLNode& node);

}  // namespace dirod::webdav
