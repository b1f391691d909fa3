// The request middleware: where the token comes from, the admin allow list, the logged URL and
// the access-log line, and the authentication outcome of each kind of request.
#include "common/accesslog/accesslog.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/httpd/request.h"
#include "common/logger/logger.h"

namespace dirod::accesslog {
namespace {

using common::Error;

// A reply as the server would receive it.
class FakeWriter : public httpd::ResponseWriter {
 public:
  httpd::HeaderMap& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  bool Write(std::string_view b) override {
    if (status == 0) status = 200;
    body += b;
    return true;
  }
  void Flush() override { ++flushes; }

  httpd::HeaderMap header;
  int status = 0;
  std::string body;
  int flushes = 0;
};

// Keeps the messages a logger lets through.
class Capture : public logger::Hook {
 public:
  std::vector<logger::Level> Levels() const override {
    return {logger::Level::Panic, logger::Level::Fatal, logger::Level::Error,
            logger::Level::Warning, logger::Level::Info, logger::Level::Debug,
            logger::Level::Trace};
  }
  Error Fire(const logger::Entry& e) override {
    lines.push_back(e.message);
    return {};
  }
  std::vector<std::string> lines;
};

std::shared_ptr<logger::Logger> quietLogger(std::shared_ptr<Capture>& cap) {
  auto log = std::make_shared<logger::Logger>(logger::Level::Trace);
  log->SetStderr(false);
  cap = std::make_shared<Capture>();
  log->AddHook(cap);
  return log;
}

httpd::Request request(const std::string& method, const std::string& target,
                       const std::string& authorization = "") {
  httpd::HeaderMap h;
  if (!authorization.empty()) h.Set("Authorization", authorization);
  httpd::Request r = httpd::Request::Make(method, target, "", h);
  r.SetRemoteAddr("192.168.1.20:51000");
  return r;
}

// ---- getUserToken ---------------------------------------------------------------------------

TEST(GetUserToken, FirstFormThatMatchesWins) {
  // The JWT reader stands in for the signed-token check: only this text is a valid JWT.
  JWTTokenReader readJWT = [](std::string_view text) -> common::Result<std::string> {
    if (text == " good.jwt" || text == "good.jwt") return std::string("from-jwt");
    return Error::New("malformed token");
  };
  struct Case {
    const char* why;
    std::string target;
    std::string authorization;
    std::optional<std::string> token;  // nullopt: ErrInvalidToken
  };
  const std::vector<Case> cases = {
      {"token= form", "/x", "token=abc", "abc"},
      {"empty token= form is still a token", "/x", "token=", ""},
      {"three parts fall through to the query", "/x?token=q", "token=a=b", "q"},
      {"header wins over the query", "/x?token=q", "token=abc", "abc"},
      {"first query value", "/x?token=one&token=two", "", "one"},
      {"empty query value falls through", "/x?token=", "", std::nullopt},
      {"Bearer and a JWT", "/x", "Bearer good.jwt", "from-jwt"},
      {"a bare JWT", "/x", "good.jwt", "from-jwt"},
      {"Bearer with a bad JWT", "/x", "Bearer bad.jwt", std::nullopt},
      {"Basic credentials are no token", "/x", "Basic YTpiOmM=", std::nullopt},
      {"key is case-sensitive", "/x", "Token=abc", std::nullopt},
      {"nothing at all", "/x", "", std::nullopt},
  };
  for (const Case& c : cases) {
    httpd::Request r = request("GET", c.target, c.authorization);
    auto got = getUserToken(r, readJWT);
    if (c.token) {
      ASSERT_TRUE(got.has_value()) << c.why;
      EXPECT_EQ(*got, *c.token) << c.why;
    } else {
      ASSERT_FALSE(got.has_value()) << c.why;
      EXPECT_TRUE(got.error().SameAs(common::ErrInvalidToken)) << c.why;
    }
  }
}

// ---- the admin token's allow list --------------------------------------------------------------

TEST(AdminAllowList, ExactEntryFirstThenFlaggedPrefixes) {
  struct Case {
    const char* method;
    const char* path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"GET", "/user", true},
      {"PUT", "/user", true},
      {"POST", "/user", true},
      {"DELETE", "/user", true},
      {"DELETE", "/user/bob", true},            // flagged prefix
      {"DELETE", "/username", true},            // a plain text prefix, not a segment
      {"GET", "/user/bob", false},              // the GET flag is false
      {"POST", "/user/bob", false},
      {"GET", "/system", true},
      {"DELETE", "/system", false},             // exact entry without the method
      {"GET", "/system/status", false},         // the /system GET flag is false
      {"DELETE", "/system/backup", true},
      {"DELETE", "/system/backup/x", false},
      {"PUT", "/system/backup", false},
      {"GET", "/system/conf", true},
      {"POST", "/system/conf/webdav_layout", true},
      {"POST", "/system/conf/webdav_layout/2", true},
      {"POST", "/system/conf/cloud_ip_helper/1", false},
      {"GET", "/system/mount", true},
      {"DELETE", "/system/mount", false},
      {"GET", "/api/rqavailable/", true},
      {"GET", "/api/rqavailable", false},
      {"get", "/user", false},                  // methods are compared exactly
      {"GET", "/log", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isURLAllowAdminToken(c.path, c.method), c.allowed) << c.method << " " << c.path;
  }
}

// ---- the logged URL -------------------------------------------------------------------------------

TEST(LoggedURL, QuerySortedWithoutSecrets) {
  struct Case {
    std::string target;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"/assets?token=ab&b=2&a=1&a=0", "/assets?a=1&a=0&b=2"},
      {"/assets?token=ab", "/assets"},
      {"/login?username=mia&password=pw&device=tab", "/login?device=tab&username=mia"},
      {"/q?x=a%20b&y=c+d", "/q?x=a b&y=c d"},  // values in decoded form
      {"/a%20b", "/a%20b"},                     // the path stays escaped
      {"/plain", "/plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AccessLogger::LoggedURL(request("GET", c.target)), c.logged) << c.target;
  }
  EXPECT_EQ(encodeQuery(httpd::ParseQuery("")), "");
}

TEST(LoggedURL, PasswordVariableIsMasked) {
  httpd::Request r = request("POST", "/wifi/wpa/home/s3cret%21?token=t");
  r.SetVars({{"auth", "wpa"}, {"ssid", "home"}, {"password", "s3cret!"}});
  EXPECT_EQ(AccessLogger::LoggedURL(r), "/wifi/wpa/home/***");
  // The same text in another variable is left alone.
  httpd::Request same = request("POST", "/wifi/x/pw/pw");
  same.SetVars({{"auth", "x"}, {"ssid", "pw"}, {"password", "pw"}});
  EXPECT_EQ(AccessLogger::LoggedURL(same), "/wifi/x/pw/***");
}

// ---- the line ------------------------------------------------------------------------------------

TEST(AccessLine, Format) {
  // 14:45:10 at +01:00 is 19:15:10 in the test zone (Asia/Kolkata, +05:30).
  const common::Time t = common::Time::Date(2026, 12, 19, 14, 45, 10, 0,
                                            common::Location::Fixed(3600));
  httpd::Request r = request("GET", "/asset/7.jpg");
  EXPECT_EQ(AccessLogger::FormatLine(r, "192.168.1.20", "tablet", "mia", "/asset/7.jpg", "", t,
                                     true),
            "HTTP begin: 192.168.1.20 tablet mia [19/Dec/2026:19:15:10 +0530] "
            "\"GET /asset/7.jpg HTTP/1.1\"");
  EXPECT_EQ(AccessLogger::FormatLine(r, "192.168.1.20", "tablet", "mia", "/asset/7.jpg",
                                     " 200 512 1s", t, false),
            "HTTP end: 192.168.1.20 tablet mia [19/Dec/2026:19:15:10 +0530] "
            "\"GET /asset/7.jpg HTTP/1.1\" 200 512 1s");
  httpd::Request opt = request("OPTIONS", "/login");
  EXPECT_EQ(AccessLogger::FormatLine(opt, "192.168.1.20", "", "", "", "", t, true),
            "HTTP begin: 192.168.1.20   [19/Dec/2026:19:15:10 +0530] \"OPTIONS  HTTP/1.1\"");
}

TEST(AccessLine, DurationCutToWholeSeconds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(DurationSeconds(milliseconds(0)), "0s");
  EXPECT_EQ(DurationSeconds(milliseconds(999)), "0s");
  EXPECT_EQ(DurationSeconds(milliseconds(1400)), "1s");
  EXPECT_EQ(DurationSeconds(milliseconds(59999)), "59s");
  EXPECT_EQ(DurationSeconds(milliseconds(65000)), "1m5s");
  EXPECT_EQ(DurationSeconds(milliseconds(7201500)), "2h0m1s");
}

TEST(AccessLine, ControlCharactersCannotForgeALine) {
  EXPECT_EQ(EscapeLogText("a\nb\r\tc\x7f"), "a\\x0ab\\x0d\\x09c\\x7f");
  EXPECT_EQ(EscapeLogText("x\u2028y\u2029z\u0085"), "x\\u2028y\\u2029z\\u0085");
  EXPECT_EQ(EscapeLogText("café ✓"), "café ✓");  // other text as it is

  const common::Time t = common::Time::Date(2026, 1, 2, 3, 4, 5, 0, common::Location::UTC());
  httpd::Request r = request("GET", "/a?x=1%0D%0AHTTP%20end:%20forged");
  const std::string line = AccessLogger::FormatLine(
      r, "1.2.3.4", "dev\nHTTP begin: x", "mia", AccessLogger::LoggedURL(r), "", t, true);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_NE(line.find("dev\\x0aHTTP begin: x"), std::string::npos);
  EXPECT_NE(line.find("/a?x=1\\x0d\\x0aHTTP end: forged"), std::string::npos);
}

// ---- the middleware ---------------------------------------------------------------------------

constexpr const char* kAdmin = "admintoken12";

struct Fixture {
  std::shared_ptr<Capture> access;
  std::shared_ptr<Capture> main;
  std::shared_ptr<logger::Logger> mainLog;
  std::unique_ptr<AccessLogger> al;
  bool maintenance = false;

  Fixture() {
    AccessLogger::Options o;
    o.log = quietLogger(access);
    mainLog = quietLogger(main);
    o.main = mainLog.get();
    o.adminToken = kAdmin;
    o.isMaintenance = [this](std::string_view path) {
      return maintenance && path == "/system/ccheck";
    };
    // The token table: "good" is mia's on tablet; "broken" makes the database fail.
    o.resolveDirect = [](const std::string& token) -> common::Result<TokenOwner> {
      if (token == "good") return TokenOwner{7, "mia", 3, "tablet"};
      if (token == "broken") return Error::New("disk I/O error");
      return dbx::ErrNoRows;
    };
    al = std::make_unique<AccessLogger>(std::move(o));
  }

  // Serves `r` through the middleware; `seen` gets the writer's authentication as the handler
  // saw it (nullopt when the handler got no ResponseLogger).
  struct Seen {
    bool called = false;
    bool wrapped = false;
    AuthKind kind = AuthKind::None;
    int64_t userID = 0;
    int64_t deviceID = 0;
    std::string userName;
    std::string deviceName;
    Error err;
  };
  Seen serve(httpd::Request& r, FakeWriter& w, const std::string& reply = "") {
    Seen seen;
    httpd::Handler h = al->Middleware([&](httpd::ResponseWriter& rw, httpd::Request&) {
      seen.called = true;
      if (ResponseLogger* rl = AsResponseLogger(rw)) {
        seen.wrapped = true;
        seen.kind = rl->Auth();
        seen.userID = rl->Userid;
        seen.deviceID = rl->Deviceid;
        seen.userName = rl->Username;
        seen.deviceName = rl->Devicename;
        seen.err = rl->Err;
        rl->Flush();
      }
      if (!reply.empty()) rw.Write(reply);
    });
    h(w, r);
    return seen;
  }
};

TEST(Middleware, AuthenticationOutcomes) {
  struct Case {
    const char* why;
    std::string method;
    std::string target;
    std::string authorization;
    AuthKind kind;
    int64_t userID;
    std::string userName;
    Error err;  // the identity expected in Err (none: no error)
  };
  const std::vector<Case> cases = {
      {"no token", "GET", "/asset/7.jpg", "", AuthKind::None, 0, "", common::ErrInvalidToken},
      {"a user's token", "GET", "/asset/7.jpg", "token=good", AuthKind::User, 7, "mia", {}},
      {"a token in the query", "GET", "/asset/7.jpg?token=good", "", AuthKind::User, 7, "mia",
       {}},
      {"an unknown token", "GET", "/asset/7.jpg", "token=nope", AuthKind::Failed, -1, "-",
       common::ErrInvalidToken},
      {"the admin token on its list", "DELETE", "/user/bob", std::string("token=") + kAdmin,
       AuthKind::Admin, -1, "-", {}},
      {"the admin token off its list", "GET", "/system/status",
       std::string("token=") + kAdmin, AuthKind::Failed, -1, "-", common::ErrInvalidAdminToken},
      {"a prefix of the admin token", "GET", "/system", "token=admintoken1", AuthKind::Failed, -1,
       "-", common::ErrInvalidToken},
  };
  for (const Case& c : cases) {
    Fixture f;
    FakeWriter w;
    httpd::Request r = request(c.method, c.target, c.authorization);
    Fixture::Seen seen = f.serve(r, w);
    ASSERT_TRUE(seen.called && seen.wrapped) << c.why;
    EXPECT_EQ(seen.kind, c.kind) << c.why;
    EXPECT_EQ(seen.userID, c.userID) << c.why;
    EXPECT_EQ(seen.userName, c.userName) << c.why;
    EXPECT_TRUE(seen.err.SameAs(c.err)) << c.why << ": " << (seen.err ? seen.err.Text() : "none");
  }

  // A database failure stays in Err as it came.
  Fixture f;
  FakeWriter w;
  httpd::Request r = request("GET", "/asset/7.jpg", "token=broken");
  Fixture::Seen seen = f.serve(r, w);
  EXPECT_EQ(seen.kind, AuthKind::Failed);
  ASSERT_TRUE(seen.err);
  EXPECT_EQ(seen.err.Text(), "disk I/O error");
}

TEST(Middleware, WarningsOfTheMainLog) {
  Fixture f;
  FakeWriter w1, w2, w3, w4;
  httpd::Request noToken = request("GET", "/asset/7.jpg");
  f.serve(noToken, w1);
  httpd::Request unknown = request("POST", "/album", "token=nope");
  f.serve(unknown, w2);
  httpd::Request adminOff = request("GET", "/system/status", std::string("token=") + kAdmin);
  f.serve(adminOff, w3);
  // No warning for a request without a token on the admin's allow list.
  httpd::Request allowed = request("GET", "/system");
  f.serve(allowed, w4);
  EXPECT_EQ(f.main->lines,
            (std::vector<std::string>{
                "192.168.1.20--: while validating token access [GET] /asset/7.jpg: Invalid Token",
                "192.168.1.20----: invalid token access [POST] /album",
                "192.168.1.20----: admin token try to access unauthorized url /system/status"}));
  for (const std::string& line : f.main->lines) EXPECT_EQ(line.find(kAdmin), std::string::npos);
}

TEST(Middleware, BeginAndEndLines) {
  Fixture f;
  FakeWriter w;
  httpd::Request r = request("GET", "/asset/7.jpg?token=good&b=2");
  f.serve(r, w, "hello");
  ASSERT_EQ(f.access->lines.size(), 2u);
  const std::string& begin = f.access->lines[0];
  const std::string& end = f.access->lines[1];
  EXPECT_EQ(begin.rfind("HTTP begin: 192.168.1.20 tablet mia [", 0), 0u) << begin;
  EXPECT_TRUE(begin.ends_with("] \"GET /asset/7.jpg?b=2 HTTP/1.1\"")) << begin;
  EXPECT_EQ(end.rfind("HTTP end: 192.168.1.20 tablet mia [", 0), 0u) << end;
  EXPECT_TRUE(end.ends_with("] \"GET /asset/7.jpg?b=2 HTTP/1.1\" 200 5 0s")) << end;
  EXPECT_EQ(end.find("good"), std::string::npos);
}

TEST(Middleware, EmptyReplyGetsLengthAndFlush) {
  Fixture f;
  FakeWriter w;
  httpd::Request r = request("HEAD", "/user/token", "token=good");
  f.serve(r, w);
  EXPECT_EQ(w.header.Get("Content-Length"), "0");
  // The handler's flush and the final one.
  EXPECT_EQ(w.flushes, 2);
  EXPECT_TRUE(f.access->lines.back().ends_with("\"HEAD /user/token HTTP/1.1\" 200 0 0s"));
}

TEST(Middleware, KeepaliveRepliesAreNeverFlushed) {
  Fixture f;
  FakeWriter w;
  httpd::Request r = request("GET", "/user/ping/30", "token=good");
  f.serve(r, w);
  EXPECT_EQ(w.flushes, 0);
  // An unauthenticated request there is flushed as usual.
  FakeWriter w2;
  httpd::Request anon = request("GET", "/user/ping/30");
  f.serve(anon, w2);
  EXPECT_EQ(w2.flushes, 2);
}

TEST(Middleware, OptionsIsNeitherAuthenticatedNorWrapped) {
  Fixture f;
  FakeWriter w;
  httpd::Request r = request("OPTIONS", "/login?token=good");
  Fixture::Seen seen = f.serve(r, w);
  EXPECT_TRUE(seen.called);
  EXPECT_FALSE(seen.wrapped);
  ASSERT_EQ(f.access->lines.size(), 2u);
  EXPECT_TRUE(f.access->lines[0].starts_with("HTTP begin: 192.168.1.20   ["));
  EXPECT_TRUE(f.access->lines[0].ends_with("] \"OPTIONS  HTTP/1.1\""));
  EXPECT_TRUE(f.access->lines[1].ends_with("] \"OPTIONS  HTTP/1.1\""));
  EXPECT_TRUE(f.main->lines.empty());
}

TEST(Middleware, MaintenanceGateRefusesOnlyItsPath) {
  Fixture f;
  f.maintenance = true;
  FakeWriter w;
  httpd::Request r = request("POST", "/system/ccheck", "token=good");
  Fixture::Seen seen = f.serve(r, w);
  EXPECT_FALSE(seen.called);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "Service is in maintenance mode\n");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(f.access->lines.back().ends_with("\"POST /system/ccheck HTTP/1.1\"503 0 0s"))
      << f.access->lines.back();

  FakeWriter other;
  httpd::Request next = request("GET", "/system/ccheck/", "token=good");
  EXPECT_TRUE(f.serve(next, other).called);
}

TEST(Middleware, EndLineAfterAnAbnormalEnd) {
  Fixture f;
  httpd::Handler h = f.al->Middleware(
      [](httpd::ResponseWriter&, httpd::Request&) { throw std::runtime_error("boom"); });
  FakeWriter w;
  httpd::Request r = request("GET", "/x", "token=good");
  EXPECT_THROW(h(w, r), std::runtime_error);
  ASSERT_EQ(f.access->lines.size(), 2u);
  EXPECT_TRUE(f.access->lines[1].ends_with("\"GET /x HTTP/1.1\"")) << f.access->lines[1];
}

}  // namespace
}  // namespace dirod::accesslog
