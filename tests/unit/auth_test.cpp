// Request authentication: where the token comes from, the admin allow list, the in-memory token
// table and how each write keeps it exact, the identity of each kind of request, and the
// per-address limit of password checks.
#include "common/auth/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/auth/slots.h"
#include "common/auth/tokens.h"
#include "common/errors.h"
#include "common/httpd/request.h"
#include "common/logger/logger.h"
#include "tests/unit/testdb.h"
#include "tests/unit/testutil.h"

namespace dirod::auth {
namespace {

using common::Error;

using testutil::MakeRequest;

// ---- getUserToken ---------------------------------------------------------------------------

TEST(GetUserToken, FirstFormThatMatchesWins) {
  // The JWT reader stands in for the signed-token check: only this text is a valid JWT.
  JWTTokenReader readJWT = [](std::string_view text) -> common::Result<std::string> {
    // The text after "Bearer" reaches the reader with its leading space, while a bare header
    // arrives unchanged, so the fake accepts both spellings of the same JWT.
    if (text == " good.jwt" || text == "good.jwt") return std::string("from-jwt");
    return Error::New("malformed token");
  };
  struct Case {
    const char* why;
    std::string target;
    std::string authorization;
    // An empty string and nullopt must stay apart: the header "token=" yields the token "", while
    // the query "?token=" yields no token at all.
    std::optional<std::string> token;  // nullopt: ErrInvalidToken
  };
  // Each row isolates one step of the search. For example "token=a=b" splits at '=' into three
  // parts, so the header is passed over and the query value "q" is taken.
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
    httpd::Request r = MakeRequest("GET", c.target, c.authorization);
    auto got = getUserToken(r, readJWT);
    if (c.token) {
      // A fatal check, because the next line dereferences the result. It leaves the whole test, so
      // the rows after a mismatch are not run.
      ASSERT_TRUE(got.has_value()) << c.why;
      EXPECT_EQ(*got, *c.token) << c.why;
    } else {
      ASSERT_FALSE(got.has_value()) << c.why;
      // Whatever went wrong inside, the caller sees one error: the reader's "malformed token" for
      // "Bearer bad.jwt" must come out as ErrInvalidToken too.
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
  // GET on "/user" passes by its exact entry, yet GET on "/user/bob" has only the "/user" prefix
  // to rely on, whose GET flag is off. An entry for a path therefore says nothing about the paths
  // below it, and both kinds need a row here when the list changes.
  const std::vector<Case> cases = {
      {"GET", "/user", true},
      {"PUT", "/user", true},
      {"POST", "/user", true},
      {"DELETE", "/user", true},
      {"DELETE", "/user/bob", true},  // flagged prefix
      {"DELETE", "/username", true},  // a plain text prefix, not a segment
      {"GET", "/user/bob", false},    // the GET flag is false
      {"POST", "/user/bob", false},
      {"GET", "/system", true},
      {"DELETE", "/system", false},      // exact entry without the method
      {"GET", "/system/status", false},  // the /system GET flag is false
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
      {"get", "/user", false},  // methods are compared exactly
      {"GET", "/log", false},
  };
  for (const Case& c : cases) {
    // The function takes the path first and the method second, the reverse of the fields in Case.
    // Both are strings, so swapped arguments would still compile.
    EXPECT_EQ(isURLAllowAdminToken(c.path, c.method), c.allowed) << c.method << " " << c.path;
  }
}

// ---- the token table
// -----------------------------------------------------------------------------

constexpr auto kDay = std::chrono::hours(24);

// Users mia (7) and ben (8) with their devices; mia holds "t-mia-tab" on tablet (3) and
// "t-mia-ph" on phone (4), ben "t-ben" on laptop (5); mia's laptop (6) has no token yet. Rows that
// must not resolve: a token of a device that is gone, an expired token and one whose expiry cannot
// be read.
class TokenTableTest : public testdb::SchemaDBTest {
 protected:
  TokenTableTest() : SchemaDBTest("auth_test") {}

  // Runs as part of SetUp and returns the first error. Expiry times lie one day to either side of
  // the current time, so the rows stay valid or expired on whatever day the test runs.
  Error Seed(dbx::Tx& tx) override {
    const std::string later = common::FormatDBTime(common::Time::Now().Add(kDay));
    const std::string past = common::FormatDBTime(common::Time::Now().Add(-kDay));
    const char* users =
        "INSERT INTO user (id, user_name, password, phone, email, nick_name, home_dir, admin, "
        "status, create_time, last_modified_time, last_login_time) VALUES "
        "(7, 'mia', 'x', '', '', '', '/h/mia', 1, 0, '', '', ''), "
        "(8, 'ben', 'x', '', '', '', '/h/ben', 1, 0, '', '', '')";
    if (Error e = tx.Exec(users).error(); e.Failed()) return e;
    if (Error e = tx.Exec("INSERT INTO device (id, user_id, device_name) VALUES "
                          "(3, 7, 'tablet'), (4, 7, 'phone'), (5, 8, 'laptop'), (6, 7, 'laptop')")
                      .error();
        e.Failed()) {
      return e;
    }
    const char* token =
        "INSERT INTO token (token, user_id, device_id, create_time, expire_time) "
        "VALUES (?, ?, ?, '', ?)";
    struct Row {
      const char* token;
      int64_t user;
      int64_t device;
      std::string expires;
    };
    // Device 99 has no row in the device table. The last two rows share ben's laptop (5) with
    // "t-ben" and differ from it only in the expiry, so the expiry alone decides that they do not
    // resolve.
    for (const Row& r : {Row{"t-mia-tab", 7, 3, later}, Row{"t-mia-ph", 7, 4, later},
                         Row{"t-ben", 8, 5, later}, Row{"t-gone-device", 8, 99, later},
                         Row{"t-expired", 8, 5, past}, Row{"t-bad-time", 8, 5, "soon"}}) {
      if (Error e = tx.Exec(token, r.token, r.user, r.device, r.expires).error(); e.Failed())
        return e;
    }
    return {};
  }

  // Counts rows in the database itself, independent of what the memory holds. The condition is
  // pasted into the SQL as it stands, so callers pass fixed test text with its own quotes. The
  // start value -1 cannot be mistaken for an empty result.
  int64_t Rows(const std::string& where) {
    int64_t n = -1;
    Must([&](const common::Context&, dbx::Tx& tx) {
      return tx.QueryRow("SELECT COUNT(*) FROM token WHERE " + where).Scan(n);
    });
    return n;
  }

  // GoogleTest builds a new fixture object for each test, so no token carries over from one test
  // to the next. Load has to run before the seeded rows can resolve.
  TokenTable table;
};

// Six token rows are seeded and three may remain. The size check at the end shows that the other
// three were left out of the memory and not merely refused by Resolve.
TEST_F(TokenTableTest, LoadKeepsWhatTheDatabaseWouldResolve) {
  ASSERT_TRUE(table.Load(common::Context::Background(), *db_).IsNone());
  EXPECT_EQ(table.Resolve("t-mia-tab"), (TokenOwner{7, "mia", 3, "tablet"}));
  EXPECT_EQ(table.Resolve("t-ben"), (TokenOwner{8, "ben", 5, "laptop"}));
  struct Case {
    const char* token;
    const char* why;
  };
  // "t-mia" begins both of mia's tokens, "t-mia-tab" and "t-mia-ph", so a lookup that matched less
  // than the whole text would be caught here.
  for (const Case& c : {Case{"t-gone-device", "its device row is gone"},
                        Case{"t-expired", "expired"}, Case{"t-bad-time", "unreadable expiry"},
                        Case{"t-mia", "a prefix"}, Case{"", "empty"}, Case{"nope", "unknown"}}) {
    EXPECT_FALSE(table.Resolve(c.token)) << c.why;
  }
  // No more than the table holds.
  EXPECT_EQ(table.Size(), 3u);
}

// The first Load fills the memory, then the dropped table makes the second one fail. A Load that
// cleared the memory before its query had succeeded would log everybody out on a database error,
// and the last check would catch it.
TEST_F(TokenTableTest, LoadFailureLeavesTheMemory) {
  ASSERT_TRUE(table.Load(common::Context::Background(), *db_).IsNone());
  Must([](const common::Context&, dbx::Tx& tx) { return tx.Exec("DROP TABLE token").error(); });
  EXPECT_FALSE(table.Load(common::Context::Background(), *db_).IsNone());
  EXPECT_TRUE(table.Resolve("t-ben"));
}

// Each kind of write: what resolves while its step is open, after it committed, and after it
// failed and rolled back.
TEST_F(TokenTableTest, EveryWriteKeepsTheMemoryExact) {
  // Each of the three live seeded tokens stands in either goneAtOnce or kept, so a write that
  // touches too much or too little shows up. Removals take effect before the commit and additions
  // after it, so while a step is open the memory refuses rather than admits.
  struct Case {
    const char* why;
    std::function<Error(dbx::Tx&, TokenWrites&)> write;
    std::vector<std::string> goneAtOnce;  // stop resolving inside the step
    std::vector<std::string> added;       // resolve after the commit only
    std::vector<std::string> kept;
  };
  // The tablet (3) already has a token and the laptop (6) has none, which gives the replacing and
  // the adding form of a login. The lambdas below hold references to both owners, so these must
  // outlive the case list.
  const TokenOwner miaTablet{7, "mia", 3, "tablet"};
  const TokenOwner miaLaptop{7, "mia", 6, "laptop"};
  const std::vector<Case> cases = {
      {"a login on a device with a token replaces it",
       [&](dbx::Tx& tx, TokenWrites& w) { return w.Store(tx, miaTablet, "t-new", kDay); },
       {"t-mia-tab"},
       {"t-new"},
       {"t-mia-ph", "t-ben"}},
      {"a login on a new device adds a token",
       [&](dbx::Tx& tx, TokenWrites& w) { return w.Store(tx, miaLaptop, "t-new", kDay); },
       {},
       {"t-new"},
       {"t-mia-tab", "t-mia-ph", "t-ben"}},
      {"a password change or user deletion drops all the user's tokens",
       [](dbx::Tx& tx, TokenWrites& w) { return w.DeleteUser(tx, 7); },
       {"t-mia-tab", "t-mia-ph"},
       {},
       {"t-ben"}},
      {"a login and a deletion of the same user in one step",
       [&](dbx::Tx& tx, TokenWrites& w) {
         // The deletion must also withdraw the addition that is still waiting for the commit.
         // "t-new" stands in none of the lists; if it stayed in the memory, the size comparison
         // with a fresh load would show it.
         if (Error e = w.Store(tx, miaLaptop, "t-new", kDay); e.Failed()) return e;
         return w.DeleteUser(tx, 7);
       },
       {"t-mia-tab", "t-mia-ph"},
       {},
       {"t-ben"}},
      {"a factory reset drops every token",
       [](dbx::Tx& tx, TokenWrites& w) { return w.DeleteAll(tx); },
       {"t-mia-tab", "t-mia-ph", "t-ben"},
       {},
       {}},
  };
  for (const Case& c : cases) {
    for (bool fail : {true, false}) {
      SCOPED_TRACE(std::string(c.why) + (fail ? " (rolled back)" : ""));
      // A fresh database state for each run: the seeded rows again.
      TearDown();
      // Calls stay paired: TearDown has just undone the previous SetUp, and GoogleTest's own
      // TearDown after the test undoes the last one made in this loop.
      SetUp();
      // The same table object serves all the runs, so this Load also has to discard what the run
      // before left, such as a committed "t-new".
      ASSERT_TRUE(table.Load(common::Context::Background(), *db_).IsNone());
      Error err = table.Write(common::Context::Background(), *db_,
                              [&](const common::Context&, dbx::Tx& tx, TokenWrites& w) -> Error {
                                if (Error e = c.write(tx, w); e.Failed()) return e;
                                // These checks are the EXPECT kind because a fatal ASSERT returns
                                // without a value, which does not compile in a lambda that returns
                                // Error.
                                for (const auto& t : c.goneAtOnce) EXPECT_FALSE(table.Resolve(t));
                                for (const auto& t : c.added) EXPECT_FALSE(table.Resolve(t));
                                // The write itself has succeeded by now; the error stands for a
                                // later statement of the same step. It forces a rollback, after
                                // which the memory must take back the removed tokens and forget
                                // the added ones.
                                if (fail) return Error::New("later statement failed");
                                return {};
                              });
      // In the committing run this also reports a write that failed by itself, since the error is
      // then set although none was asked for.
      EXPECT_EQ(err.Failed(), fail);
      for (const auto& t : c.goneAtOnce) {
        // The flag doubles as the expected value: after a rollback a removed token resolves again
        // and has its one row, after a commit it has neither.
        EXPECT_EQ(table.Resolve(t).has_value(), fail) << t;
        EXPECT_EQ(Rows("token = '" + t + "'"), fail ? 1 : 0) << t;
      }
      for (const auto& t : c.added) {
        EXPECT_EQ(table.Resolve(t).has_value(), !fail) << t;
        EXPECT_EQ(Rows("token = '" + t + "'"), fail ? 0 : 1) << t;
      }
      for (const auto& t : c.kept) EXPECT_TRUE(table.Resolve(t)) << t;
      // The memory and a fresh load agree.
      TokenTable reloaded;
      ASSERT_TRUE(reloaded.Load(common::Context::Background(), *db_).IsNone());
      // Catches tokens that no list names, which the checks by name above would miss.
      EXPECT_EQ(reloaded.Size(), table.Size());
    }
  }
}

// Store takes one of two ways, and they write the expiry with different offsets. Mia's tablet
// already has a token row, which is updated; ben's device 9 has none, so a row is inserted.
TEST_F(TokenTableTest, StoreUpdatesInUTCAndInsertsInLocalTime) {
  ASSERT_TRUE(table.Load(common::Context::Background(), *db_).IsNone());
  ASSERT_TRUE(
      table
          .Write(common::Context::Background(), *db_,
                 [](const common::Context&, dbx::Tx& tx, TokenWrites& w) -> Error {
                   if (Error e = w.Store(tx, {7, "mia", 3, "tablet"}, "t-up", kDay); e.Failed()) {
                     return e;
                   }
                   return w.Store(tx, {8, "ben", 9, "tv"}, "t-in", kDay);
                 })
          .IsNone());
  std::string updated, inserted;
  Must([&](const common::Context&, dbx::Tx& tx) {
    if (Error e = tx.QueryRow("SELECT expire_time FROM token WHERE token = 't-up'").Scan(updated);
        e.Failed()) {
      return e;
    }
    return tx.QueryRow("SELECT expire_time FROM token WHERE token = 't-in'").Scan(inserted);
  });
  EXPECT_TRUE(updated.ends_with("+00:00")) << updated;
  EXPECT_TRUE(inserted.ends_with("+05:30")) << inserted;  // the test zone, Asia/Kolkata
  // The update reused the tablet's row: a second row beside the old one would make this 2.
  EXPECT_EQ(Rows("user_id = 7 AND device_id = 3"), 1);
}

TEST_F(TokenTableTest, ExpiredTokensStopResolvingWithoutAWrite) {
  common::Time now = common::Time::Now();
  // The table asks this function for the time, and the lambda reads the local variable by
  // reference, so assigning to it moves the table's clock without any waiting.
  TokenTable clocked([&] { return now; });
  ASSERT_TRUE(clocked.Load(common::Context::Background(), *db_).IsNone());
  EXPECT_TRUE(clocked.Resolve("t-ben"));
  // The seeded expiry is 24 hours after a moment slightly before this test read the clock. 24
  // hours and one second later is therefore past it for certain.
  now = now.Add(kDay + std::chrono::seconds(1));
  EXPECT_FALSE(clocked.Resolve("t-ben"));
}

// ---- the identity of a request
// -------------------------------------------------------------------

constexpr const char* kAdmin = "admintoken12";

// Puts an Authenticator on top of the loaded token table, with a fake JWT reader and a captured
// log, so that a request can be followed from its header to its identity and its warnings.
class AuthenticateTest : public TokenTableTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the database and the seeded rows that the Load on the next line
    // reads.
    TokenTableTest::SetUp();
    ASSERT_TRUE(table.Load(common::Context::Background(), *db_).IsNone());
    log = std::make_shared<logger::Logger>(logger::Level::Trace);
    log->SetStderr(false);
    cap = std::make_shared<testutil::LogCapture>(std::vector<logger::Level>{
        logger::Level::Warning, logger::Level::Info, logger::Level::Debug});
    log->AddHook(cap);
    Authenticator::Options o;
    o.tokens = &table;
    o.adminToken = kAdmin;
    o.main = log.get();
    // Compares the whole path, so "/system/ccheck/" with a trailing slash is not a maintenance
    // request. The gate test relies on this.
    o.isMaintenance = [](std::string_view path) { return path == "/system/ccheck"; };
    // A JWT only carries the text of a token, which must still be found in the table. "
    // jwt-of-nobody" is readable but names a token that nobody holds, so the request fails one
    // step later than a malformed one. The leading space is what remains after "Bearer".
    o.readJWT = [](std::string_view text) -> common::Result<std::string> {
      if (text == " jwt-of-ben") return std::string("t-ben");
      if (text == " jwt-of-nobody") return std::string("nope");
      return Error::New("malformed token");
    };
    authn = std::make_unique<Authenticator>(std::move(o));
  }

  // Members are destroyed in reverse order, so authn, which was given a raw pointer to the logger,
  // goes before log. The token table it also points to lives in the base class and outlives both.
  std::shared_ptr<logger::Logger> log;
  std::shared_ptr<testutil::LogCapture> cap;
  std::unique_ptr<Authenticator> authn;
};

TEST_F(AuthenticateTest, EachKindOfRequest) {
  using Kind = Identity::Kind;
  struct Case {
    const char* why;
    std::string method;
    std::string target;
    std::string authorization;
    // The kind, not the error, separates a request without a token from one with a bad token:
    // Anonymous and Failed can both carry ErrInvalidToken.
    Kind kind;
    int64_t userID;
    // An anonymous request has an empty log name, while failed and admin requests use "-". The log
    // lines differ accordingly.
    std::string_view logUser;
    Error err;
  };
  const std::string admin = std::string("token=") + kAdmin;
  // The admin token is recognised only as a whole. "admintoken1", one character short, is treated
  // as an unknown user token and gives ErrInvalidToken, whereas the full token on a path off its
  // list gives ErrInvalidAdminToken.
  const std::vector<Case> cases = {
      {"no token", "GET", "/asset/7.jpg", "", Kind::Anonymous, 0, "", common::ErrInvalidToken},
      {"a user's token", "GET", "/asset/7.jpg", "token=t-mia-tab", Kind::User, 7, "mia", {}},
      {"a token in the query", "GET", "/asset/7.jpg?token=t-ben", "", Kind::User, 8, "ben", {}},
      {"a JWT naming a token", "GET", "/me", "Bearer jwt-of-ben", Kind::User, 8, "ben", {}},
      {"a JWT naming no token", "GET", "/me", "Bearer jwt-of-nobody", Kind::Failed, 0, "-",
       common::ErrInvalidToken},
      {"an unknown token", "GET", "/asset/7.jpg", "token=nope", Kind::Failed, 0, "-",
       common::ErrInvalidToken},
      {"an expired token", "GET", "/asset/7.jpg", "token=t-expired", Kind::Failed, 0, "-",
       common::ErrInvalidToken},
      {"the admin token on its list", "DELETE", "/user/bob", admin, Kind::Admin, 0, "-", {}},
      {"the admin token off its list", "GET", "/system/status", admin, Kind::Failed, 0, "-",
       common::ErrInvalidAdminToken},
      {"a prefix of the admin token", "GET", "/system", "token=admintoken1", Kind::Failed, 0, "-",
       common::ErrInvalidToken},
  };
  for (const Case& c : cases) {
    httpd::Request r = MakeRequest(c.method, c.target, c.authorization);
    const Identity id = authn->Authenticate(r).identity;
    EXPECT_EQ(id.kind(), c.kind) << c.why;
    EXPECT_EQ(id.UserID(), c.userID) << c.why;
    EXPECT_EQ(id.LogUserName(), c.logUser) << c.why;
    EXPECT_TRUE(id.Err().SameAs(c.err))
        << c.why << ": " << (id.Err().Failed() ? id.Err().Text() : "none");
  }
}

TEST_F(AuthenticateTest, MaintenanceGateAndWarnings) {
  httpd::Request gated = MakeRequest("POST", "/system/ccheck", "token=t-ben");
  EXPECT_TRUE(authn->Authenticate(gated).maintenance);
  httpd::Request open = MakeRequest("POST", "/system/ccheck/", "token=t-ben");
  EXPECT_FALSE(authn->Authenticate(open).maintenance);

  // Drains the capture, so the exact list below covers only the four requests of the loop.
  cap->Take();
  for (auto [m, target, a] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/asset/7.jpg", ""},
           {"POST", "/album", "token=nope"},
           {"GET", "/system/status", std::string("token=") + kAdmin},
           {"GET", "/system", ""}}) {  // no warning: on the admin token's allow list
    httpd::Request r = MakeRequest(m, target, a);
    (void)authn->Authenticate(r);
  }
  // Four requests give three messages. The dashes after the address follow the log name: two for
  // the anonymous request with its empty name, four for the failed ones with "-".
  EXPECT_EQ(cap->Messages(),
            (std::vector<std::string>{
                "192.168.1.20--: while validating token access [GET] /asset/7.jpg: Invalid Token",
                "192.168.1.20----: invalid token access [POST] /album",
                "192.168.1.20----: admin token try to access unauthorized url /system/status"}));
  // The third request did send the admin token, so this shows that its warning reports the path
  // and leaves the token out.
  for (const std::string& line : cap->Messages()) EXPECT_EQ(line.find(kAdmin), std::string::npos);
}

// ---- the per-address limit
// -----------------------------------------------------------------------

TEST(AddressSlots, TwoPerAddressOthersWaitTheirTurn) {
  AddressSlots slots(2);
  const common::Context bg = common::Context::Background();
  // The slots sit behind unique_ptr so that reset() can give each one back at a chosen moment
  // instead of at the end of the scope.
  auto a1 = std::make_unique<AddressSlots::Slot>(slots.Acquire(bg, "10.0.0.1"));
  auto a2 = std::make_unique<AddressSlots::Slot>(slots.Acquire(bg, "10.0.0.1"));
  ASSERT_TRUE(*a1 && *a2);
  EXPECT_EQ(slots.Holding("10.0.0.1"), 2);

  // A third of the same address waits; another address does not.
  std::atomic<bool> third{false};
  std::thread waiter([&] {
    // Blocks until a1 is released below. The slot is a local, so it is given back when the lambda
    // returns, before join() comes back.
    AddressSlots::Slot s = slots.Acquire(bg, "10.0.0.1");
    third = static_cast<bool>(s);
  });
  {
    // If addresses shared one count, this call would never return, because the thread that has to
    // release a1 is the one waiting here.
    AddressSlots::Slot other = slots.Acquire(bg, "10.0.0.2");
    EXPECT_TRUE(other);
  }
  // Gives the waiter time to reach Acquire. However slow the machine is, a correct limit cannot
  // fail the next check, since no slot is freed before a1.reset().
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third);
  a1.reset();  // a holder leaves: the waiter's turn
  waiter.join();
  EXPECT_TRUE(third);
  a2.reset();
  EXPECT_EQ(slots.Holding("10.0.0.1"), 0);

  // A waiter whose context ends gives up without a slot and without taking a turn away.
  AddressSlots::Slot h1 = slots.Acquire(bg, "10.0.0.1");
  AddressSlots::Slot h2 = slots.Acquire(bg, "10.0.0.1");
  auto [ctx, cancel] = common::Context::WithCancel(bg);
  std::thread quitter([&, c = ctx] { EXPECT_FALSE(slots.Acquire(c, "10.0.0.1")); });
  // Lets the quitter start waiting, so that the cancel ends a wait already under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel();
  quitter.join();
  std::atomic<bool> next{false};
  // h1 and h2 fill the limit, so this thread waits until the slot moved out of h1 is destroyed at
  // the end of the next block. If the quitter's abandoned turn were still queued, the freed slot
  // could go to it and the join would hang.
  std::thread after([&] { next = static_cast<bool>(slots.Acquire(bg, "10.0.0.1")); });
  { AddressSlots::Slot gone = std::move(h1); }
  after.join();
  EXPECT_TRUE(next);
}

// Many threads of one address: never more than two inside at once.
TEST(AddressSlots, NeverMoreThanTheLimitAtOnce) {
  AddressSlots slots(2);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        AddressSlots::Slot s = slots.Acquire(common::Context::Background(), "10.0.0.1");
        const int n = ++inside;
        int m = most.load();
        // Raises the maximum to n without a lock. A failed exchange reloads m, so the loop ends
        // once this thread has stored n or another has stored at least as much.
        while (n > m && !most.compare_exchange_weak(m, n)) {
        }
        // Holding the slot for a moment makes the threads overlap; without it two holders might
        // never meet and the maximum could stay at 1.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Counts down while the slot is still held. If the slot went first, the next thread could
        // count itself in too early and a correct limit would appear to reach 3.
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Equality checks both directions: no third holder got in, and two really were inside together
  // during the 320 acquisitions.
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(slots.Holding("10.0.0.1"), 0);
}

}  // namespace
}  // namespace dirod::auth
