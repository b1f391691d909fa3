// The folder scanner's second pass against `find -print0 | xargs -0 sha1sum` of the same files,
// and its resident growth on a large tree. Not run by ctest.
//
//   scan_bench rate DIR     2 GiB in 10,000 files in 100 folders under DIR/rate (made once),
//                           warm cache: the anchor, then the scan with the default walkers and
//                           with ParallelCount 1; prints each time, rate and ratio.
//   scan_bench memory DIR   100,000 small files in 1,000 folders under DIR/memory (made once):
//                           the resident growth (peak during the scan less the resident size
//                           before it), the scan package alone with a receiver that drops nodes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/scan/scan.h"

namespace {

using Clock = std::chrono::steady_clock;
using dirod::scan::FileQueue;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kFileSize = (std::size_t{2} << 30) / (kFolders * kFilesPerFolder);

// Files that pass the scanner's content test: a JPEG's first bytes, then pseudo-random ones.
void makeTree(const std::string& root, int folders, int perFolder, std::size_t size) {
  if (std::filesystem::exists(root + "/.done")) return;
  std::string buf(size, '\0');
  uint64_t x = 88172645463325252ULL;
  for (int d = 0; d < folders; ++d) {
    std::string dir = root + "/d" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < perFolder; ++f) {
      for (std::size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&buf[i], &x, 8);
      }
      std::memcpy(buf.data(), "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", std::min<std::size_t>(11, size));
      std::ofstream(dir + "/f" + std::to_string(f) + ".jpg", std::ios::binary) << buf;
    }
  }
  std::ofstream(root + "/.done") << "1";
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The second pass's time: from the first pass's last line to the end of Start.
double scanOnce(const std::string& root, int parallel) {
  dirod::scan::Runner r;
  r.ParallelCount = parallel;
  dirod::scan::Config cfg;
  cfg.RootFolderName = root;
  cfg.NoExifAnalysis = true;
  Clock::time_point secondPass;
  cfg.Logger = [&](std::string_view line) {
    if (line.starts_with("1st PASS FINISH")) secondPass = Clock::now();
  };
  FileQueue q;
  std::thread receiver([&] {
    std::shared_ptr<dirod::scan::File> f;
    while (q.Recv(&f) == FileQueue::Got::kValue) f.reset();
  });
  auto tree = r.Start(dirod::common::Context::Background(), cfg, &q);
  const Clock::time_point end = Clock::now();
  q.Close();
  receiver.join();
  if (!tree) {
    std::fprintf(stderr, "scan: %s\n", tree.error().Text().c_str());
    std::exit(1);
  }
  return seconds(end - secondPass);
}

double anchorOnce(const std::string& root) {
  const std::string cmd =
      "find '" + root + "' -type f -name '*.jpg' -print0 | xargs -0 sha1sum > /dev/null";
  const Clock::time_point t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "anchor failed\n");
    std::exit(1);
  }
  return seconds(Clock::now() - t0);
}

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  long v = 0;
  std::string unit;
  while (in >> k) {
    if (k == key) {
      in >> v;
      return v;
    }
    std::getline(in, unit);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: scan_bench rate|memory DIR\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  if (mode == "rate") {
    const std::string root = dir + "/rate";
    makeTree(root, kFolders, kFilesPerFolder, kFileSize);
    const double bytes = static_cast<double>(kFileSize) * kFolders * kFilesPerFolder;
    (void)anchorOnce(root);  // warms the page cache
    double anchor = 1e9, def = 1e9, one = 1e9;
    for (int i = 0; i < 3; ++i) {
      anchor = std::min(anchor, anchorOnce(root));
      def = std::min(def, scanOnce(root, 0));
      one = std::min(one, scanOnce(root, 1));
    }
    const double mib = bytes / (1 << 20);
    std::printf("files: %d in %d folders, %.0f MiB; walkers by default: %d\n",
                kFolders * kFilesPerFolder, kFolders, mib, dirod::scan::DefaultWalkers());
    std::printf("anchor find | xargs sha1sum: %.3f s, %.0f MiB/s\n", anchor, mib / anchor);
    std::printf("second pass, default walkers: %.3f s, %.0f MiB/s, ratio %.2f\n", def, mib / def,
                anchor / def);
    std::printf("second pass, ParallelCount 1: %.3f s, %.0f MiB/s, ratio %.2f\n", one, mib / one,
                anchor / one);
    return 0;
  }
  if (mode == "memory") {
    const std::string root = dir + "/memory";
    makeTree(root, 1000, 100, 256);
    const long before = statusKiB("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the resident size now
    const double t = scanOnce(root, 0);
    const long peak = statusKiB("VmHWM:");
    std::printf(
        "100000 files in 1000 folders: second pass %.3f s; resident before %ld KiB, "
        "peak %ld KiB, growth %.1f MiB\n",
        t, before, peak, (peak - before) / 1024.0);
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
