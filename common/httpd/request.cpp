/*
 * Turns a request target, header and body reader into a Request, and converts paths and queries
 * between their escaped and plain forms. Request::Parse splits the target first and decodes
 * afterwards, keeping the raw path and raw query beside the decoded ones so that EscapedPath and
 * URLWithPath can give back the client's spelling. One escape and one unescape routine serve both
 * paths and query parts, with Mode choosing the rules. The body is not touched while parsing: Read
 * pulls it from the reader on demand, and ReadAll gathers it up to a limit.
 */
#include "common/httpd/request.h"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dirod::httpd {

namespace {

// The escaping modes of Go's net/url that this server needs.
enum class Mode { kPath, kQueryComponent };

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's shouldEscape for the two modes.
bool shouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // In a path only '?' of this group is escaped, as it would start the query; in a query part
      // all of them are. "a b?" becomes "a%20b%3F" as a path and "a+b%3F" as a query part.
      return mode == Mode::kPath ? c == '?' : true;
    default:
      return true;
  }
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

common::Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails (0 + 2 >= 2), while "%41" passes and
      // gives 4 * 16 + 1 = 65, 'A'. The error quotes at most three bytes from the '%'.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
        return common::Errorf("invalid URL escape \"%s\"", std::string(bad));
      }
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Go's validEncoded for paths: only bytes that may stand unescaped in a path, and '%'.
bool validEncodedPath(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // strchr also finds the terminating zero of its list, so a zero byte has to be ruled out
    // separately. A '%' is accepted without a look at its digits, which Parse has already checked
    // by decoding the path.
    if (std::strchr("!$&'()*+,;=:@[]%", c) != nullptr && c != 0) return true;
    return !shouldEscape(c, Mode::kPath);
  });
}

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control bytes.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  common::Result<std::size_t> Read(std::span<char> out) override {
    // `pos_` never passes the size, so the subtraction cannot wrap; once all is read the count is
    // 0, which ReadAll takes as the end.
    std::size_t n = std::min(out.size(), body_.size() - pos_);
    std::memcpy(out.data(), body_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string body_;
  std::size_t pos_ = 0;
};

}  // namespace

// ---- Values ----

std::string Values::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

const std::vector<std::string>& Values::GetAll(std::string_view key) const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::vector<std::string> kNone;
  auto it = values_.find(key);
  return it == values_.end() ? kNone : it->second;
}

bool Values::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

void Values::Set(std::string key, std::string value) {
  values_[std::move(key)] = std::vector<std::string>{std::move(value)};
}

void Values::Add(std::string key, std::string value) {
  values_[std::move(key)].push_back(std::move(value));
}

void Values::Del(std::string_view key) {
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : values_) {
    std::string ek = QueryEscape(k);
    for (const auto& v : vs) {
      // An empty `out` marks the first pair reliably, since even an empty key and value leave a
      // '=' behind. A key with the values 1 and 2 is written as "a=1&a=2".
      if (!out.empty()) out.push_back('&');
      out += ek;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

// Drops a bad pair and goes on with the next, so it cannot fail: "a=1&b=x;y&&c" gives a = "1" and
// c = "". The split is at the first '=', so "a=b=c" has the value "b=c".
Values ParseQuery(std::string_view rawQuery) {
  Values out;
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery;
    std::size_t amp = rawQuery.find('&');
    if (amp == std::string_view::npos) {
      rawQuery = {};
    } else {
      pair = rawQuery.substr(0, amp);
      rawQuery.remove_prefix(amp + 1);
    }
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view k = pair;
    std::string_view v;
    if (std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto key = unescape(k, Mode::kQueryComponent);
    if (!key) continue;
    auto value = unescape(v, Mode::kQueryComponent);
    if (!value) continue;
    out.Add(std::move(*key), std::move(*value));
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return escape(s, Mode::kQueryComponent); }
common::Result<std::string> QueryUnescape(std::string_view s) {
  return unescape(s, Mode::kQueryComponent);
}
std::string EscapePath(std::string_view path) { return escape(path, Mode::kPath); }
common::Result<std::string> UnescapePath(std::string_view s) { return unescape(s, Mode::kPath); }

// ---- Request ----

Request::Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

common::Result<Request> Request::Parse(std::string method, std::string target, HeaderMap header,
                                       std::unique_ptr<BodyReader> body) {
  Request r;
  if (target.empty()) return common::Error::New("empty url");
  if (hasControlByte(target)) {
    return common::Error::New("net/url: invalid control character in URL");
  }
  std::string_view rest = target;
  if (target == "*") {
    r.path_ = "*";
    r.rawPath_ = "*";
  } else {
    if (rest.front() != '/') {
      // Absolute form, as sent to proxies: "http://host/path?query".
      auto u = boost::urls::parse_absolute_uri(target);
      if (!u) return common::Errorf("parse \"%s\": invalid URI for request", target);
      r.scheme_ = std::string(u->scheme());
      std::transform(r.scheme_.begin(), r.scheme_.end(), r.scheme_.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      r.authority_ = std::string(u->encoded_authority());
      // `rest` points into `target`, not into `u`, so it stays valid after this block, as long as
      // `target` is not moved from.
      rest = u->encoded_path();
      if (u->has_query()) {
        r.hasQuery_ = true;
        r.rawQuery_ = std::string(u->encoded_query());
      }
    } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
      r.hasQuery_ = true;
      r.rawQuery_ = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    // Decoding comes after the query has been cut off, so an escaped '?' stays in the path:
    // "/a%3Fb?c=1" gives the path "/a?b" and the query "c=1".
    auto path = unescape(rest, Mode::kPath);
    if (!path) return common::Errorf("parse \"%s\": %s", target, path.error().Text());
    r.rawPath_ = std::string(rest);
    r.path_ = std::move(*path);
  }
  r.query_ = ParseQuery(r.rawQuery_);
  r.method_ = std::move(method);
  // Moved only now, because `rest` and the error messages above still needed it.
  r.target_ = std::move(target);
  // The host in an absolute target wins over the Host field. The field is then removed from the
  // map, so host_ is where the value is found afterwards.
  r.host_ = r.authority_;
  if (r.host_.empty()) r.host_ = header.Get("Host");
  header.Del("Host");
  r.header_ = std::move(header);
  r.body_ = std::move(body);
  return r;
}

Request Request::Make(std::string method, std::string target, std::string body, HeaderMap header) {
  // Taken before `body` is moved away; Parse does not set the content length, so it is filled in
  // below.
  auto n = static_cast<std::int64_t>(body.size());
  auto r = Parse(std::move(method), target, std::move(header),
                 std::make_unique<StringBody>(std::move(body)));
  if (!r) {
    std::fprintf(stderr, "httpd: bad request target %s: %s\n", target.c_str(),
                 r.error().Text().c_str());
    // A bad target ends the whole process, so callers must pass one that Parse accepts.
    std::abort();
  }
  r->contentLength_ = n;
  return std::move(*r);
}

std::string Request::EscapedPath() const {
  if (path_ == "*") return "*";
  // The raw form keeps what decoding loses: "/a%2Fb" stays as it is, while escaping the decoded
  // "/a/b" would not bring the "%2F" back.
  if (validEncodedPath(rawPath_)) return rawPath_;
  return EscapePath(path_);
}

// `path` is expected unescaped, as an existing "%20" would become "%2520". The query is copied as
// received, and a bare '?' at the end is kept through hasQuery_.
std::string Request::URLWithPath(std::string_view path) const {
  std::string out;
  if (!scheme_.empty()) out = scheme_ + "://" + authority_;
  out += EscapePath(path);
  if (hasQuery_) {
    out.push_back('?');
    out += rawQuery_;
  }
  return out;
}

common::Result<std::size_t> Request::Read(std::span<char> out) {
  if (!body_) return std::size_t{0};
  return body_->Read(out);
}

const std::string& Request::Var(std::string_view name) const {
  static const std::string kEmpty;
  auto it = vars_.find(name);
  return it == vars_.end() ? kEmpty : it->second;
}

common::Result<std::string> ReadAll(Request& r, std::size_t limit) {
  std::string body;
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto n = r.Read(std::span<char>(buf));
    if (!n) return n.error();
    if (*n == 0) return body;
    // Checked before appending, so the result never grows beyond `limit`; a body of exactly
    // `limit` bytes passes. With a limit of 10, reads of 8 and then 3 bytes fail at 11.
    if (body.size() + *n > limit) return common::Error::New("http: request body too large");
    body.append(buf.data(), *n);
  }
}

}  // namespace dirod::httpd
