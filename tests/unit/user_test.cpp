/*
 * Checks user records, password hashing, credential parsing and the login path against a database
 * with the real schema. MakeUser stores accounts, and Login turns a password into a token that
 * lands both in the token rows and in the fixture's in-memory table. Validate asks that table,
 * while ValidateFresh loads a new one from the database, so together they show whether memory and
 * storage agree. Rows changed by raw SQL bypass the in-memory table, so tests that do this to
 * tokens or devices must use ValidateFresh afterwards.
 */
#include "common/user/user.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/user/password.h"
#include "tests/unit/testdb.h"

using namespace dirod;
using common::Error;
namespace fs = std::filesystem;

namespace {

// Thirty days, so no token runs out while a test is running; the expiry test writes its own times
// into the row.
constexpr auto kLifetime = std::chrono::hours(24 * 30);

std::string base64(std::string_view s) {
  std::string out;
  json::AppendBase64(out, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  return out;
}

// Exactly 32 lower-case hex digits; an upper-case digit fails.
bool isLoginToken(const std::string& t) {
  if (t.size() != 32) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A database with the daemon's real schema in a temporary folder.
class UserTest : public testdb::SchemaDBTest {
 protected:
  UserTest() : SchemaDBTest("user_test") {}

  // Hands the step's error back to the caller, for steps that are expected to fail.
  Error Run(const dbx::Step& step) { return db_->InQuery(step); }

  // The query must give a single integer, which may be a column such as status as well as a count.
  // The -1 keeps an unread result from passing for zero.
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    Must([&](const common::Context&, dbx::Tx& tx) { return tx.QueryRow(sql).Scan(n); });
    return n;
  }
  std::string Text(const std::string& sql) {
    std::string s;
    Must([&](const common::Context&, dbx::Tx& tx) { return tx.QueryRow(sql).Scan(s); });
    return s;
  }

  // CreateUser fills in the new ID, so the returned record can be used for lookups by ID. Of the
  // flag words used in these tests, 2 and 6 count as bot users, while 0 and 1 do not.
  user::User MakeUser(const std::string& name, const std::string& password, int64_t flag = 1) {
    user::User u;
    u.Name = name;
    u.Password = password;
    u.HomeDir = "/home/" + name;
    u.SetAdminFlag(flag);
    Must([&](const common::Context& ctx, dbx::Tx& tx) {
      return user::CreateUser(tx, u, *user::HashForStore(u.Password), "");
    });
    return u;
  }

  // Uses the fixture's token table, so Validate sees a new token at once. The default limits carry
  // no address slots; the test about waiting for a slot passes its own.
  common::Result<user::LoginResp> Login(const std::string& name, const std::string& password,
                                        const std::string& device,
                                        const user::LoginLimits& limits = {}) {
    return user::Login(common::Context::Background(), *db_, tokens, name, password, device,
                       kLifetime, limits);
  }

  // The token's owner as the memory has it; dbx::ErrNoRows when it does not resolve.
  common::Result<auth::TokenOwner> Validate(const std::string& token) {
    auto owner = tokens.Resolve(token);
    if (!owner) return dbx::ErrNoRows;
    return *owner;
  }
  // The same, as a table loaded afresh from the database sees it.
  common::Result<auth::TokenOwner> ValidateFresh(const std::string& token) {
    auth::TokenTable fresh;
    // A failed load is returned as its own error, so that a database problem is not mistaken for a
    // token that does not resolve.
    if (Error e = fresh.Load(common::Context::Background(), *db_); e.Failed()) return e;
    auto owner = fresh.Resolve(token);
    if (!owner) return dbx::ErrNoRows;
    return *owner;
  }

  // Changes only through calls that are handed this table, such as Login and Write. SQL run
  // directly on the token rows leaves it as it was.
  auth::TokenTable tokens;
};

}  // namespace

// A name is an ASCII letter followed by letters, digits, "-" or "_", 32 characters at most. The
// lengths 1 and 32 pass, 0 and 33 fail.
TEST(UserNameRule, Validate) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The escaped bytes are accented letters in UTF-8, which do not count as letters here. The
  // trailing newline must fail too, so the rule has to cover the string to its very end.
  const Case cases[] = {
      {"a", true},      {std::string(32, 'b'), true},
      {"Ab_9-x", true}, {std::string(33, 'b'), false},
      {"9abc", false},  {"_abc", false},
      {"-abc", false},  {"", false},
      {"a b", false},   {"\xc3\xa9t\xc3\xa9", false},
      {"abc\n", false},
  };
  for (const Case& c : cases) {
    user::User u;
    u.Name = c.name;
    Error e = u.Validate();
    EXPECT_EQ(e.IsNone(), c.valid) << "\"" << c.name << "\"";
    if (e.Failed()) {
      EXPECT_EQ(e.Text(), "Invalid name (" + c.name +
                              "): must start with alphabet, and following by alpha-number or - "
                              "or _.");
      // The error is built around the offending name and is not the sentinel, so a caller cannot
      // recognise it by comparing with ErrInvalidName.
      EXPECT_FALSE(e.SameAs(common::ErrInvalidName));
    }
  }
}

TEST(UserRecord, JsonInFieldOrder) {
  user::User u;
  u.ID = 1;
  u.Name = "alice";
  u.HomeDir = "/home/alice";
  u.BotUser = true;
  // The flag word has no field of its own in the expected JSON. An unset Keepalive is left out
  // altogether, whereas unset Metadatas are written as null.
  u.SetAdminFlag(6);
  EXPECT_EQ(*json::Marshal(u),
            R"({"ID":1,"Status":0,"Name":"alice","Password":"","Phone":"","Email":"",)"
            R"("NickName":"","HomeDir":"/home/alice","BackupDir":"","SubDomain":"",)"
            R"("LastLogin":"","BotUser":true,"Metadatas":null})");

  // Keys match their fields regardless of case ("name", "PASSWORD"), and a key without a field is
  // skipped without an error.
  auto in = json::Unmarshal<user::User>(
      R"({"name":"bob","PASSWORD":"pw","Metadatas":{"k":[1,"x<",null],"a":{"z":1.5,"b":true}},)"
      R"("Keepalive":{"phone":{"IP":"1.2.3.4","Port":80,"LastSeen":"t"}},"unknown":3})");
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->Name, "bob");
  EXPECT_EQ(in->Password, "pw");
  // Metadata objects come out with sorted keys at each level: "k" before "a" in the input becomes
  // "a" before "k", and "z","b" becomes "b","z". The "<" is written as an escape, while numbers,
  // booleans and null keep their types.
  EXPECT_EQ(*json::Marshal(*in),
            R"({"ID":0,"Status":0,"Name":"bob","Password":"pw","Phone":"","Email":"",)"
            R"("NickName":"","HomeDir":"","BackupDir":"","SubDomain":"","LastLogin":"",)"
            R"("Keepalive":{"phone":{"IP":"1.2.3.4","Port":80,"LastSeen":"t"}},"BotUser":false,)"
            R"("Metadatas":{"a":{"b":true,"z":1.5},"k":[1,"x\u003c",null]}})");
  // A value of the wrong type fails the whole parse instead of leaving the field at zero.
  EXPECT_FALSE(json::Unmarshal<user::User>(R"({"ID":"one"})"));
}

TEST(Password, HashAndCheck) {
  auto h = user::HashPassword("secret");
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_TRUE(user::IsPasswordHash(*h));
  // "$y$" is the yescrypt prefix in crypt's format, the scheme new hashes are made with.
  EXPECT_TRUE(h->starts_with("$y$"));
  auto h2 = user::HashPassword("secret");
  ASSERT_TRUE(h2);
  EXPECT_NE(*h, *h2) << "each hash has its own salt";

  EXPECT_EQ(user::CheckPassword(*h, "secret"), user::PasswordMatch::kYes);
  EXPECT_EQ(user::CheckPassword(*h, "secret "), user::PasswordMatch::kNo);
  EXPECT_EQ(user::CheckPassword(*h, ""), user::PasswordMatch::kNo);
  // The length 8 is needed to get the zero byte and the "x" into the string. crypt reads C strings
  // and would stop after "secret", so a password holding a zero byte has to be refused, or it
  // would match the shorter one.
  EXPECT_EQ(user::CheckPassword(*h, std::string("secret\0x", 8)), user::PasswordMatch::kNo);
  // A plain stored value is the password itself.
  EXPECT_EQ(user::CheckPassword("secret", "secret"), user::PasswordMatch::kYesUpgrade);
  EXPECT_EQ(user::CheckPassword("secret", "secreT"), user::PasswordMatch::kNo);
  EXPECT_EQ(user::CheckPassword("secret", "secret2"), user::PasswordMatch::kNo);
  EXPECT_FALSE(user::IsPasswordHash("secret"));
  // The prefix alone does not make a hash: cut to 59 characters, the value is no longer
  // recognised.
  EXPECT_FALSE(user::IsPasswordHash(h->substr(0, 59)));
}

// A bcrypt value as older versions stored it (cost 4, to keep the test quick).
std::string bcryptOf(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libxcrypt draws the salt's randomness itself.
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
  // The braces zero the structure, which crypt_rn expects before its first use.
  struct crypt_data data {};
  const char* h = crypt_rn(password.c_str(), salt, &data, sizeof data);
  EXPECT_NE(h, nullptr);
  // The result points into the local data, so it must be copied into a string before the function
  // returns.
  return h == nullptr ? std::string() : std::string(h);
}

// Two 200-byte texts that agree in their first 72 bytes, as the web page's hex-written key
// derivations do.
const std::string kLongRight = std::string(72, 'a') + std::string(128, 'r');
const std::string kLongWrong = std::string(72, 'a') + std::string(128, 'w');

TEST(Password, EveryByteCountsAndBcryptOnlyForShortTexts) {
  using M = user::PasswordMatch;
  auto yes = user::HashPassword(kLongRight);
  ASSERT_TRUE(yes);
  // 72 bytes is the most that bcrypt reads of a password, so this is the longest text it can check
  // in full.
  const std::string shortText(72, 's');
  const std::string bcryptShort = bcryptOf(shortText);
  // bcrypt sees only the 72 letters "a" here, so this hash would fit kLongWrong just as well as
  // kLongRight. That is why CheckPassword has to say no to both.
  const std::string bcryptLong = bcryptOf(kLongRight);
  // If this value were not recognised as a hash, it would be compared as a plain stored password
  // and the bcrypt cases would test something else.
  ASSERT_TRUE(user::IsPasswordHash(bcryptShort)) << bcryptShort;
  struct Case {
    const char* why;
    std::string stored;
    std::string password;
    M want;
  };
  const Case cases[] = {
      {"yescrypt: the right long text", *yes, kLongRight, M::kYes},
      {"yescrypt: same first 72 bytes", *yes, kLongWrong, M::kNo},
      {"bcrypt: 72 bytes, upgraded", bcryptShort, shortText, M::kYesUpgrade},
      {"bcrypt: 72 bytes, wrong", bcryptShort, std::string(72, 't'), M::kNo},
      {"bcrypt: 73 bytes matching on its first 72", bcryptShort, shortText + "x", M::kNo},
      {"bcrypt: never for a long text, even its own", bcryptLong, kLongRight, M::kNo},
      {"bcrypt: never for a long text sharing the prefix", bcryptLong, kLongWrong, M::kNo},
  };
  for (const Case& c : cases) EXPECT_EQ(user::CheckPassword(c.stored, c.password), c.want) << c.why;

  // What libxcrypt cannot hash is refused, never cut short.
  EXPECT_TRUE(user::HashPassword(std::string(user::kMaxPasswordBytes, 'x')));
  // The limit is inclusive: a password of exactly kMaxPasswordBytes is hashed, one byte more is
  // refused.
  const std::string tooLong(user::kMaxPasswordBytes + 1, 'x');
  EXPECT_FALSE(user::HashPassword(tooLong));
  EXPECT_EQ(user::CheckPassword(*yes, tooLong), M::kNo);
  // The limit also holds for plain stored values: identical texts do not match when they are too
  // long.
  EXPECT_EQ(user::CheckPassword(tooLong, tooLong), M::kNo);
}

// The decoded text is split at its first two colons and the rest is the device name:
// "alice:pw:my:phone:1" gives "alice", "pw" and "my:phone:1". It follows that a user name or
// password cannot contain a colon. The parts may be empty, but both colons must be there.
TEST(GetUserLogin, BasicCredentials) {
  struct Case {
    const char* why;
    std::string header;
    std::string user, password, device;  // on success
    Error error;                         // the sentinel expected, or none for success
    bool anyError = false;               // some other failure
  };
  const Case cases[] = {
      {"three parts", "Basic " + base64("alice:pw:phone"), "alice", "pw", "phone", {}},
      {"device keeps further colons",
       "Basic " + base64("alice:pw:my:phone:1"),
       "alice",
       "pw",
       "my:phone:1",
       {}},
      {"empty parts", "Basic " + base64("::"), "", "", "", {}},
      {"no device part", "Basic " + base64("alice:pw"), "", "", "", common::ErrInvalidPasswd},
      {"no colon", "Basic " + base64("alice"), "", "", "", common::ErrInvalidPasswd},
      {"lower-case scheme", "basic " + base64("alice:pw:phone"), "", "", "",
       common::ErrNotImplementedFormat},
      {"no header", "", "", "", "", common::ErrNotImplementedFormat},
      {"a token instead", "token=abc", "", "", "", common::ErrNotImplementedFormat},
      {"not base64", "Basic %%%", "", "", "", {}, true},
  };
  for (const Case& c : cases) {
    auto r = user::GetUserLogin(c.header);
    if (c.error.Failed() || c.anyError) {
      ASSERT_FALSE(r) << c.why;
      if (c.error.Failed()) {
        EXPECT_TRUE(r.error().SameAs(c.error)) << c.why << ": " << r.error().Text();
      }
      // A failed result holds no value, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r) << c.why << ": " << r.error().Text();
    EXPECT_EQ(r->UserName, c.user) << c.why;
    EXPECT_EQ(r->Password, c.password) << c.why;
    EXPECT_EQ(r->DeviceName, c.device) << c.why;
  }
}

TEST_F(UserTest, CreateGetListCount) {
  // Together with robot, carol and bot this makes four users with the flag words 1, 6, 0 and 2;
  // the counts and the listing further down depend on exactly this set.
  user::User alice = MakeUser("alice", "pw1");
  EXPECT_GT(alice.ID, 0);
  user::User robot;
  robot.Name = "robot";
  robot.HomeDir = "/home/robot";
  robot.SetAdminFlag(6);
  robot.Metadatas = std::map<std::string, user::JSONValue>{{"k", user::JSONValue{"v"}}};
  // robot has no password, and the result of HashForStore is used without a check, so it must give
  // a value for the empty text as well.
  Must([&](const common::Context& ctx, dbx::Tx& tx) {
    return user::CreateUser(tx, robot, *user::HashForStore(robot.Password), "");
  });
  MakeUser("carol", "pw", 0);
  MakeUser("bot", "pw", 2);

  // A taken name inserts nothing.
  user::User again;
  again.Name = "alice";
  // Run is used because this step is expected to fail; the count of four then shows that no row
  // was added.
  Error dup = Run([&](const common::Context& ctx, dbx::Tx& tx) {
    return user::CreateUser(tx, again, *user::HashForStore(again.Password), "");
  });
  EXPECT_TRUE(dup.SameAs(common::ErrDuplicate)) << dup.Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user"), 4);

  // Stored: the hash, status 0, three UTC times.
  const std::string stored = Text("SELECT password FROM user WHERE user_name = 'alice'");
  EXPECT_TRUE(user::IsPasswordHash(stored));
  EXPECT_EQ(Count("SELECT status FROM user WHERE user_name = 'alice'"), 0);
  // The suffix tells UTC from local time because the tests run in a zone with a different offset,
  // +05:30.
  for (const char* col : {"create_time", "last_modified_time", "last_login_time"}) {
    EXPECT_TRUE(Text(std::string("SELECT ") + col + " FROM user WHERE user_name = 'alice'")
                    .ends_with("+00:00"))
        << col;
  }

  // A reader's error is returned from the step before its value is touched, so Must reports it and
  // the missing value is not dereferenced.
  Must([&](const common::Context& ctx, dbx::Tx& tx) {
    auto g = user::Get(tx, alice.ID);
    if (!g) return g.error();
    // Get leaves the password empty although a hash is stored, and gives no LastLogin. Its
    // Metadatas are null for a user without any, where GetByName and ListUsers give an empty map,
    // so callers have to cope with both.
    EXPECT_EQ(*json::Marshal(*g),
              R"({"ID":)" + std::to_string(alice.ID) +
                  R"(,"Status":0,"Name":"alice","Password":"","Phone":"","Email":"",)"
                  R"("NickName":"","HomeDir":"/home/alice","BackupDir":"","SubDomain":"",)"
                  R"("LastLogin":"","BotUser":false,"Metadatas":null})");
    auto byName = user::GetByName(tx, "alice");
    if (!byName) return byName.error();
    EXPECT_EQ(byName->ID, alice.ID);
    EXPECT_TRUE(byName->Metadatas && byName->Metadatas->empty()) << "GetByName gives {}";
    auto r = user::Get(tx, robot.ID);
    if (!r) return r.error();
    EXPECT_TRUE(r->BotUser);
    EXPECT_TRUE(r->IsChromecast());
    EXPECT_EQ(*json::Marshal(r->Metadatas), R"({"k":"v"})");
    auto home = user::GetHomedir(tx, alice.ID);
    EXPECT_EQ(home.value_or(""), "/home/alice");
    return Error();
  });

  // Absent users: ErrNotExistUser from the readers that say so, no-rows from the others.
  Must([&](const common::Context& ctx, dbx::Tx& tx) {
    EXPECT_TRUE(user::Get(tx, 999).error().SameAs(common::ErrNotExistUser));
    EXPECT_TRUE(user::GetByName(tx, "nobody").error().SameAs(common::ErrNotExistUser));
    EXPECT_TRUE(user::GetUserID(tx, "nobody").error().SameAs(common::ErrNotExistUser));
    EXPECT_TRUE(user::IsExistByID(tx, 999).error().SameAs(common::ErrNotExistUser));
    EXPECT_TRUE(common::IsErrNoRows(user::GetHomedir(tx, 999).error()));
    return Error();
  });

  // Ordered by name; flag words 1, 6, 0, 2: two users are not bots.
  Must([&](const common::Context& ctx, dbx::Tx& tx) {
    auto list = user::ListUsers(tx);
    if (!list) return list.error();
    std::vector<std::string> names;
    for (const auto& u : list->Users) names.push_back(u.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"alice", "bot", "carol", "robot"}));
    // The column holds "+00:00" while the listing ends in "Z": ListUsers reads the stored time and
    // writes it in another layout.
    EXPECT_TRUE(list->Users[0].LastLogin.ends_with("Z"));
    EXPECT_TRUE(list->Users[0].Password.empty());
    EXPECT_TRUE(list->Users[0].Metadatas && list->Users[0].Metadatas->empty());
    // With false only the users who are not bots are counted, alice and carol; with true all four.
    EXPECT_EQ(user::Counts(tx, false).value_or(-1), 2);
    EXPECT_EQ(user::Counts(tx, true).value_or(-1), 4);
    return Error();
  });

  // A login time that no layout reads leaves LastLogin empty; the user stays listed.
  Must([&](const common::Context&, dbx::Tx& tx) {
    return tx.Exec("UPDATE user SET last_login_time = 'yesterday' WHERE user_name = 'bot'").error();
  });
  Must([&](const common::Context& ctx, dbx::Tx& tx) {
    auto list = user::ListUsers(tx);
    if (!list) return list.error();
    EXPECT_EQ(list->Users.size(), 4u);
    EXPECT_EQ(list->Users[1].Name, "bot");
    EXPECT_EQ(list->Users[1].LastLogin, "");
    return Error();
  });
}

// An update changes only what the record carries: empty fields keep their columns, and metadata is
// written only when there is more than one entry.
TEST_F(UserTest, UpdateUser) {
  user::User alice = MakeUser("alice", "old");
  Must([&](const common::Context&, dbx::Tx& tx) {
    // A known value is put in place so that an overwrite can be told from an untouched column.
    return tx.Exec("UPDATE user SET metadata = '{\"keep\":1}' WHERE id = ?", alice.ID).error();
  });
  // The records carry no ID, so UpdateUser has to find the row by its name.
  auto update = [&](user::User u) {
    u.Name = "alice";
    Must([&](const common::Context& ctx, dbx::Tx& tx) {
      return user::UpdateUser(tx, u, *user::HashForStore(u.Password));
    });
  };
  // Kept for comparison: the first update has an empty password, and although HashForStore is
  // still called for it, the stored hash must stay as it is.
  const std::string hashBefore = Text("SELECT password FROM user WHERE user_name = 'alice'");

  user::User one;
  one.Metadatas = std::map<std::string, user::JSONValue>{{"a", user::JSONValue{1}}};
  one.Email = "a@example.com";
  update(one);
  EXPECT_EQ(Text("SELECT metadata FROM user WHERE user_name = 'alice'"), R"({"keep":1})")
      << "one entry leaves the metadata alone";
  EXPECT_EQ(Text("SELECT email FROM user WHERE user_name = 'alice'"), "a@example.com");
  EXPECT_EQ(Text("SELECT password FROM user WHERE user_name = 'alice'"), hashBefore);
  // The modification time is local time (this test runs in +05:30).
  EXPECT_FALSE(
      Text("SELECT last_modified_time FROM user WHERE user_name = 'alice'").ends_with("+00:00"));

  // Two entries replace the stored object as a whole; "keep" is gone afterwards, not merged with
  // the new keys.
  user::User two;
  two.Metadatas = std::map<std::string, user::JSONValue>{{"a", user::JSONValue{1}},
                                                         {"b", user::JSONValue{"x"}}};
  two.Password = "new";
  update(two);
  EXPECT_EQ(Text("SELECT metadata FROM user WHERE user_name = 'alice'"), R"({"a":1,"b":"x"})");
  EXPECT_EQ(Text("SELECT email FROM user WHERE user_name = 'alice'"), "a@example.com")
      << "an empty field does not clear its column";
  // Logging in proves the change better than comparing hashes, which differ on each call even for
  // the same password.
  EXPECT_FALSE(Login("alice", "old", "phone"));
  EXPECT_TRUE(Login("alice", "new", "phone"));
}

// A token belongs to one user on one device: logging in again from that device replaces it,
// logging in from another adds a second one.
TEST_F(UserTest, LoginMakesOneDeviceAndOneToken) {
  user::User alice = MakeUser("alice", "pw");
  auto first = Login("alice", "pw", "phone");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Userid, alice.ID);
  EXPECT_TRUE(isLoginToken(first->Token)) << first->Token;
  EXPECT_EQ(*json::Marshal(*first),
            R"({"Token":")" + first->Token + R"(","Userid":)" + std::to_string(alice.ID) + "}");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM token"), 1);
  // An inserted token row carries local times.
  EXPECT_FALSE(Text("SELECT create_time FROM token").ends_with("+00:00"));

  auto owner = Validate(first->Token);
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(owner->userID, alice.ID);
  EXPECT_EQ(owner->userName, "alice");
  EXPECT_EQ(owner->deviceName, "phone");
  EXPECT_GT(owner->deviceID, 0);
  // The device ID from memory must equal the one loaded from the rows, so a restart with a freshly
  // loaded table would resolve the token alike.
  EXPECT_EQ(ValidateFresh(first->Token)->deviceID, owner->deviceID);

  // The same device again: the token is replaced, the row stays one, the old token is dead.
  auto second = Login("alice", "pw", "phone");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(second->Token, first->Token);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM token"), 1);
  EXPECT_TRUE(Text("SELECT create_time FROM token").ends_with("+00:00"))
      << "an updated token row carries UTC times";
  auto old = Validate(first->Token);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(dbx::ErrNoRows)) << old.error().Text();
  EXPECT_TRUE(Validate(second->Token));

  // Another device: a second row; both tokens resolve.
  auto laptop = Login("alice", "pw", "laptop");
  ASSERT_TRUE(laptop);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM token"), 2);
  EXPECT_TRUE(Validate(second->Token));
  EXPECT_EQ(Validate(laptop->Token)->deviceName, "laptop");

  Must([&](const common::Context& ctx, dbx::Tx& tx) {
    EXPECT_EQ(user::GetToken(tx, alice.ID, "laptop").value_or(""), laptop->Token);
    EXPECT_TRUE(user::GetToken(tx, alice.ID, "tablet").error().Is(dbx::ErrNoRows));
    // ValidateAndRenewToken gives the token of the named device, which need not be the one
    // presented.
    EXPECT_EQ(user::ValidateAndRenewToken(tx, alice.ID, second->Token, "laptop").value_or(""),
              laptop->Token);
    // Both halves are needed. Here the token presented is live but "tablet" has none to give; in
    // the next check "phone" has one, but the token presented was replaced by the second login.
    EXPECT_TRUE(user::ValidateAndRenewToken(tx, alice.ID, second->Token, "tablet")
                    .error()
                    .Is(dbx::ErrNoRows));
    EXPECT_TRUE(user::ValidateAndRenewToken(tx, alice.ID, first->Token, "phone")
                    .error()
                    .Is(dbx::ErrNoRows));
    return Error();
  });

  // Without its device row a token no longer resolves (as a table loaded again sees it).
  Must([&](const common::Context&, dbx::Tx& tx) {
    // The token row itself stays; only the device it belongs to is gone. Loading has to leave out
    // such a token.
    return tx.Exec("DELETE FROM device WHERE device_name = 'laptop'").error();
  });
  EXPECT_TRUE(ValidateFresh(laptop->Token).error().Is(dbx::ErrNoRows));
}

TEST_F(UserTest, ExpiredTokensDoNotResolve) {
  MakeUser("alice", "pw");
  auto login = Login("alice", "pw", "phone");
  ASSERT_TRUE(login);
  struct Case {
    const char* why;
    std::string expire;
    bool resolves;
  };
  // Read once, so that all cases are measured from the same moment. A minute either way leaves
  // room for the test's own running time.
  const common::Time now = common::Time::Now();
  // Each moment is written in UTC and in local time, because the offset in the text has to be
  // honoured. Ignoring +05:30 would move a time by 330 minutes, far more than the one minute that
  // decides these cases. A time that cannot be read counts as expired.
  const Case cases[] = {
      {"a minute ago, UTC", common::FormatDBTime(now.Add(-std::chrono::minutes(1)).UTC()), false},
      {"a minute ago, local", common::FormatDBTime(now.Add(-std::chrono::minutes(1))), false},
      {"in a minute, UTC", common::FormatDBTime(now.Add(std::chrono::minutes(1)).UTC()), true},
      {"in a minute, local", common::FormatDBTime(now.Add(std::chrono::minutes(1))), true},
      {"unpadded layout, far ahead", "2999-1-2 3:4:5+05:30", true},
      {"unreadable", "never", false},
  };
  for (const Case& c : cases) {
    Must([&](const common::Context&, dbx::Tx& tx) {
      // No condition is needed, since the single login above left just one token row.
      return tx.Exec("UPDATE token SET expire_time = ?", c.expire).error();
    });
    // The table in memory still has the original expiry, so only a fresh load sees the time just
    // written.
    auto r = ValidateFresh(login->Token);
    EXPECT_EQ(r.has_value(), c.resolves) << c.why << ": " << c.expire;
    if (!r) {
      EXPECT_TRUE(r.error().Is(dbx::ErrNoRows)) << c.why;
    }
  }
}

// A wrong password and an unknown name give the same sentinel, so the caller cannot tell from it
// whether the name exists. No device row may appear either, although the device name was sent
// along.
TEST_F(UserTest, FailedLoginsAnswerAlikeAndWriteNothing) {
  MakeUser("alice", "pw");
  struct Case {
    const char* why;
    std::string user, password;
  };
  const Case cases[] = {
      {"wrong password", "alice", "wrong"},
      {"unknown user", "mallory", "pw"},
      {"empty credentials", "", ""},
  };
  for (const Case& c : cases) {
    auto r = Login(c.user, c.password, "phone");
    ASSERT_FALSE(r) << c.why;
    EXPECT_TRUE(r.error().SameAs(common::ErrInvalidPasswd)) << c.why << ": " << r.error().Text();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM token"), 0);
  // An empty token belongs to nobody and is answered like any other that does not resolve.
  EXPECT_TRUE(Validate("").error().Is(dbx::ErrNoRows));
}

TEST_F(UserTest, PlainStoredPasswordIsUpgraded) {
  user::User alice = MakeUser("alice", "ignored");
  // The plain value has to be written by SQL, because MakeUser stores a hash.
  Must([&](const common::Context&, dbx::Tx& tx) {
    return tx.Exec("UPDATE user SET password = 'plain pw' WHERE id = ?", alice.ID).error();
  });
  // "plain" is only the beginning of the stored "plain pw"; the whole text must match.
  EXPECT_TRUE(Login("alice", "plain", "phone").error().SameAs(common::ErrInvalidPasswd));
  EXPECT_EQ(Text("SELECT password FROM user WHERE id = 1"), "plain pw")
      << "a failed login keeps the stored value";

  ASSERT_TRUE(Login("alice", "plain pw", "phone"));
  const std::string stored = Text("SELECT password FROM user WHERE id = 1");
  EXPECT_TRUE(user::IsPasswordHash(stored)) << stored;
  // kYes and not kYesUpgrade: once the hash is stored, later logins have nothing left to rewrite.
  EXPECT_EQ(user::CheckPassword(stored, "plain pw"), user::PasswordMatch::kYes);
  EXPECT_TRUE(Login("alice", "plain pw", "phone")) << "the next login works with the hash";
}

TEST_F(UserTest, DeleteUserAndStatus) {
  user::User alice = MakeUser("alice", "pw");
  user::User bot = MakeUser("bot", "pw", 2);
  user::User cast = MakeUser("cast", "pw", 6);
  ASSERT_TRUE(Login("alice", "pw", "phone"));
  // This is the one token that must survive when alice is deleted below.
  ASSERT_TRUE(Login("bot", "pw", "dirod"));

  Must([&](const common::Context& ctx, dbx::Tx& tx) {
    // A bot and an ordinary user are both put online before the reset, so that alice shows whether
    // the reset goes beyond bots. Flag words 2 and 6 are both covered by it.
    if (Error e = user::UpdateUserStatus(tx, bot.ID, user::kUserStatusOnline); e.Failed()) return e;
    if (Error e = user::UpdateUserStatus(tx, alice.ID, user::kUserStatusOnline); e.Failed())
      return e;
    return user::ResetBotUserStates(tx);
  });
  EXPECT_EQ(Count("SELECT status FROM user WHERE user_name = 'bot'"), user::kUserStatusOffline);
  EXPECT_EQ(Count("SELECT status FROM user WHERE user_name = 'cast'"), user::kUserStatusOffline);
  EXPECT_EQ(Count("SELECT status FROM user WHERE user_name = 'alice'"), user::kUserStatusOnline)
      << "only bot users are reset";

  // The deletion runs through the token table's Write, which supplies the TokenWrites that
  // DeleteUser needs. This is how the table in memory drops the user's tokens along with the rows;
  // a plain database step has nothing to pass for it.
  auto deleteUser = [&](const char* name) {
    return tokens.Write(common::Context::Background(), *db_,
                        [&](const common::Context& ctx, dbx::Tx& tx, auth::TokenWrites& w) {
                          return user::DeleteUser(tx, w, name);
                        });
  };
  // An unknown name gives the no-rows error, and Write passes the step's error on to the caller.
  Error absent = deleteUser("nobody");
  EXPECT_TRUE(absent.Is(dbx::ErrNoRows)) << absent.Text();
  // Now there are three devices with a token each: alice's phone and tablet, and the bot's dirod.
  // Deleting alice takes away two tokens and leaves one, while all three device rows remain.
  auto aliceToken = Login("alice", "pw", "tablet");
  ASSERT_TRUE(aliceToken);
  EXPECT_TRUE(deleteUser("alice").IsNone());
  EXPECT_FALSE(Validate(aliceToken->Token)) << "a deleted user's token stops at once";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user WHERE user_name = 'alice'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM token WHERE user_id = " + std::to_string(alice.ID)), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM token"), 1) << "other users keep their tokens";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device"), 3) << "device rows stay";
  Must([&](const common::Context& ctx, dbx::Tx& tx) {
    // The name can still be looked up after its owner is gone, because the device row was kept.
    EXPECT_EQ(user::GetLoginDeviceName(tx, 1).value_or(""), "phone");
    return Error();
  });
}

TEST_F(UserTest, BcryptStoredPasswordIsUpgradedOnlyForAShortText) {
  user::User alice = MakeUser("alice", "ignored");
  const std::string shortText(72, 's');
  Must([&](const common::Context&, dbx::Tx& tx) {
    return tx.Exec("UPDATE user SET password = ? WHERE id = ?", bcryptOf(shortText), alice.ID)
        .error();
  });
  // This text has 73 bytes and agrees with the stored one on the 72 that bcrypt reads, so a bare
  // bcrypt comparison would accept it.
  EXPECT_TRUE(Login("alice", shortText + "x", "phone").error().SameAs(common::ErrInvalidPasswd));
  auto in = Login("alice", shortText, "phone");
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_TRUE(Validate(in->Token)) << "the token resolves at once";
  const std::string stored = Text("SELECT password FROM user WHERE id = 1");
  // The successful login has replaced the bcrypt value by a yescrypt hash of the same text.
  EXPECT_TRUE(stored.starts_with("$y$")) << stored;
  EXPECT_TRUE(Login("alice", shortText, "phone"));
  // Refused for a different reason than before: the new hash covers every byte, so the extra "x"
  // makes it another password.
  EXPECT_FALSE(Login("alice", shortText + "x", "phone"));
}

// The password is checked outside any database step: a password change that lands between the
// read of the stored value and the token's step yields no token.
TEST_F(UserTest, PasswordChangedDuringTheCheckYieldsNoToken) {
  user::User alice = MakeUser("alice", "pw");
  // Two logins per address may hold a slot at once; with both taken by the test, a third has to
  // wait.
  auth::AddressSlots slots(2);
  const common::Context bg = common::Context::Background();
  // Both slots of the address are taken: the login reads the stored value, then waits.
  auto s1 = std::make_unique<auth::AddressSlots::Slot>(slots.Acquire(bg, "10.0.0.1"));
  // Held through pointers so that the test can give back each slot at the moment it chooses.
  auto s2 = std::make_unique<auth::AddressSlots::Slot>(slots.Acquire(bg, "10.0.0.1"));
  // Starts as an error other than the one expected, so a login that never stored its result would
  // fail the check below.
  common::Result<user::LoginResp> res = common::ErrCanceled;
  std::thread login([&] { res = Login("alice", "pw", "phone", {&slots, "10.0.0.1"}); });
  // Gives the thread time to read the old hash and to reach the wait for a slot before the
  // password is changed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The database is free meanwhile: a password change goes through.
  user::User change;
  change.Name = "alice";
  change.Password = "new";
  // That this step completes while the login is waiting shows that the login keeps no database
  // step open.
  Must([&](const common::Context& ctx, dbx::Tx& tx) {
    return user::UpdateUser(tx, change, *user::HashForStore(change.Password));
  });
  // One free slot lets the login go on. It must come before the join, or both threads would wait
  // for each other. The login then finds that "pw" fits the hash it read earlier, and only the
  // second look at the stored value, in the token's step, can refuse it.
  s1.reset();
  login.join();
  // The result is read only after the join, so the two threads do not touch it at the same time.
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().SameAs(common::ErrInvalidPasswd)) << res.error().Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM token"), 0);
  // Neither the rows nor the table in memory may have gained a token.
  EXPECT_EQ(tokens.Size(), 0u);
  s2.reset();
  // With the slots given back, the new password works at once from the same address, so the
  // refused login has left nothing blocked.
  EXPECT_TRUE(Login("alice", "new", "phone", {&slots, "10.0.0.1"}));
}
