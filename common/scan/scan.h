// The folder scanner: a two-pass walk of a folder tree that counts what is there (first pass),
// then hashes every media file, finds its create time, leaves out duplicates and (when asked)
// videos, and builds a tree of File nodes (second pass), handing each accepted media file to
// the caller through a rendezvous queue while the walk goes on.
//
// What a caller may rely on:
//   - Start returns only once each pass's reporting thread has handled every message of its
//     pass: the figures read between and after the passes are complete, and no node is offered
//     on the file queue after Start has returned (the caller may close it then).
//   - Sub-folders of the second pass are walked by a pool of ParallelCount threads (0: twice the
//     processors this process may run on) fed by a queue of folders; ParallelCount 1 walks the
//     whole tree on the calling thread, depth first in listing order (both passes).
//   - Listings are readdir sorted by name in byte order, each entry looked at without following
//     links (fstatat AT_SYMLINK_NOFOLLOW); an entry that vanishes meanwhile is skipped.
//   - Ignored folders are matched by device and inode, taken when the scan starts, so any
//     spelling of a folder (a trailing "/", a linked path) matches.
//   - The walk stops between files once the context given to Start ends; the file in hand is
//     finished and handed over.
//
// Ownership. A tree is held through a shared pointer to its root; a media-file node handed out
// on the file queue shares the ownership of its whole tree, so its parent links stay valid for
// as long as the receiver keeps it.
//
// Thread safety: one Start at a time per Runner (TryReserve is the guard); the accessors
// (Snapshot, Begin, End, Err, InProgress) may be called from any thread while a scan runs.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json/writer.h"
#include "common/mutex.h"
#include "common/timefmt.h"

namespace dirod::exif {
class Pool;
}

namespace dirod::scan {

// ---- the scanned tree ---------------------------------------------------------------------------

// Bits of File::Flag.
inline constexpr int64_t kFlagDir = 1;
inline constexpr int64_t kFlagMediaFiles = 2;
inline constexpr int64_t kFlagExifTag = 4;
inline constexpr int64_t kFlagFakeFile = 8;
inline constexpr int64_t kFlagLinked = 0x80;
inline constexpr int64_t kFlagMoved = 0x100;

// One node of a scanned tree: a folder holding media somewhere below it, or one media file.
// JSON keys in this order: Name, Flag, SHA1 (left out when absent), Children (left out when
// empty), Err (left out; only null is read), CreateTime, EarliestTime, LatestTime (left out
// when absent).
struct File {
  std::string Name;        // the root: the scanned folder's absolute path; else its own name
  File* Parent = nullptr;  // non-owning; none at the root and in a tree read from JSON
  int64_t Flag = 0;
  std::optional<std::string> SHA1;
  std::vector<std::unique_ptr<File>> Children;
  common::Time CreateTime;
  std::optional<common::Time> EarliestTime;  // folders only
  std::optional<common::Time> LatestTime;

  bool IsDir() const { return (Flag & kFlagDir) != 0; }
  bool HasMediaFiles() const { return (Flag & kFlagMediaFiles) != 0; }
  bool HasExifTag() const { return (Flag & kFlagExifTag) != 0; }
  bool IsFakeFile() const { return (Flag & kFlagFakeFile) != 0; }
  // true: moved into the store; false: imported where it lies; none: not imported.
  std::optional<bool> IsImported() const;
  // Clears both import bits, then sets 0x100 (move) or 0x80.
  void SetImported(bool move);

  // The full path: the Name of a node without parent, else the parent's Path joined with Name
  // and cleaned.
  std::string Path() const;
  // The Name of the topmost node.
  std::string RootPath() const;
  std::vector<std::string> ChildrenName() const;
  // The node below (or at) this one whose Path is the cleaned `path` (depth first, each node
  // before its children, entering only folders), or null. With `whole` the node itself (still
  // owned by the tree); else a detached summary owned by `summary`: Name, Flag, CreateTime,
  // EarliestTime and LatestTime of the node and of each of its direct children.
  const File* GetChildren(std::string_view path, bool whole, std::unique_ptr<File>* summary) const;
  // The tree as text: the name, then one line per node below with "|-- " or "`-- " markers.
  // The first failing write ends it and is returned.
  common::Error PrintTree(const std::function<common::Error(std::string_view)>& write) const;
  // Prunes the subtree (folders with no media file below them go) and sets each folder's
  // EarliestTime and LatestTime to the earliest and latest CreateTime kept below it. Returns
  // whether the node is kept.
  struct UpdateResult {
    bool keep = false;
    std::optional<common::Time> earliest;
    std::optional<common::Time> latest;
  };
  UpdateResult Update();

  void toJson(json::Writer& w) const;
  static common::Result<File> fromJson(const nlohmann::json& j);
  static constexpr std::string_view kJsonTypeName = "scan.File";
};

// Orders the children of `node` and of every node below it by Name in byte order.
void SortTreeByName(File& node);

// Parses a tree written as JSON. Data after the first JSON value is ignored; arrays and objects
// may nest at most `maxDepth` deep (the text is refused before anything is built).
common::Result<std::unique_ptr<File>> ParseTree(std::string_view text, std::size_t maxDepth);
// How deep the scanner's own result files may nest: two levels per folder, and a path holds at
// most PATH_MAX / 2 folders.
inline constexpr std::size_t kResultFileMaxDepth = 4200;

// ---- figures ------------------------------------------------------------------------------------

// The figures of one scan, reset at its start.
struct Stats {
  std::string RootDir;  // the absolute root followed by "/"
  bool Is1stPass = false;
  int64_t totalMediaDirs = 0;
  int64_t inprogressMediaDirs = 0;
  int64_t totalHiddenDirs = 0;
  int64_t totalSymlinkDirs = 0;
  int64_t totalOtherDirs = 0;
  int64_t totalImageFiles = 0;
  int64_t totalVideoFiles = 0;
  int64_t inprogressImageFiles = 0;
  int64_t inprogressVideoFiles = 0;
  int64_t totalHiddenFiles = 0;
  int64_t totalSymlinkFiles = 0;
  int64_t totalIgnoreVideos = 0;
  int64_t totalOtherFiles = 0;
  int64_t totalDuplicateFiles = 0;
  std::vector<std::string> ZeroSizeFiles;
  std::vector<std::string> MalformFiles;
  std::vector<std::string> NoCreateTimeFiles;

  int64_t TotalMediaDirs() const { return totalMediaDirs; }
  int64_t InProgressMediaDirs() const { return inprogressMediaDirs; }
  int64_t TotalDirs() const {
    return totalMediaDirs + totalHiddenDirs + totalSymlinkDirs + totalOtherDirs;
  }
  int64_t TotalMediaFiles() const { return totalImageFiles + totalVideoFiles; }
  int64_t TotalImageFiles() const { return totalImageFiles; }
  int64_t TotalVideoFiles() const { return totalVideoFiles; }
  int64_t TotalDuplicateFiles() const { return totalDuplicateFiles; }
  int64_t TotalIgnoreVideoFiles() const { return totalIgnoreVideos; }
  int64_t InProgressImageFiles() const { return inprogressImageFiles; }
  int64_t InProgressVideoFiles() const { return inprogressVideoFiles; }
  int64_t TotalFiles() const {
    return totalImageFiles + totalVideoFiles + totalHiddenFiles + totalSymlinkFiles +
           totalOtherFiles;
  }
};

// Kinds of progress message (see Runner::apply).
enum NotifyKind : int {
  kMediaDir = 0,
  kHiddenDir = 1,
  kSymlinkDir = 2,
  kOtherDir = 3,
  kImageFile = 4,
  kVideoFile = 5,
  kHiddenFile = 6,
  kSymlinkFile = 7,
  kZeroSizeFile = 8,
  kMalformFile = 9,
  kNoCreateTimeFile = 10,
  kOtherFile = 11,
  kIgnoreVideo = 12,
  kDuplicateFile = 13,
};

// One progress message from a walker to the pass's reporting thread.
struct notifyStat {
  int typ = 0;
  std::string path;
  std::shared_ptr<File> file;  // kinds 4 and 5, sharing its tree
};

// ---- queues -------------------------------------------------------------------------------------

// A queue without buffer between threads: Send waits until a receiver has taken the value (or
// the queue is closed). Any thread may call any member.
template <class T>
class Rendezvous {
 public:
  enum class Got { kValue, kClosed, kTimeout };

  // False when the queue was closed before the value was taken.
  bool Send(T v) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return !full_ || closed_; });
    if (closed_) return false;
    item_ = std::move(v);
    full_ = true;
    const uint64_t mine = ++sent_;
    notEmpty_.notify_one();
    takenCv_.wait(lock, [&] { return taken_ >= mine || closed_; });
    return taken_ >= mine;
  }
  // The next value; kClosed once the queue is closed (a value handed over but not yet taken is
  // dropped, and its Send returns false); kTimeout when `deadline` passed first.
  template <class Clock, class Dur>
  Got Recv(T* out, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait_until(lock, deadline, [&] { return full_ || closed_; })) {
      return Got::kTimeout;
    }
    return take(out);
  }
  Got Recv(T* out) {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return full_ || closed_; });
    return take(out);
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
    takenCv_.notify_all();
  }

 private:
  Got take(T* out) {
    if (closed_ || !full_) return Got::kClosed;
    *out = std::move(item_);
    item_ = T{};
    full_ = false;
    taken_ = sent_;
    // One sender waits for its value to be taken; one of the others may now hand over its own.
    takenCv_.notify_all();
    notFull_.notify_one();
    return Got::kValue;
  }
  std::mutex mu_;
  std::condition_variable notFull_;   // the slot is free (or closed)
  std::condition_variable notEmpty_;  // a value is in the slot (or closed)
  std::condition_variable takenCv_;   // the value in flight was taken (or closed)
  T item_{};
  bool full_ = false;
  bool closed_ = false;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
};

// The file queue: accepted media-file nodes, each sharing its tree.
using FileQueue = Rendezvous<std::shared_ptr<File>>;

// ---- the scanner --------------------------------------------------------------------------------

// The settings of one scan.
struct Config {
  std::string RootFolderName;   // made absolute and clean when the scan starts
  bool NoExifAnalysis = false;  // create times from the file system only
  bool IgnoreVideo = false;     // videos are left out in the second pass
  // Folders the walk treats as empty (matched by device and inode; paths that cannot be looked
  // up when the scan starts match nothing).
  std::vector<std::string> IgnoreFolders;
  // Given a SHA-1, true when that content is already stored; absent: no duplicate test.
  std::function<bool(const std::string&)> HashExist;
  // Receives the progress lines (each followed by a newline); absent: none.
  std::function<void(std::string_view)> Logger;
};

// A folder listing entry, as fstatat without following links saw it.
struct DirEntry {
  std::string name;
  mode_t mode = 0;
  off_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool IsDir() const;
  bool IsSymlink() const;
};
// Lists `path`: entries sorted by name in byte order, vanished entries skipped. Also gives the
// folder's own device and inode. Failures: "open PATH: reason", "readdir PATH: reason",
// "lstat PATH/NAME: reason".
struct Listing {
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<DirEntry> entries;
};
common::Result<Listing> ReadDir(const std::string& path);
using ReadDirFunc = std::function<common::Result<Listing>(const std::string&)>;

class Runner {
 public:
  // `createTimeUnit`: create times are truncated to a multiple of it (the daemon: one second).
  // `exiftool`: the program the EXIF pass runs (a name looked up on PATH, or a path).
  explicit Runner(common::Duration createTimeUnit = std::chrono::seconds(1),
                  std::string exiftool = "exiftool");
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  int ParallelCount = 0;  // set before Start; the daemon leaves it 0

  // Marks the runner busy: false when a scan is reserved or running. A reservation is ended by
  // Start returning, or by CancelReservation when the scan is not started after all.
  bool TryReserve() EXCLUDES(mu_);
  void CancelReservation() EXCLUDES(mu_);
  // Reserved or running.
  bool InProgress() EXCLUDES(mu_);

  // Runs both passes on the calling thread and returns the second pass's tree (its root named
  // with the absolute root, sorted by name). Fails only when the root cannot be made absolute;
  // then nothing else changes. `files` may be null.
  common::Result<std::shared_ptr<File>> Start(const common::Context& ctx, Config cfg,
                                              FileQueue* files) EXCLUDES(mu_);

  // One pass over cfg.RootFolderName (absolute and clean) with the listing `readDir`, feeding
  // the figures of that pass; returns once the pass's reporting thread has handled every
  // message. The first pass returns none; the second the pruned tree (a root with Flag 0 when
  // the root is empty, ignored or not listable). Start runs it twice; call it only inside a
  // reservation, never beside Start.
  common::Result<std::shared_ptr<File>> WalkFolder(const common::Context& ctx, const Config& cfg,
                                                   const ReadDirFunc& readDir, bool firstPass,
                                                   FileQueue* files) EXCLUDES(mu_);

  // Clears End, Err, the figures and lists, and sets Is1stPass.
  void ResetStats() EXCLUDES(mu_);
  // A copy of the figures so far.
  Stats Snapshot() EXCLUDES(mu_);
  common::Time Begin() EXCLUDES(mu_);
  common::Time End() EXCLUDES(mu_);
  common::Error Err() EXCLUDES(mu_);
  // Records the failure of the last scan (the scan task does, when Start fails).
  void SetErr(common::Error err) EXCLUDES(mu_);

  // The file-system create time of `path` (following links): its birth time when the file
  // system reports one, else its modification time, in UTC, truncated to the unit. A failing
  // status read logs its text and gives the current time together with the failure.
  common::Result<common::Time> getCreateTime(const std::string& path, common::Time* fallback);

 private:
  struct Pass;
  struct Folder;
  struct DevIno {
    dev_t dev;
    ino_t ino;
    bool operator<(const DevIno& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
  };
  common::Result<std::shared_ptr<File>> runPass(const common::Context& ctx, const Config& cfg,
                                                const ReadDirFunc& readDir, bool first,
                                                FileQueue* files, int walkers,
                                                const std::set<DevIno>& ignored, exif::Pool* pool);
  common::Result<std::shared_ptr<File>> walkFolder(Pass& pass);
  std::unique_ptr<File> walkSubFolder(Pass& pass, const std::string& path, File* parent, dev_t dev,
                                      ino_t ino);
  common::Result<bool> walkFile(Pass& pass, File* folder, const std::string& path,
                                const DirEntry& e);
  void notifyScanMediaFile(Pass& pass, std::shared_ptr<File> node);
  void reportStats(Pass& pass);
  void apply(Pass& pass, notifyStat& msg);
  void logLine(const Config& cfg, const std::string& line);

  // ---- constant after construction
  const common::Duration createTimeUnit_;
  const std::string exiftool_;

  // ---- guarded by mu_
  common::Mutex mu_;
  Stats stats_ GUARDED_BY(mu_);
  common::Time begin_ GUARDED_BY(mu_);
  common::Time end_ GUARDED_BY(mu_);
  common::Error err_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;

  // Held around every append to a node's Children during a walk.
  common::Mutex treeMu_;
};

// Twice the number of processors this process may run on (sched_getaffinity), at least 2.
int DefaultWalkers();

}  // namespace dirod::scan
