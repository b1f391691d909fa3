// The share and group stores over the real schema: refreshing a repeated share, shares whose
// asset is gone, share types outside the three, hiding in the lists with and without the
// requester's own shares, group shares whose group is gone, and the bot members of a group.
#include "common/share/share.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/group/group.h"
#include "tests/unit/testdb.h"

namespace dirod {
namespace {

using common::Error;

// Exercises shares and groups among five seeded users, with assets 10 and 11 owned by user 1 and
// asset 20 by user 2. Tests create rows through the Share helper, or by plain SQL where a state
// such as a gone asset or a foreign share type is wanted, and then look at what the stores list,
// refuse or delete. Calls expected to work go through Run; Step hands the Error back so that a
// refusal can be examined.
class ShareTest : public testdb::AssetDBTest {
 protected:
  ShareTest() : AssetDBTest("share_test") {}

  void SetUp() override {
    // The base has to set up the database before Exec can insert into it.
    AssetDBTest::SetUp();
    // Users 1 mia, 2 bob, 3 eve (ordinary), 4 a bot, 5 a Chromecast receiver's bot.
    const char* users[][2] = {{"mia", "1"}, {"bob", "1"}, {"eve", "1"}, {"box", "2"}, {"tv", "6"}};
    for (const auto& [name, flags] : users) {
      // No id is given: ids 1 to 5 follow from the order of the list above, and the tests rely on
      // them, so new users belong at its end.
      Exec(std::string(
               "INSERT INTO user (user_name, password, phone, email, nick_name, home_dir, "
               "admin, status, create_time, last_modified_time, last_login_time) VALUES ('") +
           name + "', '', '', '', '', '/nowhere/" + name + "', " + flags + ", 0, 0, 0, 0)");
    }
    AddAsset(10, 1);
    AddAsset(11, 1);
    AddAsset(20, 2);
  }

  // Builds a user in memory without reading the database; the flag is 1 unless passed, whatever
  // the stored row holds.
  user::User U(int64_t id, int64_t flags = 1) {
    user::User u;
    u.ID = id;
    u.SetAdminFlag(flags);
    return u;
  }
  // Returns the share's id, or 0 if sharing failed.
  uint64_t Share(int64_t sender, int64_t asset, const user::User& to, int type) {
    uint64_t id = 0;
    Run([&](const common::Context& ctx, dbx::Tx& tx) -> Error {
      auto r = share::Share(tx, sender, asset, to, type, common::Time::Now().UTC());
      if (!r) return r.error();
      id = *r;
      return Error();
    });
    return id;
  }
  template <class F>
  Error Step(F f) {
    return db_->InQuery([&](const common::Context& ctx, dbx::Tx& tx) { return f(ctx, tx); });
  }
  // One entry per record, file name and share id, such as "10.jpg#1"; AssetID holds the name here,
  // not the number.
  std::vector<std::string> Names(const types::Records& r) {
    std::vector<std::string> out;
    for (const auto& x : *r.Records) out.push_back(x.AssetID + "#" + std::to_string(x.ID));
    return out;
  }
  // Reads a single text value; counts are queried with || '' to turn them into text.
  std::string Text(const std::string& sql) {
    std::string v;
    Run([&](const common::Context&, dbx::Tx& tx) { return tx.QueryRow(sql).Scan(v); });
    return v;
  }
};

TEST_F(ShareTest, ARepeatedShareIsRefreshedAnotherTypeIsASecondShare) {
  const uint64_t first = Share(1, 10, U(2), 0);
  // Recognisable marks in the three time columns show which of them the repeated share rewrites:
  // create and expire time must still read "ce", while the old modification time must be gone.
  Exec(
      "UPDATE share SET create_time = 'c', expire_time = 'e', last_modified_time = "
      "'2000-01-01 00:00:00+00:00'");
  EXPECT_EQ(Share(1, 10, U(2), 0), first);
  EXPECT_EQ(Text("SELECT create_time || expire_time FROM share"), "ce");
  EXPECT_NE(Text("SELECT last_modified_time FROM share"), "2000-01-01 00:00:00+00:00");
  // Sender, asset and receiver are the same as before; the share type alone makes this a new row.
  EXPECT_NE(Share(1, 10, U(2), 2), first);
}

TEST_F(ShareTest, ListsLeaveOutGoneAssetsAndForeignTypes) {
  const uint64_t kept = Share(1, 10, U(2), 0);
  Share(1, 11, U(2), 0);
  // Only the asset row goes; its share row stays behind, and the lists have to cope with that.
  Exec("DELETE FROM asset WHERE id = 11");
  Exec(
      "INSERT INTO share (share_type, sender_id, receiver_id, asset_id, read_flag, create_time, "
      "expire_time, last_modified_time) VALUES (7, 3, 2, 10, 0, 0, 0, "
      "'2021-01-01 00:00:00+00:00')");
  // Two shares were made above, so the row inserted by SQL is the third.
  const uint64_t odd = 3;
  Run([&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    auto byUser = share::ReceiveHistoryByUser(tx, 1, 2, false);
    EXPECT_TRUE(byUser);
    EXPECT_EQ(Names(*byUser), std::vector<std::string>{"10.jpg#" + std::to_string(kept)});
    // Covers all senders, so eve's share of type 7 would show up here if foreign types were not
    // left out.
    auto all = share::GetAllReceiveHistoryByAssets(tx, 2);
    EXPECT_EQ(Names(*all), std::vector<std::string>{"10.jpg#" + std::to_string(kept)});
    auto overview = share::GetAllReceiveHistory(tx, 2);
    EXPECT_EQ(*overview->Users, std::vector<int64_t>{1});  // the gone asset's sender counts
    // A direct lookup reports the foreign type as an error, whereas the lists pass over it
    // silently. The conditional turns an unexpected success into "", which fails the comparison
    // without touching error().
    auto located = share::LocateAsset(tx, odd, 2);
    EXPECT_EQ(located ? "" : located.error().Text(),
              "not implemented share type for locate asset: 7");
    return Error();
  });
}

TEST_F(ShareTest, HidingAndIncludeOwn) {
  const uint64_t toBob = Share(1, 10, U(2), 0);
  const uint64_t toMia = Share(2, 20, U(1), 0);
  EXPECT_TRUE(
      Step([&](auto& ctx, auto& tx) { return share::HideReceivedShare(tx, 1, toMia); }).IsNone());
  Run([&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    // Bob with his own shares to mia: the one mia hid is left out.
    auto r = share::ReceiveHistoryByUser(tx, 1, 2, true);
    EXPECT_EQ(Names(*r), std::vector<std::string>{"10.jpg#" + std::to_string(toBob)});
    return Error();
  });
  // Only the receiver may hide a share. The sender, a stranger and, below, an unknown share id all
  // get the same error.
  const std::vector<std::pair<int64_t, Error>> refused = {
      {2, common::ErrAssetNotSharedToUser},  // the sender
      {3, common::ErrAssetNotSharedToUser},  // a stranger
  };
  for (const auto& [who, want] : refused) {
    Error e = Step([&](auto& ctx, auto& tx) { return share::HideReceivedShare(tx, who, toMia); });
    EXPECT_TRUE(e.SameAs(want)) << who << ": " << e.Text();
  }
  Error e = Step([&](auto& ctx, auto& tx) { return share::HideReceivedShare(tx, 1, 999); });
  EXPECT_TRUE(e.SameAs(common::ErrAssetNotSharedToUser)) << e.Text();
}

TEST_F(ShareTest, GroupSharesWhoseGroupIsGone) {
  int64_t group = 0;
  Run([&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    auto g = group::CreateGroup(tx, "g", 2, {U(1)});
    if (!g) return g.error();
    group = g->ID;
    return Error();
  });
  // A group is passed as receiver in a User whose ID is the group's id; share type 1 marks it as a
  // group share.
  user::User asGroup;
  asGroup.ID = group;
  const uint64_t id = Share(1, 10, asGroup, 1);
  Exec("DELETE FROM groups");  // its owner's deletion takes the group; member rows stay
  Error e = Step([&](auto& ctx, auto& tx) { return share::DeleteShare(tx, id, 1); });
  EXPECT_EQ(e.Text(), "while checking group exist: " + std::to_string(group) +
                          ": sql: no rows in result set");
  // Unlike DeleteShare, this succeeds although the group is gone, and so clears the row that
  // DeleteShare refused to remove.
  EXPECT_TRUE(
      Step([&](auto& ctx, auto& tx) { return share::DeleteSharesOfAsset(tx, 1, 10); }).IsNone());
  EXPECT_EQ(Text("SELECT COUNT(*) || '' FROM share"), "0");
  // A new share to a group that is gone leaves no row either.
  e = Step([&](auto& ctx, auto& tx) {
    return share::Share(tx, 1, 10, asGroup, 1, common::Time::Now()).error();
  });
  EXPECT_NE(e.Text().find("while checking group exist"), std::string::npos) << e.Text();
  EXPECT_EQ(Text("SELECT COUNT(*) || '' FROM share"), "0");
}

TEST_F(ShareTest, BotMembersOfAGroup) {
  Run([&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    // U(4) and U(5) carry flag 1 and no name, so finding "box" below depends on the stored user
    // rows.
    auto g = group::CreateGroup(tx, "g", 1, {U(2), U(4), U(5)});
    EXPECT_TRUE(g) << g.error().Text();
    auto bots = group::ListGroupMembersEnabledSMB(tx, g->ID);
    EXPECT_TRUE(bots);
    // Of the three members added only "box" counts: bob is an ordinary user, and "tv" is left out
    // although it is a bot too.
    EXPECT_EQ(bots->size(), 1u);
    EXPECT_EQ(bots->front().Name, "box");
    // A bot receiver of a new group share needs the sender's master: asset 10 has none.
    user::User asGroup;
    asGroup.ID = g->ID;
    auto s = share::Share(tx, 1, 10, asGroup, 1, common::Time::Now());
    // The failure is tested first, because error() is meaningful only when there is no value.
    EXPECT_TRUE(!s && s.error().SameAs(common::ErrNotExistMaster));
    return Error();
  });
}

}  // namespace
}  // namespace dirod
