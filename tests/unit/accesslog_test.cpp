// The request middleware: the logged URL and the access-log line, and the identity each handler
// gets (the authentication itself is tested in auth_test).
#include "common/accesslog/accesslog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/auth/tokens.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/httpd/request.h"
#include "common/logger/logger.h"
#include "migrations/schema.h"
#include "tests/unit/testutil.h"

namespace dirod::accesslog {
namespace {

using common::Error;

using testutil::FakeWriter;
using Capture = testutil::LogCapture;

// Replaces whatever `cap` held with a new capture and hooks it into the returned logger. Stderr is
// off and the level is Trace, so messages are read back only through `cap`, without cluttering the
// test output.
std::shared_ptr<logger::Logger> quietLogger(std::shared_ptr<Capture>& cap) {
  auto log = std::make_shared<logger::Logger>(logger::Level::Trace);
  log->SetStderr(false);
  cap = std::make_shared<Capture>();
  log->AddHook(cap);
  return log;
}

using testutil::MakeRequest;

// ---- the logged URL
// -------------------------------------------------------------------------------

TEST(LoggedURL, QuerySortedWithoutSecrets) {
  struct Case {
    std::string target;
    std::string logged;
  };
  // Keys are sorted, but values of one key keep their request order: b=2, a=1, a=0 becomes a=1,
  // a=0, b=2, not a=0 first. Token and password vanish with their names, and when nothing remains
  // the "?" goes too.
  const std::vector<Case> cases = {
      {"/assets?token=ab&b=2&a=1&a=0", "/assets?a=1&a=0&b=2"},
      {"/assets?token=ab", "/assets"},
      {"/login?username=mia&password=pw&device=tab", "/login?device=tab&username=mia"},
      {"/q?x=a%20b&y=c+d", "/q?x=a b&y=c d"},  // values in decoded form
      {"/a%20b", "/a%20b"},                    // the path stays escaped
      {"/plain", "/plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AccessLogger::LoggedURL(MakeRequest("GET", c.target)), c.logged) << c.target;
  }
  EXPECT_EQ(encodeQuery(httpd::ParseQuery("")), "");
}

// The path carries the password escaped (s3cret%21) while the variable holds it decoded (s3cret!),
// so a plain text comparison of the two would miss it. The whole segment must become "***".
TEST(LoggedURL, PasswordVariableIsMasked) {
  httpd::Request r = MakeRequest("POST", "/wifi/wpa/home/s3cret%21?token=t");
  r.SetVars({{"auth", "wpa"}, {"ssid", "home"}, {"password", "s3cret!"}});
  EXPECT_EQ(AccessLogger::LoggedURL(r), "/wifi/wpa/home/***");
  // The same text in another variable is left alone.
  httpd::Request same = MakeRequest("POST", "/wifi/x/pw/pw");
  // Here ssid and password share the text "pw". Masking the first match would hide the ssid and
  // leave the password readable; the expected result keeps the third segment and masks the fourth.
  same.SetVars({{"auth", "x"}, {"ssid", "pw"}, {"password", "pw"}});
  EXPECT_EQ(AccessLogger::LoggedURL(same), "/wifi/x/pw/***");
}

// ---- the line
// ------------------------------------------------------------------------------------

TEST(AccessLine, Format) {
  // 14:45:10 at +01:00 is 19:15:10 in the test zone (Asia/Kolkata, +05:30).
  const common::Time t =
      common::Time::Date(2026, 12, 19, 14, 45, 10, 0, common::Location::Fixed(3600));
  httpd::Request r = MakeRequest("GET", "/asset/7.jpg");
  // The last argument picks "HTTP begin" (true) or "HTTP end" (false). The time is converted to
  // the local zone before printing: 14:45:10 minus 1:00 plus 5:30 gives 19:15:10.
  EXPECT_EQ(
      AccessLogger::FormatLine(r, "192.168.1.20", "tablet", "mia", "/asset/7.jpg", "", t, true),
      "HTTP begin: 192.168.1.20 tablet mia [19/Dec/2026:19:15:10 +0530] "
      "\"GET /asset/7.jpg HTTP/1.1\"");
  // The suffix is put straight after the closing quote, so the space before 200 belongs to the
  // argument.
  EXPECT_EQ(AccessLogger::FormatLine(r, "192.168.1.20", "tablet", "mia", "/asset/7.jpg",
                                     " 200 512 1s", t, false),
            "HTTP end: 192.168.1.20 tablet mia [19/Dec/2026:19:15:10 +0530] "
            "\"GET /asset/7.jpg HTTP/1.1\" 200 512 1s");
  // Empty fields keep their separators: an empty device and user leave three spaces before "[",
  // and an empty URL leaves two between OPTIONS and HTTP/1.1.
  httpd::Request opt = MakeRequest("OPTIONS", "/login");
  EXPECT_EQ(AccessLogger::FormatLine(opt, "192.168.1.20", "", "", "", "", t, true),
            "HTTP begin: 192.168.1.20   [19/Dec/2026:19:15:10 +0530] \"OPTIONS  HTTP/1.1\"");
}

// Durations are cut, not rounded: 59999 ms stays 59s. Leading zero units are dropped but inner
// ones stay, so 7201500 ms (2 h, 0 min, 1.5 s) gives 2h0m1s.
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
  // Each control byte turns into four visible characters, a backslash, x and two hex digits, so
  // the newline 0x0a reads \x0a in the log.
  EXPECT_EQ(EscapeLogText("a\nb\r\tc\x7f"), "a\\x0ab\\x0d\\x09c\\x7f");
  EXPECT_EQ(EscapeLogText("x\u2028y\u2029z\u0085"), "x\\u2028y\\u2029z\\u0085");
  EXPECT_EQ(EscapeLogText("café ✓"), "café ✓");  // other text as it is

  const common::Time t = common::Time::Date(2026, 1, 2, 3, 4, 5, 0, common::Location::UTC());
  // Logged query values are decoded, so %0D%0A would become a real line break followed by text
  // that looks like an end line. The device name below tries the same with a raw newline.
  httpd::Request r = MakeRequest("GET", "/a?x=1%0D%0AHTTP%20end:%20forged");
  const std::string line = AccessLogger::FormatLine(r, "1.2.3.4", "dev\nHTTP begin: x", "mia",
                                                    AccessLogger::LoggedURL(r), "", t, true);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_NE(line.find("dev\\x0aHTTP begin: x"), std::string::npos);
  EXPECT_NE(line.find("/a?x=1\\x0d\\x0aHTTP end: forged"), std::string::npos);
}

// ---- the middleware ---------------------------------------------------------------------------

// A token table over a database of its own: "good" is mia's (7) on tablet (3).
struct Tokens {
  // Named after the process id and the running test, so test processes running side by side do not
  // share a database.
  std::filesystem::path dir;
  std::unique_ptr<dbx::DB> db;
  auth::TokenTable table;

  // Needs a running test: current_test_info() is null outside one. The folder is emptied first, so
  // files left by an earlier run under the same name cannot mix with the fresh schema.
  Tokens() {
    dir = std::filesystem::temp_directory_path() /
          ("accesslog_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = dbx::OpenDB((dir / "assets.db").string(), nullptr);
    EXPECT_TRUE(opened);
    db = std::move(*opened);
    // Schema and rows go in through one callback, the schema first because the inserts need its
    // tables. The first failing statement ends it, and its error is reported by the check after
    // the call.
    Error e = db->InQuery([](const common::Context&, dbx::Tx& tx) -> Error {
      for (const std::string& s : migrations::SchemaStatements()) {
        if (Error se = tx.Exec(s).error(); se.Failed()) return se;
      }
      if (Error se = tx.Exec("INSERT INTO user (id, user_name, password, phone, email, "
                             "nick_name, home_dir, admin, status, create_time, "
                             "last_modified_time, last_login_time) "
                             "VALUES (7, 'mia', 'x', '', '', '', '/h', 1, 0, '', '', '')")
                         .error();
          se.Failed()) {
        return se;
      }
      if (Error se =
              tx.Exec("INSERT INTO device (id, user_id, device_name) VALUES (3, 7, 'tablet')")
                  .error();
          se.Failed()) {
        return se;
      }
      return tx
          .Exec(
              "INSERT INTO token (token, user_id, device_id, create_time, expire_time) "
              "VALUES ('good', 7, 3, '', ?)",
              common::FormatDBTime(common::Time::Now().Add(std::chrono::hours(24))))
          .error();
    });
    EXPECT_TRUE(e.IsNone()) << e.Text();
    // Load comes after the inserts because it fills the table from the database rows. The token
    // expires 24 hours ahead, so it stays valid for the whole test.
    EXPECT_TRUE(table.Load(common::Context::Background(), *db).IsNone());
  }
  // The destructor body runs before the members are destroyed, so without the reset the database
  // would still be open while its files are removed.
  ~Tokens() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

// The order of the members matters. `authn` holds pointers to `tokens.table` and `mainLog`, and
// `al` holds one to `authn`; destruction runs in reverse, so each user goes before what it points
// to.
struct Fixture {
  std::shared_ptr<Capture> access;
  std::shared_ptr<Capture> main;
  // Must stay below `main`: members are initialised in declaration order, and quietLogger assigns
  // to `main` through a reference.
  std::shared_ptr<logger::Logger> mainLog = quietLogger(main);
  Tokens tokens;
  std::unique_ptr<auth::Authenticator> authn;
  std::unique_ptr<AccessLogger> al;
  bool maintenance = false;

  Fixture() {
    auth::Authenticator::Options ao;
    ao.tokens = &tokens.table;
    ao.adminToken = "admintoken12";
    // Reads the flag at each call, so a test can switch maintenance on after the fixture is built.
    // The path must match exactly.
    ao.isMaintenance = [this](std::string_view path) {
      return maintenance && path == "/system/ccheck";
    };
    ao.main = mainLog.get();
    authn = std::make_unique<auth::Authenticator>(std::move(ao));
    AccessLogger::Options o;
    o.log = quietLogger(access);
    o.auth = authn.get();
    al = std::make_unique<AccessLogger>(std::move(o));
  }

  // Serves `r` through the middleware; `seen` gets the writer's identity as the handler saw it.
  struct Seen {
    bool called = false;
    bool wrapped = false;
    // A copy, so it can be examined after the request's writer is gone. Stays empty if the handler
    // did not run or its writer was not wrapped.
    std::optional<auth::Identity> identity;
  };
  // The handler flushes once when its writer is wrapped and writes only a non-empty `reply`. Tests
  // that count flushes rely on that single call.
  Seen serve(httpd::Request& r, FakeWriter& w, const std::string& reply = "") {
    Seen seen;
    httpd::Handler h = al->Middleware([&](httpd::ResponseWriter& rw, httpd::Request&) {
      seen.called = true;
      if (ResponseLogger* rl = AsResponseLogger(rw)) {
        seen.wrapped = true;
        seen.identity = rl->Identity();
        rl->Flush();
      }
      if (!reply.empty()) rw.Write(reply);
    });
    h(w, r);
    return seen;
  }
};

TEST(Middleware, HandlerGetsTheRequestsIdentity) {
  Fixture f;
  FakeWriter w1, w2;
  httpd::Request user = MakeRequest("GET", "/asset/7.jpg", "token=good");
  Fixture::Seen seen = f.serve(user, w1);
  ASSERT_TRUE(seen.wrapped && seen.identity);
  EXPECT_TRUE(seen.identity->IsUser());
  EXPECT_EQ(seen.identity->UserName(), "mia");
  EXPECT_EQ(seen.identity->DeviceID(), 3);
  httpd::Request bad = MakeRequest("GET", "/asset/7.jpg", "token=nope");
  seen = f.serve(bad, w2);
  ASSERT_TRUE(seen.identity);
  // A bad token does not stop the request in the middleware: the identity is recorded only inside
  // the handler, so having one proves that it ran.
  EXPECT_EQ(seen.identity->kind(), auth::Identity::Kind::Failed);
  // The failed token's names in the access log.
  EXPECT_NE(f.access->Messages().back().find(" - - ["), std::string::npos)
      << f.access->Messages().back();
}

// The token comes in the URL here: it still identifies mia on tablet, yet is absent from both
// logged lines. The end line adds status 200, which the handler never sets, the 5 bytes of "hello"
// and the duration.
TEST(Middleware, BeginAndEndLines) {
  Fixture f;
  FakeWriter w;
  httpd::Request r = MakeRequest("GET", "/asset/7.jpg?token=good&b=2");
  f.serve(r, w, "hello");
  ASSERT_EQ(f.access->Messages().size(), 2u);
  const std::string begin = f.access->Messages()[0];
  const std::string end = f.access->Messages()[1];
  EXPECT_EQ(begin.rfind("HTTP begin: 192.168.1.20 tablet mia [", 0), 0u) << begin;
  EXPECT_TRUE(begin.ends_with("] \"GET /asset/7.jpg?b=2 HTTP/1.1\"")) << begin;
  EXPECT_EQ(end.rfind("HTTP end: 192.168.1.20 tablet mia [", 0), 0u) << end;
  EXPECT_TRUE(end.ends_with("] \"GET /asset/7.jpg?b=2 HTTP/1.1\" 200 5 0s")) << end;
  EXPECT_EQ(end.find("good"), std::string::npos);
}

TEST(Middleware, EmptyReplyGetsLengthAndFlush) {
  Fixture f;
  FakeWriter w;
  httpd::Request r = MakeRequest("HEAD", "/user/token", "token=good");
  f.serve(r, w);
  EXPECT_EQ(w.header.Get("Content-Length"), "0");
  // The handler's flush and the final one.
  EXPECT_EQ(w.flushes, 2);
  EXPECT_TRUE(f.access->Messages().back().ends_with("\"HEAD /user/token HTTP/1.1\" 200 0 0s"));
}

// Even the handler's own Flush must not reach the underlying writer for a signed-in ping.
TEST(Middleware, KeepaliveRepliesAreNeverFlushed) {
  Fixture f;
  FakeWriter w;
  httpd::Request r = MakeRequest("GET", "/user/ping/30", "token=good");
  f.serve(r, w);
  EXPECT_EQ(w.flushes, 0);
  // An unauthenticated request there is flushed as usual.
  FakeWriter w2;
  // Same path without a token, which shows that the path alone does not suppress flushing.
  httpd::Request anon = MakeRequest("GET", "/user/ping/30");
  f.serve(anon, w2);
  EXPECT_EQ(w2.flushes, 2);
}

// The token is valid, yet the names and the URL stay blank. With no wrapper around the writer, the
// end line also stops at the closing quote, without status, length or duration.
TEST(Middleware, OptionsIsNeitherAuthenticatedNorWrapped) {
  Fixture f;
  FakeWriter w;
  httpd::Request r = MakeRequest("OPTIONS", "/login?token=good");
  Fixture::Seen seen = f.serve(r, w);
  EXPECT_TRUE(seen.called);
  EXPECT_FALSE(seen.wrapped);
  ASSERT_EQ(f.access->Messages().size(), 2u);
  EXPECT_TRUE(f.access->Messages()[0].starts_with("HTTP begin: 192.168.1.20   ["));
  EXPECT_TRUE(f.access->Messages()[0].ends_with("] \"OPTIONS  HTTP/1.1\""));
  EXPECT_TRUE(f.access->Messages()[1].ends_with("] \"OPTIONS  HTTP/1.1\""));
  EXPECT_TRUE(f.main->Messages().empty());
}

TEST(Middleware, MaintenanceGateRefusesOnlyItsPath) {
  Fixture f;
  f.maintenance = true;
  FakeWriter w;
  httpd::Request r = MakeRequest("POST", "/system/ccheck", "token=good");
  Fixture::Seen seen = f.serve(r, w);
  EXPECT_FALSE(seen.called);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "Service is in maintenance mode\n");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
  // Unlike in the 200 lines, the expected text has no space between the closing quote and 503.
  EXPECT_TRUE(f.access->Messages().back().ends_with("\"POST /system/ccheck HTTP/1.1\"503 0 0s"))
      << f.access->Messages().back();

  FakeWriter other;
  // The trailing slash makes this a different path for the gate, so the handler runs although
  // maintenance is still on.
  httpd::Request next = MakeRequest("GET", "/system/ccheck/", "token=good");
  EXPECT_TRUE(f.serve(next, other).called);
}

// The exception must pass through the middleware to the caller, and the end line must still be
// written, without status, length or duration. The handler is built here because the one in
// `serve` does not throw.
TEST(Middleware, EndLineAfterAnAbnormalEnd) {
  Fixture f;
  httpd::Handler h = f.al->Middleware(
      [](httpd::ResponseWriter&, httpd::Request&) { throw std::runtime_error("boom"); });
  FakeWriter w;
  httpd::Request r = MakeRequest("GET", "/x", "token=good");
  EXPECT_THROW(h(w, r), std::runtime_error);
  ASSERT_EQ(f.access->Messages().size(), 2u);
  EXPECT_TRUE(f.access->Messages()[1].ends_with("\"GET /x HTTP/1.1\"")) << f.access->Messages()[1];
}

}  // namespace
}  // namespace dirod::accesslog
