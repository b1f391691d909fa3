// One HTTP request as a handler sees it.
//
// A Request owns what the server parsed from the request line and the header: the method, the
// request target as sent, the decoded path, the query (with Go's url.Values rules), the header
// fields, the client's address and the declared body length. The body is a stream: Read pulls
// the next bytes from the connection and the body is never held whole. Route variables are set by
// the router once a route matched.
//
// URL rules (those of Go's net/url, which the clients were written against):
//   - Path() is the target's path with every %XX decoded, "%2F" included, so an escaped "/"
//     separates segments like a plain one; '+' stays '+'. A bad escape makes the target invalid
//     (the server answers 400 before any handler runs).
//   - Query() splits the raw query at '&'; each "key=value" is decoded with '+' as a blank; a
//     pair with a bad escape or a ';' is left out; keys keep the order of their values.
//
// Thread safety: a Request belongs to the thread that serves it; Context() may be handed to
// other threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/httpd/writer.h"

namespace dirod::httpd {

// Go's url.Values: each key with its values in the order they came.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of `key`, or "".
  std::string Get(std::string_view key) const;
  // Every value of `key` (empty when absent).
  const std::vector<std::string>& GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  bool Empty() const { return values_.empty(); }
  const Map& All() const { return values_; }
  // Go's Values.Encode: keys in byte order, "k=v" pairs joined by '&', escaped as a query.
  std::string Encode() const;

 private:
  Map values_;
};

// Go's url.ParseQuery, leaving out the pairs it would report as errors.
Values ParseQuery(std::string_view rawQuery);

// Go's url.QueryEscape / QueryUnescape ('+' is a blank) and the path form of escaping used for
// whole paths (everything but unreserved bytes, sub-delims, ':', '@' and '/' is escaped).
std::string QueryEscape(std::string_view s);
common::Result<std::string> QueryUnescape(std::string_view s);
std::string EscapePath(std::string_view path);
// Decodes %XX in a path ('+' stays); fails with "invalid URL escape \"%..\"" on a bad escape.
common::Result<std::string> UnescapePath(std::string_view s);

// Where a request's body comes from: the connection, or a string in tests.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to out.size() bytes; 0 at the end of the body. A failure (client gone, time-out, broken
  // chunked framing) is sticky.
  virtual common::Result<std::size_t> Read(std::span<char> out) = 0;
};

class Request {
 public:
  // A parsed request line and header. `target` is the request target as sent (origin form
  // "/p?q", absolute form "http://h/p?q" or "*"). Fails when the target is not a valid request
  // URI (what Go's url.ParseRequestURI refuses, and bad escapes).
  static common::Result<Request> Parse(std::string method, std::string target, HeaderMap header,
                                       std::unique_ptr<BodyReader> body);
  // A request for tests and in-process calls: `body` is the whole body, Content-Length set.
  // Aborts on an invalid target.
  static Request Make(std::string method, std::string target, std::string body = {},
                      HeaderMap header = {});

  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  ~Request();

  const std::string& Method() const { return method_; }
  // The request target exactly as sent.
  const std::string& Target() const { return target_; }
  // The decoded path; see the URL rules above.
  const std::string& Path() const { return path_; }
  // The path as escaped in the target when that is a valid escaping, else Path() escaped
  // (Go's URL.EscapedPath).
  std::string EscapedPath() const;
  // The text after the first '?' of the target, undecoded.
  const std::string& RawQuery() const { return rawQuery_; }
  const Values& Query() const { return query_; }
  // The request's URL (scheme and host only for an absolute-form target) with `path` in place
  // of its path and the query kept, as Go's URL.String writes it.
  std::string URLWithPath(std::string_view path) const;

  // The header fields but Host, which is Host().
  const HeaderMap& Header() const { return header_; }
  // The Host header, or the host of an absolute-form target.
  const std::string& Host() const { return host_; }
  // "HTTP/1.1" or "HTTP/1.0".
  const std::string& Proto() const { return proto_; }
  // "host:port" of the client, "[v6]:port" for IPv6 (empty for Make).
  const std::string& RemoteAddr() const { return remoteAddr_; }
  // The declared body length; -1 when unknown (chunked).
  std::int64_t ContentLength() const { return contentLength_; }
  bool TLS() const { return tls_; }

  // The next body bytes, up to out.size(); 0 at the end. See BodyReader.
  common::Result<std::size_t> Read(std::span<char> out);

  // Ends when the request is over or the server shuts down.
  const common::Context& Context() const { return ctx_; }

  // A route variable's value, or "" when the route has no such variable.
  const std::string& Var(std::string_view name) const;
  const std::map<std::string, std::string, std::less<>>& Vars() const { return vars_; }

  // Set by the server and the router.
  void SetVars(std::map<std::string, std::string, std::less<>> vars) { vars_ = std::move(vars); }
  void SetRemoteAddr(std::string addr) { remoteAddr_ = std::move(addr); }
  void SetProto(std::string proto) { proto_ = std::move(proto); }
  void SetContentLength(std::int64_t n) { contentLength_ = n; }
  void SetTLS(bool tls) { tls_ = tls; }
  void SetContext(common::Context ctx) { ctx_ = std::move(ctx); }

 private:
  Request();

  std::string method_;
  std::string target_;
  std::string scheme_;     // absolute form only
  std::string authority_;  // absolute form only
  std::string rawPath_;    // the path as it appears in the target
  std::string path_;
  std::string rawQuery_;
  bool hasQuery_ = false;  // the target had a '?'
  Values query_;
  HeaderMap header_;
  std::string host_;
  std::string proto_ = "HTTP/1.1";
  std::string remoteAddr_;
  std::int64_t contentLength_ = 0;
  bool tls_ = false;
  std::unique_ptr<BodyReader> body_;
  common::Context ctx_ = common::Context::Background();
  std::map<std::string, std::string, std::less<>> vars_;
};

// The limit of a body that is read whole (JSON documents, settings, name lists): uploads
// stream instead and are not bound by it.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{32} << 20;

// The whole body of `r`. Fails with the body's own read failure, or with "http: request body
// too large" as soon as more than `limit` bytes arrive (the rest is left unread).
common::Result<std::string> ReadAll(Request& r, std::size_t limit = kMaxBodyBytes);

}  // namespace dirod::httpd
