// The request middleware of the main router: access log, token authentication, maintenance gate.
//
// What it owns. One AccessLogger is made at start-up, after the log files, and shared by every
// request. Its Middleware wraps each taken route's handler: it has the request authenticated
// (common/auth: token, admin token, maintenance gate; no database is read), writes the begin
// line of the access log, calls the handler with a ResponseLogger around the server's writer
// that carries the request's Identity, and writes the end line with status, body bytes and
// duration.
//
// What a caller may rely on.
//  - Authentication never ends a request here: the Identity travels with the ResponseLogger
//    and the route table decides whether a request without a caller is refused.
//  - OPTIONS requests are neither authenticated nor wrapped: their handler gets the server's own
//    writer, and their lines carry empty names and an empty URL.
//  - No token, password or bound value reaches the access log: the query keys "token" and
//    "password" are dropped and a route variable named "password" is masked. Control characters
//    in anything the line takes from the request are escaped (\xNN, \u2028 ...), so a request
//    cannot write a line of its own into the log.
//
// The line format (LogHTTP):
//   HTTP begin: 192.168.1.20 tablet mia [19/Dec/2026:14:45:10 +0100] "GET /asset/7.jpg HTTP/1.1"
//   HTTP end: 192.168.1.20 tablet mia [19/Dec/2026:14:45:10 +0100] "GET /asset/7.jpg HTTP/1.1" 200
//   512 1s
//
// Thread safety: Middleware's handlers and LogHTTP may run on any number of threads at once;
// everything is constant after construction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/accesslog/response_logger.h"
#include "common/auth/auth.h"
#include "common/context.h"
#include "common/error.h"
#include "common/httpd/request.h"
#include "common/httpd/router.h"
#include "common/logger/logger.h"
#include "common/timefmt.h"

namespace dirod::accesslog {

// Path prefixes whose replies are never flushed (the keep-alive websocket).
inline constexpr std::string_view skipFlushPath[] = {"/user/ping/"};

// The mask that stands for a path variable named "password" in the logged URL.
inline constexpr std::string_view kPasswordMask = "***";

// The query of the logged URL: keys in byte order, each value of a key in its order as
// key=value in decoded form, pairs joined with "&"; empty for an empty query.
std::string encodeQuery(const httpd::Values& query);

// `text` with every control character escaped: bytes below 0x20 and 0x7f as \xNN, the C1
// controls and U+2028, U+2029 as \uNNNN; everything else as it is.
std::string EscapeLogText(std::string_view text);

// The duration text of the end line: cut down to whole seconds (0s, 59s, 1m5s, 2h0m1s).
std::string DurationSeconds(common::Duration d);

class AccessLogger {
 public:
  struct Options {
    std::shared_ptr<logger::Logger> log;  // the access log's logger
    // Who each request comes from; must outlive the AccessLogger. Null: every request is
    // anonymous (tests of the log lines).
    const auth::Authenticator* auth = nullptr;
    // Path -> set of methods whose lines go at trace level; the daemon leaves it empty.
    std::map<std::string, std::map<std::string, bool, std::less<>>, std::less<>> skipLogURLs;
  };

  explicit AccessLogger(Options opts);

  // The middleware to attach to the router.
  httpd::Handler Middleware(httpd::Handler next);
  httpd::Middleware AsMiddleware();

  // Which line of a request LogHTTP writes, and at which level.
  struct LineKind {
    bool begin = false;  // the "HTTP begin:" line rather than the end line
    bool trace = false;  // at trace level rather than info
  };
  // Writes one access-log line (format above) at the level `kind` names.
  void LogHTTP(const httpd::Request& r, std::string_view deviceName, std::string_view userName,
               std::string_view url, std::string_view suffix, const common::Time& t, LineKind kind);
  // The line LogHTTP writes (without the newline), for tests.
  static std::string FormatLine(const httpd::Request& r, std::string_view clientAddr,
                                std::string_view deviceName, std::string_view userName,
                                std::string_view url, std::string_view suffix,
                                const common::Time& t, bool begin);

  // Authenticates the request into `rl` and gives the logged URL and whether the maintenance
  // gate closes the path.
  struct Prepared {
    std::string url;
    bool maintenance = false;
  };
  Prepared preProcessReq(const httpd::Request& r, ResponseLogger& rl);

  // The logged form of the request URL: the escaped path (a "password" variable masked), then
  // "?" and encodeQuery of the query without the keys "token" and "password" when not empty.
  static std::string LoggedURL(const httpd::Request& r);

  logger::Logger& Log() const { return *opts_.log; }

 private:
  Options opts_;  // constant after construction
};

}  // namespace dirod::accesslog
