// A write step's latency with and without read steps running beside it.
//
// The daemon's database (OpenDaemonDB: WAL, the writer at synchronous FULL, the readers) holds
// an asset-like table of 20,000 rows. A write step inserts one row and updates another, as an
// upload's step does. Each round times WRITES write steps one after the other
//   - idle: nothing else runs;
//   - read load: READERS threads run read steps (a point lookup by user and hash, then a short
//     range of the same user's rows, as the preview and listing routes do), READ_RATE steps a
//     second between them, or without pause with READ_RATE=0;
//   - reads on the writer: the same load sent through InQuery, which is how every read ran
//     before there were readers (for comparison only).
// Rounds alternate the three so that a change of the machine's load hits all of them alike.
// The report gives p50, p99 and mean per case, the reads done per second, and the ratio of
// read load to idle (target: mean and p99 at most 1.25 times idle). Without pause the reader
// threads keep as many cores busy, and on a loaded machine the writer's thread then waits for a
// core (a scheduler tick, 4 ms), which shows in its p99 whatever the database does.
//
//   dbx_read_load_bench   with ROUNDS=3 WRITES=300 READERS=8 READ_RATE=10000 (environment)
//   DBX_BENCH_DIR=/path puts the database there (default: the temp folder).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/dbx/dbx.h"

namespace {

using namespace dirod;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 20000;
constexpr int kUsers = 4;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

void check(const common::Error& e, const char* what) {
  if (e.Failed()) {
    std::fprintf(stderr, "dbx_read_load_bench: %s: %s\n", what, e.Text().c_str());
    std::exit(1);
  }
}

std::string hashOf(int64_t i) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%040lld", static_cast<long long>(i));
  return buf;
}

void fill(dbx::DB& db) {
  check(db.ExecDirect("create table asset (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, "
                      "hash TEXT NOT NULL, year INTEGER, month INTEGER, day INTEGER, "
                      "status INTEGER NOT NULL DEFAULT 0, UNIQUE (user_id, hash))"),
        "create");
  check(db.ExecDirect("create index asset_day on asset (user_id, year, month, day)"), "index");
  check(db.InQuery([](const common::Context&, dbx::Tx& tx) -> common::Error {
    for (int64_t i = 1; i <= kRows; ++i) {
      auto r = tx.Exec(
          "insert into asset (id, user_id, hash, year, month, day) "
          "values (?, ?, ?, ?, ?, ?)",
          i, i % kUsers + 1, hashOf(i), 2000 + i % 25, i % 12 + 1, i % 28 + 1);
      if (!r) return r.error();
    }
    return {};
  }),
        "fill");
}

// The read step of the load: a preview's lookup and a day listing.
common::Error readStep(dbx::Tx& tx, int64_t i) {
  int64_t id = 0, status = 0;
  const int64_t user = i % kUsers + 1;
  if (auto e = tx.QueryRow("select id, status from asset where user_id = ? and hash = ?", user,
                           hashOf(i))
                   .Scan(id, status);
      e.Failed()) {
    return e;
  }
  auto rows =
      tx.Query("select id, hash from asset where user_id = ? and year = ? and month = ? limit 20",
               user, 2000 + i % 25, i % 12 + 1);
  if (!rows) return rows.error();
  while (rows->Next()) {
    std::string hash;
    if (auto e = rows->Scan(id, hash); e.Failed()) return e;
  }
  return rows->Err();
}

struct Stats {
  std::vector<double> ms;
  uint64_t reads = 0;
  double secs = 0;
  double pct(double p) const {
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<size_t>(p * s.size()))];
  }
  double mean() const {
    double sum = 0;
    for (double v : ms) sum += v;
    return ms.empty() ? 0 : sum / ms.size();
  }
};

enum class Load { kIdle, kReaders, kOnWriter };

// `writes` write steps timed one by one while `readers` threads run the load (none when idle).
void runCase(dbx::DB& db, Load load, int writes, int readers, int readRate, int64_t* nextID,
             Stats& out) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> threads;
  if (load != Load::kIdle) {
    for (int t = 0; t < readers; ++t) {
      threads.emplace_back([&, t] {
        int64_t i = 1 + t * 997;
        const auto every = readRate > 0
                               ? std::chrono::nanoseconds(1000000000LL * readers / readRate)
                               : std::chrono::nanoseconds(0);
        auto next = Clock::now();
        while (!stop.load(std::memory_order_relaxed)) {
          if (readRate > 0) {
            next += every;
            std::this_thread::sleep_until(next);
          }
          i = i % kRows + 1;
          auto step = [i](const common::Context& c, dbx::Tx& tx) { return readStep(tx, i); };
          check(load == Load::kReaders ? db.InRead(step) : db.InQuery(step), "read step");
          reads.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the load is running
  }
  const uint64_t readsBefore = reads.load();
  const auto start = Clock::now();
  for (int w = 0; w < writes; ++w) {
    const int64_t id = (*nextID)++;
    const auto t0 = Clock::now();
    check(db.InQuery([id](const common::Context&, dbx::Tx& tx) -> common::Error {
      auto r = tx.Exec(
          "insert into asset (id, user_id, hash, year, month, day) "
          "values (?, ?, ?, 2024, 1, 1)",
          id, id % kUsers + 1, hashOf(id));
      if (!r) return r.error();
      return tx.Exec("update asset set status = status + 1 where id = ?", id % kRows + 1).error();
    }),
          "write step");
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  out.secs += std::chrono::duration<double>(Clock::now() - start).count();
  out.reads += reads.load() - readsBefore;
  stop = true;
  for (auto& t : threads) t.join();
}

}  // namespace

int main() {
  const int rounds = envInt("ROUNDS", 3);
  const int writes = envInt("WRITES", 300);
  const int readers = envInt("READERS", 8);
  const int readRate = envInt("READ_RATE", 10000);
  const char* dir = std::getenv("DBX_BENCH_DIR");
  std::filesystem::path file = dir != nullptr ? dir : std::filesystem::temp_directory_path();
  file /= "dbx_read_load_bench_" + std::to_string(::getpid()) + ".db";
  auto opened = dbx::OpenDaemonDB(file.string(), nullptr);
  check(opened ? common::Error() : opened.error(), "open");
  dbx::DB& db = **opened;
  fill(db);

  Stats idle, loaded, onWriter;
  int64_t nextID = kRows + 1;
  for (int r = 0; r < rounds; ++r) {
    runCase(db, Load::kIdle, writes, readers, readRate, &nextID, idle);
    runCase(db, Load::kReaders, writes, readers, readRate, &nextID, loaded);
    runCase(db, Load::kOnWriter, writes, readers, readRate, &nextID, onWriter);
  }
  std::error_code ec;
  const auto walBytes = std::filesystem::file_size(file.string() + "-wal", ec);
  check(db.Close(), "close");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(file.string() + suffix);
  }

  std::printf("write steps: %d rounds x %d per case; read load: %d threads, %s; %zu readers\n",
              rounds, writes, readers,
              readRate > 0 ? (std::to_string(readRate) + " steps/s").c_str() : "no pause",
              dbx::kDaemonReaders);
  std::printf("%-28s %10s %10s %10s %14s\n", "case", "p50 ms", "p99 ms", "mean ms", "reads/s");
  auto row = [](const char* name, const Stats& s) {
    std::printf("%-28s %10.3f %10.3f %10.3f %14.0f\n", name, s.pct(0.5), s.pct(0.99), s.mean(),
                s.secs > 0 ? s.reads / s.secs : 0.0);
  };
  row("idle", idle);
  row("read steps on the readers", loaded);
  row("reads on the writer (old)", onWriter);
  std::printf("WAL at the end: %llu KiB\n",
              ec ? 0ULL : static_cast<unsigned long long>(walBytes >> 10));
  const double meanRatio = loaded.mean() / idle.mean();
  const double p99Ratio = loaded.pct(0.99) / idle.pct(0.99);
  std::printf("ratio under read load / idle: mean %.3f, p99 %.3f (target <= 1.25: %s)\n", meanRatio,
              p99Ratio, meanRatio <= 1.25 && p99Ratio <= 1.25 ? "met" : "missed");
  return 0;
}
