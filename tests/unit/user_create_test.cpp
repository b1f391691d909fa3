// Account creation without a socket: who may create, what is refused before anything is
// written, and what a receiver's account comes with.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/auth/tokens.h"
#include "common/errors.h"
#include "common/user/admin.h"
#include "common/user/create.h"
#include "tests/unit/testdb.h"

using namespace dirod;
using common::Error;
namespace fs = std::filesystem;

namespace {

// Answers like a live receiver (or not) and remembers whom it was asked about.
class FakeCastTester : public user::CastTester {
 public:
  // Each address is recorded as "ip:port" before the answer is given, so a test can check how
  // often the receiver was asked as well as with what.
  Error Test(const common::Context&, const user::CastAddress& addr) override {
    asked.push_back(addr.ip + ":" + std::to_string(addr.port));
    return answer;
  }
  // A default Error means no failure, so the receiver counts as answering until a test puts an
  // error here.
  Error answer;
  std::vector<std::string> asked;
};

class CreateAccountTest : public testdb::SchemaDBTest {
 protected:
  CreateAccountTest() : SchemaDBTest("user_create") {}

  // disk1 is made because Person() names it as the default home, so the expected home paths start
  // with it.
  void SetUp() override {
    SchemaDBTest::SetUp();
    base_ = (dir_ / "base").string();
    mount_ = (dir_ / "media").string();
    fs::create_directories(fs::path(base_) / "doc");
    fs::create_directories(fs::path(mount_) / "disk1");
  }

  // The dependencies are built anew for each call, but database, token table and cast tester are
  // the fixture's, so a later call sees what an earlier one left. The user is taken by value: a
  // test can pass the same record twice.
  common::Result<user::CreateOutcome> Create(const user::Requester& who, user::User u,
                                             std::string* why) {
    user::CreateDeps deps(*db_, ctx_, tokens_, cast_);
    deps.lanIPs = {"192.168.1.20"};
    deps.baseDir = base_;
    deps.mountDir = mount_;
    deps.tokenLifetime = std::chrono::hours(1);
    return user::CreateAccount(ctx_, deps, who, std::move(u), why);
  }
  // The default home is a relative name: the user "mia" with "disk1" ends up in <mount>/disk1/mia.
  static user::User Person(const std::string& name, const std::string& home = "disk1") {
    user::User u;
    u.Name = name;
    u.Password = "secret";
    u.HomeDir = home;
    return u;
  }
  // Starts at -1 so that a count that was not read cannot pass for an empty table.
  int64_t Users() {
    int64_t n = -1;
    Must([&](const common::Context&, dbx::Tx& tx) {
      return tx.QueryRow("SELECT COUNT(*) FROM user").Scan(n);
    });
    return n;
  }

  // No token, from this host: only the first account may be made this way.
  const user::Requester anonymous_{common::ErrInvalidToken, false, 0, "127.0.0.1"};
  // No token error and the admin flag set. The user ID is 0, so this requester works even while
  // the user table is empty.
  const user::Requester admin_{Error(), true, 0, "127.0.0.1"};
  const common::Context ctx_ = common::Context::Background();
  std::string base_, mount_;
  auth::TokenTable tokens_;
  FakeCastTester cast_;
};

TEST_F(CreateAccountTest, FirstAccountWithoutTokenThenOnlyWithOne) {
  std::string why;
  // The blanks around the name are trimmed before it is used, both for the stored name and for the
  // last part of the home folder.
  auto first = Create(anonymous_, Person("  mia "), &why);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->user.Name, "mia");
  EXPECT_GT(first->user.ID, 0);
  EXPECT_EQ(first->user.AdminFlag(), user::kFlagOrdinary);
  EXPECT_FALSE(first->botUser);
  EXPECT_EQ(first->user.HomeDir, mount_ + "/disk1/mia");
  // homeMnt is the disk that holds the home, one level above the user's own folder.
  EXPECT_EQ(first->homeMnt.Dir, mount_ + "/disk1");
  EXPECT_FALSE(first->backupMnt);
  EXPECT_FALSE(first->cast);
  EXPECT_TRUE(first->castToken.empty());
  EXPECT_TRUE(fs::is_directory(first->user.HomeDir + "/Photos/master"));
  EXPECT_EQ(tokens_.Size(), 0u);  // an ordinary account gets no login with it

  // Once a user exists, no token from loopback is refused, and nothing is made.
  auto second = Create(anonymous_, Person("ann"), &why);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().SameAs(common::ErrInvalidToken)) << second.error().Text();
  EXPECT_TRUE(why.empty());
  // The row count alone would not show a folder left on disk, so both are checked.
  EXPECT_FALSE(fs::exists(mount_ + "/disk1/ann"));
  EXPECT_EQ(Users(), 1);

  // A user's token may.
  const user::Requester mia{Error(), false, first->user.ID, "203.0.113.5"};
  // The same record that was refused above goes through now, which also shows that the refusal
  // left nothing in its way.
  auto third = Create(mia, Person("ann"), &why);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(Users(), 2);
}

TEST_F(CreateAccountTest, RefusalsWriteNothing) {
  std::string why;
  // This account supplies the taken name and the folder that the overlap cases collide with. The
  // ordinary requester below assumes it has ID 1.
  ASSERT_TRUE(Create(admin_, Person("mia"), &why));

  // An ordinary user's token: locations are held to the mount folder.
  const user::Requester mia{Error(), false, 1, "203.0.113.5"};
  struct Case {
    const char* what;
    user::Requester who;
    user::User u;
    Error want;  // none: wantText is the error's text
    std::string wantText;
    std::string wantWhy;
  };
  // The overlap is tried in both directions: .../disk1/mia/Photos/ann lies inside mia's home,
  // while a user "disk1" placed in the mount folder gets <mount>/disk1, which contains it. Both
  // use the admin, so it is the overlap that refuses them and not the limit on an ordinary user's
  // locations, which the last case covers.
  const Case cases[] = {
      {"the name rule", admin_, Person("9lives"), Error(),
       "Invalid name (9lives): must start with alphabet, and following by alpha-number or - or _.",
       ""},
      {"a taken name", admin_, Person(" mia"), common::ErrDuplicate, "", ""},
      {"a home inside another user's", admin_, Person("ann", mount_ + "/disk1/mia/Photos"),
       common::ErrBadRequest, "",
       "home dir " + mount_ + "/disk1/mia/Photos/ann overlaps another user's folder"},
      {"a home holding another user's", admin_, Person("disk1", mount_), common::ErrBadRequest, "",
       "home dir " + mount_ + "/disk1 overlaps another user's folder"},
      {"a home outside the disks", mia, Person("ann", "/etc"), common::ErrBadRequest, "",
       "home dir /etc is outside the mount directory"},
  };
  for (const Case& c : cases) {
    auto r = Create(c.who, c.u, &why);
    ASSERT_FALSE(r) << c.what;
    if (c.want.IsNone()) {
      EXPECT_EQ(r.error().Text(), c.wantText) << c.what;
    } else {
      EXPECT_TRUE(r.error().SameAs(c.want)) << c.what << ": " << r.error().Text();
    }
    EXPECT_EQ(why, c.wantWhy) << c.what;
  }
  EXPECT_EQ(Users(), 1);
  EXPECT_FALSE(fs::exists(mount_ + "/disk1/ann"));
}

TEST_F(CreateAccountTest, CastReceiverIsTestedAndGetsItsToken) {
  std::string why;
  user::User tv;
  tv.Name = "tv";
  tv.Password = "pw";
  tv.BotUser = true;
  // Metadatas is optional and must hold a map before it can be indexed. The port is given as text
  // and comes out as the number 8009 in the outcome.
  tv.Metadatas.emplace();
  (*tv.Metadatas)["DeviceIP"] = user::JSONValue{"127.0.0.1"};
  (*tv.Metadatas)["DevicePort"] = user::JSONValue{"8009"};

  // A receiver that does not answer gets no account.
  cast_.answer = Error::New("dial tcp 127.0.0.1:8009: connection refused");
  auto dead = Create(anonymous_, tv, &why);
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().SameAs(cast_.answer));
  // With no user stored, the next request without a token is still one for the first account, so
  // it can succeed.
  EXPECT_EQ(Users(), 0);

  cast_.answer = Error();
  auto r = Create(anonymous_, tv, &why);
  ASSERT_TRUE(r) << r.error().Text();
  // One entry per attempt: the failed test is not remembered, and the receiver is asked again.
  EXPECT_EQ(cast_.asked, (std::vector<std::string>{"127.0.0.1:8009", "127.0.0.1:8009"}));
  EXPECT_TRUE(r->botUser);
  EXPECT_EQ(r->user.AdminFlag(), user::kFlagBotUser | user::kFlagChromecast);
  // No home was given, so the receiver's home is placed under the base folder instead of on a
  // disk.
  EXPECT_EQ(r->user.HomeDir, base_ + "/home/tv");
  ASSERT_TRUE(r->cast);
  EXPECT_EQ(r->cast->port, 8009);
  ASSERT_EQ(r->castToken.size(), 32u);
  // The token resolves at once, as the receiver's login on the device "dirod".
  auto owner = tokens_.Resolve(r->castToken);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->userID, r->user.ID);
  EXPECT_EQ(owner->userName, "tv");
  EXPECT_EQ(owner->deviceName, "dirod");
}

}  // namespace
