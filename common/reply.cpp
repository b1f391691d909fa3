#include "common/reply.h"

#include "common/json/writer.h"
#include "common/logger/logger.h"

namespace dirod::common {

namespace {

// Appends `s` escaped for the inside of a JSON string, as Go's encoder does but leaving '<',
// '>' and '&' (and U+2028/U+2029) alone: a text with nothing to escape stays byte-identical.
void appendEscaped(std::string& out, std::string_view str) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(str.data());
  const std::size_t n = str.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b >= 0x80) {
      std::size_t len = json::detail::ValidRuneLen(s + i, n - i);
      if (len == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(str.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(esc, 6);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
    ++i;
  }
}

// The error reply body, its newline included.
std::string errorReplyBody(int id, std::string_view text) {
  std::string body = fmt::format(R"({{"id": "{}", "text": ")", id);
  appendEscaped(body, text);
  body += "\"}\n";
  return body;
}

}  // namespace

namespace detail {

void writeErrorReply(httpd::ResponseWriter& w, const Error& err, std::string_view text) {
  logger::Std().Errorf("http reply: %s", text);
  const auto row = LookupErrType(err);
  const int id = row ? row->id : 0;
  const int status = row ? row->status : 500;
  const std::string body = errorReplyBody(id, text);
  httpd::HeaderMap& h = w.Header();
  h.Set("Content-Length", std::to_string(body.size()));
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(body);
}

void writeBodyBytes(httpd::ResponseWriter& w, std::string_view bytes) {
  w.Header().Set("Content-Length", std::to_string(bytes.size()));
  (void)w.Write(bytes);
}

}  // namespace detail

void WriteBodyEmpty(httpd::ResponseWriter& w) { w.Header().Set("Content-Length", "0"); }

}  // namespace dirod::common
