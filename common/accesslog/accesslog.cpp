#include "common/accesslog/accesslog.h"

#include <openssl/crypto.h>

#include <chrono>
#include <utility>
#include <vector>

#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/files.h"

namespace dirod::accesslog {

namespace {

using common::Error;

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Splits at every `sep`, as Go's strings.Split ("" gives one empty part).
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// The escaped path with the segment that holds the route variable "password" replaced by the
// mask. The variable is looked for from the end, where the routes that have it keep it.
std::string maskPasswordSegment(const std::string& escapedPath, const std::string& password) {
  std::vector<std::string_view> segs = splitAll(escapedPath, '/');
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
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
}

}  // namespace

const AllowList& AllowedPath() {
  static const AllowList table = {
      {"/user", {{"GET", false}, {"PUT", false}, {"POST", false}, {"DELETE", true}}},
      {"/system", {{"GET", false}}},
      {"/system/backup", {{"DELETE", false}}},
      {"/system/conf", {{"GET", false}}},
      {"/system/conf/webdav_layout", {{"POST", true}}},
      {"/system/mount", {{"GET", false}}},
      {"/api/rqavailable/", {{"GET", false}}},
  };
  return table;
}

bool isURLAllowAdminToken(std::string_view path, std::string_view method) {
  const AllowList& table = AllowedPath();
  if (auto it = table.find(path); it != table.end()) {
    return it->second.find(method) != it->second.end();
  }
  for (const auto& [prefix, methods] : table) {
    if (!hasPrefix(path, prefix)) continue;
    auto m = methods.find(method);
    if (m != methods.end() && m->second) return true;
  }
  return false;
}

std::string encodeQuery(const httpd::Values& query) {
  std::string out;
  for (const auto& [key, values] : query.All()) {
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += v;
    }
  }
  return out;
}

common::Result<std::string> getUserToken(const httpd::Request& r, const JWTTokenReader& readJWT) {
  const std::string auth = r.Header().Get("Authorization");
  // 1. "token=<t>".
  if (auto parts = splitAll(auth, '='); parts.size() == 2 && parts[0] == "token") {
    return std::string(parts[1]);
  }
  // 2. The query key.
  if (std::string q = r.Query().Get("token"); !q.empty()) return q;
  // 3. A JWT, with or without "Bearer" in front.
  if (readJWT) {
    std::string_view text = auth;
    if (hasPrefix(text, "Bearer")) text.remove_prefix(6);
    if (auto token = readJWT(text)) return std::move(*token);
  }
  return common::ErrInvalidToken;
}

std::string EscapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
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
  return common::DurationString(std::chrono::duration_cast<std::chrono::seconds>(d));
}

AccessLogger::AccessLogger(Options opts) : opts_(std::move(opts)) {
  if (!opts_.log) opts_.log = std::make_shared<logger::Logger>(logger::Level::Info);
}

void AccessLogger::SetDB(std::shared_ptr<dbx::DB> db) {
  std::lock_guard lock(dbMu_);
  opts_.db = std::move(db);
}

std::shared_ptr<dbx::DB> AccessLogger::DB() const {
  std::lock_guard lock(dbMu_);
  return opts_.db;
}

logger::Logger& AccessLogger::mainLog() const {
  return opts_.main != nullptr ? *opts_.main : logger::Std();
}

bool AccessLogger::adminTokenMatches(std::string_view token) const {
  const std::string& admin = opts_.adminToken;
  if (admin.empty() || token.size() != admin.size()) return false;
  return CRYPTO_memcmp(token.data(), admin.data(), admin.size()) == 0;
}

common::Result<TokenOwner> AccessLogger::checkToken(const httpd::Request& r,
                                                    const std::string& token) {
  if (opts_.resolveDirect) return opts_.resolveDirect(token);
  std::shared_ptr<dbx::DB> db = DB();
  if (!db || !opts_.resolve) return Error::New("token check: no database");
  TokenOwner owner;
  Error err = db->InQuery(r.Context(), [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    auto o = opts_.resolve(ctx, tx, token);
    if (!o) return o.error();
    owner = std::move(*o);
    return {};
  });
  if (err) return err;
  return owner;
}

std::string AccessLogger::LoggedURL(const httpd::Request& r) {
  std::string url = r.EscapedPath();
  if (const auto& vars = r.Vars(); vars.find("password") != vars.end()) {
    url = maskPasswordSegment(url, vars.find("password")->second);
  }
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
  p.clientAddr = common::GetRequestAddress(r.RemoteAddr());
  const std::string& path = r.Path();
  const std::string& method = r.Method();

  auto token = getUserToken(r, opts_.readJWT);
  if (!token) {
    rl.Err = common::ErrInvalidToken;
  } else if (auto owner = checkToken(r, *token)) {
    rl.Userid = owner->userID;
    rl.Username = std::move(owner->userName);
    rl.Deviceid = owner->deviceID;
    rl.Devicename = std::move(owner->deviceName);
    rl.Err = Error();
  } else {
    rl.Userid = -1;
    rl.Deviceid = -1;
    rl.Username = "-";
    rl.Devicename = "-";
    rl.Err = owner.error();
  }

  if (!rl.Err) {
    rl.SetAuth(AuthKind::User);
    for (std::string_view prefix : skipFlushPath) {
      if (hasPrefix(path, prefix)) rl.SetSkipFlush(true);
    }
  } else if (token && adminTokenMatches(*token)) {
    if (isURLAllowAdminToken(path, method)) {
      rl.Userid = -1;
      rl.Err = Error();
      rl.SetAuth(AuthKind::Admin);
      mainLog().Debugf("%s-%s: use admin token access %s", p.clientAddr, rl.Devicename, path);
    } else {
      rl.Err = common::ErrInvalidAdminToken;
      rl.SetAuth(AuthKind::Failed);
      mainLog().Warnf("%s-%s-%s: admin token try to access unauthorized url %s", p.clientAddr,
                      rl.Username, rl.Devicename, path);
    }
  } else if (common::IsErrNoRows(rl.Err)) {
    rl.Err = common::ErrInvalidToken;
    rl.SetAuth(AuthKind::Failed);
    mainLog().Warnf("%s-%s-%s: invalid token access [%s] %s", p.clientAddr, rl.Username,
                    rl.Devicename, method, path);
  } else {
    rl.SetAuth(token ? AuthKind::Failed : AuthKind::None);
    if (!isURLAllowAdminToken(path, method)) {
      mainLog().Warnf("%s-%s-%s: while validating token access [%s] %s: %s", p.clientAddr,
                      rl.Username, rl.Devicename, method, path, rl.Err.Text());
    }
  }
  p.url = LoggedURL(r);
  return p;
}

std::string AccessLogger::FormatLine(const httpd::Request& r, std::string_view clientAddr,
                                     std::string_view deviceName, std::string_view userName,
                                     std::string_view url, std::string_view suffix,
                                     const common::Time& t, bool begin) {
  std::string line = "HTTP ";
  line += begin ? "begin" : "end";
  line += ": ";
  line += EscapeLogText(clientAddr);
  line += ' ';
  line += EscapeLogText(deviceName);
  line += ' ';
  line += EscapeLogText(userName);
  line += " [";
  line += common::FormatAccessLogTime(t.Local());
  line += "] \"";
  line += EscapeLogText(r.Method());
  line += ' ';
  line += EscapeLogText(url);
  line += ' ';
  line += EscapeLogText(r.Proto());
  line += '"';
  line += suffix;
  return line;
}

void AccessLogger::LogHTTP(const httpd::Request& r, std::string_view deviceName,
                           std::string_view userName, std::string_view url,
                           std::string_view suffix, const common::Time& t, bool begin,
                           bool trace) {
  const logger::Level level = trace ? logger::Level::Trace : logger::Level::Info;
  if (!opts_.log->Enabled(level)) return;
  opts_.log->Log(level, FormatLine(r, common::GetRequestAddress(r.RemoteAddr()), deviceName,
                                   userName, url, suffix, t, begin));
}

httpd::Handler AccessLogger::Middleware(httpd::Handler next) {
  return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    const common::Time start = common::Time::Now();
    const auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [t0] { return DurationSeconds(std::chrono::steady_clock::now() - t0); };

    // OPTIONS: lines with empty fields, no authentication, the server's own writer.
    if (r.Method() == "OPTIONS") {
      LogHTTP(r, "", "", "", "", start, true, false);
      struct EndLine {
        AccessLogger* self;
        httpd::Request& r;
        ~EndLine() { self->LogHTTP(r, "", "", "", "", common::Time::Now(), false, false); }
      } endLine{this, r};
      next(w, r);
      return;
    }

    ResponseLogger rl(w);
    const Prepared prep = preProcessReq(r, rl);
    bool trace = false;
    if (auto it = opts_.skipLogURLs.find(r.Path()); it != opts_.skipLogURLs.end()) {
      trace = it->second.find(r.Method()) != it->second.end();
    }
    LogHTTP(r, rl.Devicename, rl.Username, prep.url, "", start, true, trace);

    // The end line is written on every way out; the suffix stays empty when the handler ends
    // abnormally.
    struct EndLine {
      AccessLogger* self;
      httpd::Request& r;
      ResponseLogger& rl;
      const Prepared& prep;
      bool trace;
      std::string suffix;
      ~EndLine() {
        self->LogHTTP(r, rl.Devicename, rl.Username, prep.url, suffix, common::Time::Now(), false,
                      trace);
      }
    } endLine{this, r, rl, prep, trace, {}};

    if (opts_.isMaintenance && opts_.isMaintenance(r.Path())) {
      endLine.suffix = fmt::format("{} 0 {}", 503, elapsed());
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(503);
      w.Write(common::ErrMaintenance.Text() + "\n");
      return;
    }

    next(rl, r);
    endLine.suffix = fmt::format(" {} {} {}", rl.Status(), rl.Size(), elapsed());
    if (rl.Size() == 0 && rl.Status() == 200) w.Header().Set("Content-Length", "0");
    if (rl.Status() == 200 && !rl.SkipFlush()) w.Flush();
  };
}

httpd::Middleware AccessLogger::AsMiddleware() {
  return [this](httpd::Handler next) { return Middleware(std::move(next)); };
}

}  // namespace dirod::accesslog
