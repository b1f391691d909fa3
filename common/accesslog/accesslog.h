// The request middleware of the main router: access log, token authentication, maintenance gate.
//
// What it owns. One AccessLogger is made at start-up, after the log files, and shared by every
// request. Its Middleware wraps each taken route's handler: it writes the begin line of the
// access log, finds the request's token (getUserToken), resolves it to a user and a device
// through the token resolver inside one database step, admits the admin token on its allow list
// only (AllowedPath), asks the maintenance gate, calls the handler with a ResponseLogger around
// the server's writer, and writes the end line with status, body bytes and duration.
//
// What a caller may rely on.
//  - Authentication never ends a request: the outcome is stored in the ResponseLogger (Err, and
//    the explicit kind of Auth()) and each handler decides whether it needs a user.
//  - OPTIONS requests are neither authenticated nor wrapped: their handler gets the server's own
//    writer, and their lines carry empty names and an empty URL.
//  - No token, password or bound value reaches the access log: the query keys "token" and
//    "password" are dropped and a route variable named "password" is masked. Control characters
//    in anything the line takes from the request are escaped (\xNN, \u2028 ...), so a request
//    cannot write a line of its own into the log.
//  - The admin token is compared in constant time.
//
// The line format (LogHTTP):
//   HTTP begin: 192.168.1.20 tablet mia [19/Dec/2026:14:45:10 +0100] "GET /asset/7.jpg HTTP/1.1"
//   HTTP end: 192.168.1.20 tablet mia [19/Dec/2026:14:45:10 +0100] "GET /asset/7.jpg HTTP/1.1" 200 512 1s
//
// Thread safety: Middleware's handlers and LogHTTP may run on any number of threads at once.
// The database handle may be replaced (SetDB, after a restore) while requests run; everything
// else is constant after construction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/accesslog/response_logger.h"
#include "common/context.h"
#include "common/error.h"
#include "common/httpd/request.h"
#include "common/httpd/router.h"
#include "common/logger/logger.h"
#include "common/timefmt.h"

namespace dirod::dbx {
class DB;
class Tx;
}  // namespace dirod::dbx

namespace dirod::accesslog {

// Who a login token belongs to.
struct TokenOwner {
  int64_t userID = 0;
  std::string userName;
  int64_t deviceID = 0;
  std::string deviceName;
};

// Resolves a token inside a database step. A token without a row fails with the SQL layer's
// no-rows error (common::IsErrNoRows).
using TokenResolver = std::function<common::Result<TokenOwner>(const common::Context&, dbx::Tx&,
                                                               const std::string& token)>;
// Reads the login token out of a JWT text (what follows "Bearer" in the Authorization header);
// fails when the text is no valid JWT of the daemon.
using JWTTokenReader = std::function<common::Result<std::string>(std::string_view text)>;
// The maintenance gate: true when requests on `path` are refused for now.
using MaintenanceGate = std::function<bool(std::string_view path)>;
// The whole token check of one request when there is no database (tests): the token's owner,
// or the failure the database step would have given.
using DirectResolver = std::function<common::Result<TokenOwner>(const std::string& token)>;

// The admin token's allow list: path -> method -> whether the method is also allowed on every
// longer path that begins with this path.
using AllowList = std::map<std::string, std::map<std::string, bool, std::less<>>, std::less<>>;
const AllowList& AllowedPath();

// Path prefixes whose replies are never flushed (the keep-alive websocket).
inline constexpr std::string_view skipFlushPath[] = {"/user/ping/"};

// The mask that stands for a path variable named "password" in the logged URL.
inline constexpr std::string_view kPasswordMask = "***";

// Whether the admin token may be used for `method` on `path`: an exact entry answers alone
// (whatever its flag); otherwise an entry whose path is a text prefix of `path` and whose flag
// for the method is true.
bool isURLAllowAdminToken(std::string_view path, std::string_view method);

// The query of the logged URL: keys in byte order, each value of a key in its order as
// key=value in decoded form, pairs joined with "&"; empty for an empty query.
std::string encodeQuery(const httpd::Values& query);

// The request's token, first match wins: an Authorization value "token=<t>" (exactly one "="),
// the first non-empty "token" query value, or the "jti" of a JWT in the Authorization value
// (an optional leading "Bearer" is dropped). None: common::ErrInvalidToken.
common::Result<std::string> getUserToken(const httpd::Request& r, const JWTTokenReader& readJWT);

// `text` with every control character escaped: bytes below 0x20 and 0x7f as \xNN, the C1
// controls and U+2028, U+2029 as \uNNNN; everything else as it is.
std::string EscapeLogText(std::string_view text);

// The duration text of the end line: cut down to whole seconds (0s, 59s, 1m5s, 2h0m1s).
std::string DurationSeconds(common::Duration d);

class AccessLogger {
 public:
  struct Options {
    std::shared_ptr<logger::Logger> log;  // the access log's logger
    logger::Logger* main = nullptr;       // where authentication warnings go (Std() if null)
    std::shared_ptr<dbx::DB> db;          // for the token check
    std::string adminToken;               // never empty in the daemon
    MaintenanceGate isMaintenance;        // null: never closed
    TokenResolver resolve;                // inside a step of `db`
    JWTTokenReader readJWT;               // null: no JWT form
    // Tests: the token check without a database (used instead of db + resolve when set).
    DirectResolver resolveDirect;
    // Path -> set of methods whose lines go at trace level; the daemon leaves it empty.
    std::map<std::string, std::map<std::string, bool, std::less<>>, std::less<>> skipLogURLs;
  };

  explicit AccessLogger(Options opts);

  // The middleware to attach to the router.
  httpd::Handler Middleware(httpd::Handler next);
  httpd::Middleware AsMiddleware();

  // Writes one access-log line (format above) at trace level when `trace`, else at info.
  void LogHTTP(const httpd::Request& r, std::string_view deviceName, std::string_view userName,
               std::string_view url, std::string_view suffix, const common::Time& t, bool begin,
               bool trace);
  // The line LogHTTP writes (without the newline), for tests.
  static std::string FormatLine(const httpd::Request& r, std::string_view clientAddr,
                                std::string_view deviceName, std::string_view userName,
                                std::string_view url, std::string_view suffix,
                                const common::Time& t, bool begin);

  // Authenticates the request into `rl` and gives the client address and the logged URL.
  struct Prepared {
    std::string clientAddr;
    std::string url;
  };
  Prepared preProcessReq(const httpd::Request& r, ResponseLogger& rl);

  // The logged form of the request URL: the escaped path (a "password" variable masked), then
  // "?" and encodeQuery of the query without the keys "token" and "password" when not empty.
  static std::string LoggedURL(const httpd::Request& r);

  void SetDB(std::shared_ptr<dbx::DB> db);
  std::shared_ptr<dbx::DB> DB() const;
  logger::Logger& Log() const { return *opts_.log; }

 private:
  common::Result<TokenOwner> checkToken(const httpd::Request& r, const std::string& token);
  bool adminTokenMatches(std::string_view token) const;
  logger::Logger& mainLog() const;

  Options opts_;  // constant after construction but db
  mutable std::mutex dbMu_;  // guards opts_.db (replaced after a restore)
};

}  // namespace dirod::accesslog
