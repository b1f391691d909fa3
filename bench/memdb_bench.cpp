// The in-memory index at 100,000 assets of one user over 26 years: building it from the
// database, the root tree request, the full tree with every day (each as the handler does it:
// under the lock, then the JSON bytes), and the memory the index adds. After the benchmarks the
// same root-hash computation runs in plain Python (hashlib, bench/memdb_roothash.py) over the
// same hashes, and the ratio is printed.
//
//   memdb_bench [--benchmark_...]        (run from anywhere; the script is found in the sources)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/asset/datetree.h"
#include "common/asset/memdb.h"
#include "common/cmd/cmd.h"
#include "common/dbx/dbx.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/timefmt.h"
#include "migrations/schema.h"

namespace {

namespace fs = std::filesystem;
using dirod::asset::Memdb;
using dirod::common::Error;

constexpr int kAssets = 100000;
constexpr int64_t kUser = 1;

struct Library {
  fs::path dir;
  std::unique_ptr<dirod::dbx::DB> db;
  fs::path hashFile;  // "year month day hash" lines for the Python reference
};

Library& lib() {
  static Library* l = [] {
    auto* out = new Library;
    out->dir = fs::temp_directory_path() / ("memdb_bench_" + std::to_string(::getpid()));
    fs::remove_all(out->dir);
    fs::create_directories(out->dir);
    out->db = std::move(*dirod::dbx::OpenDB((out->dir / "assets.db").string(), nullptr));
    (void)out->db->ExecDirect("PRAGMA synchronous = OFF;");
    out->hashFile = out->dir / "hashes.txt";
    std::ofstream hf(out->hashFile);
    Error e = out->db->InQuery([&](const dirod::common::Context&, dirod::dbx::Tx& tx) -> Error {
      for (const std::string& s : dirod::migrations::SchemaStatements()) {
        if (Error e = tx.Exec(s).error(); e.Failed()) return e;
      }
      if (auto r = tx.Exec("INSERT INTO device (id, user_id, device_name) VALUES (1, 1, 'p')");
          !r) {
        return r.error();
      }
      std::mt19937 rng(1);
      static const int kReal[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      for (int i = 1; i <= kAssets; ++i) {
        const int y = 2000 + static_cast<int>(rng() % 26), m = 1 + static_cast<int>(rng() % 12);
        const int d = 1 + static_cast<int>(rng() % kReal[m - 1]);
        const std::string hash = dirod::asset::Sha1Hex("content " + std::to_string(i));
        const std::string t = dirod::common::FormatDBTime(
            dirod::common::Time::Date(y, m, d, 12, 0, 0, 0, dirod::common::Location::Fixed(19800)));
        auto r = tx.Exec(
            "INSERT INTO asset (id, user_id, year, month, day, ext_id, hash, device_id, "
            "create_time, upload_time, status, aspect_ratio) "
            "VALUES (?, 1, ?, ?, ?, ?, ?, 1, ?, ?, ?, 1.333)",
            i, y, m, d, i % 5 == 0 ? 4 : 1, hash, t, t, i % 13 == 0 ? 2 : 0);
        if (!r) return r.error();
        hf << y << ' ' << m << ' ' << d << ' ' << hash << '\n';
      }
      return Error();
    });
    if (e.Failed()) {
      std::fprintf(stderr, "setup: %s\n", e.Text().c_str());
      std::exit(1);
    }
    return out;
  }();
  return *l;
}

Memdb& builtIndex() {
  static Memdb* m = [] {
    auto* out = new Memdb;
    if (Error e = out->Build(*lib().db); e.Failed())
      std::fprintf(stderr, "build: %s\n", e.Text().c_str());
    return out;
  }();
  return *m;
}

void BM_Build(benchmark::State& state) {
  Library& l = lib();
  for (auto _ : state) {
    Memdb m;
    if (Error e = m.Build(*l.db); e.Failed()) state.SkipWithError(e.Text().c_str());
    benchmark::DoNotOptimize(&m);
  }
  state.counters["assets"] = kAssets;
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The root request: the years with their hashes, no days.
void BM_RootTree(benchmark::State& state) {
  Memdb& m = builtIndex();
  for (auto _ : state) {
    auto g = m.Lock();
    auto body = dirod::json::Marshal(m.GetAssetsByYears(g, kUser, false));
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_RootTree)->Unit(benchmark::kMillisecond);

// The whole tree with every day and asset.
void BM_FullTree(benchmark::State& state) {
  Memdb& m = builtIndex();
  size_t bytes = 0;
  for (auto _ : state) {
    auto g = m.Lock();
    auto body = dirod::json::Marshal(m.GetAssetsByYears(g, kUser, true));
    bytes = body ? body->size() : 0;
    benchmark::DoNotOptimize(body);
  }
  state.counters["json_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_FullTree)->Unit(benchmark::kMillisecond);

// The tree computation alone (no JSON), for the comparison with Python below.
void BM_RootHashOnly(benchmark::State& state) {
  Memdb& m = builtIndex();
  for (auto _ : state) {
    auto g = m.Lock();
    benchmark::DoNotOptimize(m.GetAssetsByYears(g, kUser, false).Hash);
  }
}
BENCHMARK(BM_RootHashOnly)->Unit(benchmark::kMillisecond);

long rssKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// What one index of the library adds: heap in use (mallinfo2) and resident memory.
void BM_IndexMemory(benchmark::State& state) {
  Library& l = lib();
  {
    Memdb warm;
    (void)warm.Build(*l.db);
  }  // SQLite's page cache is warm from here on
  for (auto _ : state) {
    malloc_trim(0);
    const size_t heap0 = mallinfo2().uordblks;
    const long rss0 = rssKiB();
    auto* m = new Memdb;
    (void)m->Build(*l.db);
    const size_t heap1 = mallinfo2().uordblks;
    const long rss1 = rssKiB();
    state.counters["heap_MiB"] = static_cast<double>(heap1 - heap0) / (1 << 20);
    state.counters["rss_MiB"] = static_cast<double>(rss1 - rss0) / 1024;
    delete m;
  }
}
BENCHMARK(BM_IndexMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Python's hashlib over the same hashes against the index's root hash, same machine, same run.
void comparePython() {
  Memdb& m = builtIndex();
  constexpr int kRepeats = 20;
  std::string root;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRepeats; ++i) {
    auto g = m.Lock();
    root = m.GetAssetsByYears(g, kUser, false).Hash;
  }
  const double cppMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
      kRepeats;
  const std::string script = std::string(DIROD_SOURCE_DIR) + "/bench/memdb_roothash.py";
  auto out = dirod::cmd::RunContext(dirod::common::Context::Background(), "/usr/bin/python3",
                                    {script, lib().hashFile.string(), std::to_string(kRepeats)},
                                    std::chrono::minutes(5));
  if (!out) {
    std::printf("python reference failed: %s\n", out.error().Text().c_str());
    return;
  }
  std::string pyRoot;
  double pyMs = 0;
  char buf[64] = {};
  if (std::sscanf(out->c_str(), "root=%40s ms=%lf", buf, &pyMs) == 2) pyRoot = buf;
  std::printf("\nroot hash, %d assets, mean of %d runs:\n", kAssets, kRepeats);
  std::printf("  index (C++)      %8.3f ms  %s\n", cppMs, root.c_str());
  std::printf("  python hashlib   %8.3f ms  %s\n", pyMs, pyRoot.c_str());
  std::printf("  same root: %s; python / index = %.1f\n", pyRoot == root ? "yes" : "NO",
              cppMs > 0 ? pyMs / cppMs : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  dirod::logger::Std().SetLevel(dirod::logger::Level::Error);
  benchmark::Initialize(&argc, argv);
  lib();
  builtIndex();
  benchmark::RunSpecifiedBenchmarks();
  comparePython();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(lib().dir, ec);
  return 0;
}
