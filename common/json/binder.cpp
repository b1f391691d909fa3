/*
 * Turns JSON text into an nlohmann DOM, takes values out of it for records, and writes a DOM back
 * out. Parse bounds the nesting first, then repairs broken UTF-8, and only then lets nlohmann
 * build the tree. A Binder points into such a tree and finds members with FindKey; its first error
 * sticks and later binds do nothing. WriteDOM walks a tree the other way, into a Writer.
 */
#include "common/json/binder.h"

#include <fmt/format.h>

#include "common/json/json.h"

namespace dirod::json {

const char* KindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

common::Error TypeError(std::string_view value, std::string_view where, const std::string& type) {
  if (where.empty()) {
    return common::Error::New(
        fmt::format("json: cannot unmarshal {} into Go value of type {}", value, type));
  }
  return common::Error::New(fmt::format(
      "json: cannot unmarshal {} into Go struct field {} of type {}", value, where, type));
}

// Gathers four 6-bit values into a 24-bit group and cuts that into bytes. "TWE=" gives 19, 22, 4
// and 0, so acc is 0x4D6100 and, with one pad, the bytes 4D 61 come out. On failure out keeps the
// bytes decoded so far.
common::Error DecodeBase64(std::string_view text, std::vector<std::uint8_t>& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto bad = [](std::size_t at) {
    return common::Errorf("illegal base64 data at input byte %d", static_cast<long long>(at));
  };
  out.clear();
  int quad[4];
  int have = 0;  // characters of the current quad
  int pad = 0;   // '=' among them
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '\r' || c == '\n') continue;
    if (pad > 0 && have == 4) return bad(pos);  // text after the padding
    if (c == '=') {
      // One byte takes two real characters, so padding may not start before the third.
      if (have < 2) return bad(pos);
      ++pad;
      quad[have++] = 0;
    } else {
      int v = val(c);
      if (v < 0 || pad > 0) return bad(pos);
      quad[have++] = v;
    }
    if (have == 4) {
      std::uint32_t acc = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      if (pad < 2) out.push_back(static_cast<std::uint8_t>(acc >> 8));
      if (pad < 1) out.push_back(static_cast<std::uint8_t>(acc));
      // A padded quad leaves have at 4, which marks the text as finished: only line breaks may
      // follow.
      if (pad == 0) have = 0;
    }
  }
  // An unfinished quad, such as "TWE" without its padding, is reported at the end of the text.
  if (have != 0 && !(have == 4 && pad > 0)) return bad(text.size());
  return {};
}

const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  // Keys come in byte order, so when several differ only in case the first wins: a search for
  // "name" finds "NAME" before "Name".
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t n = 0; n < k.size() && same; ++n) {
      same = lower(static_cast<unsigned char>(k[n])) == lower(static_cast<unsigned char>(key[n]));
    }
    if (same) return &*i;
  }
  return nullptr;
}

// Keeps a pointer to obj and a view of typeName, so both must outlive the binder. With null, obj_
// stays unset and no error is recorded: binds are skipped and Done returns the value as given.
Binder::Binder(const nlohmann::json& obj, std::string_view typeName) : typeName_(typeName) {
  if (obj.is_object()) {
    obj_ = &obj;
  } else if (!obj.is_null()) {
    err_ = TypeError(KindName(obj), {}, std::string(typeName));
  }
}

namespace {

// The deepest nesting of arrays and objects in `text`, counted without building anything (the
// DOM's copy and the writer recurse, so a hostile depth must never reach them). Returns the
// offset just past the first bracket that goes deeper than `limit`, or 0 when none does.
std::size_t firstTooDeep(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return i + 1;
        break;
      case ']':
      case '}':
        // A stray closer must not wrap the unsigned depth; the parser reports it later.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return 0;
}

}  // namespace

common::Result<nlohmann::json> Parse(std::string_view text) {
  if (std::size_t at = firstTooDeep(text, kMaxDepth); at != 0) {
    return common::Error::New(
        fmt::format("invalid character '{}' exceeded max depth", text[at - 1]));
  }
  // Go's decoder takes bytes that are not UTF-8 inside strings as U+FFFD; nlohmann refuses
  // them, so they are replaced first (outside strings they are a syntax error either way).
  std::string fixed;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = detail::ValidRuneLen(s + i, text.size() - i);
    if (len == 0) {
      // The copy begins at the first bad byte, so valid text is parsed in place. Each bad byte
      // gets a replacement of its own: FF FE becomes two.
      if (fixed.empty()) fixed.assign(text.data(), i);
      fixed.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    if (!fixed.empty()) fixed.append(text.data() + i, len);
    i += len;
  }
  std::string_view in = fixed.empty() ? text : std::string_view(fixed);
  try {
    return nlohmann::json::parse(in.begin(), in.end());
  } catch (const nlohmann::json::parse_error& e) {
    // nlohmann counts bytes from 1, so a position past the size means the text ended early. For
    // "[x]" byte is 2 and in[1] is the x. Getting past this test also means that in[at] lies
    // within the text.
    if (e.byte > in.size() ||
        std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos) {
      return common::Error::New("unexpected end of JSON input");
    }
    std::size_t at = e.byte > 0 ? e.byte - 1 : 0;
    return common::Error::New(
        fmt::format("invalid character '{}' at offset {} of JSON input", in[at], e.byte));
  } catch (const nlohmann::json::exception& e) {
    return common::Error::New(fmt::format("invalid JSON input: {}", e.what()));
  }
}

// Recurses once per nesting level, so a tree that did not come from Parse has no depth limit here.
// Commas come from the Writer.
void WriteDOM(Writer& w, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.Null();
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(j.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.Int(j.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(j.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.Float64(j.get<double>());
      break;
    case nlohmann::json::value_t::string:
      w.String(j.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : j) WriteDOM(w, e);
      w.EndArray();
      break;
    case nlohmann::json::value_t::object:
      // nlohmann keeps object members in a std::map: already in byte order.
      w.BeginObject();
      for (const auto& [k, v] : j.items()) {
        w.Key(k);
        WriteDOM(w, v);
      }
      w.EndObject();
      break;
    case nlohmann::json::value_t::binary:
      w.Fail(common::Error::New("json: unsupported type: binary"));
      break;
  }
}

}  // namespace dirod::json
