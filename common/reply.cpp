#include "common/reply.h"

#include "common/httpd/writer.h"
#include "common/json/writer.h"
#include "common/logger/logger.h"

namespace dirod::common {

namespace {

// The error reply body, its newline included.
std::string errorReplyBody(int id, std::string_view text) {
  // The text keeps `<` `>` `&` (and U+2028/U+2029) as they are: a text with nothing to escape
  // stays byte-identical to the logged one.
  std::string body = fmt::format(R"({{"id": "{}", "text": )", id);
  json::AppendString(body, text, json::Escape::kMinimal);
  body += "}\n";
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
