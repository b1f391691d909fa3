// Preview making: the runner's worker against vipsthumbnail on the same 12 MP JPEGs.
//
// Both make the three default previews (75, 320 and 640 pixels, WebP, metadata removed) of
// every master, one preview at a time: the runner through its queue and worker thread, in this
// process; vipsthumbnail as one process per preview, as a daemon calling it would. Each
// variant runs with libvips' default thread count and with one thread (VIPS_CONCURRENCY=1).
//
// Reported per benchmark: previews per second (wall) and previews per CPU-second (user + system
// time of this process, or of the vipsthumbnail children), i.e. per core. After the runs the
// program prints the ratios and the peak resident memory of this process (the worker) and of
// one vipsthumbnail run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "common/cmd/cmd.h"
#include "common/preview/preview.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using dirod::types::Dimension;

constexpr int kMasters = 8;
const std::vector<Dimension> kDims = {{75, 0}, {320, 0}, {640, 0}};

std::string gWork;                  // temporary folder of the run
std::vector<std::string> gMasters;  // the generated 12 MP JPEGs

struct Totals {
  double previews = 0, wall = 0, cpu = 0;
};
std::map<std::string, Totals> gTotals;

double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

long peakRssKiB(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_maxrss;
}

void makeMasters() {
  char tmpl[] = "/tmp/preview_bench.XXXXXX";
  gWork = mkdtemp(tmpl);
  for (int i = 0; i < kMasters; ++i) {
    std::string out = gWork + "/master" + std::to_string(i) + ".jpg";
    // A camera-like picture: a test pattern with grain, so the JPEG carries real entropy.
    auto r = dirod::cmd::RunContext(
        dirod::common::Context::Background(), "ffmpeg",
        {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=4032x3024:rate=1", "-vf",
         "noise=alls=" + std::to_string(22 + i) + ":allf=u", "-frames:v", "1", "-q:v", "3", out});
    if (!r) {
      std::fprintf(stderr, "cannot make masters: %s\n", r.error().Text().c_str());
      std::exit(1);
    }
    gMasters.push_back(out);
  }
}

void setConcurrency(int n) {
  if (n > 0) {
    setenv("VIPS_CONCURRENCY", std::to_string(n).c_str(), 1);
    vips_concurrency_set(n);
  } else {
    unsetenv("VIPS_CONCURRENCY");
    vips_concurrency_set(0);  // libvips' default: the number of cores
  }
}

std::string freshDir(const std::string& name) {
  std::string d = gWork + "/" + name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// The runner: every master queued, timed until the last preview is in place.
void BM_Runner(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  setConcurrency(threads);
  const std::string key = threads > 0 ? "runner, 1 thread" : "runner, default threads";
  Totals& t = gTotals[key];
  for (auto _ : state) {
    const std::string out = freshDir("runner");
    std::vector<std::string> wanted;
    for (const auto& m : gMasters) {
      for (const auto& d : kDims) {
        wanted.push_back(
            dirod::types::MkPreviewFileName(m, out, "", d.Width, d.Height, {.webp = true}).first);
      }
    }
    dirod::preview::Runner runner(dirod::common::Context::Background(), 0750,
                                  dirod::avutil::DefaultEngine("ffmpeg", "ffprobe"), "exiftool",
                                  kDims, {}, nullptr);
    runner.Start();
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& m : gMasters) runner.Generate(m, out, "", "jpg", {.webp = true});
    for (const auto& w : wanted) {
      struct stat st {};
      while (::stat(w.c_str(), &st) != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    state.SetIterationTime(wall);
    t.previews += static_cast<double>(wanted.size());
    t.wall += wall;
    t.cpu += cpu;
    runner.Stop();
  }
  state.counters["previews_per_s"] = t.previews / t.wall;
  state.counters["previews_per_cpu_s"] = t.previews / t.cpu;
}

// vipsthumbnail, one process per preview, one after the other.
void BM_Vipsthumbnail(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  setConcurrency(threads);
  const std::string key =
      threads > 0 ? "vipsthumbnail, 1 thread" : "vipsthumbnail, default threads";
  Totals& t = gTotals[key];
  for (auto _ : state) {
    const std::string out = freshDir("vipsthumbnail");
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    int made = 0;
    for (const auto& m : gMasters) {
      for (const auto& d : kDims) {
        const std::string size = std::to_string(d.Width);
        const std::string o = out + "/%s_" + size + "_0.webp[strip]";
        std::vector<std::string> args = {"vipsthumbnail", m, "-s", size, "-o", o};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, argv.data(), environ) != 0) {
          state.SkipWithError("vipsthumbnail cannot be started");
          return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          state.SkipWithError("vipsthumbnail failed");
          return;
        }
        ++made;
      }
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(wall);
    t.previews += made;
    t.wall += wall;
    t.cpu += cpuSeconds(RUSAGE_CHILDREN) - cpu0;
  }
  state.counters["previews_per_s"] = t.previews / t.wall;
  state.counters["previews_per_cpu_s"] = t.previews / t.cpu;
}

BENCHMARK(BM_Runner)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vipsthumbnail)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void printSummary(long workerPeakKiB) {
  auto rate = [](const char* key, bool perCore) {
    const Totals& t = gTotals[key];
    return t.previews / (perCore ? t.cpu : t.wall);
  };
  std::printf("\nsummary (%d masters of 4032x3024, %zu previews each)\n", kMasters, kDims.size());
  for (const auto& [key, t] : gTotals) {
    std::printf("  %-32s %7.2f previews/s  %7.2f previews per CPU-second\n", key.c_str(),
                t.previews / t.wall, t.previews / t.cpu);
  }
  for (const char* variant : {"default threads", "1 thread"}) {
    const std::string r = std::string("runner, ") + variant;
    const std::string v = std::string("vipsthumbnail, ") + variant;
    if (!gTotals.count(r) || !gTotals.count(v)) continue;
    std::printf("  ratio runner / vipsthumbnail, %s: %.2f per core, %.2f wall\n", variant,
                rate(r.c_str(), true) / rate(v.c_str(), true),
                rate(r.c_str(), false) / rate(v.c_str(), false));
  }
  std::printf("  peak RSS of the worker process: %.1f MiB\n", workerPeakKiB / 1024.0);
  // A child's own peak, measured by /usr/bin/time: a child spawned from this process would
  // count this process's memory at the time of the spawn.
  auto r = dirod::cmd::RunContext(dirod::common::Context::Background(), "/usr/bin/time",
                                  {"-f", "%M", "vipsthumbnail", gMasters.front(), "-s", "640", "-o",
                                   gWork + "/peak_%s.webp[strip]"});
  if (r)
    std::printf("  peak RSS of one vipsthumbnail run (640): %.1f MiB\n",
                std::atol(r->c_str()) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  makeMasters();
  benchmark::Initialize(&argc, argv);
  // The runner benchmarks run first; their peak is taken before any child is started from this
  // process (children do not count towards it in any case).
  benchmark::RunSpecifiedBenchmarks();
  long worker = peakRssKiB(RUSAGE_SELF);
  printSummary(worker);
  benchmark::Shutdown();
  fs::remove_all(gWork);
  vips_shutdown();
  return 0;
}
