/*
 * Drives the SQLite wrapper against real files in a temporary folder, from placing the database
 * file to the log lines its statements leave. Work reaches a database as steps: InQuery runs one
 * on the writing connection, InRead runs one on a pooled reader, or on the writer when the
 * database was opened without readers. The fixture opens either kind and hooks a capture into the
 * process-wide logger, so tests can check messages as well as rows. Locks, parallel reads and file
 * replacement are provoked with extra threads or raw SQLite connections, with atomics marking when
 * each side is in position.
 */
#include "common/dbx/dbx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/dbx/trace.h"
#include "common/logger/logger.h"
#include "tests/unit/testutil.h"

using namespace dirod;
using common::Error;
using dbx::Tx;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

using Capture = testutil::LogCapture;

class DbxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_);
    file_ = (dir_ / "assets.db").string();
    capture_ = std::make_shared<Capture>();
    logger::Std().AddHook(capture_);
  }
  // The standard logger outlives the fixture, so the hook has to come off here or later tests
  // would go on feeding this capture.
  void TearDown() override { logger::Std().RemoveHook(capture_); }

  // A daemon database comes with WAL mode, a busy timeout and a pool of readers. The plain one has
  // no readers and reports a lock at once. The caller owns the result, and destroying it closes
  // the file.
  std::unique_ptr<dbx::DB> Open(bool daemon, dbx::LogCallback* trace = nullptr) {
    auto db = daemon ? dbx::OpenDaemonDB(file_, trace) : dbx::OpenDB(file_, trace);
    EXPECT_TRUE(db) << db.error().Text();
    return std::move(*db);
  }

  // A failed ASSERT leaves only this helper, not the test that called it, so the caller runs on
  // with the failure recorded.
  static void MustExec(dbx::DB& db, const std::string& sql) {
    Error e = db.InQuery([&](const common::Context&, Tx& tx) { return tx.Exec(sql).error(); });
    ASSERT_TRUE(e.IsNone()) << e.Text();
  }

  // The name is pasted into the SQL as it stands, which lets a caller append a where clause, as
  // the check on sqlite_master does. Starting at -1 keeps a failed read apart from an empty table.
  // The count runs on the writer, so it waits for a running write step.
  static int64_t Count(dbx::DB& db, const std::string& table) {
    int64_t n = -1;
    Error e = db.InQuery([&](const common::Context&, Tx& tx) {
      return tx.QueryRow("select count(*) from " + table).Scan(n);
    });
    EXPECT_TRUE(e.IsNone()) << e.Text();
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
        // BEGIN IMMEDIATE takes the write lock at once instead of at the first change. The
        // inserted row is committed when the hold ends, so callers have to include it in their
        // counts.
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; insert into t (a) values (100);", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
      } else {
        ASSERT_EQ(sqlite3_exec(other, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_prepare_v2(other, "select a from t", -1, &st, nullptr), SQLITE_OK);
        // The step must return a row, so the table needs at least one before a read lock is
        // requested. A select over an empty table would finish at once and hold nothing.
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);  // holds the shared lock while open
      }
      // Set only after the lock is really held. Callers spin on this flag, since starting the
      // thread alone says nothing about who gets to the file first.
      held->store(true);
      std::this_thread::sleep_for(hold);
      // The statement goes first: while it is open the read is not over and the shared lock stays,
      // and sqlite3_close refuses a connection that still has unfinalized statements.
      if (st != nullptr) sqlite3_finalize(st);
      EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(other);
    });
  }

  testutil::TempDir tmp_;
  fs::path dir_;
  std::string file_;
  std::shared_ptr<Capture> capture_;
};

// ---- the database file --------------------------------------------------------------------

TEST_F(DbxTest, GetDBFilePlacesTheFile) {
  struct Case {
    const char* why;
    bool inBase, inVar;
    std::vector<std::string> baseSidecars;  // "-wal", "-shm" beside the old file
    std::string wantVarContent;             // the content found in var afterwards
    bool baseLeft;                          // a file is left in the base folder
    std::vector<std::string> wantVarSidecars;
  };
  // A WAL belongs to exactly one database file and may hold commits that file lacks. It therefore
  // moves together with the old file, and stays behind when var already has a database, because
  // beside another main file it would not fit.
  const Case cases[] = {
      {"neither: an empty file is created in var", false, false, {}, "", false, {}},
      {"only the old place: moved into var", true, false, {}, "old", false, {}},
      {"the old file with its WAL and shared memory: all three move",
       true,
       false,
       {"-wal", "-shm"},
       "old",
       false,
       {"-wal", "-shm"}},
      {"the old file with its WAL only: both move", true, false, {"-wal"}, "old", false, {"-wal"}},
      {"only var: taken as it is", false, true, {}, "cur", false, {}},
      {"both: var is the current database and stays, the old WAL with it",
       true,
       true,
       {"-wal"},
       "cur",
       true,
       {}},
  };
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path base = dir_ / "base";
    // Each case starts from an empty base folder, so files placed by the previous case cannot pass
    // for a result of this one.
    fs::remove_all(base);
    fs::create_directories(base);
    if (c.inVar) {
      fs::create_directories(base / "var");
      std::ofstream(base / "var" / "assets.db") << "cur";
    }
    if (c.inBase) std::ofstream(base / "assets.db") << "old";
    // Each sidecar holds "old" and its own suffix, for instance "old-wal". The content check below
    // can then tell a moved file from a newly made or mixed-up one.
    for (const auto& s : c.baseSidecars) std::ofstream(base / ("assets.db" + s)) << "old" << s;
    auto got = dbx::GetDBFile(base.string(), "assets.db", 0750);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, (base / "var" / "assets.db").string());
    EXPECT_EQ(read(*got), c.wantVarContent);
    EXPECT_EQ(fs::exists(base / "assets.db"), c.baseLeft);
    for (const char* s : {"-wal", "-shm"}) {
      const bool want = std::find(c.wantVarSidecars.begin(), c.wantVarSidecars.end(), s) !=
                        c.wantVarSidecars.end();
      EXPECT_EQ(fs::exists(base / "var" / (std::string("assets.db") + s)), want) << s;
      if (want) {
        EXPECT_EQ(read(base / "var" / (std::string("assets.db") + s)), std::string("old") + s);
        // Gone from the old place as well: the sidecars are moved, not copied.
        EXPECT_FALSE(fs::exists(base / (std::string("assets.db") + s))) << s;
      }
    }
  }
  // var is made with the folder permission (less the creation mask).
  const fs::path fresh = dir_ / "fresh" / "deeper";
  // umask can only be read by setting it, so it is set to 0 and put back by the next line. It
  // belongs to the whole process, which is why nothing may create files in between.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(dbx::GetDBFile(fresh.string(), "assets.db", 0750));
  struct stat st {};
  ASSERT_EQ(::stat((fresh / "var").c_str(), &st), 0);
  // With a mask of 022 the folder keeps 0750, with 077 it ends up as 0700.
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask);
}

TEST_F(DbxTest, OpenDaemonDBRunsThePragmasAndNamesTheFirstOnFailure) {
  auto db = Open(true);
  ASSERT_EQ(db->Readers(), dbx::kDaemonReaders);
  struct Pragmas {
    int64_t timeout = 0, sync = -1, queryOnly = -1;
    std::string journal;
  };
  auto pragmas = [](Pragmas& p) {
    return [&p](const common::Context&, Tx& tx) -> Error {
      if (auto e = tx.QueryRow("PRAGMA busy_timeout").Scan(p.timeout); e.Failed()) return e;
      if (auto e = tx.QueryRow("PRAGMA synchronous").Scan(p.sync); e.Failed()) return e;
      return tx.QueryRow("PRAGMA query_only").Scan(p.queryOnly);
    };
  };
  Pragmas writer;
  Error e = db->InQuery(pragmas(writer));
  ASSERT_TRUE(e.IsNone()) << e.Text();
  e = db->InQuery([&](const common::Context&, Tx& tx) {
    return tx.QueryRow("PRAGMA journal_mode").Scan(writer.journal);
  });
  ASSERT_TRUE(e.IsNone()) << e.Text();
  EXPECT_EQ(writer.timeout, 5000);
  EXPECT_EQ(writer.sync, 2) << "FULL: in WAL mode NORMAL may lose an acknowledged commit";
  EXPECT_EQ(writer.queryOnly, 0);
  EXPECT_EQ(writer.journal, "wal");
  // Every reader (taken one after the other from the pool) runs the PRAGMAs of today and is
  // read-only.
  for (size_t i = 0; i < 2 * dbx::kDaemonReaders; ++i) {
    // A new object for each round, so values read from one reader cannot stand in for the next.
    // The loop makes twice as many rounds as there are readers.
    Pragmas reader;
    e = db->InRead(pragmas(reader));
    ASSERT_TRUE(e.IsNone()) << e.Text();
    EXPECT_EQ(reader.timeout, 5000);
    // synchronous governs how changes are flushed to disk, and query_only keeps these connections
    // from making any, so the weaker setting costs no durability.
    EXPECT_EQ(reader.sync, 1);  // NORMAL
    EXPECT_EQ(reader.queryOnly, 1);
  }
  // One database file, with its WAL and shared memory beside it while open; closing folds
  // the WAL back into the file.
  MustExec(*db, "create table t (a INTEGER)");
  EXPECT_TRUE(fs::exists(file_ + "-wal"));
  EXPECT_TRUE(fs::exists(file_ + "-shm"));
  // SQLite folds and deletes the WAL when the last connection to the file closes. The two files
  // disappearing thus also shows that the readers were closed along with the writer.
  ASSERT_TRUE(db->Close().IsNone());
  EXPECT_FALSE(fs::exists(file_ + "-wal"));
  EXPECT_FALSE(fs::exists(file_ + "-shm"));
  // The step itself would succeed, so the error can only come from the closed database.
  e = db->InRead([](const common::Context&, Tx&) { return Error(); });
  EXPECT_EQ(e.Text(), "sql: database is closed");
  {
    // The mode stays with the file: a plain connection opened later finds it.
    auto plain = Open(false);
    // journal_mode is stored in the database file, unlike busy_timeout and synchronous, which each
    // connection has to set for itself.
    std::string mode;
    ASSERT_TRUE(plain
                    ->InQuery([&](const common::Context&, Tx& tx) {
                      return tx.QueryRow("PRAGMA journal_mode").Scan(mode);
                    })
                    .IsNone());
    EXPECT_EQ(mode, "wal");
    EXPECT_EQ(Count(*plain, "t"), 0);
  }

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
    // One argument for each kind of value: integer, text, real, blob and NULL. The text holds a
    // quote and a semicolon, which would break the statement if values were pasted in or if the
    // script were split inside them.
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
    // Starts with a value, so the scan of a NULL column has to clear it. An untouched optional
    // would fail the check below.
    std::optional<std::string> n = "set";
    if (auto e = tx.QueryRow("select a, s, r, b, n, a from t where id = ?", 1)
                     .Scan(a, s, rr, b, n, aText);
        e.Failed()) {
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
      if (auto e = rows->Scan(x, y); e.Failed()) return e;
      got.emplace_back(x, y);
    }
    // Next returns false both at the end and on a failure, so only Err shows whether the rows read
    // so far are complete.
    if (rows->Err().Failed()) return rows->Err();
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].first, 8);
    EXPECT_EQ(got[1].second, "y");

    // Arguments built at run time.
    std::vector<dbx::Value> ids{int64_t{1}, int64_t{2}};
    int64_t cnt = 0;
    if (auto e = tx.QueryRowValues("select count(*) from t where id in (?, ?)", ids).Scan(cnt);
        e.Failed()) {
      return e;
    }
    EXPECT_EQ(cnt, 2);

    // Several statements in one text run in order, each with its own arguments.
    auto multi =
        tx.Exec("update t set a = ? where id = 1; update t set a = ? where id = 2;", 70, 80);
    if (!multi) return multi.error();
    if (auto e = tx.QueryRow("select sum(a) from t").Scan(cnt); e.Failed()) return e;
    // 70 + 80 = 150 needs each statement to take its own argument. If both took the first one, the
    // sum would be 140.
    EXPECT_EQ(cnt, 150);
    return {};
  });
  ASSERT_TRUE(e.IsNone()) << e.Text();

  // These cases rely on the two rows committed above: row 1 has NULL in n, and row 2 has "x" in s.
  // Each case runs in a step of its own, and its error comes out of InQuery with the text
  // unchanged.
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
  // The table above compares texts only. This checks the identity of the error, which a caller
  // needs to tell "no row" from other failures without matching strings.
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
    // The insert has already worked at this point, so only the returned error can undo it. Its
    // text says nothing about a lock, hence a single run.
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
    // The daemon pass leaves a file in WAL mode, and that mode would stick. Removing it gives the
    // plain pass a new file with SQLite's default rollback journal.
    fs::remove(file_);
    auto db = Open(daemon);
    MustExec(*db, "create table t (a INTEGER)");
    // Empties the capture, so the message looked for below can only come from this pass.
    capture_->Take();
    std::atomic<bool> held{false};
    // Three seconds are less than the busy timeout of 5000 ms, so the daemon's single run outlasts
    // the lock. The plain database tries about once a second and therefore needs at least two
    // runs.
    std::thread locker = HoldLock(true, 3s, &held);
    while (!held) std::this_thread::sleep_for(5ms);
    // The clock starts when the lock is already held, at most a few milliseconds into the three
    // seconds. The lower bound of two seconds leaves room for slow scheduling.
    const auto start = std::chrono::steady_clock::now();
    int runs = 0;
    Error e = db->InQuery([&](const common::Context&, Tx& tx) -> Error {
      ++runs;
      return tx.Exec("insert into t (a) values (?)", 1).error();
    });
    // Joined before any ASSERT: leaving the test with a thread still joinable would end the whole
    // process.
    locker.join();
    ASSERT_TRUE(e.IsNone()) << e.Text();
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
  // HoldLock needs a row to stop on when it takes the read lock.
  MustExec(*db, "insert into t (a) values (0)");
  std::atomic<bool> held{false};
  // With a rollback journal an insert can go ahead beside an open read, but COMMIT needs the file
  // exclusively. The reader thus blocks the commit and not the step. In WAL mode it would block
  // neither, so this test needs the plain database.
  std::thread reader = HoldLock(false, 1500ms, &held);
  while (!held) std::this_thread::sleep_for(5ms);
  int runs = 0;
  Error e = db->InQuery([&](const common::Context&, Tx& tx) -> Error {
    ++runs;
    return tx.Exec("insert into t (a) values (?)", 1).error();
  });
  reader.join();
  ASSERT_TRUE(e.IsNone()) << e.Text();
  // The insert is still pending in the open transaction, so repeating the COMMIT is enough. A
  // second run of the step would make the final count 3 if both inserts were kept.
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
    // rows stays open until the lambda returns, and that open read is what makes the drop fail.
    // Next has to be called first, as the query must have started.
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
  // There are two ways to count as locked: the unwrapped SQLITE_LOCKED error, or a text containing
  // "database is locked" in any letter case. SQLite's own text here is "database table is locked",
  // which lacks that phrase, so wrapping it loses the retry.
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
      // The second run succeeds without touching anything. The run count then tells whether a
      // retry happened, and a retried step ends without an error.
      if (++runs > 1) return {};
      first = c.fail(tx);
      return first;
    });
    EXPECT_EQ(runs, c.retried ? 2 : 1);
    if (c.retried) {
      EXPECT_TRUE(e.IsNone()) << e.Text();
    } else {
      EXPECT_TRUE(e.SameAs(first)) << e.Text();
    }
  }
  EXPECT_EQ(Count(*db, "t"), 1) << "the drops were rolled back";
}

TEST_F(DbxTest, LockedUntilTheDeadlineEndsWithTheDeadline) {
  auto db = Open(true);
  // With a second between tries the step runs at about 0 s and 1 s, and the third try at 2 s would
  // lie past the deadline of 1.5 s. That makes two runs, and the caller gets the deadline error
  // instead of the last lock error.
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

TEST_F(DbxTest, StepCannotStartAStepOfItsOwnDatabase) {
  auto db = Open(true);
  using Run = Error (dbx::DB::*)(const dbx::Step&);
  // InQuery also has an overload that takes a parent context. The Run type picks the one with only
  // a step, so both kinds can be called through the same pointer type.
  const std::pair<const char*, Run> kinds[] = {{"write step", &dbx::DB::InQuery},
                                               {"read step", &dbx::DB::InRead}};
  for (const auto& [outerName, outer] : kinds) {
    for (const auto& [innerName, inner] : kinds) {
      SCOPED_TRACE(std::string(innerName) + " inside a " + outerName);
      Error got;
      bool ran = false;
      Error e = ((*db).*outer)([&](const common::Context&, Tx&) {
        // An inner write step would wait for a turn that comes only after the outer step ends,
        // while the outer step waits for the inner one. The call must therefore fail at once,
        // without running its body.
        got = ((*db).*inner)([&](const common::Context&, Tx&) {
          ran = true;
          return Error();
        });
        // The outer step ignores the refusal and still succeeds, so a refused inner step does not
        // spoil the transaction around it.
        return Error();
      });
      EXPECT_TRUE(e.IsNone()) << e.Text();
      EXPECT_TRUE(got.SameAs(dbx::ErrNestedStep)) << got.Text();
      EXPECT_FALSE(ran);
    }
  }
}

// Waits until `done` holds, at most five seconds; false when it never did.
template <class F>
bool eventually(F done) {
  // The limit keeps a broken test from hanging for good. The condition is polled from this thread
  // while others change it, so callers pass checks on atomics.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(DbxTest, ReadStepsRunBesideTheWriteStepAndSeeCommitsOnly) {
  auto db = Open(true);
  MustExec(*db, "create table t (a INTEGER)");
  MustExec(*db, "insert into t (a) values (1)");

  // A write step that has inserted a row and holds the writer until it is let go.
  std::atomic<bool> writing{false}, letGo{false};
  // The step stays open between its insert and its commit until letGo is set. Everything the read
  // steps do in that time happens beside an uncommitted row.
  std::thread writer([&] {
    Error e = db->InQuery([&](const common::Context&, Tx& tx) -> Error {
      if (auto r = tx.Exec("insert into t (a) values (2)"); !r) return r.error();
      writing = true;
      EXPECT_TRUE(eventually([&] { return letGo.load(); }));
      return {};
    });
    EXPECT_TRUE(e.IsNone()) << e.Text();
  });
  // Waits for the insert itself, not just for the thread to start. Otherwise the readers might
  // finish before there was anything uncommitted to hide.
  ASSERT_TRUE(eventually([&] { return writing.load(); }));

  // Two read steps at once while the writer is held: each waits until the other is inside too,
  // which only happens when they run in parallel, beside the write step.
  std::atomic<int> inside{0};
  std::atomic<bool> bothInside[2] = {false, false};
  int64_t seen[2] = {-1, -1};
  // Each run writes only its own elements of seen and bothInside, and the test reads them after
  // both joins, so seen needs no atomics.
  auto readStep = [&](int k) {
    Error e = db->InRead([&, k](const common::Context&, Tx& tx) -> Error {
      ++inside;
      bothInside[k] = eventually([&] { return inside.load() == 2; });
      return tx.QueryRow("select count(*) from t").Scan(seen[k]);
    });
    EXPECT_TRUE(e.IsNone()) << e.Text();
  };
  std::thread r0(readStep, 0), r1(readStep, 1);
  r0.join();
  r1.join();
  for (int k : {0, 1}) {
    EXPECT_TRUE(bothInside[k]) << "read step " << k << " ran alone";
    EXPECT_EQ(seen[k], 1) << "a read step never sees a write step that has not committed";
  }
  // Lets the writer commit its row, which brings the table to two rows before the next part
  // starts.
  letGo = true;
  writer.join();

  // A read step keeps the state of its first read while a write step commits meanwhile; the
  // next read step sees the commit.
  int64_t before = -1, during = -1, after = -1;
  Error e = db->InRead([&](const common::Context&, Tx& tx) -> Error {
    if (auto e = tx.QueryRow("select count(*) from t").Scan(before); e.Failed()) return e;
    // The insert needs a thread of its own, because a write step started on this one would be
    // refused as nested. Joining here makes sure the commit is done before the second count.
    std::thread([&] { MustExec(*db, "insert into t (a) values (3)"); }).join();
    return tx.QueryRow("select count(*) from t").Scan(during);
  });
  ASSERT_TRUE(e.IsNone()) << e.Text();
  ASSERT_TRUE(db->InRead([&](const common::Context&, Tx& tx) {
                  return tx.QueryRow("select count(*) from t").Scan(after);
                }).IsNone());
  // The snapshot is fixed by the first count: rows 1 and 2. The third row is committed while the
  // step is open, so the same step still counts 2, and only the next one counts 3.
  EXPECT_EQ(before, 2);
  EXPECT_EQ(during, 2);
  EXPECT_EQ(after, 3);
}

TEST_F(DbxTest, WALStartsOverUnderASteadyReadLoad) {
  // Read steps without pause: some reader nearly always uses the WAL. The writer's commits
  // still start it over after a checkpoint, so it stays near the checkpoint size (1000 pages of
  // 4 KiB) instead of growing with every commit.
  auto db = Open(true);
  MustExec(*db, "create table t (a INTEGER, b BLOB)");
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, failures{0};
  std::vector<std::thread> readers;
  // The readers run without a pause between steps, so their reads overlap and the WAL is rarely
  // free of users.
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        int64_t n = 0;
        Error e = db->InRead([&](const common::Context&, Tx& tx) {
          return tx.QueryRow("select count(*) from t").Scan(n);
        });
        if (e.Failed()) ++failures;
        ++reads;
      }
    });
  }
  // Makes sure the load is really running before the first commit. Without it, early commits could
  // meet an idle database.
  ASSERT_TRUE(eventually([&] { return reads.load() > 100; }));
  constexpr int kCommits = 1000;
  // 40 KiB at 4 KiB a page is about ten pages, so 1000 commits write some 10,000 pages, or 40 MB,
  // if the WAL is never started over.
  const dbx::Blob blob{std::vector<uint8_t>(40 * 1024, 7)};  // about ten pages per commit
  uintmax_t largest = 0;
  for (int i = 0; i < kCommits; ++i) {
    Error e = db->InQuery([&](const common::Context&, Tx& tx) {
      return tx.Exec("insert into t (a, b) values (?, ?)", i, blob).error();
    });
    ASSERT_TRUE(e.IsNone()) << e.Text();
    // Measured after each commit, since the WAL may start over later and a look at its final size
    // alone would miss a peak.
    largest = std::max(largest, fs::file_size(file_ + "-wal"));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Count(*db, "t"), kCommits);
  // At most the checkpoint size and one commit (4.2 MB); SQLite's own checkpoint alone lets it
  // grow past 6 MB here.
  EXPECT_LT(largest, 5u << 20) << "about 10,000 pages were written: the WAL grew with them";
}

TEST_F(DbxTest, ReadStepRefusesToWrite) {
  struct Case {
    const char* why;
    std::string sql;
    std::string refused;  // the statement named in the failure
  };
  // In the script case the error names only "delete from t": the select before it is allowed, and
  // the refusal concerns the single statement that writes, not the whole text.
  const Case cases[] = {
      {"insert", "insert into t (a) values (7)", "insert into t (a) values (7)"},
      {"update", "update t set a = 8", "update t set a = 8"},
      {"delete", "delete from t", "delete from t"},
      {"schema change", "create table u (b INTEGER)", "create table u (b INTEGER)"},
      {"a write after a read in one script", "select 1; delete from t", "delete from t"},
  };
  // Without readers a read step runs on the writing connection, which accepts changes from write
  // steps. The refusal must hold there too, and it must end with the read step.
  for (bool readers : {true, false}) {
    SCOPED_TRACE(readers ? "on a reader" : "on the writer of a DB without readers");
    fs::remove(file_);
    auto db = Open(readers);
    ASSERT_EQ(db->Readers() != 0, readers);
    MustExec(*db, "create table t (a INTEGER)");
    MustExec(*db, "insert into t (a) values (1)");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.why);
      capture_->Take();
      Error stmt;
      Error e = db->InRead([&](const common::Context&, Tx& tx) -> Error {
        stmt = tx.Exec(c.sql).error();
        return stmt;
      });
      EXPECT_TRUE(e.Is(dbx::ErrWriteInRead)) << e.Text();
      // The step hands on what Exec gave it, and InRead returns that same error without wrapping
      // it again.
      EXPECT_TRUE(e.SameAs(stmt));
      EXPECT_THAT(e.Text(), HasSubstr(c.refused));
      EXPECT_THAT(e.Text(), ::testing::EndsWith(": a read step may not change the database"));
      bool logged = false;
      for (const auto& entry : capture_->Take()) {
        logged |= entry.level == logger::Level::Error && entry.message == e.Text();
      }
      EXPECT_TRUE(logged) << "the refusal is logged at error level";
      // A step that drops the failure writes nothing either.
      e = db->InRead([&](const common::Context&, Tx& tx) -> Error {
        (void)tx.Exec(c.sql);
        // The step reports success although its statement was refused, so InRead has nothing to
        // pass on. Whether something was written shows only in the checks after the loop.
        return {};
      });
      EXPECT_TRUE(e.IsNone()) << e.Text();
    }
    // One check after all the cases covers both rounds of each: an insert or a delete would change
    // the count, an update the value, and the schema change would leave table u in sqlite_master.
    int64_t a = -1;
    ASSERT_TRUE(db->InRead([&](const common::Context&, Tx& tx) {
                    return tx.QueryRow("select a from t").Scan(a);
                  }).IsNone());
    EXPECT_EQ(a, 1) << "the row is as it was";
    EXPECT_EQ(Count(*db, "t"), 1);
    EXPECT_EQ(Count(*db, "sqlite_master where name = 'u'"), 0);
    // The same statements in a write step are accepted.
    MustExec(*db, "update t set a = 8");
  }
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
          // Reading and then writing back n + 1 is correct only if no other step comes between. If
          // two steps both read 5, both would write 6 and one increment would be lost. With 8
          // threads of 50 steps each, the exact total of 400 shows that none was.
          int64_t n = 0;
          if (auto e = tx.QueryRow("select n from c").Scan(n); e.Failed()) return e;
          return tx.Exec("update c set n = ?", n + 1).error();
        });
        if (e.Failed()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  int64_t n = 0;
  ASSERT_TRUE(db->InQuery([&](const common::Context&, Tx& tx) {
                  return tx.QueryRow("select n from c").Scan(n);
                }).IsNone());
  EXPECT_EQ(n, 400);
}

// ---- trace ----------------------------------------------------------------------------------

// A restore replaces the file under a DB in use: steps running beside it never fail, and
// see the old file's rows or the new file's, never a closed connection.
TEST_F(DbxTest, ReplaceFileSwapsTheFileUnderRunningSteps) {
  const std::string other = (dir_ / "restored.db").string();
  {
    auto db = Open(true);
    MustExec(*db, "create table t (a integer); insert into t (a) values (1)");
  }
  {
    std::error_code ec;
    // The database was closed at the end of the block above, which folded its WAL into the file.
    // Copying this one file therefore copies everything.
    fs::copy_file(file_, other, ec);
    ASSERT_FALSE(ec);
    auto odb = dbx::OpenDB(other, nullptr);
    ASSERT_TRUE(odb);
    // The copy now holds two rows and the original one, so a count tells which file a step is
    // reading.
    MustExec(**odb, "insert into t (a) values (2)");
  }
  auto db = Open(true);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) {
    // Even numbers use read steps and odd ones write steps, so the swap has to hold off both the
    // reader pool and the writer. Either count is fine for a client, only a failure is not.
    clients.emplace_back([&, i] {
      while (!stop) {
        int64_t n = 0;
        Error e = (i % 2 == 0) ? db->InRead([&](const common::Context&, Tx& tx) {
          return tx.QueryRow("select count(*) from t").Scan(n);
        })
                               : db->InQuery([&](const common::Context&, Tx& tx) {
                                   return tx.QueryRow("select count(*) from t").Scan(n);
                                 });
        if (e.Failed()) ++failures;
      }
    });
  }
  std::this_thread::sleep_for(20ms);
  int64_t seenInside = -1;
  // The first callback moves the files, the second puts them back if the new file does not open,
  // and the third runs once the new file is open. Renaming is done while clients keep calling, and
  // their steps wait instead of failing.
  Error e = db->ReplaceFile(
      [&]() -> Error {
        fs::rename(file_, file_ + ".old");
        fs::rename(other, file_);
        return {};
      },
      [&]() -> Error { return {}; },
      [&]() -> Error {  // steps of its own pass the held-off gate
        // Runs while other threads are still held off. The count of 2 proves that the new file is
        // already open at this point.
        return db->InRead([&](const common::Context&, Tx& tx) {
          return tx.QueryRow("select count(*) from t").Scan(seenInside);
        });
      });
  EXPECT_TRUE(e.IsNone()) << e.Text();
  // Gives the clients time to run on the new file before they are told to stop.
  std::this_thread::sleep_for(20ms);
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(seenInside, 2);
  EXPECT_EQ(Count(*db, "t"), 2);
  EXPECT_TRUE(fs::exists(file_ + ".old"));
  // The readers are opened again with the new file, at their full number.
  EXPECT_EQ(db->Readers(), dbx::kDaemonReaders);
}

TEST_F(DbxTest, ReplaceFileGoesBackWhenTheNewFileDoesNotOpen) {
  auto db = Open(true);
  MustExec(*db, "create table t (a integer); insert into t (a) values (1)");
  Error e = db->ReplaceFile(
      [&]() -> Error {
        fs::rename(file_, file_ + ".old");
        // The text lacks the signature SQLite expects at the start of a database file, and it is
        // longer than the 100 bytes of the header, so the file is neither empty nor cut short but
        // rejected for its content.
        std::ofstream(file_) << "this is not a database, but long enough to be read as a header"
                             << std::string(200, 'x');
        return {};
      },
      [&]() -> Error {
        // rename replaces the rejected file in one move, so the path ReplaceFile opens again leads
        // to the old database.
        fs::rename(file_ + ".old", file_);
        return {};
      },
      [&]() -> Error { return {}; });
  ASSERT_FALSE(e.IsNone());
  EXPECT_EQ(Count(*db, "t"), 1);  // the old file, open again

  // Neither opens: every later step fails with the same text.
  e = db->ReplaceFile(
      [&]() -> Error {
        fs::remove(file_);
        // Here the undo callback does nothing, so the second attempt to open meets the same folder
        // and the database is left without any connection.
        fs::create_directory(file_);  // nothing can open a folder
        return {};
      },
      [&]() -> Error { return {}; }, [&]() -> Error { return {}; });
  ASSERT_FALSE(e.IsNone());
  Error later = db->InRead([](const common::Context&, Tx&) { return Error(); });
  ASSERT_FALSE(later.IsNone());
  // The failure of the replacement is kept and given to later steps, although this step's own body
  // would have succeeded.
  EXPECT_EQ(later.Text(), e.Text());
}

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
  // Builds the event of a statement from its text and its number of parameters. That number
  // decides between the StmtOrTrigger form, used for 0, and the lower-case text with placeholders.
  auto stmt = [](std::string_view text, int params) {
    dbx::TraceEvent e;
    e.text = text;
    e.expanded = true;
    e.paramCount = params;
    return e;
  };
  // A profile event reports the time a statement took. Its text does not appear in the message,
  // which is always "profiling" in these cases.
  auto profile = [](int64_t ns) {
    dbx::TraceEvent e;
    e.profile = true;
    e.text = "select 1";
    e.runtimeNs = ns;
    return e;
  };
  dbx::TraceEvent trigger;
  trigger.text = "-- TRIGGER t1";
  // Run times in whole milliseconds are shown as such, so 3000000 ns becomes "3 ms", while 1500000
  // ns is no whole number and stays in nanoseconds. The metadata insert is compared with the first
  // 153 characters of its own traceAll form, which is not cut.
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

  // Error details go into dbError and leave the message alone. The extended code contains the
  // plain one in its low byte: 2067 = 8 * 256 + 19.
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
  // Two loggers of its own keep other messages out of the counts. The main one is set to Trace so
  // that the low-level statement lines reach the capture too.
  logger::Logger main(logger::Level::Trace), access(logger::Level::Info);
  main.SetStderr(false);
  access.SetStderr(false);
  auto mainLines = std::make_shared<Capture>(), accessLines = std::make_shared<Capture>();
  main.AddHook(mainLines);
  access.AddHook(accessLines);
  // The database gets a plain pointer to the trace. Declared in this order, the database is
  // destroyed first and can still log while it closes.
  dbx::LogTrace trace(&main);
  trace.SetAccess(&access);
  auto db = Open(true, &trace);
  MustExec(*db, "create table t (a TEXT UNIQUE)");
  // Both captures are emptied, so the lines from opening the database and creating the table are
  // not counted below.
  mainLines->Take();
  accessLines->Take();

  const std::string secret = "hunter2-secret";
  Error e = db->InQuery([&](const common::Context&, Tx& tx) -> Error {
    if (auto r = tx.Exec("INSERT INTO t (a) VALUES (?)", secret); !r) return r.error();
    std::string got;
    return tx.QueryRow("select a from t where a = ?", secret).Scan(got);
  });
  ASSERT_TRUE(e.IsNone()) << e.Text();
  // Repeats the value on purpose. The UNIQUE failure gives an error line to inspect, and SQLite's
  // text for it names the column, not the value.
  Error dup = db->InQuery([&](const common::Context&, Tx& tx) {
    return tx.Exec("insert into t (a) values (?)", secret).error();
  });
  EXPECT_THAT(dup.Text(), HasSubstr("UNIQUE constraint failed"));

  auto acc = accessLines->Take();
  // The first insert and the failing one are both there, so a change is written to the access log
  // even when it fails. The select between them is the third line under TEST_DEBUG.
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
    // The fields are searched as well, since error details and run times are logged there and not
    // in the message.
    for (const auto& [k, v] : en.fields) {
      EXPECT_THAT(v, ::testing::Not(HasSubstr(secret)));
      if (k == "runtime") sawRuntime = true;
    }
    if (en.message == "StmtOrTrigger {BEGIN}") sawBegin = true;
    if (en.level == logger::Level::Warning) {
      EXPECT_FALSE(sawWarning) << "one warning for the one failing statement";
      sawWarning = true;
      // The message is the statement with its placeholder, and what went wrong stands in the
      // single "error" field.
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

  // Read steps run on readers, which carry the trace too.
  e = db->InRead([&](const common::Context&, Tx& tx) {
    std::string got;
    // The extra "1 = 1" makes this text differ from the earlier select, so the line found below
    // can only come from the read step.
    return tx.QueryRow("select a from t where a = ? and 1 = 1", secret).Scan(got);
  });
  ASSERT_TRUE(e.IsNone()) << e.Text();
  bool sawRead = false;
  for (const auto& en : mainLines->Take()) {
    EXPECT_THAT(en.message, ::testing::Not(HasSubstr(secret)));
    sawRead |= en.message == "select a from t where a = ? and 1 = 1";
  }
  EXPECT_TRUE(sawRead);
  EXPECT_EQ(accessLines->Take().size(), all ? 1u : 0u);
}

}  // namespace
