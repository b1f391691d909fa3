// Upload throughput of the asset store against `sha1sum` plus a plain copy of the same bytes.
//
// A producer thread writes a deterministic pseudo-random stream (1 GiB by default) into a pipe;
// the store's SaveAsset reads that pipe as the request body, writing the partial-upload file and
// computing the SHA-1 in one pass, and forces the file to disk at the end. In the same run the
// same stream is fed into `sha1sum` and into `cat > file` (the plain copy; once more with an
// fsync of the copy so the disk work matches the store's). Every measurement is repeated and the
// median taken. While the store runs, a sampler reads VmRSS every 2 ms; the growth over the
// value before the upload is reported.
//
//   asset_upload_bench [--size-mib N] [--dir PATH] [--runs N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/asset/livephoto.h"
#include "common/asset/upload.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = size_t{1} << 20;

// The stream: chunk i is a fixed random block with i in its first eight bytes.
class Stream {
 public:
  explicit Stream(size_t chunks) : chunks_(chunks), block_(kChunk) {
    std::mt19937_64 gen(42);
    for (auto& c : block_) c = static_cast<char>(gen());
  }
  size_t Bytes() const { return chunks_ * kChunk; }
  const char* Chunk(size_t i) {
    std::memcpy(block_.data(), &i, sizeof i);
    return block_.data();
  }
  size_t Chunks() const { return chunks_; }

 private:
  size_t chunks_;
  std::vector<char> block_;
};

// Feeds the whole stream into `fd` and closes it.
std::thread Feed(Stream& s, int fd) {
  return std::thread([&s, fd] {
    for (size_t i = 0; i < s.Chunks(); ++i) {
      const char* p = s.Chunk(i);
      size_t off = 0;
      while (off < kChunk) {
        ssize_t n = ::write(fd, p + off, kChunk - off);
        if (n <= 0) {
          std::perror("write pipe");
          std::exit(1);
        }
        off += static_cast<size_t>(n);
      }
    }
    ::close(fd);
  });
}

void MakePipe(int p[2]) {
  if (::pipe2(p, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  ::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(kChunk));
}

class FdBody : public dirod::asset::BodySource {
 public:
  explicit FdBody(int fd) : fd_(fd) {}
  dirod::common::Result<size_t> Read(std::span<char> out) override {
    ssize_t n;
    do {
      n = ::read(fd_, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return dirod::common::Error::New("read pipe");
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Runs `argv` with standard input from the pipe fed with the stream and standard output to
// `out`; the seconds it took.
double RunTool(Stream& s, const std::vector<std::string>& args, const std::string& out) {
  int p[2];
  MakePipe(p);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  ::close(p[0]);
  std::thread feeder = Feed(s, p[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  feeder.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
  return secs;
}

double FsyncFile(const std::string& path) {
  const auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY);
  ::fsync(fd);
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct StoreRun {
  double secs = 0;
  long rssGrowthKiB = 0;
};

StoreRun RunStore(Stream& s, const std::string& home, const std::string& sha) {
  int p[2];
  MakePipe(p);
  std::atomic<bool> done{false};
  const long base = RssKiB();
  std::atomic<long> peak{base};
  std::thread sampler([&] {
    while (!done.load()) {
      peak.store(std::max(peak.load(), RssKiB()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  FdBody body(p[0]);
  dirod::asset::Sha1 hasher;
  const auto t0 = Clock::now();
  std::thread feeder = Feed(s, p[1]);
  auto r = dirod::asset::SaveAsset(home, {sha, "", 0}, body, hasher, 0750, 0644);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  feeder.join();
  ::close(p[0]);
  done.store(true);
  sampler.join();
  if (!r) {
    std::fprintf(stderr, "SaveAsset: %s\n", r.error().Text().c_str());
    std::exit(1);
  }
  fs::remove(r->Path);
  return {secs, peak.load() - base};
}

void Settle() {
  ::sync();
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 1024;
  int runs = 3;
  std::string dir = (fs::temp_directory_path() / "asset_upload_bench").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size-mib")
      mib = std::stoul(argv[i + 1]);
    else if (a == "--dir")
      dir = argv[i + 1];
    else if (a == "--runs")
      runs = std::stoi(argv[i + 1]);
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  Stream s(mib);
  dirod::asset::Sha1 whole;
  for (size_t i = 0; i < s.Chunks(); ++i) whole.Update(std::string_view(s.Chunk(i), kChunk));
  const std::string sha = whole.HexDigest();

  std::vector<double> store, sha1sum, copy, copySync;
  long rssGrowth = 0;
  const std::string copyPath = dir + "/copy";
  for (int r = 0; r < runs; ++r) {
    // Each measurement starts with the disk idle: dirty data of the one before written back.
    Settle();
    sha1sum.push_back(RunTool(s, {"sha1sum"}, "/dev/null"));
    Settle();
    const double c = RunTool(s, {"cat"}, copyPath);
    copy.push_back(c);
    copySync.push_back(c + FsyncFile(copyPath));
    fs::remove(copyPath);
    Settle();
    StoreRun sr = RunStore(s, dir, sha);
    store.push_back(sr.secs);
    rssGrowth = std::max(rssGrowth, sr.rssGrowthKiB);
    std::fprintf(stderr, "run %d: store %.3f s, sha1sum %.3f s, cat %.3f s, cat+fsync %.3f s\n", r,
                 store.back(), sha1sum.back(), copy.back(), copySync.back());
  }
  const double bytes = static_cast<double>(s.Bytes());
  const double mibps = 1.0 / (1 << 20);
  const double tStore = Median(store), tSha = Median(sha1sum), tCopy = Median(copy),
               tCopySync = Median(copySync);
  std::printf("bytes: %.0f (%zu MiB), runs: %d, folder: %s\n", bytes, mib, runs, dir.c_str());
  std::printf("| measurement | median s | MiB/s |\n|---|---|---|\n");
  std::printf("| store SaveAsset (pipe -> file + SHA-1, fsync) | %.3f | %.0f |\n", tStore,
              bytes * mibps / tStore);
  std::printf("| sha1sum (pipe) | %.3f | %.0f |\n", tSha, bytes * mibps / tSha);
  std::printf("| cat > file (pipe) | %.3f | %.0f |\n", tCopy, bytes * mibps / tCopy);
  std::printf("| cat > file + fsync | %.3f | %.0f |\n", tCopySync, bytes * mibps / tCopySync);
  std::printf("| reference sha1sum + cat | %.3f | %.0f |\n", tSha + tCopy,
              bytes * mibps / (tSha + tCopy));
  std::printf("| reference sha1sum + cat + fsync | %.3f | %.0f |\n", tSha + tCopySync,
              bytes * mibps / (tSha + tCopySync));
  std::printf("ratio store / (sha1sum + cat): %.2f\n", (tSha + tCopy) / tStore);
  std::printf("ratio store / (sha1sum + cat + fsync): %.2f\n", (tSha + tCopySync) / tStore);
  std::printf("resident memory growth during the upload: %ld KiB\n", rssGrowth);
  fs::remove_all(dir);
  return 0;
}
