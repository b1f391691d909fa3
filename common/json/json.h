// The JSON layer: the writer (writer.h), the field binder (binder.h) and the two entry points
// Marshal and Unmarshal that most callers need.
//
//   json::Marshal(v)        the bytes of v without a trailing newline, or the first failure
//                           (NaN or an infinity: "json: unsupported value: NaN").
//   json::Unmarshal<T>(s)   parses s and reads it into a fresh T with the binder rules.
//   json::Parse(s)          the DOM of s; invalid UTF-8 inside strings becomes U+FFFD, as Go's
//                           decoder does, instead of failing.
//   json::WriteDOM(w, j)    writes a DOM value with the writer, as Go writes an interface{}.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json/binder.h"
#include "common/json/writer.h"

namespace dirod::json {

template <class T>
common::Result<std::string> Marshal(const T& v) {
  Writer w;
  w.Value(v);
  if (!w.Ok()) return w.Err();
  return w.Take();
}

// Appends the bytes of v to *out; on failure *out holds a partial value the caller must drop.
template <class T>
common::Error MarshalTo(std::string* out, const T& v) {
  Writer w(out);
  w.Value(v);
  return w.Err();
}

// How deep arrays and objects may nest in a parsed text: far above any real client's, low
// enough that nothing which walks a DOM recursively can run out of stack.
inline constexpr std::size_t kMaxDepth = 512;

// Parses a JSON text. An empty or truncated text fails with "unexpected end of JSON input"; a
// text nested deeper than kMaxDepth fails with "invalid character '[' exceeded max depth"
// before anything is built.
common::Result<nlohmann::json> Parse(std::string_view text);

// Writes a parsed JSON value the way Go's encoder writes a decoded interface{} value: object
// members with their keys in byte order (nlohmann keeps them in a std::map), numbers and texts
// by the writer's rules. A binary value fails with "json: unsupported type: binary".
void WriteDOM(Writer& w, const nlohmann::json& j);

// Go's json.Indent of a JSON text: each element of an object or array on a line of its own,
// starting with `prefix` and one `indent` per level, a blank after each ":", empty objects and
// arrays kept as "{}" and "[]". Blank space outside strings is dropped first. (Go's encoder with
// SetIndent("", " ") writes Indent(Marshal(v), "", " ").)
std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent);

template <class T>
common::Result<T> Unmarshal(std::string_view text) {
  auto dom = Parse(text);
  if (!dom) return dom.error();
  T v{};
  if (auto e = ReadValue(*dom, v); e.Failed()) return e;
  return v;
}

}  // namespace dirod::json
