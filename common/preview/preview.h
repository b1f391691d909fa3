// The preview runner: turns a request for the previews of one master into preview jobs and makes
// them one at a time on a single worker thread, so uploads, scans, imports and the nightly repair
// never make previews themselves. Images are scaled in-process by libvips (JPEG, PNG or WebP,
// metadata removed; a JPEG of width 0 is the master's embedded EXIF thumbnail, read with exiv2);
// videos go to the avutil Engine for a still frame or an MP4 clip.
//
// What a caller may rely on:
//   - No final preview name is ever a half-written or empty file: every preview is written under
//     a private hidden name in its folder (".<name>.tmp-<random>.<ext>"), flushed to disk and
//     renamed into place when complete; a failed job removes what it wrote. Two makings of the
//     same preview at once (the worker and a client request, say) each write their own
//     temporary file and the last rename wins: one valid file remains.
//   - Queueing never blocks: Generate(wait = false) appends to the queue and returns. Jobs are
//     dropped only after Stop.
//   - Video clips wait while any upload holds a pause (Pause/Resume count; use PauseGuard).
//     Image previews and video stills never wait.
//   - A new WebP preview of NotifyConfig::ImageWidth (640) is announced on the notify queue.
//
// Threads: every public member may be called from any thread. The worker is a thread owned by
// the Runner (Start creates it, Stop joins it). GeneratePreviewByPath also runs directly on
// request threads beside the worker and takes no runner lock. libvips must be initialised before
// the first image preview and shut down only after Stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/avutil/avutil.h"
#include "common/context.h"
#include "common/error.h"
#include "common/exif/tags.h"
#include "common/mutex.h"
#include "common/types/asset.h"

namespace dirod::preview {

// A preview that was just written: the job as it was made and the final path of its file.
// The reader decides from PreviewFile (and the job's PreviewPrefix and PreviewPath) whether it
// names an asset's preview under a user's Photos/preview; previews made for scanned files
// (named after their SHA-1) and imports left in place (their own file name) are announced too.
struct Announcement {
  types::PreviewRequest Request;
  std::string PreviewFile;
};

// The announcement queue between the runner and its reader (the aspect-ratio follow-up).
// Push never blocks; Pop waits for the next announcement, the end of the reader's context, or
// Close. After Close, Push drops its argument and Pop drains what is left, then returns none:
// no thread waits on the queue for ever once the daemon stops.
// Thread safety: any thread may call any member.
class NotifyQueue {
 public:
  // False when the queue is closed (the announcement is dropped).
  bool Push(Announcement a);
  // The oldest announcement; none once `ctx` has ended, or the queue is closed and empty.
  std::optional<Announcement> Pop(const common::Context& ctx);
  void Close();
  std::size_t Size();

 private:
  common::Mutex mu_;  // guards items_ and closed_
  std::condition_variable_any cv_;
  std::deque<Announcement> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

struct NotifyConfig {
  std::uint64_t ImageWidth = 640;  // WebP previews of this width are announced
  std::uint64_t VideoWidth = 480;  // not read by the runner
  std::shared_ptr<NotifyQueue> Chan;
};

// The worker logs "preview runner is still paused after %d second" every 30 seconds while a
// clip waits for a pause, and warns once the pause has been held this long (and again each
// time as long again passes).
inline constexpr std::chrono::seconds kLongPauseWarning = std::chrono::minutes(10);

// The preview runner. Construction makes no thread; Start starts the worker.
class Runner final : public types::PreviewRunner {
 public:
  // `ctx` is the daemon context: the worker ends when it ends, and every job gets it.
  // `folderPerm` is the mode of preview folders made on the way; `exiftool` is held only.
  // `notify` may be null (nothing is announced).
  Runner(common::Context ctx, std::uint32_t folderPerm, std::shared_ptr<avutil::Engine> avengine,
         std::string exiftool, std::vector<types::Dimension> imageDims,
         std::vector<types::Dimension> videoDims, std::shared_ptr<NotifyConfig> notify);
  // Stops and joins the worker.
  ~Runner() override;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Copies a master's previews of every configured size from one folder and prefix to another
  // (import of scanned files). Every entry is tried; the failures are chained, the newest first:
  // "[W,H]: <new failure>: ... <src> -> <dst> [W,H]: <first failure>". An existing non-empty
  // destination is left alone; a missing or empty source fails with
  // "source file %s is not exist".
  common::Error Copy(const std::string& masterPath, const std::string& srcPreviewDir,
                     const std::string& srcPrefix, const std::string& dstPreviewDir,
                     const std::string& dstPrefix, const std::string& ext, bool isWebp,
                     std::uint32_t dirPerm) override;

  // Makes the jobs for the configured sizes whose preview is missing or empty (the master is
  // probed at most once, for the first missing clip) and runs them now on the caller's thread
  // (`wait`, failures logged) or queues them (never blocks).
  void Generate(const std::string& masterPath, const std::string& previewDir,
                const std::string& prefix, const std::string& ext,
                types::GenerateOptions opts) override;

  // Makes one preview unless it exists with a size other than 0 (an empty one is removed and
  // made again); creates the preview folder with `dirPerm` when the file is missing. Returns the
  // preview's path, also when it existed; on failure an error and nothing new on disk besides
  // the folder.
  common::Result<std::string> GeneratePreviewByPath(const common::Context& ctx,
                                                    std::uint32_t dirPerm,
                                                    const types::PreviewRequest& req) override;

  // The full job list of one master for the given sizes (image jobs, then clips), without
  // looking at existing files; a video master is probed once.
  std::vector<types::PreviewRequest> MkPreviewRequest(
      const std::string& masterPath, const std::string& previewDir, const std::string& ext,
      bool isWebp, std::shared_ptr<const exif::Tags> masterTags,
      const std::vector<types::Dimension>& imageDims,
      const std::vector<types::Dimension>& videoDims) override;

  // Counted: the runner stays paused until every Pause has had its Resume. A Resume without a
  // Pause is logged and ignored. Prefer PauseGuard.
  void Pause() override;
  void Resume() override;
  // Jobs queued and not yet taken by the worker (the job being made is not counted).
  int PendingJobCount() override;
  // Starts the worker thread and returns; a second call does nothing.
  void Start() override;
  // Closes the queue (later jobs are dropped with "preview channel closed"), drops the queued
  // jobs, ends the running job's context (a clip is killed), joins the worker and closes the
  // notify queue. Blocking Generate calls still run afterwards. A second call does nothing.
  void Stop() override;

  // The number of pauses held now.
  int PauseCount();

  // Constant after construction.
  const std::vector<types::Dimension> ImageDims;
  const std::vector<types::Dimension> VideoDims;

 private:
  void worker();
  // Waits while a pause is held; false when the worker must end instead.
  bool waitWhilePaused();
  void generate(const std::vector<types::PreviewRequest>& jobs, bool wait);

  // Constant after construction.
  const common::Context ctx_;  // daemon context
  common::Context workerCtx_;  // ends with ctx_ or at Stop
  common::CancelFunc cancelWorker_;
  const std::uint32_t folderPerm_;
  const std::shared_ptr<avutil::Engine> avengine_;
  [[maybe_unused]] const std::string exiftool_;  // held for the daemon; not read here
  const std::shared_ptr<NotifyConfig> notify_;

  common::Mutex chLock_;  // guards the members below; never held while a preview is made
  std::condition_variable_any chCond_;  // queue non-empty, closed, or unpaused
  std::deque<types::PreviewRequest> queue_ GUARDED_BY(chLock_);
  bool chClosed_ GUARDED_BY(chLock_) = false;
  int pauses_ GUARDED_BY(chLock_) = 0;
  std::chrono::steady_clock::time_point pausedSince_ GUARDED_BY(chLock_);

  common::Mutex workerMu_;  // guards started_ and worker_ (Start and Stop)
  bool started_ GUARDED_BY(workerMu_) = false;
  std::thread worker_ GUARDED_BY(workerMu_);
};

// Holds one pause of a runner for its lifetime: Pause in the constructor, Resume when it goes
// (or at Release), so no way out of an upload leaves the runner paused. Move-only.
class PauseGuard {
 public:
  explicit PauseGuard(types::PreviewRunner& runner);
  ~PauseGuard();
  PauseGuard(PauseGuard&& other) noexcept;
  PauseGuard& operator=(PauseGuard&& other) noexcept;
  PauseGuard(const PauseGuard&) = delete;
  PauseGuard& operator=(const PauseGuard&) = delete;

  // Resumes now; later calls and the destructor do nothing.
  void Release();

 private:
  types::PreviewRunner* runner_;
};

// True when `ext` (one leading "." dropped) is exactly one of 3gp avi mkv mov mp4 mpg mpeg webm;
// upper case is not.
bool IsVideoKind(std::string_view ext);

// The largest side of a preview made because a client asked for that size.
inline constexpr std::uint64_t kMaxRequestedSide = 4096;

// A client's requested preview size (width, height) with each side above kMaxRequestedSide
// lowered to it; 0 (a free side) and smaller sides stay as they are. Every route that makes
// previews of a requested size caps it here before the size names the preview file, so a
// flood of large sizes makes at most one file per capped size.
std::pair<std::uint64_t, std::uint64_t> CapRequestedSize(std::uint64_t width, std::uint64_t height);

}  // namespace dirod::preview
