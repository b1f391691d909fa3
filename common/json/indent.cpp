// Go's json.Indent over the writer's compact output.
#include <string>
#include <string_view>

#include "common/json/json.h"

namespace dirod::json {

// Copies src in one pass and checks no syntax, so it expects well-formed JSON. The first line gets
// no prefix, since prefixes are written only after a line break.
std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() + src.size() / 2);
  auto newline = [&](int depth) {
    out.push_back('\n');
    out.append(prefix);
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  int depth = 0;
  bool inString = false;
  bool needIndent = false;  // an object or array was just opened
  for (std::size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (inString) {
      out.push_back(c);
      // Copies the escaped character along with its backslash, so that an escaped quote does not
      // end the string.
      if (c == '\\' && i + 1 < src.size()) {
        out.push_back(src[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The line break after an opening bracket waits for the first element, because an empty pair
    // must stay together.
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      ++depth;
      newline(depth);
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        needIndent = true;
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // an empty one stays "{}" or "[]"
        } else {
          // Depth drops first, so the closer lines up with the line that opened it.
          --depth;
          newline(depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
        break;
    }
  }
  return out;
}

}  // namespace dirod::json
