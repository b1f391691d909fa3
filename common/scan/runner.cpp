// The two-pass walk: listing folders, checking files, the walker pool, the reporting threads.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

#include "common/dirs.h"
#include "common/exif/pool.h"
#include "common/ext/ext.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "common/scan/scan.h"
#include "common/scope.h"

namespace dirod::scan {

using common::Error;
using common::Result;
using common::Time;

namespace {

// A name without a dot is no video, and the extension lookup is skipped for it.
bool isVideoName(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return ext::IsVideoFile(ext::LowerExt(name));
}

// Cuts after the last slash: "/srv/pics/2020" gives "2020". A trailing slash would give an empty
// name, so callers pass joined, clean paths.
std::string baseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The affinity mask comes first because a process may be confined to fewer processors than the
// machine has. If that call fails, the hardware count is used, which may be 0 when unknown, and
// the lower bound then still yields 2 threads. With 8 usable processors the result is 16.
int DefaultWalkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(2, 2 * n);
}

bool DirEntry::IsDir() const { return S_ISDIR(mode); }
bool DirEntry::IsSymlink() const { return S_ISLNK(mode); }

// Opens the folder once and does the rest through that descriptor, so the identity, the names and
// the entry details belong to the same folder even if the path is renamed meanwhile. Any failure
// other than a vanished entry gives up the whole listing.
Result<Listing> ReadDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return common::SysError("open", path, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return common::SysError("open", path, err);
  }
  // From here the stream owns the descriptor: closedir closes both, so fd must not be closed
  // separately on any later return.
  common::ScopeExit closeDir([d] { ::closedir(d); });
  Listing out;
  struct stat self {};
  if (::fstat(fd, &self) != 0) return common::SysError("stat", path, errno);
  out.dev = self.st_dev;
  out.ino = self.st_ino;
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it has
    // to be cleared before each call.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) return common::SysError("readdir", path, errno);
      break;
    }
    std::string_view n(de->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  out.entries.reserve(names.size());
  for (auto& n : names) {
    struct stat st {};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // vanished while listing
      return common::SysError("lstat", common::PathJoin(path, n), errno);
    }
    DirEntry e;
    // The name is moved out only here, after the failure branch above has had its chance to use it
    // in the error text.
    e.name = std::move(n);
    e.mode = st.st_mode;
    e.size = st.st_size;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    out.entries.push_back(std::move(e));
  }
  return out;
}

// ---- one pass -----------------------------------------------------------------------------------

// What the tree of the second pass lives in: media-file nodes handed out share it.
struct Tree {
  // Filled at the very end of the second pass. Until then the nodes are held by their parents'
  // Children and by the locals of the walk. Handles given out earlier already share this Tree, so
  // they keep the nodes alive once the root is stored here.
  std::unique_ptr<File> root;
};

struct Runner::Folder {
  std::string path;
  // In the second pass the parent stays alive until the walk ends. In the first pass its node may
  // already be freed when the folder is dequeued, so there the pointer is only passed along and
  // must not be dereferenced.
  File* parent = nullptr;
};

// The state of one pass, shared by its walkers and its reporting thread. It lives on the stack of
// runPass, so all those threads must be joined before walkFolder returns. The settings are written
// before any thread starts; the folder queue fields change only under qmu.
struct Runner::Pass {
  const common::Context* ctx = nullptr;
  const Config* cfg = nullptr;
  bool first = true;
  bool inlineWalk = false;  // ParallelCount 1: sub-folders on the thread that met them
  int walkers = 1;
  std::set<DevIno> ignored;
  FileQueue* files = nullptr;
  exif::Pool* exif = nullptr;
  std::shared_ptr<Tree> tree;  // second pass
  ReadDirFunc readDir = ReadDir;
  Rendezvous<notifyStat> progress;

  // The folder queue of the walker pool.
  std::mutex qmu;
  std::condition_variable qcv;   // a folder queued, or stop
  std::condition_variable idle;  // pending reached 0
  std::deque<Folder> queue;
  // Raised under the same lock that queues a folder and lowered only after that folder's walk has
  // returned and its node is attached, so 0 means nothing is left to walk or attach.
  std::size_t pending = 0;  // queued or being walked
  bool stop = false;

  // Blocks until the reporting thread has taken the message, not until it is counted. Call it
  // without holding qmu or treeMu_, or the other walkers stall as long as the reporter is busy.
  bool send(int typ, std::string path = {}, std::shared_ptr<File> file = nullptr) {
    return progress.Send(notifyStat{typ, std::move(path), std::move(file)});
  }
};

Runner::Runner(common::Duration createTimeUnit, std::string exiftool)
    : createTimeUnit_(createTimeUnit), exiftool_(std::move(exiftool)) {}

Runner::~Runner() = default;

// The test and the set happen under one lock, so of two callers racing for the runner only one
// gets true.
bool Runner::TryReserve() {
  common::MutexLock lock(mu_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

// Clears the mark without checking who set it, so only the holder of an unused reservation may
// call it; during a scan it would make the runner look idle.
void Runner::CancelReservation() {
  common::MutexLock lock(mu_);
  busy_ = false;
}

bool Runner::InProgress() {
  common::MutexLock lock(mu_);
  return busy_;
}

// begin_ keeps its old value and RootDir becomes empty; Start fills in both right afterwards.
void Runner::ResetStats() {
  common::MutexLock lock(mu_);
  stats_ = Stats{};
  stats_.Is1stPass = true;
  end_ = Time();
  err_ = Error();
}

Stats Runner::Snapshot() {
  common::MutexLock lock(mu_);
  return stats_;
}

Time Runner::Begin() {
  common::MutexLock lock(mu_);
  return begin_;
}

// Holds an empty Time while a scan started by Start is running, since ResetStats clears it and the
// scope guard in Start sets it on the way out.
Time Runner::End() {
  common::MutexLock lock(mu_);
  return end_;
}

Error Runner::Err() {
  common::MutexLock lock(mu_);
  return err_;
}

// Has to come after Start has returned, as ResetStats inside Start clears the error again.
void Runner::SetErr(Error err) {
  common::MutexLock lock(mu_);
  err_ = std::move(err);
}

// On failure the result is the error and the current time goes to *fallback, so each caller
// decides: walkSubFolder uses the fallback for a folder, walkFile rejects the file.
Result<Time> Runner::getCreateTime(const std::string& path, Time* fallback) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) != 0) {
    Error err = common::SysError("stat", path, errno);
    logger::Std().Warnf("%s", err.Text());
    *fallback = Time::Now().UTC().Truncate(createTimeUnit_);
    return err;
  }
  // statx succeeds even when the file system has no birth time; only the returned mask tells
  // whether stx_btime was filled in.
  const struct statx_timestamp& ts =
      (stx.stx_mask & STATX_BTIME) != 0 ? stx.stx_btime : stx.stx_mtime;
  // Built in UTC directly: a local time would take the C library's zone lock on every file.
  static const Time kEpoch = Time::Date(1970, 1, 1, 0, 0, 0, 0, common::Location::UTC());
  // With a unit of one second, tv_sec 1700000000 and tv_nsec 250000000 give exactly 1700000000
  // seconds after the epoch.
  return kEpoch.Add(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec))
      .Truncate(createTimeUnit_);
}

void Runner::logLine(const Config& cfg, const std::string& line) {
  if (cfg.Logger) cfg.Logger(line + "\n");
  logger::Std().Infof("%s", line);
}

Result<std::shared_ptr<File>> Runner::Start(const common::Context& ctx, Config cfg,
                                            FileQueue* files) {
  // 1. The absolute, clean root.
  std::string root = cfg.RootFolderName;
  // A relative root is joined to the working directory: "pics" started in "/srv" becomes
  // "/srv/pics". An empty one means the working directory itself.
  if (root.empty() || root.front() != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof(buf)) == nullptr) {
      Error err = common::SysError("getwd", ".", errno);
      // The scope guard that ends the reservation does not exist yet, so this early return must
      // release it by hand.
      CancelReservation();
      return err;
    }
    root = common::PathJoin(std::string(buf), root);
  } else {
    root = common::PathClean(root);
  }
  cfg.RootFolderName = root;
  // 2. Figures reset; End (and the end of the reservation) on every way out from here.
  ResetStats();
  {
    common::MutexLock lock(mu_);
    // Set again so that a Start without a prior TryReserve also shows as running. RootDir is
    // written after ResetStats because the reset wipes it.
    busy_ = true;
    stats_.RootDir = root + "/";
    begin_ = Time::Now();
  }
  common::ScopeExit ended([this] {
    common::MutexLock lock(mu_);
    end_ = Time::Now();
    busy_ = false;
  });
  // 3. The start line.
  logLine(cfg, fmt::format("1st PASS START: root folder ({}), ignore video ({}), ignore EXIF "
                           "analysis ({})",
                           root, cfg.IgnoreVideo, cfg.NoExifAnalysis));
  // The ignored folders as they are now, by identity.
  std::set<DevIno> ignored;
  // stat follows links, so a linked spelling yields the identity of the target folder. The set is
  // built once and serves both passes.
  for (const std::string& f : cfg.IgnoreFolders) {
    struct stat st {};
    if (f.empty() || ::stat(f.c_str(), &st) != 0) continue;
    ignored.insert(DevIno{st.st_dev, st.st_ino});
  }
  const int defaultWalkers = DefaultWalkers();
  // ParallelCount sets the threads of the second pass; the first takes the default unless the walk
  // is inline. With 8 processors and ParallelCount 3, the passes use 16 and 3 walkers.
  const int walkers2 = ParallelCount > 0 ? ParallelCount : defaultWalkers;
  std::unique_ptr<exif::Pool> pool;
  if (!cfg.NoExifAnalysis) {
    // One more than the walkers, because the calling thread walks the root folder beside them and
    // may need EXIF data at the same time.
    pool = std::make_unique<exif::Pool>(exiftool_, static_cast<std::size_t>(walkers2) + 1);
  }

  // 4. The first pass.
  (void)runPass(ctx, cfg, ReadDir, true, files, defaultWalkers, ignored, nullptr);
  // 5.-6. The totals.
  Stats s;
  {
    common::MutexLock lock(mu_);
    if (stats_.TotalDirs() == 0 && stats_.TotalMediaFiles() != 0) stats_.totalMediaDirs = 1;
    // Copied so that formatting and logging run without the lock.
    s = stats_;
  }
  logLine(cfg, fmt::format("1st PASS FINISH: scanned {} directories, found {}/{} image/video "
                           "files, {} malform media files, {} other files",
                           s.TotalDirs(), s.totalImageFiles, s.totalVideoFiles,
                           s.MalformFiles.size(), s.totalOtherFiles));
  // 7. The second pass.
  {
    common::MutexLock lock(mu_);
    stats_.Is1stPass = false;
  }
  auto tree = runPass(ctx, cfg, ReadDir, false, files, walkers2, ignored, pool.get());
  if (pool) pool->Stop();
  if (!tree) return tree.error();
  // 8. Named with the absolute root and sorted.
  (*tree)->Name = root;
  // Walkers attach sub-folders in the order they finish, which varies from run to run; sorting
  // makes the result repeatable.
  SortTreeByName(**tree);
  return tree;
}

Result<std::shared_ptr<File>> Runner::runPass(const common::Context& ctx, const Config& cfg,
                                              const ReadDirFunc& readDir, bool first,
                                              FileQueue* files, int walkers,
                                              const std::set<DevIno>& ignored, exif::Pool* pool) {
  Pass p;
  p.ctx = &ctx;
  p.cfg = &cfg;
  p.first = first;
  p.inlineWalk = ParallelCount == 1;
  p.walkers = walkers;
  p.ignored = ignored;
  p.files = files;
  p.exif = pool;
  p.readDir = readDir;
  if (!first) p.tree = std::make_shared<Tree>();
  return walkFolder(p);
}

// Prepares the ignored set and the EXIF pool for a single pass, then hands over to runPass as
// Start does. It leaves the busy mark, the times and Is1stPass alone, so the caller must have set
// those up.
Result<std::shared_ptr<File>> Runner::WalkFolder(const common::Context& ctx, const Config& cfg,
                                                 const ReadDirFunc& readDir, bool firstPass,
                                                 FileQueue* files) {
  std::set<DevIno> ignored;
  for (const std::string& f : cfg.IgnoreFolders) {
    struct stat st {};
    if (f.empty() || ::stat(f.c_str(), &st) != 0) continue;
    ignored.insert(DevIno{st.st_dev, st.st_ino});
  }
  const int walkers = !firstPass && ParallelCount > 0 ? ParallelCount : DefaultWalkers();
  std::unique_ptr<exif::Pool> pool;
  if (!firstPass && !cfg.NoExifAnalysis) {
    pool = std::make_unique<exif::Pool>(exiftool_, static_cast<std::size_t>(walkers) + 1);
  }
  return runPass(ctx, cfg, readDir, firstPass, files, walkers, ignored, pool.get());
}

Result<std::shared_ptr<File>> Runner::walkFolder(Pass& pass) {
  // Started before any walking, because the first message sent would otherwise wait for a receiver
  // that is not there.
  std::thread reporter([this, &pass] { reportStats(pass); });
  std::vector<std::thread> workers;
  if (!pass.inlineWalk) {
    workers.reserve(static_cast<std::size_t>(pass.walkers));
    for (int i = 0; i < pass.walkers; ++i) {
      workers.emplace_back([this, &pass] {
        for (;;) {
          Folder f;
          {
            std::unique_lock lock(pass.qmu);
            pass.qcv.wait(lock, [&] { return !pass.queue.empty() || pass.stop; });
            // Tested on the queue rather than on stop, so a worker leaves only when no folder is
            // waiting.
            if (pass.queue.empty()) return;
            f = std::move(pass.queue.front());
            pass.queue.pop_front();
          }
          // Runs without qmu, since the walk takes that lock itself to queue the sub-folders it
          // meets.
          std::unique_ptr<File> node = walkSubFolder(pass, f.path, f.parent, 0, 0);
          if (node && !pass.first) {
            // Siblings finishing on other threads, and the walker still adding files to the
            // parent, may append to the same vector.
            common::MutexLock lock(treeMu_);
            f.parent->Children.push_back(std::move(node));
          }
          std::lock_guard lock(pass.qmu);
          // Sub-folders were counted during the walk, before this decrement, so the count cannot
          // touch 0 too early. A folder with two sub-folders takes pending from 1 to 3, then to 2
          // when it is done itself, and to 0 after both.
          if (--pass.pending == 0) pass.idle.notify_all();
        }
      });
    }
  }
  const std::string root = pass.cfg->RootFolderName;
  std::unique_ptr<File> top = walkSubFolder(pass, root, nullptr, 0, 0);
  if (!pass.inlineWalk) {
    {
      std::unique_lock lock(pass.qmu);
      // The root is not part of pending, but its walk has returned by now, so every folder it
      // queued is already counted.
      pass.idle.wait(lock, [&] { return pass.pending == 0; });
      pass.stop = true;
    }
    pass.qcv.notify_all();
    for (auto& w : workers) w.join();
  }
  // Close drops a value not yet taken, so it must follow the joins: by then every Send has
  // returned. Joining the reporter then makes sure the last message taken has been applied.
  pass.progress.Close();
  reporter.join();
  if (pass.first) return std::shared_ptr<File>();
  // An empty, ignored or unlistable root still gives the caller a named node instead of null.
  if (!top) {
    top = std::make_unique<File>();
    top->Name = root;
  } else {
    (void)top->Update();
  }
  pass.tree->root = std::move(top);
  // Points at the root node but owns the Tree, the same ownership the handed-out file nodes share.
  return std::shared_ptr<File>(pass.tree, pass.tree->root.get());
}

// Null means the walk was ended, or the folder is unlistable, ignored or empty; such a folder
// sends no message and is not counted. Otherwise the caller attaches the returned node, and in
// pool mode this can happen before its sub-folders have been walked.
std::unique_ptr<File> Runner::walkSubFolder(Pass& pass, const std::string& path, File* parent,
                                            dev_t, ino_t) {
  if (pass.ctx->Done()) return nullptr;
  // 1. The listing (an ignored folder lists as empty).
  auto listing = pass.readDir(path);
  if (!listing) {
    logger::Std().Warnf("%s", listing.error().Text());
    return nullptr;
  }
  if (pass.ignored.count(DevIno{listing->dev, listing->ino}) != 0) return nullptr;
  if (listing->entries.empty()) return nullptr;
  // 2. The folder node.
  auto node = std::make_unique<File>();
  node->Flag = kFlagDir;
  node->Parent = parent;
  if (!pass.first) {
    // Path() joins the names from the root down, so only the root carries a full path.
    node->Name = parent == nullptr ? path : baseName(path);
    Time fallback;
    auto t = getCreateTime(path, &fallback);
    if (t) {
      node->CreateTime = *t;
      node->EarliestTime = *t;
      node->LatestTime = *t;
    } else {
      logger::Std().Warnf("Error get create time %s: %s", path, t.error().Text());
      node->CreateTime = fallback;
    }
  }
  // 3. The entries in listing order.
  for (const DirEntry& e : listing->entries) {
    // Leaves the loop instead of returning null: queued sub-folders point to this node, and files
    // already accepted hang below it.
    if (pass.ctx->Done()) break;
    if (e.IsDir()) {
      if (common::IsHiddenFile(e.name)) {
        pass.send(kHiddenDir);
        continue;
      }
      std::string sub = common::PathJoin(path, e.name);
      if (pass.inlineWalk) {
        std::unique_ptr<File> child = walkSubFolder(pass, sub, node.get(), e.dev, e.ino);
        if (child && !pass.first) {
          common::MutexLock lock(treeMu_);
          node->Children.push_back(std::move(child));
        }
      } else {
        // The queue and the count must change together, or a worker could finish the folder before
        // it was counted. The node is on the heap, so its address stays valid when its owning
        // pointer is moved.
        std::lock_guard lock(pass.qmu);
        pass.queue.push_back(Folder{std::move(sub), node.get()});
        ++pass.pending;
        pass.qcv.notify_one();
      }
      continue;
    }
    std::string file = common::PathJoin(path, e.name);
    auto accepted = walkFile(pass, node.get(), file, e);
    if (!accepted) {
      logger::Std().Warnf("Error get walk %s: %s", file, accepted.error().Text());
    } else if (*accepted) {
      // Set only for files directly in this folder. One with media solely in its sub-folders is
      // reported as kOtherDir.
      node->Flag |= kFlagMediaFiles;
    }
  }
  // 4. The folder's own kind.
  pass.send(node->HasMediaFiles() ? kMediaDir : kOtherDir);
  return node;
}

// Yields true for an accepted file, false for one skipped and reported, and an error when no
// create time can be read. The tests go from the name over the listing data to the content, and
// the first match decides: a hidden link counts as a hidden file only. A link to a folder also
// ends up here and is not followed.
Result<bool> Runner::walkFile(Pass& pass, File* folder, const std::string& path,
                              const DirEntry& e) {
  // 1.-6. Checks on the name, the entry and the first bytes.
  if (common::IsHiddenFile(e.name)) {
    pass.send(kHiddenFile);
    return false;
  }
  if (e.IsSymlink()) {
    pass.send(kSymlinkFile);
    return false;
  }
  if (!ext::IsMediaFile(e.name)) {
    pass.send(kOtherFile);
    return false;
  }
  if (e.size == 0) {
    logger::Std().Warnf("%s has zero size", path);
    pass.send(kZeroSizeFile, path);
    return false;
  }
  if (Error err = ext::IsMediaFileMatch(path); err.Failed()) {
    logger::Std().Warnf("%s is probably malformed, type match got: %s", path, err.Text());
    // apply records this kind in both passes, so sending it again in the second would list the
    // file twice.
    if (pass.first) pass.send(kMalformFile, path);
    return false;
  }
  if (ext::IsLivePhotoImage(path)) {
    logger::Std().Infof("Skip potential live photo image file %s", path);
    pass.send(kOtherFile);
    return false;
  }
  const bool video = isVideoName(e.name);
  // 7. The first pass only counts.
  if (pass.first) {
    pass.send(video ? kVideoFile : kImageFile);
    return true;
  }
  // 8. Videos left out.
  if (pass.cfg->IgnoreVideo && video) {
    // Left out only after the first pass has counted it, so the video totals include ignored ones.
    pass.send(kIgnoreVideo, path);
    return false;
  }
  // 9.-11. The content hash and the duplicate test.
  auto sha = common::GetFileSHA(path);
  if (!sha) {
    logger::Std().Warnf("Error get SHA1 for %s: %s", path, sha.error().Text());
    pass.send(kMalformFile, path);
    return false;
  }
  // Walkers call this at the same time when the pool is in use, so the callback must allow that.
  // The walk keeps no record of hashes itself: two equal files in one tree both pass unless the
  // callback reports one.
  if (pass.cfg->HashExist && pass.cfg->HashExist(*sha)) {
    logger::Std().Warnf("Skip existing %s", path);
    pass.send(kDuplicateFile, path);
    return false;
  }
  auto node = std::make_unique<File>();
  node->Name = e.name;
  node->Flag = kFlagMediaFiles;
  node->Parent = folder;
  node->SHA1 = std::move(*sha);
  // 12. The EXIF create time.
  if (!pass.cfg->NoExifAnalysis && pass.exif != nullptr) {
    auto tags = pass.exif->NewTags(*pass.ctx, path, "");
    if (!tags) {
      logger::Std().Warnf("Error analysis EXIF tags for %s", path);
    } else if (auto t = tags->GetCreateTime(); !t) {
      logger::Std().Warnf("Error analysis EXIF create time for %s", path);
    } else {
      node->CreateTime = t->Truncate(createTimeUnit_);
      // This flag decides whether the file-system time is needed below. Failing EXIF reads leave
      // it unset and are only logged.
      node->Flag |= kFlagExifTag;
    }
  }
  // 13. The file-system create time.
  if (!node->HasExifTag()) {
    Time fallback;
    auto t = getCreateTime(path, &fallback);
    if (!t) {
      pass.send(kNoCreateTimeFile, path);
      // The node is not attached yet, so it is freed here and the file stays out of the tree; the
      // fallback time goes unused.
      return Error::New("get create time: " + t.error().Text());
    }
    node->CreateTime = *t;
  }
  // 14. Into the tree, then announced.
  File* raw = node.get();
  {
    // Attached before it is announced, so the receiver gets a node that its parent already owns.
    // The lock ends before the announcement, which may block.
    common::MutexLock lock(treeMu_);
    folder->Children.push_back(std::move(node));
  }
  notifyScanMediaFile(pass, std::shared_ptr<File>(pass.tree, raw));
  return true;
}

void Runner::notifyScanMediaFile(Pass& pass, std::shared_ptr<File> node) {
  const bool video = isVideoName(node->Name);
  pass.send(video ? kVideoFile : kImageFile, {}, std::move(node));
}

// The only receiver of the pass's messages, so figures change in the order the messages are taken.
// It ends when walkFolder closes the queue.
void Runner::reportStats(Pass& pass) {
  for (;;) {
    // Fresh in each round, so no reference to a node outlives its message.
    notifyStat msg;
    if (pass.progress.Recv(&msg) != Rendezvous<notifyStat>::Got::kValue) return;
    apply(pass, msg);
    // The figures are updated before the file is offered. This Send waits for the caller to take
    // the node or close the queue, and meanwhile the walkers block on their next message, so a
    // slow receiver slows the walk.
    if (!pass.first && msg.file && pass.files != nullptr) pass.files->Send(std::move(msg.file));
  }
}

void Runner::apply(Pass& pass, notifyStat& msg) {
  std::string line;
  {
    common::MutexLock lock(mu_);
    Stats& s = stats_;
    std::string rel = msg.path;
    // With RootDir "/srv/pics/", the path "/srv/pics/a/b.jpg" is listed as "a/b.jpg"; the log
    // lines keep the full path.
    if (rel.starts_with(s.RootDir)) rel.erase(0, s.RootDir.size());
    switch (msg.typ) {
      case kMediaDir:
        // The first pass sets the totals and the second counts up towards them, which lets a
        // caller show progress.
        ++(pass.first ? s.totalMediaDirs : s.inprogressMediaDirs);
        break;
      case kHiddenDir:
        // Both passes send this kind; counting it in one keeps the total from doubling.
        if (pass.first) ++s.totalHiddenDirs;
        break;
      case kSymlinkDir:
        if (pass.first) ++s.totalSymlinkDirs;
        break;
      case kOtherDir:
        if (pass.first) ++s.totalOtherDirs;
        break;
      case kImageFile:
        ++(pass.first ? s.totalImageFiles : s.inprogressImageFiles);
        break;
      case kVideoFile:
        ++(pass.first ? s.totalVideoFiles : s.inprogressVideoFiles);
        break;
      case kHiddenFile:
        if (pass.first) ++s.totalHiddenFiles;
        break;
      case kSymlinkFile:
        if (pass.first) ++s.totalSymlinkFiles;
        break;
      case kZeroSizeFile:
        if (pass.first) {
          s.ZeroSizeFiles.push_back(rel);
          line = "found zero size file " + msg.path;
        }
        break;
      case kMalformFile:
        // Not tied to a pass: the first sends it for a type mismatch, the second for a file that
        // cannot be hashed.
        s.MalformFiles.push_back(rel);
        line = "found malformed file " + msg.path;
        break;
      case kNoCreateTimeFile:
        if (!pass.first) {
          s.NoCreateTimeFiles.push_back(rel);
          line = msg.path + " miss create time";
        }
        break;
      case kOtherFile:
        if (pass.first) ++s.totalOtherFiles;
        break;
      case kIgnoreVideo:
        if (!pass.first) {
          ++s.totalIgnoreVideos;
          line = "skip video file: " + msg.path;
        }
        break;
      case kDuplicateFile:
        if (!pass.first) {
          ++s.totalDuplicateFiles;
          line = msg.path + " was imported, skip";
        }
        break;
      default:
        break;
    }
  }
  // Called after mu_ is released, so the callback may use Snapshot or the other accessors without
  // blocking on this thread.
  if (!line.empty() && pass.cfg->Logger) pass.cfg->Logger(line + "\n");
}

}  // namespace dirod::scan
