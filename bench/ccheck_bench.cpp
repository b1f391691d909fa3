// The consistency check over a large library, against sha1sum of the same master files.
//
//   ccheck_bench [FOLDER] [ASSETS] [DAYS] [ONE_DAY_ASSETS]
//
// Writes (once; a folder that already holds the library is reused) ASSETS assets of one user
// spread over DAYS days (default 100,000 over 1,000), JPEG-like masters of 4-28 KB and three small
// previews each, and a second user with ONE_DAY_ASSETS (default 20,000) assets on one day; the
// index copies are built directly from what was written. Then, with a warm cache:
//   anchor  find master -type f -print0 | xargs -0 sha1sum  (the spread user's masters)
//   check   check::Runner::Start over the spread user, then over the one-day user
// and prints the times, the ratio check / anchor, the time per asset of both libraries and their
// ratio, and the growth of the resident set during each check (peak minus the size before).
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/check/check.h"
#include "common/context.h"
#include "common/logger/logger.h"
#include "common/timefmt.h"

namespace {

namespace fs = std::filesystem;
using namespace dirod;

std::string hex(const unsigned char* d, std::size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

int64_t rssKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  }
  return -1;
}

void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// Writes the library of one user (or, when the marker file exists, only rebuilds its index copy
// from the files) and returns the index copy.
check::IndexCopy makeLibrary(const std::string& home, int64_t user, int assets, int days,
                             uint32_t seed) {
  check::IndexCopy index;
  auto& years = index[user];
  const bool exists = fs::exists(home + "/.written");
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> size(4096, 28 * 1024);
  const dirod::common::Time first =
      dirod::common::Time::Date(2017, 1, 1, 12, 0, 0, 0, dirod::common::Location::UTC());
  std::string data;
  for (int i = 0; i < assets; ++i) {
    const int64_t id = int64_t(user) * 1000000 + i + 1;
    const auto day = first.AddDate(0, 0, (i % days));
    const int y = day.Year(), m = day.Month(), d = day.Day();
    char dayPath[64];
    std::snprintf(dayPath, sizeof dayPath, "%d/%02d/%02d", y, m, d);
    const std::string base = fmt::sprintf("%d%02d%02d_%d", y, m, d, id);
    const std::string master = home + "/Photos/master/" + dayPath + "/" + base + ".jpg";
    const std::string preview = home + "/Photos/preview/" + dayPath;
    data.resize(size(rng));
    for (auto& c : data) c = static_cast<char>(rng());
    data[0] = '\xff';
    data[1] = '\xd8';
    if (!exists) {
      fs::create_directories(fs::path(master).parent_path());
      fs::create_directories(preview);
      writeFile(master, data);
      for (auto [w, n] : {std::pair{75, 300}, {320, 1200}, {640, 2500}}) {
        writeFile(fmt::sprintf("%s/%s_%d_0.webp", preview, base, w), std::string(n, 'p'));
      }
    }
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    auto& months = years[y];
    if (months.empty()) {
      months.resize(12);
      for (int mm = 0; mm < 12; ++mm) months[mm].resize(31);
    }
    dirod::types::Asset a;
    a.Name = std::to_string(id) + ".jpg";
    a.Hash = hex(md, sizeof md);
    months[m - 1][d - 1].push_back(std::move(a));
  }
  if (!exists) writeFile(home + "/.written", "");
  return index;
}

double runShell(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Measured {
  double seconds = 0;
  int64_t growthKiB = 0;
  std::size_t findings = 0;
};

Measured checkOnce(check::Runner& r, const dirod::user::User& u, check::IndexCopy index) {
  Measured m;
  resetPeak();
  const int64_t before = rssKiB("VmRSS:");
  auto t0 = std::chrono::steady_clock::now();
  dirod::common::Error err = r.Start(dirod::common::Context::Background(), {u}, index);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.growthKiB = rssKiB("VmHWM:") - before;
  if (err.Failed()) std::fprintf(stderr, "check failed: %s\n", err.Text().c_str());
  for (const auto& [id, lists] : r.Snapshot()->BadAssets) {
    for (const auto& l : lists) m.findings += l.size();
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp/dirod_ccheck_bench";
  const int assets = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int days = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int oneDay = argc > 4 ? std::atoi(argv[4]) : 20000;
  logger::Std().SetStderr(false);
  dirod::user::User spread, packed;
  spread.ID = 1;
  spread.Name = "spread";
  spread.HomeDir = folder + "/spread";
  packed.ID = 2;
  packed.Name = "oneday";
  packed.HomeDir = folder + "/oneday";
  auto t0 = std::chrono::steady_clock::now();
  check::IndexCopy spreadIndex = makeLibrary(spread.HomeDir, 1, assets, days, 1);
  check::IndexCopy packedIndex = makeLibrary(packed.HomeDir, 2, oneDay, 1, 2);
  std::printf("library: %d assets over %d days, %d on one day (%.1f s to write or read)\n", assets,
              days, oneDay,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  const std::string anchor =
      "cd '" + spread.HomeDir +
      "/Photos' && find master -type f -print0 | xargs -0 sha1sum > /dev/null";
  runShell(anchor);  // warms the cache
  auto log = std::make_shared<logger::Logger>();
  log->SetStderr(false);
  check::Runner runner("exiftool", log);
  // The first check also warms the cache of the previews; its resident growth starts from a
  // process that has not checked yet.
  const Measured first = checkOnce(runner, spread, spreadIndex);
  const double anchorTime = runShell(anchor);
  const Measured s = checkOnce(runner, spread, spreadIndex);
  const Measured p = checkOnce(runner, packed, packedIndex);
  check::Runner single("exiftool", log, {.hashThreads = 1});
  const Measured s1 = checkOnce(single, spread, spreadIndex);
  const double anchorAgain = runShell(anchor);
  const double anchorBest = std::min(anchorTime, anchorAgain);
  std::printf("anchor (find | xargs sha1sum): %.3f s (%.3f s again)\n", anchorTime, anchorAgain);
  std::printf("first check, spread library: %.3f s, resident growth %.1f MiB\n", first.seconds,
              first.growthKiB / 1024.0);
  std::printf("check with one hashing thread, spread library: %.3f s (ratio %.2f)\n", s1.seconds,
              s1.seconds / std::min(anchorTime, anchorAgain));
  std::printf("check, spread library:  %.3f s, %zu findings, resident growth %.1f MiB\n", s.seconds,
              s.findings, s.growthKiB / 1024.0);
  std::printf("check, one-day library: %.3f s, %zu findings, resident growth %.1f MiB\n", p.seconds,
              p.findings, p.growthKiB / 1024.0);
  std::printf("ratio check / anchor: %.2f (target <= 1.5)\n", s.seconds / anchorBest);
  const double perSpread = s.seconds / assets, perPacked = p.seconds / oneDay;
  std::printf("per asset: spread %.2f us, one day %.2f us, ratio %.2f (target <= 1.5)\n",
              perSpread * 1e6, perPacked * 1e6, perPacked / perSpread);
  return 0;
}
