// Request authentication: who a request comes from, decided once per request from memory.
//
// What it owns. An Authenticator is made once at start-up and shared by every request. For
// each request the middleware calls Authenticate, which finds the request's token
// (getUserToken), resolves it in the in-memory token table (tokens.h), admits the admin token
// on its allow list only (AllowedPath), and asks the maintenance gate about the path. The
// outcome is an Identity (identity.h) and the gate's answer; the routes decide, from their row
// of the route table, whether a request without a caller is refused before the handler runs.
//
// What a caller may rely on.
//  - No database is read: a request costs one hash-map lookup under a shared lock (and a JWT
//    check for a "Bearer" header).
//  - The admin token is compared in constant time and never resolves as a user's token.
//  - Authentication never ends a request by itself; it logs what the middleware always logged
//    (warnings for tokens that did not pass, a debug line for the admin token), never the token.
//
// Thread safety: Authenticate may run on any number of threads at once; the options are
// constant after construction (the token table synchronises itself).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/auth/identity.h"
#include "common/auth/tokens.h"
#include "common/error.h"
#include "common/httpd/request.h"
#include "common/logger/logger.h"

namespace dirod::auth {

// Reads the login token out of a JWT text (what follows "Bearer" in the Authorization
// header); fails when the text is no valid JWT of the daemon.
using JWTTokenReader = std::function<common::Result<std::string>(std::string_view text)>;
// The maintenance gate: true when requests on `path` are refused for now.
using MaintenanceGate = std::function<bool(std::string_view path)>;

// The admin token's allow list: path -> method -> whether the method is also allowed on every
// longer path that begins with this path.
using AllowList = std::map<std::string, std::map<std::string, bool, std::less<>>, std::less<>>;
const AllowList& AllowedPath();

// Whether the admin token may be used for `method` on `path`: an exact entry answers alone
// (whatever its flag); otherwise an entry whose path is a text prefix of `path` and whose flag
// for the method is true.
bool isURLAllowAdminToken(std::string_view path, std::string_view method);

// The request's token, first match wins: an Authorization value "token=<t>" (exactly one "="),
// the first non-empty "token" query value, or the "jti" of a JWT in the Authorization value
// (an optional leading "Bearer" is dropped). None: common::ErrInvalidToken.
common::Result<std::string> getUserToken(const httpd::Request& r, const JWTTokenReader& readJWT);

class Authenticator {
 public:
  struct Options {
    const TokenTable* tokens = nullptr;  // must outlive the Authenticator
    std::string adminToken;              // never empty in the daemon; empty admits nothing
    JWTTokenReader readJWT;              // null: no JWT form
    MaintenanceGate isMaintenance;       // null: never closed
    logger::Logger* main = nullptr;      // where the warnings go (logger::Std() if null)
  };
  explicit Authenticator(Options opts);

  struct Outcome {
    Identity identity = Identity::Anonymous();
    bool maintenance = false;  // the gate closes the path: the handler must not run
  };
  Outcome Authenticate(const httpd::Request& r) const;

  // Whether `token` is the admin token (constant time).
  bool IsAdminToken(std::string_view token) const;

 private:
  logger::Logger& mainLog() const;
  Options opts_;
};

}  // namespace dirod::auth
