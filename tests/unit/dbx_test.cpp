#include "common/dbx/dbx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/dbx/trace.h"
#include "common/logger/logger.h"

using namespace dirod;
using common::Error;
using dbx::Tx;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Keeps every entry a logger lets through.
class Capture : public logger::Hook {
 public:
  std::vector<logger::Level> Levels() const override {
    return {logger::Level::Panic,   logger::Level::Fatal, logger::Level::Error,
            logger::Level::Warning, logger::Level::Info,  logger::Level::Debug,
            logger::Level::Trace};
  }
  Error Fire(const logger::Entry& e) override {
    std::lock_guard lock(mu);
    entries.push_back(e);
    return {};
  }
  std::vector<logger::Entry> Take() {
    std::lock_guard lock(mu);
    return std::exchange(entries, {});
  }
  bool Saw(const std::string& message) {
    std::lock_guard lock(mu);
    for (const auto& e : entries) {
      if (e.message == message) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<logger::Entry> entries;
};

class DbxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("dbx_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "assets.db").string();
    capture_ = std::make_shared<Capture>();
    logger::Std().AddHook(capture_);
  }
  void TearDown() override {
    logger::Std().RemoveHook(capture_);
    fs::remove_all(dir_);
  }

  std::unique_ptr<dbx::DB> Open(bool daemon, dbx::LogCallback* trace = nullptr) {
    auto db = daemon ? dbx::OpenDaemonDB(file_, trace) : dbx::OpenDB(file_, trace);
    EXPECT_TRUE(db) << db.error().Text();
    return std::move(*db);
  }

  static void MustExec(dbx::DB& db, const std::string& sql) {
    Error e = db.InQuery([&](const common::Context&, Tx& tx) { return tx.Exec(sql).error(); });
    ASSERT_FALSE(e) << e.Text();
  }

  static int64_t Count(dbx::DB& db, const std::string& table) {
    int64_t n = -1;
    Error e = db.InQuery([&](const common::Context&, Tx& tx) {
      return tx.QueryRow("select count(*) from " + table).Scan(n);
    });
    EXPECT_FALSE(e) << e.Text();
    return n;
  }

  // A second connection that holds a lock on the file for `hold`, in its own thread.
  // `write` takes the write lock (BEGIN IMMEDIATE), otherwise a read lock (an open select).
  std::thread HoldLock(bool write, std::chrono::milliseconds hold, std::atomic<bool>* held) {
    return std::thread([this, write, hold, held] {
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open(file_.c_str(), &other), SQLITE_OK);
      sqlite3_stmt* st = nullptr;
      if (write) {
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; insert into t (a) values (100);", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
      } else {
        ASSERT_EQ(sqlite3_exec(other, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_prepare_v2(other, "select a from t", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);  // holds the shared lock while open
      }
      held->store(true);
      std::this_thread::sleep_for(hold);
      if (st != nullptr) sqlite3_finalize(st);
      EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(other);
    });
  }

  fs::path dir_;
  std::string file_;
  std::shared_ptr<Capture> capture_;
};

// ---- the database file --------------------------------------------------------------------

TEST_F(DbxTest, GetDBFilePlacesTheFile) {
  struct Case {
    const char* why;
    bool inBase, inVar;
    std::string wantVarContent;  // the content found in var afterwards
    bool baseLeft;               // a file is left in the base folder
  };
  const Case cases[] = {
      {"neither: an empty file is created in var", false, false, "", false},
      {"only the old place: moved into var", true, false, "old", false},
      {"only var: taken as it is", false, true, "cur", false},
      {"both: var is the current database and stays", true, true, "cur", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path base = dir_ / "base";
    fs::remove_all(base);
    fs::create_directories(base);
    if (c.inVar) {
      fs::create_directories(base / "var");
      std::ofstream(base / "var" / "assets.db") << "cur";
    }
    if (c.inBase) std::ofstream(base / "assets.db") << "old";
    auto got = dbx::GetDBFile(base.string(), "assets.db", 0750);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, (base / "var" / "assets.db").string());
    std::ifstream in(*got);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, c.wantVarContent);
    EXPECT_EQ(fs::exists(base / "assets.db"), c.baseLeft);
  }
  // var is made with the folder permission (less the creation mask).
  const fs::path fresh = dir_ / "fresh" / "deeper";
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(dbx::GetDBFile(fresh.string(), "assets.db", 0750));
  struct stat st {};
  ASSERT_EQ(::stat((fresh / "var").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask);
}

TEST_F(DbxTest, OpenDaemonDBRunsThePragmasAndNamesTheFirstOnFailure) {
  auto db = Open(true);
  int64_t timeout = 0, sync = -1;
  Error e = db->InQuery([&](const common::Context&, Tx& tx) {
    if (auto e = tx.QueryRow("PRAGMA busy_timeout").Scan(timeout)) return e;
    return tx.QueryRow("PRAGMA synchronous").Scan(sync);
  });
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(timeout, 5000);
  EXPECT_EQ(sync, 1);  // NORMAL

  auto bad = dbx::OpenDaemonDB((dir_ / "missing" / "assets.db").string(), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "PRAGMA busy_timeout = 5000;: unable to open database file: no such file or directory");
}

// ---- statements ---------------------------------------------------------------------------

TEST_F(DbxTest, StatementsBindScanAndReportNoRows) {
  auto db = Open(true);
  MustExec(*db,
           "create table t (id INTEGER PRIMARY KEY AUTOINCREMENT, a INTEGER, s TEXT, "
           "r REAL, b BLOB, n TEXT)");
  Error e = db->InQuery([&](const common::Context&, Tx& tx) -> Error {
    auto r = tx.Exec("insert into t (a, s, r, b, n) values (?, ?, ?, ?, ?)", 7, "it's; a text", 1.5,
                     dbx::Blob{{0, 1, 2}}, nullptr);
    if (!r) return r.error();
    EXPECT_EQ(r->lastInsertId, 1);
    EXPECT_EQ(r->rowsAffected, 1);
    // The same text again comes from the statement cache and binds anew.
    r = tx.Exec("insert into t (a, s, r, b, n) values (?, ?, ?, ?, ?)", int64_t{8},
                std::string("x"), 2.0f, dbx::Blob{}, std::optional<std::string>("y"));
    if (!r) return r.error();
    EXPECT_EQ(r->lastInsertId, 2);

    int a = 0;
    std::string s, aText;
    double rr = 0;
    std::vector<uint8_t> b;
    std::optional<std::string> n = "set";
    if (auto e = tx.QueryRow("select a, s, r, b, n, a from t where id = ?", 1)
                     .Scan(a, s, rr, b, n, aText)) {
      return e;
    }
    EXPECT_EQ(a, 7);
    EXPECT_EQ(s, "it's; a text");
    EXPECT_EQ(rr, 1.5);
    EXPECT_EQ(b, (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_FALSE(n.has_value());
    EXPECT_EQ(aText, "7");  // an integer column scans into a text

    auto rows = tx.Query("select a, n from t order by id");
    if (!rows) return rows.error();
    std::vector<std::pair<int64_t, std::optional<std::string>>> got;
    while (rows->Next()) {
      int64_t x = 0;
      std::optional<std::string> y;
      if (auto e = rows->Scan(x, y)) return e;
      got.emplace_back(x, y);
    }
    if (rows->Err()) return rows->Err();
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].first, 8);
    EXPECT_EQ(got[1].second, "y");

    // Arguments built at run time.
    std::vector<dbx::Value> ids{int64_t{1}, int64_t{2}};
    int64_t cnt = 0;
    if (auto e = tx.QueryRowValues("select count(*) from t where id in (?, ?)", ids).Scan(cnt)) {
      return e;
    }
    EXPECT_EQ(cnt, 2);

    // Several statements in one text run in order, each with its own arguments.
    auto multi =
        tx.Exec("update t set a = ? where id = 1; update t set a = ? where id = 2;", 70, 80);
    if (!multi) return multi.error();
    if (auto e = tx.QueryRow("select sum(a) from t").Scan(cnt)) return e;
    EXPECT_EQ(cnt, 150);
    return {};
  });
  ASSERT_FALSE(e) << e.Text();

  struct Case {
    const char* why;
    std::function<Error(Tx&)> run;
    std::string want;
  };
  const Case cases[] = {
      {"no row",
       [](Tx& tx) {
         int x;
         return tx.QueryRow("select a from t where id = ?", 99).Scan(x);
       },
       "sql: no rows in result set"},
      {"NULL into a text",
       [](Tx& tx) {
         std::string x;
         return tx.QueryRow("select n from t where id = 1").Scan(x);
       },
       "sql: Scan error on column index 0, name \"n\": converting NULL to string is unsupported"},
      {"text into an integer",
       [](Tx& tx) {
         int64_t x;
         return tx.QueryRow("select s from t where id = 2").Scan(x);
       },
       "sql: Scan error on column index 0, name \"s\": converting driver.Value type string "
       "(\"x\") to a int64: invalid syntax"},
      {"too few destinations",
       [](Tx& tx) {
         int64_t x;
         return tx.QueryRow("select a, s from t").Scan(x);
       },
       "sql: expected 2 destination arguments in Scan, not 1"},
      {"argument count", [](Tx& tx) { return tx.Exec("update t set a = ?").error(); },
       "sql: expected 1 arguments, got 0"},
      {"SQLite's own text", [](Tx& tx) { return tx.Exec("select * from nowhere").error(); },
       "no such table: nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Error got = db->InQuery([&](const common::Context&, Tx& tx) { return c.run(tx); });
    EXPECT_EQ(got.Text(), c.want);
  }
  Error noRow = db->InQuery([](const common::Context&, Tx& tx) {
    int x;
    return tx.QueryRow("select a from t where id = 99").Scan(x);
  });
  EXPECT_TRUE(noRow.SameAs(dbx::ErrNoRows)) << "the no-rows error reaches the caller unchanged";
}

// ---- transactions and retries ---------------------------------------------------------------

TEST_F(DbxTest, FailingStepRollsBackAndIsNotRetried) {
  auto db = Open(true);
  MustExec(*db, "create table t (a INTEGER)");
  const Error stepErr = Error::New("validation failed");
  int runs = 0;
  Error e = db->InQuery([&](const common::Context&, Tx& tx) -> Error {
    ++runs;
    if (auto r = tx.Exec("insert into t (a) values (?)", 1); !r) return r.error();
    return stepErr;
  });
  EXPECT_TRUE(e.SameAs(stepErr)) << e.Text();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Count(*db, "t"), 0) << "the insert of the failed step is rolled back";
}

TEST_F(DbxTest, StepWaitsWhileAnotherConnectionHoldsTheWriteLock) {
  for (bool daemon : {true, false}) {
    // The daemon's connection waits inside SQLite (busy timeout); the plain one gets "database
    // is locked" at once and InQuery runs the step again every second.
    SCOPED_TRACE(daemon ? "busy timeout" : "InQuery retry");
    fs::remove(file_);
    auto db = Open(daemon);
    MustExec(*db, "create table t (a INTEGER)");
    capture_->Take();
    std::atomic<bool> held{false};
    std::thread locker = HoldLock(true, 3s, &held);
    while (!held) std::this_thread::sleep_for(5ms);
    const auto start = std::chrono::steady_clock::now();
    int runs = 0;
    Error e = db->InQuery([&](const common::Context&, Tx& tx) -> Error {
      ++runs;
      return tx.Exec("insert into t (a) values (?)", 1).error();
    });
    locker.join();
    ASSERT_FALSE(e) << e.Text();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s) << "the step waited for the lock";
    EXPECT_EQ(Count(*db, "t"), 2);  // the other connection's row and the step's
    EXPECT_EQ(capture_->Saw("sqlite database is locked, sleep and try again"), !daemon);
    if (daemon) {
      EXPECT_EQ(runs, 1);
    } else {
      EXPECT_GE(runs, 2);
    }
  }
}

TEST_F(DbxTest, BusyCommitIsRetriedOnTheSameTransaction) {
  auto db = Open(false);  // no busy timeout: the COMMIT fails as busy at once
  MustExec(*db, "create table t (a INTEGER)");
  MustExec(*db, "insert into t (a) values (0)");
  std::atomic<bool> held{false};
  std::thread reader = HoldLock(false, 1500ms, &held);
  while (!held) std::this_thread::sleep_for(5ms);
  int runs = 0;
  Error e = db->InQuery([&](const common::Context&, Tx& tx) -> Error {
    ++runs;
    return tx.Exec("insert into t (a) values (?)", 1).error();
  });
  reader.join();
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(runs, 1) << "the step itself is not run again";
  EXPECT_TRUE(capture_->Saw("sqlite database is locked during commit, sleep and try again"));
  EXPECT_EQ(Count(*db, "t"), 2);
}

TEST_F(DbxTest, WhichFailuresCountAsLocked) {
  auto db = Open(true);
  MustExec(*db, "create table t (a INTEGER)");
  MustExec(*db, "insert into t (a) values (1)");
  // A real SQLITE_LOCKED: dropping a table that an open query of the same connection reads.
  auto tableLocked = [](Tx& tx) -> Error {
    auto rows = tx.Query("select a from t");
    if (!rows) return rows.error();
    EXPECT_TRUE(rows->Next());
    return tx.Exec("drop table t").error();
  };
  struct Case {
    const char* why;
    std::function<Error(Tx&)> fail;  // the first run's failure
    bool retried;
  };
  const Case cases[] = {
      {"SQLite's own SQLITE_LOCKED value", tableLocked, true},
      {"the same wrapped: its text lacks \"database is locked\"",
       [&](Tx& tx) { return common::Wrap(tableLocked(tx), "dropping"); }, false},
      {"a wrapped text saying database is locked",
       [](Tx&) { return common::Wrap(Error::New("Database Is Locked"), "step"); }, true},
      {"any other failure", [](Tx&) { return Error::New("disk on fire"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    int runs = 0;
    Error first;
    Error e = db->InQuery([&](const common::Context&, Tx& tx) -> Error {
      if (++runs > 1) return {};
      first = c.fail(tx);
      return first;
    });
    EXPECT_EQ(runs, c.retried ? 2 : 1);
    if (c.retried) {
      EXPECT_FALSE(e) << e.Text();
    } else {
      EXPECT_TRUE(e.SameAs(first)) << e.Text();
    }
  }
  EXPECT_EQ(Count(*db, "t"), 1) << "the drops were rolled back";
}

TEST_F(DbxTest, LockedUntilTheDeadlineEndsWithTheDeadline) {
  auto db = Open(true);
  auto [parent, cancel] = common::Context::WithTimeout(common::Context::Background(), 1500ms);
  int runs = 0;
  Error e = db->InQuery(parent, [&](const common::Context&, Tx&) {
    ++runs;
    return Error::New("database is locked");
  });
  cancel();
  EXPECT_TRUE(e.SameAs(common::ErrDeadlineExceeded)) << e.Text();
  EXPECT_EQ(runs, 2);
}

TEST_F(DbxTest, StepCannotCallInQueryOfItsOwnDatabase) {
  auto db = Open(true);
  Error inner;
  Error e = db->InQuery([&](const common::Context&, Tx&) {
    inner = db->InQuery([](const common::Context&, Tx&) { return Error(); });
    return Error();
  });
  EXPECT_FALSE(e);
  EXPECT_TRUE(inner.SameAs(dbx::ErrNestedStep));
}

TEST_F(DbxTest, StepsOfManyThreadsRunOneAfterTheOther) {
  auto db = Open(true);
  MustExec(*db, "create table c (n INTEGER)");
  MustExec(*db, "insert into c (n) values (0)");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Error e = db->InQuery([](const common::Context&, Tx& tx) -> Error {
          int64_t n = 0;
          if (auto e = tx.QueryRow("select n from c").Scan(n)) return e;
          return tx.Exec("update c set n = ?", n + 1).error();
        });
        if (e) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  int64_t n = 0;
  ASSERT_FALSE(db->InQuery(
      [&](const common::Context&, Tx& tx) { return tx.QueryRow("select n from c").Scan(n); }));
  EXPECT_EQ(n, 400);
}

// ---- trace ----------------------------------------------------------------------------------

TEST(DbxTrace, FormatTrace) {
  const std::string longInsert =
      "INSERT INTO metadata_geo (source_device, asset_id, name, value, model, version, "
      "create_time, last_modified_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING";
  struct Case {
    const char* why;
    dbx::TraceEvent ev;
    bool traceAll;
    std::string message, runtime;
    bool access;
  };
  auto stmt = [](std::string_view text, int params) {
    dbx::TraceEvent e;
    e.text = text;
    e.expanded = true;
    e.paramCount = params;
    return e;
  };
  auto profile = [](int64_t ns) {
    dbx::TraceEvent e;
    e.profile = true;
    e.text = "select 1";
    e.runtimeNs = ns;
    return e;
  };
  dbx::TraceEvent trigger;
  trigger.text = "-- TRIGGER t1";
  const Case cases[] = {
      {"no parameters", stmt("BEGIN", 0), false, "StmtOrTrigger {BEGIN}", "", false},
      {"no parameters, TEST_DEBUG", stmt("COMMIT", 0), true, "StmtOrTrigger {COMMIT}", "", false},
      {"a change, lower case with placeholders", stmt("UPDATE conf SET value = ? WHERE key = ?", 2),
       false, "update conf set value = ? where key = ?", "", true},
      {"a select stays out of the access log", stmt("SELECT value FROM conf WHERE key = ?", 1),
       false, "select value from conf where key = ?", "", false},
      {"a select with TEST_DEBUG", stmt("SELECT value FROM conf WHERE key = ?", 1), true,
       "select value from conf where key = ?", "", true},
      {"metadata inserts are cut", stmt(longInsert, 8), false,
       dbx::FormatTrace(stmt(longInsert, 8), true).message.substr(0, 153), "", true},
      {"trigger comment", trigger, false, "-- TRIGGER t1", "", false},
      {"profile of 0", profile(0), false, "profiling", "0 ms", false},
      {"profile of 3 ms", profile(3000000), false, "profiling", "3 ms", false},
      {"profile of 1.5 ms", profile(1500000), false, "profiling", "1500000 ns!!!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto line = dbx::FormatTrace(c.ev, c.traceAll);
    EXPECT_EQ(line.message, c.message);
    EXPECT_EQ(line.runtime, c.runtime);
    EXPECT_EQ(line.access, c.access);
    EXPECT_EQ(line.dbError, "");
  }
  EXPECT_EQ(dbx::FormatTrace(stmt(longInsert, 8), false).message.size(), 153u);

  dbx::TraceEvent failed = profile(0);
  failed.code = 19;
  failed.extendedCode = 2067;
  failed.errorMessage = "UNIQUE constraint failed: t.a";
  EXPECT_EQ(dbx::FormatTrace(failed, false).dbError,
            "DB error: code 19, extended code 2067, system errno 0: UNIQUE constraint failed: t.a");
  failed.code = failed.extendedCode = 100;  // SQLITE_ROW is no error
  EXPECT_EQ(dbx::FormatTrace(failed, false).dbError, "");
}

TEST_F(DbxTest, TraceKeepsValuesOutAndSelectsOutOfTheAccessLog) {
  // With TEST_DEBUG=1 when the process started, selects with parameters are written as well.
  const bool all = dbx::TraceAll();
  logger::Logger main(logger::Level::Trace), access(logger::Level::Info);
  main.SetStderr(false);
  access.SetStderr(false);
  auto mainLines = std::make_shared<Capture>(), accessLines = std::make_shared<Capture>();
  main.AddHook(mainLines);
  access.AddHook(accessLines);
  dbx::LogTrace trace(&main);
  trace.SetAccess(&access);
  auto db = Open(true, &trace);
  MustExec(*db, "create table t (a TEXT UNIQUE)");
  mainLines->Take();
  accessLines->Take();

  const std::string secret = "hunter2-secret";
  Error e = db->InQuery([&](const common::Context&, Tx& tx) -> Error {
    if (auto r = tx.Exec("INSERT INTO t (a) VALUES (?)", secret); !r) return r.error();
    std::string got;
    return tx.QueryRow("select a from t where a = ?", secret).Scan(got);
  });
  ASSERT_FALSE(e) << e.Text();
  Error dup = db->InQuery([&](const common::Context&, Tx& tx) {
    return tx.Exec("insert into t (a) values (?)", secret).error();
  });
  EXPECT_THAT(dup.Text(), HasSubstr("UNIQUE constraint failed"));

  auto acc = accessLines->Take();
  ASSERT_EQ(acc.size(), all ? 3u : 2u);
  EXPECT_THAT(acc[0].message, ::testing::MatchesRegex(
                                  R"(DB \[[0-9]+:[0-9]+\]: insert into t \(a\) values \(\?\))"));
  if (all) {
    EXPECT_THAT(acc[1].message, HasSubstr("]: select a from t where a = ?"));
  }
  auto mainEntries = mainLines->Take();
  bool sawBegin = false, sawWarning = false, sawRuntime = false;
  for (const auto& en : mainEntries) {
    EXPECT_THAT(en.message, ::testing::Not(HasSubstr(secret)));
    for (const auto& [k, v] : en.fields) {
      EXPECT_THAT(v, ::testing::Not(HasSubstr(secret)));
      if (k == "runtime") sawRuntime = true;
    }
    if (en.message == "StmtOrTrigger {BEGIN}") sawBegin = true;
    if (en.level == logger::Level::Warning) {
      EXPECT_FALSE(sawWarning) << "one warning for the one failing statement";
      sawWarning = true;
      EXPECT_EQ(en.message, "insert into t (a) values (?)");
      ASSERT_EQ(en.fields.size(), 1u);
      EXPECT_EQ(en.fields[0].first, "error");
      EXPECT_EQ(en.fields[0].second,
                "DB error: code 19, extended code 2067, system errno 0: UNIQUE constraint "
                "failed: t.a");
    }
  }
  for (const auto& en : acc) EXPECT_THAT(en.message, ::testing::Not(HasSubstr(secret)));
  EXPECT_TRUE(sawBegin);
  EXPECT_TRUE(sawRuntime);
  EXPECT_TRUE(sawWarning) << "the failing insert is logged at warning level";
}

}  // namespace
