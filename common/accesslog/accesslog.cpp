/*
 * Wraps a route's handler so that a request is authenticated, logged when it begins and logged
 * again when it ends. Middleware drives the flow: preProcessReq puts the caller's identity into a
 * ResponseLogger and builds the URL to log, LogHTTP writes the begin line, the handler runs
 * against the ResponseLogger, and a local object's destructor writes the end line from what was
 * counted. Request text passes through EscapeLogText in FormatLine. Per-request state lives on the
 * stack, which lets threads share one AccessLogger.
 */
#include "common/accesslog/accesslog.h"

#include <chrono>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/strings.h"

namespace dirod::accesslog {

namespace {

using common::Error;

// The escaped path with the segment that holds the route variable "password" replaced by the
// mask. The variable is looked for from the end, where the routes that have it keep it.
std::string maskPasswordSegment(const std::string& escapedPath, const std::string& password) {
  std::vector<std::string_view> segs = common::Split(escapedPath, '/');
  for (size_t i = segs.size(); i-- > 0;) {
    auto decoded = httpd::UnescapePath(segs[i]);
    if (decoded && *decoded == password) {
      std::string out;
      for (size_t j = 0; j < segs.size(); ++j) {
        if (j > 0) out += '/';
        out += j == i ? kPasswordMask : segs[j];
      }
      return out;
    }
  }
  return escapedPath;
}

void appendHex(std::string& out, unsigned v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes the highest digit first: 0x1b with two digits takes shift 4 for "1", then shift 0 for
  // "b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
}

}  // namespace

std::string encodeQuery(const httpd::Values& query) {
  std::string out;
  for (const auto& [key, values] : query.All()) {
    // A key with several values is repeated for each: a with 1 and 2, then b with x, gives
    // "a=1&a=2&b=x". A key without values leaves nothing. Control characters are still raw here
    // and are escaped by FormatLine.
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += v;
    }
  }
  return out;
}

std::string EscapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
    // would pass the "< 0x20" test, breaking all UTF-8 text.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      appendHex(out, b, 2);
      continue;
    }
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto c = static_cast<unsigned char>(text[i + 1]);
      if (c >= 0x80 && c <= 0x9f) {  // C1 controls, U+0080 .. U+009F
        out += "\\u00";
        appendHex(out, c, 2);
        ++i;
        continue;
      }
    }
    if (b == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto c = static_cast<unsigned char>(text[i + 2]);
      // U+2028 and U+2029 are e2 80 a8 and e2 80 a9 in UTF-8; some viewers break lines at them.
      // The length test above keeps a sequence cut off at the end of the text from being read
      // past.
      if (c == 0xa8 || c == 0xa9) {  // line and paragraph separators
        out += c == 0xa8 ? "\\u2028" : "\\u2029";
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(b);
  }
  return out;
}

std::string DurationSeconds(common::Duration d) {
  // The cast truncates and does not round: 1999 ms is logged as 1s, 999 ms as 0s.
  return common::DurationString(std::chrono::duration_cast<std::chrono::seconds>(d));
}

AccessLogger::AccessLogger(Options opts) : opts_(std::move(opts)) {
  // Guarantees that opts_.log is never null afterwards; LogHTTP and Log() use it without a check.
  if (!opts_.log) opts_.log = std::make_shared<logger::Logger>(logger::Level::Info);
}

std::string AccessLogger::LoggedURL(const httpd::Request& r) {
  std::string url = r.EscapedPath();
  if (const auto& vars = r.Vars(); vars.find("password") != vars.end()) {
    url = maskPasswordSegment(url, vars.find("password")->second);
  }
  // Works on a copy, so the handler still finds the token and password in the request's own query.
  // "/a?token=t&size=2" is logged as "/a?size=2", and with the token alone the "?" goes too.
  httpd::Values query = r.Query();
  query.Del("token");
  query.Del("password");
  if (std::string q = encodeQuery(query); !q.empty()) {
    url += '?';
    url += q;
  }
  return url;
}

AccessLogger::Prepared AccessLogger::preProcessReq(const httpd::Request& r, ResponseLogger& rl) {
  Prepared p;
  // Without an authenticator, the ResponseLogger keeps its initial anonymous identity and the
  // maintenance flag stays false.
  if (opts_.auth != nullptr) {
    auth::Authenticator::Outcome out = opts_.auth->Authenticate(r);
    p.maintenance = out.maintenance;
    // Must be asked before the identity is moved into `rl` below. Flushing is switched off only
    // for a recognised user; others on the same path keep it.
    if (out.identity.IsUser()) {
      for (std::string_view prefix : skipFlushPath) {
        if (std::string_view(r.Path()).starts_with(prefix)) rl.SetSkipFlush(true);
      }
    }
    rl.SetIdentity(std::move(out.identity));
  }
  p.url = LoggedURL(r);
  return p;
}

std::string AccessLogger::FormatLine(const httpd::Request& r, std::string_view clientAddr,
                                     std::string_view deviceName, std::string_view userName,
                                     std::string_view url, std::string_view suffix,
                                     const common::Time& t, bool begin) {
  std::string line;
  // The 64 is room for the fixed words and the time. It is only a hint: escaping can make the line
  // longer, and the string then grows.
  line.reserve(64 + clientAddr.size() + deviceName.size() + userName.size() + url.size() +
               suffix.size());
  line += "HTTP ";
  line += begin ? "begin" : "end";
  line += ": ";
  line += EscapeLogText(clientAddr);
  line += ' ';
  line += EscapeLogText(deviceName);
  line += ' ';
  line += EscapeLogText(userName);
  line += " [";
  // A time in the local zone already (the middleware's) is not converted again: each
  // conversion is a localtime_r, which takes glibc's one zone lock.
  line += common::FormatAccessLogTime(t.Loc().IsLocal() ? t : t.Local());
  line += "] \"";
  line += EscapeLogText(r.Method());
  line += ' ';
  line += EscapeLogText(url);
  line += ' ';
  line += EscapeLogText(r.Proto());
  line += '"';
  // Goes in unescaped, so callers must not put request text into it; Middleware builds it from
  // numbers and a duration.
  line += suffix;
  return line;
}

void AccessLogger::LogHTTP(const httpd::Request& r, std::string_view deviceName,
                           std::string_view userName, std::string_view url, std::string_view suffix,
                           const common::Time& t, LineKind kind) {
  const logger::Level level = kind.trace ? logger::Level::Trace : logger::Level::Info;
  // Tested before formatting, so a line the level rejects costs no time conversion or escaping.
  if (!opts_.log->Enabled(level)) return;
  opts_.log->Log(level, FormatLine(r, common::GetRequestAddress(r.RemoteAddr()), deviceName,
                                   userName, url, suffix, t, kind.begin));
}

httpd::Handler AccessLogger::Middleware(httpd::Handler next) {
  // The handler keeps a bare `this`, so the AccessLogger must outlive the router that holds it.
  return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    const common::Time start = common::Time::Now();
    // The steady clock measures the duration, so a change of the system time during the request
    // cannot distort it; `start` is only for display.
    const auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [t0] { return DurationSeconds(std::chrono::steady_clock::now() - t0); };

    // OPTIONS: lines with empty fields, no authentication, the server's own writer.
    if (r.Method() == "OPTIONS") {
      LogHTTP(r, "", "", "", "", start, {.begin = true});
      struct EndLine {
        AccessLogger* self;
        httpd::Request& r;
        // Runs when the handler returns and also when an exception unwinds through here.
        ~EndLine() { self->LogHTTP(r, "", "", "", "", common::Time::Now(), {}); }
      } endLine{this, r};
      next(w, r);
      return;
    }

    ResponseLogger rl(w);
    const Prepared prep = preProcessReq(r, rl);
    bool trace = false;
    if (auto it = opts_.skipLogURLs.find(r.Path()); it != opts_.skipLogURLs.end()) {
      // Only the presence of the method in the inner map counts; the bool stored with it is not
      // read.
      trace = it->second.find(r.Method()) != it->second.end();
    }
    LogHTTP(r, rl.Identity().LogDeviceName(), rl.Identity().LogUserName(), prep.url, "", start,
            {.begin = true, .trace = trace});

    // The end line is written on every way out; the suffix stays empty when the handler ends
    // abnormally.
    struct EndLine {
      // The references stay valid because this object is declared after `rl` and `prep` and is
      // therefore destroyed before them.
      AccessLogger* self;
      httpd::Request& r;
      ResponseLogger& rl;
      const Prepared& prep;
      bool trace;
      std::string suffix;
      ~EndLine() {
        self->LogHTTP(r, rl.Identity().LogDeviceName(), rl.Identity().LogUserName(), prep.url,
                      suffix, common::Time::Now(), {.trace = trace});
      }
    } endLine{this, r, rl, prep, trace, {}};

    // The gate is applied after the begin line and once endLine exists, so a refused request still
    // leaves both lines in the log, though its handler never runs.
    if (prep.maintenance) {
      endLine.suffix = fmt::format("{} 0 {}", 503, elapsed());
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(503);
      w.Write(common::ErrMaintenance.Text() + "\n");
      return;
    }

    next(rl, r);
    // Status() is 200 when the handler never set one, so a plain 512-byte reply gives " 200 512
    // 1s".
    endLine.suffix = fmt::format(" {} {} {}", rl.Status(), rl.Size(), elapsed());
    // An empty 200 reply gets an explicit length. This has to precede the flush, since headers
    // cannot change once they are sent.
    if (rl.Size() == 0 && rl.Status() == 200) w.Header().Set("Content-Length", "0");
    // This calls the server's writer directly, past the check in ResponseLogger::Flush, so
    // SkipFlush has to be tested here as well.
    if (rl.Status() == 200 && !rl.SkipFlush()) w.Flush();
  };
}

httpd::Middleware AccessLogger::AsMiddleware() {
  return [this](httpd::Handler next) { return Middleware(std::move(next)); };
}

}  // namespace dirod::accesslog
