// The two ways a handler ends a request: a JSON success reply (WriteBody) or an error reply
// (WriteError) driven by the error table of errors.h.
//
// Success: the value's JSON (our writer's record rules, '<' '>' '&' escaped) and one newline,
// with Content-Length and in one write; no status (the handler's, 200 otherwise) and no
// Content-Type (the server derives it from the body). WriteBodyEmpty is the reply for "no value
// at all": Content-Length 0 and nothing written. A value that fails to encode (NaN) is answered
// with WriteError of the encoder's failure.
//
// Error: the body is {"id": "<id>", "text": "<text>"} and a newline, the id as a quoted decimal,
// the text JSON-escaped (quotes, backslashes, control characters, invalid UTF-8 as \ufffd; a
// text with nothing to escape is copied as it is). The id and status come from the table row of
// the error value passed (not of a wrapped one); an error without a row is answered 500, id 0.
// Headers: Content-Length, Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff". Every error reply is logged at error level in the main log as "http reply: <text>".
// A failing write is ignored (the client has gone).
//
// Thread safety: these touch only the writer passed, which belongs to one request's thread.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"
#include "common/errors.h"
#include "common/json/json.h"

namespace dirod::httpd {
class ResponseWriter;  // common/httpd/writer.h: the replies only hand it on to reply.cpp
}  // namespace dirod::httpd

namespace dirod::common {

namespace detail {

// Appends one extra context value of WriteError in its plain text form.
inline void appendContextValue(std::string& out, const Error& v) { out += v.Text(); }
template <class T>
void appendContextValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else {
    out += fmt::format("{}", v);
  }
}

// Sends the error reply for `err` with the reply text `text`.
void writeErrorReply(httpd::ResponseWriter& w, const Error& err, std::string_view text);
// Sends `bytes` as the body with its Content-Length, in one write.
void writeBodyBytes(httpd::ResponseWriter& w, std::string_view bytes);

}  // namespace detail

// The error reply for `err`, which must be a failure. Extra values, when given, make the text
// "[v1 v2 ...]: <err's text>": strings as they are, numbers in decimal, errors as their text.
template <class... A>
void WriteError(httpd::ResponseWriter& w, const Error& err, const A&... extra) {
  if constexpr (sizeof...(A) == 0) {
    detail::writeErrorReply(w, err, err.Text());
  } else {
    std::string text = "[";
    bool first = true;
    auto add = [&](const auto& v) {
      if (!first) text += ' ';
      first = false;
      detail::appendContextValue(text, v);
    };
    (add(extra), ...);
    text += "]: ";
    text += err.Text();
    detail::writeErrorReply(w, err, text);
  }
}

// The success reply with the JSON of `value`.
template <class T>
void WriteBody(httpd::ResponseWriter& w, const T& value) {
  auto bytes = json::Marshal(value);
  if (!bytes) {
    WriteError(w, bytes.error());
    return;
  }
  bytes->push_back('\n');
  detail::writeBodyBytes(w, *bytes);
}

// The success reply without a value: Content-Length 0, empty body.
void WriteBodyEmpty(httpd::ResponseWriter& w);

}  // namespace dirod::common
