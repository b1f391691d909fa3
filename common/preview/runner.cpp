// The runner's queue, pause count and worker thread; the job lists of Generate and
// MkPreviewRequest; the announcement queue.
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/logger/logger.h"
#include "common/preview/internal.h"
#include "common/preview/preview.h"
#include "common/sync/sync.h"

namespace dirod::preview {
namespace {

// True when the file can be examined and is not empty.
bool existsNonEmpty(const std::string& path) {
  struct stat st {};
  // A failed stat, for whatever reason, counts as no preview, so the caller makes a job and
  // GeneratePreviewByPath tests the file again before writing.
  return ::stat(path.c_str(), &st) == 0 && st.st_size != 0;
}

}  // namespace

// The sides are capped independently, so the ratio can change: (8192, 4096) gives (4096, 4096),
// and (5000, 0) gives (4096, 0).
std::pair<std::uint64_t, std::uint64_t> CapRequestedSize(std::uint64_t width,
                                                         std::uint64_t height) {
  return {std::min(width, kMaxRequestedSide), std::min(height, kMaxRequestedSide)};
}

bool IsVideoKind(std::string_view ext) {
  // Only one dot goes: ".mp4" matches, "..mp4" leaves ".mp4" and does not. The caller's view is
  // unchanged because `ext` is a copy.
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  for (std::string_view v : {"3gp", "avi", "mkv", "mov", "mp4", "mpg", "mpeg", "webm"}) {
    if (ext == v) return true;
  }
  return false;
}

// ---- NotifyQueue ----

bool NotifyQueue::Push(Announcement a) {
  {
    common::MutexLock lk(mu_);
    // Tested under the lock that Close takes, so nothing can enter the queue once Close has
    // returned.
    if (closed_) return false;
    items_.push_back(std::move(a));
  }
  cv_.notify_one();
  return true;
}

std::optional<Announcement> NotifyQueue::Pop(const common::Context& ctx) {
  common::MutexLock lk(mu_);
  sync::Wait(cv_, lk, ctx, [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
  // An ended context wins over waiting items, which stay queued for another Pop. A closed queue
  // still hands out its items until it is empty.
  if (ctx.Done() || items_.empty()) return std::nullopt;
  Announcement a = std::move(items_.front());
  items_.pop_front();
  return a;
}

void NotifyQueue::Close() {
  {
    common::MutexLock lk(mu_);
    closed_ = true;
  }
  // Wakes every waiting reader, since each has to see the end for itself; Push wakes one because
  // it adds one item.
  cv_.notify_all();
}

std::size_t NotifyQueue::Size() {
  common::MutexLock lk(mu_);
  return items_.size();
}

// ---- Runner ----

Runner::Runner(common::Context ctx, std::uint32_t folderPerm,
               std::shared_ptr<avutil::Engine> avengine, std::string exiftool,
               std::vector<types::Dimension> imageDims, std::vector<types::Dimension> videoDims,
               std::shared_ptr<NotifyConfig> notify)
    : ImageDims(std::move(imageDims)),
      VideoDims(std::move(videoDims)),
      ctx_(ctx),
      workerCtx_(common::Context::Background()),
      folderPerm_(folderPerm),
      avengine_(std::move(avengine)),
      exiftool_(std::move(exiftool)),
      notify_(std::move(notify)) {
  // Derived from the daemon context, so the worker's context ends with the daemon or through
  // cancelWorker_, while ending it leaves ctx_ running for blocking Generate calls.
  auto [wctx, cancel] = common::Context::WithCancel(ctx_);
  workerCtx_ = wctx;
  cancelWorker_ = cancel;
}

// The join must happen before the members go: the worker uses them, and destroying a joinable
// std::thread terminates the process.
Runner::~Runner() { Stop(); }

void Runner::Pause() {
  common::MutexLock lk(chLock_);
  // Only the step from 0 to 1 sets the start time, so overlapping pauses are measured as one
  // stretch from the first.
  if (pauses_++ == 0) pausedSince_ = std::chrono::steady_clock::now();
}

void Runner::Resume() {
  bool unmatched = false;
  {
    common::MutexLock lk(chLock_);
    // The count must not go below 0: at -1 the next Pause would bring it to 0 and hold nothing
    // back.
    if (pauses_ == 0) {
      unmatched = true;
    } else {
      --pauses_;
    }
  }
  if (unmatched) {
    logger::Std().Warnf("preview runner resumed without a pause");
    return;
  }
  chCond_.notify_all();
}

int Runner::PauseCount() {
  common::MutexLock lk(chLock_);
  return pauses_;
}

int Runner::PendingJobCount() {
  common::MutexLock lk(chLock_);
  return static_cast<int>(queue_.size());
}

void Runner::Start() {
  common::MutexLock lk(workerMu_);
  if (started_) return;
  started_ = true;
  worker_ = std::thread(&Runner::worker, this);
}

void Runner::Stop() {
  // Queued jobs are swapped out under the lock and logged after it is released. A second Stop
  // finds chClosed_ set and logs none.
  std::deque<types::PreviewRequest> dropped;
  {
    common::MutexLock lk(chLock_);
    if (!chClosed_) {
      chClosed_ = true;
      dropped.swap(queue_);
    }
  }
  chCond_.notify_all();
  for (const auto& job : dropped) {
    logger::Std().Warnf("channel is closed for preview request: %s", describeRequest(job));
  }
  // Must come after the queue is closed and before the join: without it the join would wait for
  // the running job, or for a held pause to end.
  cancelWorker_();
  {
    common::MutexLock lk(workerMu_);
    started_ = true;  // no worker after Stop
    // Not joinable when Start never ran or an earlier Stop joined. workerMu_ stays held, so a
    // concurrent Stop waits here too; the worker itself must not call Stop, as it would join
    // itself.
    if (worker_.joinable()) worker_.join();
  }
  // Closed only after the join, so the last preview the worker finishes can still be announced.
  if (notify_ && notify_->Chan) notify_->Chan->Close();
}

bool Runner::waitWhilePaused() {
  std::stop_token token = workerCtx_.StopToken();
  common::MutexLock lk(chLock_);
  int seconds = 0;
  auto nextWarning = kLongPauseWarning;
  while (pauses_ > 0) {
    // Waits in slices of one second, so `seconds` counts slices that ended still paused. Resume
    // wakes the wait early, and the predicate is tested again because other pauses may remain.
    if (sync::Wait(
            chCond_, lk, workerCtx_, [&]() REQUIRES(chLock_) { return pauses_ == 0; },
            sync::Clock::now() + std::chrono::seconds(1))) {
      break;
    }
    // The wait also returns false when the context ends, so the token tells a stop from a slice
    // that ran out.
    if (token.stop_requested()) return false;
    ++seconds;
    const auto held = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - pausedSince_);
    const int holders = pauses_;
    const bool warn = held >= nextWarning;
    // The next warning is counted from the time actually held: a warning at 603 seconds sets the
    // next to 1203.
    if (warn) nextWarning = held + kLongPauseWarning;
    if (seconds % 30 == 0 || warn) {
      // Logging runs without the lock so that Pause, Resume and Generate are not held up;
      // `holders` and `held` were copied before, and the loop reads pauses_ afresh after
      // relocking.
      lk.unlock();
      if (seconds % 30 == 0) {
        logger::Std().Infof("preview runner is still paused after %d second", seconds);
      }
      if (warn) {
        logger::Std().Warnf("preview runner has been paused for %d second by %d upload(s)",
                            static_cast<long long>(held.count()), holders);
      }
      lk.lock();
    }
  }
  return !token.stop_requested();
}

void Runner::worker() {
  for (;;) {
    types::PreviewRequest job;
    {
      common::MutexLock lk(chLock_);
      sync::Wait(chCond_, lk, workerCtx_,
                 [&]() REQUIRES(chLock_) { return !queue_.empty() || chClosed_; });
      // Tests the daemon context, so its end is logged and the jobs still queued are left. After
      // Stop alone the queue is already empty, and the next test ends the thread silently.
      if (ctx_.Done()) {
        lk.unlock();
        logger::Std().Infof("preview generator done: %s", ctx_.Err().Text());
        return;
      }
      if (queue_.empty()) return;  // closed and drained (or stopped)
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // The pause is looked at before the clip starts. The job has already left the queue, so it is
    // dropped when the wait returns false.
    if (job.GenVideo && !waitWhilePaused()) {
      if (ctx_.Done()) logger::Std().Infof("preview generator done: %s", ctx_.Err().Text());
      return;
    }
    // An exception leaving the thread function would terminate the process, so a job that throws
    // is logged and the loop goes on.
    try {
      auto r = GeneratePreviewByPath(workerCtx_, folderPerm_, job);
      if (!r) {
        logger::Std().Warnf("while generating %s's preview, fail: %s", job.MasterPath,
                            r.error().Text());
      }
    } catch (const std::exception& e) {
      logger::Std().Warnf("while generating %s's preview, fail: %s", job.MasterPath, e.what());
    }
  }
}

void Runner::generate(const std::vector<types::PreviewRequest>& jobs, bool wait) {
  for (const auto& job : jobs) {
    if (wait) {
      // Uses ctx_ rather than workerCtx_, so Stop does not end it. A failure is logged and the
      // next job still runs; an exception, unlike in the worker, reaches the caller.
      auto r = GeneratePreviewByPath(ctx_, folderPerm_, job);
      if (!r) {
        logger::Std().Warnf("while generating %s's preview, fail: %s", job.MasterPath,
                            r.error().Text());
      }
      continue;
    }
    bool closed = false;
    {
      // The lock is taken per job, so a Stop can fall between two: jobs added before it are
      // dropped there, the rest here.
      common::MutexLock lk(chLock_);
      closed = chClosed_;
      if (!closed) queue_.push_back(job);
    }
    if (closed) {
      logger::Std().Infof("preview channel closed");
    } else {
      chCond_.notify_all();
    }
  }
}

namespace {
// One job for one size of a master; the caller adds what differs (WebP, clip, stream, tags).
types::PreviewRequest newJob(const types::Dimension& d, const std::string& masterPath,
                             const std::string& previewDir, const std::string& prefix) {
  types::PreviewRequest job;
  job.Width = d.Width;
  job.Height = d.Height;
  job.MasterPath = masterPath;
  job.PreviewPath = previewDir;
  job.PreviewPrefix = prefix;
  return job;
}
}  // namespace

void Runner::Generate(const std::string& masterPath, const std::string& previewDir,
                      const std::string& prefix, const std::string& ext,
                      types::GenerateOptions opts) {
  std::vector<types::PreviewRequest> jobs;
  for (const auto& d : ImageDims) {
    auto [file, _] = types::MkPreviewFileName(masterPath, previewDir, prefix, d.Width, d.Height,
                                              {.webp = opts.webp});
    if (existsNonEmpty(file)) continue;
    types::PreviewRequest job = newJob(d, masterPath, previewDir, prefix);
    job.IsWebp = opts.webp;
    jobs.push_back(std::move(job));
  }
  if (IsVideoKind(ext)) {
    bool probed = false;
    for (const auto& d : VideoDims) {
      auto [file, _] = types::MkPreviewFileName(masterPath, previewDir, prefix, d.Width, d.Height,
                                                {.video = true});
      if (existsNonEmpty(file)) continue;
      types::PreviewRequest job = newJob(d, masterPath, previewDir, prefix);
      job.GenVideo = true;
      if (!probed) {
        // Only the first missing clip carries the stream: the master is probed once per call.
        probed = true;
        // Runs on the caller's thread even when the jobs are only queued. `probed` is already set,
        // so a failed probe is not repeated for the next size, and the clip job goes on without a
        // stream.
        auto [info, err] = avengine_->ProbeVideoInfo(masterPath);
        if (err.Failed()) {
          logger::Std().Warnf("probe %s width and height: %s", masterPath, err.Text());
        } else if (!info.Streams.empty()) {
          job.Stream = std::make_shared<const avutil::MediaStream>(info.Streams.front());
        }
      }
      jobs.push_back(std::move(job));
    }
  }
  generate(jobs, opts.wait);
}

// Builds the list without queueing or running anything, and leaves the prefix empty.
std::vector<types::PreviewRequest> Runner::MkPreviewRequest(
    const std::string& masterPath, const std::string& previewDir, const std::string& ext,
    bool isWebp, std::shared_ptr<const exif::Tags> masterTags,
    const std::vector<types::Dimension>& imageDims,
    const std::vector<types::Dimension>& videoDims) {
  std::vector<types::PreviewRequest> jobs;
  for (const auto& d : imageDims) {
    types::PreviewRequest job = newJob(d, masterPath, previewDir, "");
    job.IsWebp = isWebp;
    job.MasterTags = masterTags;
    jobs.push_back(std::move(job));
  }
  if (!IsVideoKind(ext)) return jobs;
  // One stream is shared by all clip jobs, unlike in Generate; it stays null for all of them when
  // the probe fails or finds no streams.
  std::shared_ptr<const avutil::MediaStream> stream;
  auto [info, err] = avengine_->ProbeVideoInfo(masterPath);
  if (err.Failed()) {
    logger::Std().Warnf("probe %s width height got %s", masterPath, err.Text());
  } else if (!info.Streams.empty()) {
    stream = std::make_shared<const avutil::MediaStream>(info.Streams.front());
  }
  for (const auto& d : videoDims) {
    types::PreviewRequest job = newJob(d, masterPath, previewDir, "");
    job.GenVideo = true;
    job.Stream = stream;
    job.MasterTags = masterTags;
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// ---- PauseGuard ----

PauseGuard::PauseGuard(types::PreviewRunner& runner) : runner_(&runner) { runner_->Pause(); }

PauseGuard::~PauseGuard() { Release(); }

// The source is left with null, so one Pause gets exactly one Resume however often the guard is
// moved.
PauseGuard::PauseGuard(PauseGuard&& other) noexcept
    : runner_(std::exchange(other.runner_, nullptr)) {}

PauseGuard& PauseGuard::operator=(PauseGuard&& other) noexcept {
  // Without this test, assigning a guard to itself would release its own pause and leave it
  // holding none.
  if (this != &other) {
    Release();
    runner_ = std::exchange(other.runner_, nullptr);
  }
  return *this;
}

void PauseGuard::Release() {
  // The pointer is cleared before Resume is called, which makes a repeated Release harmless. It is
  // not owning: the runner must outlive the guard.
  if (runner_ != nullptr) std::exchange(runner_, nullptr)->Resume();
}

}  // namespace dirod::preview
