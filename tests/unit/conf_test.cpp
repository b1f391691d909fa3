/*
 * Runs the conf key/value functions against a real SQLite file in a temporary folder. The fixture
 * opens the database with a recorder as its trace callback, creates the conf table itself and then
 * empties the recorder, so a test can judge a call both by the rows it leaves and by the
 * statements flagged as access. Calls that take a transaction go through Run, one write step each,
 * while the server id function is handed the database itself.
 */
#include "common/conf/conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "common/dbx/dbx.h"
#include "common/logger/logger.h"
#include "tests/unit/testutil.h"

using namespace dirod;
using common::Error;
using dbx::Tx;
namespace fs = std::filesystem;

namespace {

// Collects the statements that change data (the access-log side of the trace).
class Writes : public dbx::LogCallback {
 public:
  void Log(const std::string&, const std::string&, const std::string& message,
           bool access) override {
    if (access) seen.push_back(message);
  }
  std::vector<std::string> seen;
};

class ConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_);
    file_ = (dir_ / "assets.db").string();
    Reopen();
    ASSERT_TRUE(
        Run([](Tx& tx) {
          return tx.Exec("CREATE TABLE IF NOT EXISTS conf (key TEXT NOT NULL, value TEXT NOT NULL)")
              .error();
        }).IsNone());
    // Drops whatever the table creation recorded, so each test starts with an empty list.
    writes_.seen.clear();
  }
  void TearDown() override { db_.reset(); }
  void Reopen() {
    // The old handle is closed before the file is opened again. Only what was committed to the
    // file carries over, while the recorder keeps its list.
    db_.reset();
    auto db = dbx::OpenDaemonDB(file_, &writes_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }
  Error Run(const std::function<Error(Tx&)>& f) {
    // One call is one write step: everything f does commits together or, when f returns an error,
    // rolls back together.
    return db_->InQuery([&](const common::Context&, Tx& tx) { return f(tx); });
  }
  std::vector<std::string> Rows(const std::string& key) {
    std::vector<std::string> values;
    EXPECT_TRUE(Run([&](Tx& tx) -> Error {
                  // Ordering by rowid gives the order of insertion, and duplicates under one key
                  // all show up. Err after the loop tells a failed read from a normal end.
                  auto rows = tx.Query("select value from conf where key = ? order by rowid", key);
                  if (!rows) return rows.error();
                  while (rows->Next()) {
                    std::string v;
                    if (auto e = rows->Scan(v); e.Failed()) return e;
                    values.push_back(v);
                  }
                  return rows->Err();
                }).IsNone());
    return values;
  }

  testutil::TempDir tmp_;
  fs::path dir_;
  std::string file_;
  Writes writes_;
  std::unique_ptr<dbx::DB> db_;
};

TEST_F(ConfTest, SetInsertsUpdatesOrWritesNothing) {
  const common::Context ctx = common::Context::Background();
  ASSERT_TRUE(Run([&](Tx& tx) { return conf::SetConfValue(tx, "webdav_layout", "1"); }).IsNone());
  EXPECT_EQ(writes_.seen, std::vector<std::string>{"insert into conf (key, value) values (?, ?)"});

  writes_.seen.clear();
  ASSERT_TRUE(Run([&](Tx& tx) { return conf::SetConfValue(tx, "webdav_layout", "1"); }).IsNone());
  EXPECT_TRUE(writes_.seen.empty()) << "an equal value is not written again";

  ASSERT_TRUE(Run([&](Tx& tx) { return conf::SetConfValue(tx, "webdav_layout", "2"); }).IsNone());
  EXPECT_EQ(writes_.seen, std::vector<std::string>{"update conf set value = ? where key = ?"});
  EXPECT_EQ(Rows("webdav_layout"), std::vector<std::string>{"2"});

  // Rows written by hand twice under one key: every one is updated, the first one is read.
  ASSERT_TRUE(
      Run([&](Tx& tx) {
        // The table has no unique constraint on key, so plain SQL can make two rows where
        // SetConfValue would have updated the first.
        return tx.Exec("insert into conf (key, value) values ('k', 'a'), ('k', 'b')").error();
      }).IsNone());
  std::string got;
  ASSERT_TRUE(Run([&](Tx& tx) -> Error {
                auto v = conf::GetConfValue(tx, "k");
                if (!v) return v.error();
                got = *v;
                return {};
              }).IsNone());
  EXPECT_EQ(got, "a");
  // The value read first, "a", differs from "c", so the update runs, and its where clause matches
  // both rows: a, b become c, c.
  ASSERT_TRUE(Run([&](Tx& tx) { return conf::SetConfValue(tx, "k", "c"); }).IsNone());
  EXPECT_EQ(Rows("k"), (std::vector<std::string>{"c", "c"}));
}

TEST_F(ConfTest, MissingKeyIsNoRowsAndRemovingItIsNoFailure) {
  const common::Context ctx = common::Context::Background();
  Error missing = Run([&](Tx& tx) { return conf::GetConfValue(tx, "absent").error(); });
  EXPECT_EQ(missing.Text(), "sql: no rows in result set");
  EXPECT_TRUE(Run([&](Tx& tx) { return conf::RemoveConfValue(tx, "absent"); }).IsNone());

  ASSERT_TRUE(Run([&](Tx& tx) { return conf::SetConfValue(tx, "cloud_token", "t"); }).IsNone());
  ASSERT_TRUE(Run([&](Tx& tx) { return conf::RemoveConfValue(tx, "cloud_token"); }).IsNone());
  EXPECT_TRUE(Rows("cloud_token").empty());
  EXPECT_EQ(conf::UserConfKey(3, 12), "user-3-12");
}

TEST_F(ConfTest, ServerIDIsMadeOnceAndKeptAcrossReopen) {
  const common::Context ctx = common::Context::Background();
  auto first = conf::GetOrCreateServerID(ctx, *db_);
  ASSERT_TRUE(first) << first.error().Text();
  // The pattern is that of a version 4 UUID: the third group starts with 4, the fourth with 8, 9,
  // a or b.
  EXPECT_THAT(*first, ::testing::MatchesRegex(
                          "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // A fresh handle on the same file shows that the id comes back from storage and not from the
  // closed handle.
  Reopen();
  writes_.seen.clear();
  auto second = conf::GetOrCreateServerID(ctx, *db_);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(writes_.seen.empty()) << "a stored id is only read";
  EXPECT_EQ(Rows("uuid").size(), 1u);

  // A database without the table gives a failure, never an empty id.
  ASSERT_TRUE(Run([](Tx& tx) { return tx.Exec("drop table conf").error(); }).IsNone());
  auto broken = conf::GetOrCreateServerID(ctx, *db_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "no such table: conf");

  auto a = conf::NewUUID(), b = conf::NewUUID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(ConfTest, ReadSwitches) {
  // An empty helper or layout means no row is stored. An empty wantHelper or wantLayout means the
  // switch stays unset, which is not the same as false or 0.
  struct Case {
    const char* why;
    std::optional<std::string> helper, layout;
    bool cloudHost;
    std::optional<bool> wantHelper;
    std::optional<int> wantLayout;
    bool warns;
  };
  // A stored helper value counts only with a cloud host, and there anything but "0" turns the
  // switch on. A layout may carry a sign but must be a number to its last character: "+1" gives 1,
  // "1 " gives 0 and a warning.
  const Case cases[] = {
      {"nothing stored, no host", {}, {}, false, {}, {}, false},
      {"helper 1 without a host leaves it", "1", {}, false, {}, {}, false},
      {"helper 0 with a host turns it off", "0", {}, true, false, {}, false},
      {"helper missing with a host turns it on", {}, {}, true, true, {}, false},
      {"helper of another value with a host", "yes", {}, true, true, {}, false},
      {"layout 2", {}, "2", false, {}, 2, false},
      {"layout not a number: 0 and a warning", {}, "x", false, {}, 0, true},
      {"layout with a sign", {}, "+1", false, {}, 1, false},
      {"layout with trailing text", {}, "1 ", false, {}, 0, true},
  };
  testutil::ScopedLogCapture warnings(std::vector<logger::Level>{logger::Level::Warning});
  const common::Context ctx = common::Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Take empties the capture, so a warning from the previous case cannot count for this one.
    warnings->Take();
    conf::Switches got;
    ASSERT_TRUE(Run([&](Tx& tx) -> Error {
                  // Clearing, storing and reading share one step, so each case starts from an
                  // empty table whatever the previous one stored.
                  if (auto e = tx.Exec("delete from conf").error(); e.Failed()) return e;
                  if (c.helper) {
                    if (auto e = conf::SetConfValue(tx, "cloud_ip_helper", *c.helper); e.Failed())
                      return e;
                  }
                  if (c.layout) {
                    if (auto e = conf::SetConfValue(tx, "webdav_layout", *c.layout); e.Failed())
                      return e;
                  }
                  got = conf::ReadSwitches(tx, c.cloudHost);
                  return {};
                }).IsNone());
    EXPECT_EQ(got.useCloudIPHelper, c.wantHelper);
    EXPECT_EQ(got.webdavDirLayout, c.wantLayout);
    if (c.warns) {
      EXPECT_EQ(warnings->Messages(),
                std::vector<std::string>{"invalid webdav directory layout: " + *c.layout});
    } else {
      EXPECT_TRUE(warnings->Messages().empty());
    }
  }
}

}  // namespace
