// Database steps against the bare SQLite C API.
//
// Each run makes 10,000 single-row inserts into a fresh file, every insert its own
// transaction: once as 10,000 InQuery steps of dbx, once through the bare C API with the
// same PRAGMAs as the daemon's writer (busy_timeout 5000, journal_mode WAL, synchronous FULL)
// and the BEGIN, INSERT and COMMIT
// statements prepared once and reused. The report ends with the ratio of the two.
//
//   dbx_bench [--benchmark_repetitions=N] [DBX_BENCH_DIR=/path]
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/dbx/dbx.h"
#include "common/dbx/trace.h"
#include "common/logger/logger.h"

namespace {

using namespace dirod;
constexpr int kInserts = 10000;
constexpr const char* kCreate =
    "create table t (id INTEGER PRIMARY KEY AUTOINCREMENT, n INTEGER NOT NULL, s TEXT NOT NULL)";
// Both sides run this same text, so a difference in time comes from the way the step is made and
// not from the SQL.
constexpr const char* kInsert = "insert into t (n, s) values (?, ?)";

// The process ID in the name keeps two runs in one folder apart, and `name` keeps the cases apart:
// process 4711 and "bare" give dbx_bench_4711_bare.db. Removing a file that does not exist is no
// error here.
std::string freshFile(const char* name) {
  const char* dir = std::getenv("DBX_BENCH_DIR");
  std::filesystem::path p = dir != nullptr ? dir : std::filesystem::temp_directory_path().string();
  p /= std::string("dbx_bench_") + std::to_string(::getpid()) + "_" + name + ".db";
  std::filesystem::remove(p);
  // SQLite finds these side files by the database's name, so leftovers must go too or they would
  // be taken as belonging to the new file.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::filesystem::remove(p.string() + suffix);
  }
  return p.string();
}

// Exits without unwinding the stack, so after a failure the database file stays in the folder.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "dbx_bench: %s failed\n", what);
    std::exit(1);
  }
}

// The logger and the trace are declared outside the loop because each database opened with
// `&trace` must be closed before they go.
void runSteps(benchmark::State& state, bool withTrace) {
  logger::Logger quiet(logger::Level::Info);  // the daemon's main log level: trace lines dropped
  dbx::LogTrace trace(&quiet);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string file = freshFile(withTrace ? "steps_trace" : "steps");
    auto db = dbx::OpenDaemonDB(file, withTrace ? &trace : nullptr);
    check(bool(db), "open");
    check((*db)->ExecDirect(kCreate).IsNone(), "create");
    state.ResumeTiming();
    for (int i = 0; i < kInserts; ++i) {
      common::Error e = (*db)->InQuery([i](const common::Context&, dbx::Tx& tx) {
        return tx.Exec(kInsert, i, "some text of a row").error();
      });
      check(e.IsNone(), "insert step");
    }
    state.PauseTiming();
    (void)(*db)->Close();
    std::filesystem::remove(file);
    // The timer must be running again here, since the next turn begins by pausing it.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kInserts);
}

void BM_InQuerySteps(benchmark::State& state) { runSteps(state, false); }
void BM_InQueryStepsWithTrace(benchmark::State& state) { runSteps(state, true); }

void BM_BareSqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string file = freshFile("bare");
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(file.c_str(), &db,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_PRIVATECACHE,
                          nullptr) == SQLITE_OK,
          "open");
    // The chain stops at the first call that fails. With synchronous FULL in WAL mode every commit
    // syncs the log, so the 10,000 transactions pay for 10,000 syncs.
    check(sqlite3_exec(db, "PRAGMA busy_timeout = 5000;", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr) ==
                  SQLITE_OK &&
              sqlite3_exec(db, "PRAGMA synchronous = FULL;", nullptr, nullptr, nullptr) ==
                  SQLITE_OK &&
              sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr) == SQLITE_OK,
          "setup");
    sqlite3_stmt *begin, *insert, *commit;
    // The INSERT can be prepared only now, as preparing it needs the table to exist.
    check(sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr) == SQLITE_OK,
          "prepare");
    state.ResumeTiming();
    for (int i = 0; i < kInserts; ++i) {
      check(sqlite3_step(begin) == SQLITE_DONE, "begin");
      // A statement has to be reset before it is bound or run again; the bindings outlive the
      // reset and are overwritten in the next turn.
      sqlite3_reset(begin);
      sqlite3_bind_int64(insert, 1, i);
      // SQLITE_STATIC spares a copy, which is allowed because the literal lives as long as the
      // program.
      sqlite3_bind_text(insert, 2, "some text of a row", -1, SQLITE_STATIC);
      check(sqlite3_step(insert) == SQLITE_DONE, "insert");
      sqlite3_reset(insert);
      check(sqlite3_step(commit) == SQLITE_DONE, "commit");
      sqlite3_reset(commit);
    }
    state.PauseTiming();
    // All statements are finalized first, since sqlite3_close refuses with SQLITE_BUSY while one
    // is left.
    sqlite3_finalize(begin);
    sqlite3_finalize(insert);
    sqlite3_finalize(commit);
    sqlite3_close(db);
    std::filesystem::remove(file);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kInserts);
}

// The console report plus, at the end, each step variant's time over the bare calls' (by the
// mean of the repetitions, or the single run).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Median, deviation and the other aggregates would overwrite the mean under the same key.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      std::string name = r.benchmark_name();
      // Cuts the settings the library appends, so "BM_BareSqlite/iterations:1/real_time" is stored
      // as "BM_BareSqlite".
      if (auto slash = name.find('/'); slash != std::string::npos) name.resize(slash);
      if (r.run_type == Run::RT_Aggregate) {
        mean_[name] = r.GetAdjustedRealTime();
      } else {
        sum_[name] += r.GetAdjustedRealTime();
        ++count_[name];
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A reported mean wins over the one computed from single runs: 300 and 330 ms give 630 / 2 =
    // 315. A benchmark that did not run, for example because of a filter, gives 0.
    auto time = [&](const std::string& n) {
      if (mean_.count(n)) return mean_[n];
      return count_[n] ? sum_[n] / count_[n] : 0.0;
    };
    const double bare = time("BM_BareSqlite");
    for (const char* n : {"BM_InQuerySteps", "BM_InQueryStepsWithTrace"}) {
      // Without both times there is no ratio to print, which also avoids a division by zero. With
      // 1200 ms against 1000 ms the line shows 1.200 (+20.0%).
      if (bare > 0 && time(n) > 0) {
        std::printf("ratio %s / BM_BareSqlite = %.3f (%+.1f%%)\n", n, time(n) / bare,
                    (time(n) / bare - 1) * 100);
      }
    }
  }

 private:
  std::map<std::string, double> mean_, sum_;
  std::map<std::string, int> count_;
};

}  // namespace

// One iteration already holds 10,000 inserts, so the library need not search for a count. Real
// time is used because waiting for the disk hardly shows in CPU time.
BENCHMARK(BM_BareSqlite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InQuerySteps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InQueryStepsWithTrace)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
