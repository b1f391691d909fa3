/*
 * Runs the database migrator against real SQLite files and checks what it records, logs, rolls
 * back and copies. The fixture supplies a temporary directory, a log capture and helpers that open
 * the database separately from the migrator. Most tests use the four short statements of `kSmall`;
 * the last ones use the embedded schema and check its final tables and the survival of older rows.
 * A typical test migrates, empties the log capture, changes the database through `WithDB`,
 * migrates again and compares the recorded counts with the captured messages.
 */
#include "common/migrator/migrator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "common/dbx/dbx.h"
#include "common/logger/logger.h"
#include "common/timefmt.h"
#include "migrations/schema.h"
#include "tests/unit/testutil.h"

using namespace dirod;
using common::Error;
using dbx::Tx;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// A small schema of the same shape: statement 0 creates what it creates only when missing and
// schema_migrations with it; the later ones fail when run twice.
const std::vector<std::string> kSmall = {
    "CREATE TABLE IF NOT EXISTS user (id INTEGER PRIMARY KEY AUTOINCREMENT, user_name TEXT NOT "
    "NULL, home_dir TEXT NOT NULL, admin INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS schema_migrations (latest INTEGER PRIMARY KEY NOT NULL, "
    "update_time INTEGER NOT NULL);",
    "CREATE TABLE IF NOT EXISTS conf (key TEXT NOT NULL, value TEXT NOT NULL);",
    "ALTER TABLE user ADD COLUMN backup_dir TEXT DEFAULT '';",
    "CREATE TABLE a (x INTEGER); INSERT INTO a (x) VALUES (1);",
};

// Only the `var` directory exists at the start. The database file appears when a migration or
// `WithDB` first opens it, which is what makes a database fresh in these tests.
class MigratorTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "var");
    file_ = (dir_ / "var" / "assets.db").string();
    // Info and Error messages land in one list, so a comparison with the whole list also shows
    // that no unexpected error was logged.
    infos_ = std::make_shared<testutil::LogCapture>(
        std::vector<logger::Level>{logger::Level::Info, logger::Level::Error});
    logger::Std().AddHook(infos_);
    logger::Std().SetStderr(false);  // the statements' texts are long
  }
  // The logger is shared by the whole process, so both changes from SetUp have to be undone or
  // they would carry over into later tests.
  void TearDown() override {
    logger::Std().SetStderr(true);
    logger::Std().RemoveHook(infos_);
  }

  // Statements are a parameter so that a test can run a prefix of a list first and the full list
  // later on the same file.
  Error Migrate(const std::vector<std::string>& statements, const std::string& docDir = "") {
    return migrator::StartDirod(file_, docDir, statements, 0750);
  }

  // Runs `f` on a connection of its own (closed before the next migration).
  void WithDB(const std::function<Error(Tx&)>& f) {
    auto db = dbx::OpenDB(file_, nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    // An error from `f` fails the test. ASSERT only leaves this helper, though, so the caller
    // carries on with whatever its variables held before.
    Error e = (*db)->InQuery([&](const common::Context&, Tx& tx) { return f(tx); });
    ASSERT_TRUE(e.IsNone()) << e.Text();
  }

  // The rows of schema_migrations, by count, with the time texts.
  std::vector<std::pair<int64_t, std::string>> States() {
    std::vector<std::pair<int64_t, std::string>> out;
    WithDB([&](Tx& tx) -> Error {
      // `update_time` is read as text although its column is declared INTEGER: SQLite keeps a
      // value as text when it cannot be converted to a number. The ordering gives callers a fixed
      // sequence to compare.
      auto rows = tx.Query("select latest, update_time from schema_migrations order by latest");
      if (!rows) return rows.error();
      while (rows->Next()) {
        int64_t n;
        std::string t;
        if (auto e = rows->Scan(n, t); e.Failed()) return e;
        out.emplace_back(n, t);
      }
      return rows->Err();
    });
    return out;
  }

  // Goes through the catalogue because a query on the table itself would fail when it is missing,
  // and `WithDB` would turn that into a test failure.
  bool TableExists(const std::string& name) {
    int64_t n = 0;
    WithDB([&](Tx& tx) {
      return tx
          .QueryRow("select count(*) from sqlite_master where type = 'table' and name = ?", name)
          .Scan(n);
    });
    return n == 1;
  }

  testutil::TempDir tmp_;
  fs::path dir_;
  std::string file_;
  std::shared_ptr<testutil::LogCapture> infos_;
};

TEST_F(MigratorTest, FreshDatabaseRunsEveryStatementAndRecordsTheCount) {
  ASSERT_TRUE(Migrate(kSmall).IsNone());
  auto states = States();
  ASSERT_EQ(states.size(), 1u);
  // The recorded value is the number of statements run, so four statements give 4, not the last
  // index 3.
  EXPECT_EQ(states[0].first, 4);
  // The local time of the run as database time text, with its zone offset (TZ is not UTC).
  auto t = common::ParseLayout(common::TimeFormatDBs[2], states[0].second);
  ASSERT_TRUE(t) << states[0].second;
  EXPECT_LT(std::abs(t->Sub(common::Time::Now()).count()), 60'000'000'000LL);
  EXPECT_EQ(t->Offset(), common::Time::Now().Offset());
  // Taking the messages also empties the capture, which is why the second run below can be
  // compared with exactly one line.
  const auto logged = infos_->TakeMessages();
  EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + 4), kSmall)
      << "each statement's text is logged before it runs";

  // A second run changes nothing.
  ASSERT_TRUE(Migrate(kSmall).IsNone());
  EXPECT_EQ(States().size(), 1u);
  EXPECT_EQ(infos_->TakeMessages(), std::vector<std::string>{"No changes needed!"});
}

// Runs a table of cases, each on a new database file: prepare a state, migrate, then compare the
// error, the recorded counts and the log.
TEST_F(MigratorTest, CountsAndFailures) {
  struct Case {
    const char* why;
    // May be null, in which case the migration starts without a database file.
    std::function<void(MigratorTest*)> prepare;
    std::vector<std::string> statements;
    std::string wantErr;                  // empty: success
    std::vector<int64_t> wantStates;      // the counts in schema_migrations afterwards
    // An empty list means the log is not compared; it does not mean that nothing may be logged.
    std::vector<std::string> wantLogged;  // the info lines of the run
  };
  // Running these two records count 2. The full list then continues at index 2, runs two more
  // statements and adds a row with 4, hence the counts 2 and 4.
  const std::vector<std::string> firstTwo(kSmall.begin(), kSmall.begin() + 2);
  const Case cases[] = {
      {"an intermediate count runs the rest and adds a row",
       [&](MigratorTest* t) { ASSERT_TRUE(t->Migrate(firstTwo).IsNone()); },
       kSmall,
       "",
       {2, 4},
       {kSmall[2], kSmall[3]}},
      {"a count above the list runs nothing",
       [](MigratorTest* t) {
         // Count 4 is recorded first and 25 is added by hand. The highest count decides, and as 25
         // exceeds the four known statements none is run and no row is added.
         ASSERT_TRUE(t->Migrate(kSmall).IsNone());
         t->WithDB([](Tx& tx) {
           return tx.Exec("insert into schema_migrations values (25, 'x')").error();
         });
       },
       kSmall,
       "",
       {4, 25},
       {"No changes needed!"}},
      {"an empty schema_migrations is fresh: statement 2 fails and all is rolled back",
       [](MigratorTest* t) {
         // Without a row the run starts at index 0. Statements 0 and 1 pass because they use IF
         // NOT EXISTS, while statement 2 adds `backup_dir` a second time. The number in the error
         // is this zero-based index.
         ASSERT_TRUE(t->Migrate(kSmall).IsNone());
         t->WithDB([](Tx& tx) { return tx.Exec("delete from schema_migrations").error(); });
         t->WithDB([](Tx& tx) { return tx.Exec("drop table a").error(); });
       },
       kSmall,
       "executing migration 2: duplicate column name: backup_dir",
       {},
       {kSmall[0], kSmall[1], kSmall[2]}},
      {"a failing statement leaves nothing of the run",
       nullptr,
       {kSmall[0], kSmall[3], "CREATE TABLE broken (x INTEGER"},
       "executing migration 2: incomplete input",
       {},
       {}},
      {"an unreadable state is no fresh database",
       [](MigratorTest* t) {
         // This table lacks the `latest` column, so the query for the count fails. Treating that
         // as a fresh database would run the whole list over existing data.
         t->WithDB([](Tx& tx) { return tx.Exec("create table schema_migrations (x)").error(); });
       },
       kSmall,
       "querying latest schema migration: no such column: latest",
       {},
       {}},
      {"an empty schema_migrations and no statements records 0",
       [](MigratorTest* t) {
         // The table has to be created by hand, since statement 0 normally does it and this case
         // runs no statements. A row with 0 is written all the same.
         t->WithDB([](Tx& tx) {
           return tx
               .Exec(
                   "create table schema_migrations (latest INTEGER PRIMARY KEY NOT NULL, "
                   "update_time INTEGER NOT NULL)")
               .error();
         });
       },
       {},
       "",
       {0},
       {}},
      {"a new file and no statements: nowhere to write the state",
       nullptr,
       {},
       "writing migration state (last value: 0): no such table: schema_migrations",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove(file_);
    if (c.prepare) c.prepare(this);
    // Drops the lines logged while preparing, so that only the run under test is compared.
    infos_->TakeMessages();
    Error e = Migrate(c.statements);
    // An error that holds nothing prints as `<nil>`, so one comparison serves both success and
    // failure.
    EXPECT_EQ(e.Text(), c.wantErr.empty() ? "<nil>" : c.wantErr);
    std::vector<int64_t> counts;
    // In the case with the unreadable state, `States` would run into the same missing column and
    // fail the test, so its counts are left empty.
    if (TableExists("schema_migrations") && c.wantErr.find("querying") == std::string::npos) {
      for (const auto& [n, t] : States()) counts.push_back(n);
    }
    EXPECT_EQ(counts, c.wantStates);
    auto logged = infos_->TakeMessages();
    if (!c.wantLogged.empty()) {
      EXPECT_EQ(logged, c.wantLogged);
    }
  }
  // The failed run above (statement 2 of the three) rolled back statement 1's table too.
  fs::remove(file_);
  // The third statement lacks its closing parenthesis. By then the first two have created
  // `schema_migrations` and `a`, and neither may remain.
  EXPECT_FALSE(Migrate({kSmall[0], kSmall[3], "CREATE TABLE broken (x INTEGER"}).IsNone());
  EXPECT_FALSE(TableExists("a"));
  EXPECT_FALSE(TableExists("schema_migrations"));
}

// Checks which users receive the documents and that the copying neither needs a pending migration
// nor makes one fail.
TEST_F(MigratorTest, DocumentsGoToOrdinaryUsersOnly) {
  const fs::path doc = dir_ / "doc";
  fs::create_directories(doc);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any migration copies it.
  std::ofstream(doc / "manual.txt") << "read me";
  ASSERT_TRUE(Migrate(kSmall).IsNone());
  // Flags 1 and 0 get the documents while 2 and 6 do not. As 6 is 4 + 2, the two users left out
  // share the bit of value 2.
  const std::pair<std::string, int> users[] = {
      {"alice", 1}, {"bob", 0}, {"share-bot", 2}, {"tv", 6}};
  for (const auto& [name, flags] : users) {
    // These directories are not created here, so the files found below also show that copying
    // makes missing directories.
    const std::string home = (dir_ / "home" / name).string();
    // Plain copies, because not all compilers let a lambda capture a structured binding.
    const int f = flags;
    const std::string n = name;
    WithDB([&](Tx& tx) {
      return tx.Exec("insert into user (user_name, home_dir, admin) values (?, ?, ?)", n, home, f)
          .error();
    });
  }
  // The state is current: the documents are copied all the same.
  ASSERT_TRUE(Migrate(kSmall, doc.string()).IsNone());
  EXPECT_TRUE(fs::exists(dir_ / "home" / "alice" / "Documents" / "manual.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "home" / "bob" / "Documents" / "manual.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "home" / "share-bot" / "Documents"));
  EXPECT_FALSE(fs::exists(dir_ / "home" / "tv" / "Documents"));

  // A failing user listing is logged and the migration still succeeds, copying nothing.
  WithDB([](Tx& tx) { return tx.Exec("alter table user rename to people").error(); });
  // Removes the earlier copies, so that any new copy would show up as `home` existing again.
  fs::remove_all(dir_ / "home");
  infos_->TakeMessages();
  EXPECT_TRUE(Migrate(kSmall, doc.string()).IsNone());
  EXPECT_FALSE(fs::exists(dir_ / "home"));
  const auto logged = infos_->TakeMessages();
  EXPECT_THAT(logged, ::testing::Contains("list users: no such table: user"));
}

TEST_F(MigratorTest, OpenFailureIsReturned) {
  // The parent directory is missing, and the migrator is expected to report that rather than
  // create it. The error text comes back without a prefix.
  Error e = migrator::StartDirod((dir_ / "nowhere" / "assets.db").string(), "", kSmall, 0750);
  EXPECT_EQ(e.Text(), "unable to open database file: no such file or directory");
}

// Every .sql file of the schema folder is embedded, in name order, byte for byte: a file added
// to the folder without its statement reaching the binary fails here.
TEST(SchemaStatementsTest, EveryFileIsEmbedded) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(DIROD_SCHEMA_DIR)) {
    if (e.path().extension() == ".sql") files.push_back(e.path());
  }
  // Directory iteration has no defined order. Sorting by path gives the name order in which the
  // statements have to be embedded.
  std::sort(files.begin(), files.end());
  const auto& schema = migrations::SchemaStatements();
  // Has to stop the test on a mismatch, because the loop indexes `schema` by the number of files.
  ASSERT_EQ(schema.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(files[i], std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(schema[i], text) << files[i];
  }
}

TEST_F(MigratorTest, TheEmbeddedSchema) {
  const auto& schema = migrations::SchemaStatements();
  // A new schema file changes this number, the recorded count below and the expectations of the
  // test that starts from count 15.
  ASSERT_EQ(schema.size(), 19u);
  ASSERT_TRUE(Migrate(schema).IsNone());
  auto states = States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].first, 19);

  // The asset table in its final form, columns in their order.
  std::vector<std::string> columns;
  WithDB([&](Tx& tx) -> Error {
    auto rows = tx.Query("select name from pragma_table_info('asset') order by cid");
    if (!rows) return rows.error();
    while (rows->Next()) {
      std::string n;
      if (auto e = rows->Scan(n); e.Failed()) return e;
      columns.push_back(n);
    }
    return rows->Err();
  });
  EXPECT_EQ(columns,
            (std::vector<std::string>{"id", "user_id", "year", "month", "day", "ext_id", "hash",
                                      "device_id", "create_time", "upload_time", "latitude",
                                      "longitude", "size", "status", "aspect_ratio", "exif"}));
  for (const char* table : {"user",
                            "groups",
                            "member",
                            "share",
                            "token",
                            "device",
                            "conf",
                            "assets_hide",
                            "album",
                            "asset_album",
                            "metadata",
                            "metadata_geo",
                            "metadata_encrypt",
                            "metadata_recface",
                            "album_geo",
                            "album_geo_lang",
                            "asset_album_geo",
                            "label",
                            "asset_album_label",
                            "camera_make",
                            "asset_album_camera_make",
                            "countries",
                            "states"}) {
    EXPECT_TRUE(TableExists(table)) << table;
  }
  // (user_id, hash) is unique since statement 4.
  Error dup;
  {
    auto db = dbx::OpenDB(file_, nullptr);
    ASSERT_TRUE(db);
    // Uses the database directly, since `WithDB` would report the expected constraint error as a
    // failure. Both inserts are identical, so the second one repeats user 1 with hash 'h'. If the
    // first failed, its different text would show up in the comparison.
    dup = (*db)->InQuery([](const common::Context&, Tx& tx) -> Error {
      const char* ins =
          "insert into asset (user_id, year, month, day, ext_id, hash, device_id, create_time, "
          "upload_time) values (1, 2021, 3, 4, 1, 'h', 1, 't', 't')";
      if (auto r = tx.Exec(ins); !r) return r.error();
      return tx.Exec(ins).error();
    });
  }
  EXPECT_EQ(dup.Text(), "UNIQUE constraint failed: asset.user_id, asset.hash");

  ASSERT_TRUE(Migrate(schema).IsNone());
  EXPECT_EQ(States().size(), 1u);
  EXPECT_THAT(infos_->TakeMessages(), ::testing::Contains("No changes needed!"));
}

TEST_F(MigratorTest, TheEmbeddedSchemaFromCount15) {
  const auto& schema = migrations::SchemaStatements();
  // Runs indexes 0 to 14 and records 15, the state of a database that stopped there.
  ASSERT_TRUE(Migrate(std::vector<std::string>(schema.begin(), schema.begin() + 15)).IsNone());
  // Rows of the older forms survive the later statements.
  WithDB([](Tx& tx) {
    return tx
        .Exec(
            "insert into asset (user_id, year, month, day, ext_id, hash, device_id, "
            "create_time, upload_time, status) values (1, 2021, 3, 4, 1, 'h', 1, 't', 't', 9)")
        .error();
  });
  infos_->TakeMessages();
  ASSERT_TRUE(Migrate(schema).IsNone());
  std::vector<int64_t> counts;
  for (const auto& [n, t] : States()) counts.push_back(n);
  EXPECT_EQ(counts, (std::vector<int64_t>{15, 19}));
  const auto logged = infos_->TakeMessages();
  ASSERT_EQ(logged.size(), 4u);
  // The second run starts at the recorded count, so its first line is `schema[15]` and its last
  // `schema[18]`: 19 - 15 = 4 statements.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(logged[i], schema[15 + i]);
  int64_t status = 0;
  // Starts with a text the column is not expected to hold, so the check below proves the row was
  // really read.
  std::string exif = "unset";
  WithDB([&](Tx& tx) { return tx.QueryRow("select status, exif from asset").Scan(status, exif); });
  EXPECT_EQ(status, 9);
  EXPECT_EQ(exif, "");
}

TEST_F(MigratorTest, AssetRebuildKeepsRowsAndIds) {
  // Statement 4 rebuilds asset: rows keep their ids, and ids handed out before are not
  // handed out again.
  const auto& schema = migrations::SchemaStatements();
  ASSERT_TRUE(Migrate(std::vector<std::string>(schema.begin(), schema.begin() + 4)).IsNone());
  // Ids 5 and 9 are handed out and 9 is deleted again. The highest remaining id is then 5, but the
  // highest one ever used is 9.
  WithDB([](Tx& tx) {
    return tx
        .Exec(
            "insert into asset (id, user_id, year, month, day, ext_id, hash, device_id, "
            "create_time, upload_time) values (5, 1, 2021, 3, 4, 1, 'a', 1, 't', 't'), "
            "(9, 1, 2021, 3, 4, 1, 'b', 1, 't', 't'); delete from asset where id = 9;")
        .error();
  });
  ASSERT_TRUE(Migrate(schema).IsNone());
  int64_t id = 0, next = 0;
  WithDB([&](Tx& tx) -> Error {
    if (auto e = tx.QueryRow("select id from asset where hash = 'a'").Scan(id); e.Failed())
      return e;
    auto r = tx.Exec(
        "insert into asset (user_id, year, month, day, ext_id, hash, device_id, "
        "create_time, upload_time) values (1, 2021, 3, 4, 1, 'c', 1, 't', 't')");
    if (!r) return r.error();
    next = r->lastInsertId;
    return {};
  });
  EXPECT_EQ(id, 5);
  // 10 follows the deleted 9. If the rebuild lost SQLite's AUTOINCREMENT counter, the new row
  // would get 6, one past the surviving 5.
  EXPECT_EQ(next, 10);
}

}  // namespace
