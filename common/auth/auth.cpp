#include "common/auth/auth.h"

#include <openssl/crypto.h>

#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/files.h"

namespace dirod::auth {

namespace {

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The parts of `s` between every `sep`, as Go's strings.Split ("" gives one empty part).
size_t countParts(std::string_view s, char sep) {
  size_t n = 1;
  for (char c : s) n += c == sep ? 1 : 0;
  return n;
}

// The request's path for a log line: the segment that holds the route variable "password" (the
// Wi-Fi client routes) is masked, looked for from the end.
std::string logPath(const httpd::Request& r) {
  const std::string& path = r.Path();
  const auto& vars = r.Vars();
  auto pw = vars.find("password");
  if (pw == vars.end() || pw->second.empty()) return path;
  const std::string& secret = pw->second;
  for (size_t end = path.size(); end > 0;) {
    const size_t slash = path.rfind('/', end - 1);
    const size_t begin = slash == std::string::npos ? 0 : slash + 1;
    if (path.compare(begin, end - begin, secret) == 0) {
      return path.substr(0, begin) + "***" + path.substr(end);
    }
    if (slash == std::string::npos) break;
    end = slash;
  }
  return path;
}

}  // namespace

const AllowList& AllowedPath() {
  static const AllowList table = {
      {"/user", {{"GET", false}, {"PUT", false}, {"POST", false}, {"DELETE", true}}},
      {"/system", {{"GET", false}}},
      {"/system/backup", {{"DELETE", false}}},
      {"/system/conf", {{"GET", false}}},
      {"/system/conf/webdav_layout", {{"POST", true}}},
      {"/system/factoryreset", {{"POST", false}}},
      {"/system/mount", {{"GET", false}}},
      {"/system/restore/db/", {{"POST", true}}},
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

common::Result<std::string> getUserToken(const httpd::Request& r, const JWTTokenReader& readJWT) {
  const std::string auth = r.Header().Get("Authorization");
  // 1. "token=<t>".
  if (countParts(auth, '=') == 2 && hasPrefix(auth, "token=")) return auth.substr(6);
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

Authenticator::Authenticator(Options opts) : opts_(std::move(opts)) {}

logger::Logger& Authenticator::mainLog() const {
  return opts_.main != nullptr ? *opts_.main : logger::Std();
}

bool Authenticator::IsAdminToken(std::string_view token) const {
  const std::string& admin = opts_.adminToken;
  if (admin.empty() || token.size() != admin.size()) return false;
  return CRYPTO_memcmp(token.data(), admin.data(), admin.size()) == 0;
}

Authenticator::Outcome Authenticator::Authenticate(const httpd::Request& r) const {
  Outcome out;
  out.maintenance = opts_.isMaintenance && opts_.isMaintenance(r.Path());
  const std::string& path = r.Path();
  const std::string& method = r.Method();

  auto token = getUserToken(r, opts_.readJWT);
  if (!token) {
    // No token at all: outside the admin token's allow list this is worth a warning, as any
    // request whose check failed for a reason other than an unknown token.
    if (!isURLAllowAdminToken(path, method)) {
      mainLog().Warnf("%s-%s-%s: while validating token access [%s] %s: %s",
                      common::GetRequestAddress(r.RemoteAddr()), "", "", method, logPath(r),
                      token.error().Text());
    }
    out.identity = Identity::Anonymous();
    return out;
  }
  // A user's token. The admin token is never looked up: it is no user's.
  if (!IsAdminToken(*token)) {
    if (opts_.tokens != nullptr) {
      if (auto owner = opts_.tokens->Resolve(*token)) {
        out.identity = Identity::User(std::move(*owner));
        return out;
      }
    }
    out.identity = Identity::Failed(common::ErrInvalidToken);
    mainLog().Warnf("%s-%s-%s: invalid token access [%s] %s",
                    common::GetRequestAddress(r.RemoteAddr()), out.identity.LogUserName(),
                    out.identity.LogDeviceName(), method, logPath(r));
    return out;
  }
  if (isURLAllowAdminToken(path, method)) {
    out.identity = Identity::Admin();
    mainLog().Debugf("%s-%s: use admin token access %s", common::GetRequestAddress(r.RemoteAddr()),
                     out.identity.LogDeviceName(), logPath(r));
  } else {
    out.identity = Identity::Failed(common::ErrInvalidAdminToken);
    mainLog().Warnf("%s-%s-%s: admin token try to access unauthorized url %s",
                    common::GetRequestAddress(r.RemoteAddr()), out.identity.LogUserName(),
                    out.identity.LogDeviceName(), logPath(r));
  }
  return out;
}

}  // namespace dirod::auth
