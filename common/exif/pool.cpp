// The resident exiftool processes: taking one, one request and its reply, replacing the dead.
#include "common/exif/pool.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <utility>

#include "common/exif/reading.h"
#include "common/sync/sync.h"

namespace dirod::exif {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using common::Error;
using common::Result;

// How a resident exiftool is started, and how the pool's thread waits after a failed start.
const std::vector<std::string> kStayOpenArgs = {"-stay_open", "True", "-@", "-"};
constexpr auto kRetryStartAfter = std::chrono::seconds(1);
// The slice a reading waits on its process before it looks at its context again.
constexpr int kPollSliceMs = 50;
// A reply larger than this is refused (as a one-shot run refuses such output).
constexpr std::size_t kMaxReplyBytes = cmd::kMaxOutputBytes;
// Tried processes of a reading that were found dead before they took its request; then it goes
// one-shot, so a program that cannot stay up still reports why.
constexpr int kDeadProcessesTried = 2;

// Writes all of `data`, with SIGPIPE held back: a process that died makes the write fail with
// EPIPE instead of killing the daemon.
bool writeAll(int fd, std::string_view data) {
  sigset_t pipeSet, saved, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &saved);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  bool ok = true;
  int err = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!ok && err == EPIPE && !wasPending) {
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return ok;
}

// True when `buf` ends with exiftool's "{ready}" line.
bool replyComplete(std::string_view buf) {
  constexpr std::string_view kReady = "{ready}\n";
  if (!buf.ends_with(kReady)) return false;
  return buf.size() == kReady.size() || buf[buf.size() - kReady.size() - 1] == '\n';
}

// One request's reply, split: what exiftool printed, and the exit status it echoed.
struct Reply {
  std::string output;
  std::string status;
};
Reply splitReply(std::string buf) {
  buf.resize(buf.size() - std::string_view("{ready}\n").size());
  Reply r;
  // The last line is the "${status}" echo.
  if (!buf.empty() && buf.back() == '\n') buf.pop_back();
  std::size_t nl = buf.rfind('\n');
  if (nl == std::string::npos) {
    r.status = std::move(buf);
  } else {
    r.status = buf.substr(nl + 1);
    buf.resize(nl + 1);
    r.output = std::move(buf);
  }
  return r;
}

}  // namespace

bool Pool::FitsArgfile(std::string_view arg) {
  if (arg.empty()) return false;
  if (arg.find_first_of("\r\n") != std::string_view::npos) return false;
  switch (arg.front()) {
    case ' ':
    case '\t':
    case '\f':
    case '\v':
    case '#':
    case '-':
      return false;
    default:
      return true;
  }
}

Pool::Pool(std::string exiftool, std::size_t size)
    : program_(std::move(exiftool)),
      size_(std::max<std::size_t>(size, 1)),
      missing_(size_),
      keeper_([this](const std::stop_token& stop) { keep(stop); }) {}

Pool::~Pool() { Stop(); }

void Pool::Stop() {
  std::vector<std::unique_ptr<cmd::Child>> idle;
  {
    common::MutexLock l(mu_);
    stopped_ = true;
    idle.swap(idle_);
  }
  changed_.notify_all();
  keeper_.request_stop();
  if (keeper_.joinable() && keeper_.get_id() != std::this_thread::get_id()) keeper_.join();
  idle.clear();  // killed and reaped
}

// The pool's thread: starts what is missing, one at a time, and waits a little after a failed
// start. Every process is its child, so none outlives it.
void Pool::keep(const std::stop_token& stop) {
  common::MutexLock l(mu_);
  for (;;) {
    changed_.wait(l, stop, [&]() REQUIRES(mu_) { return missing_ > 0 || stopped_; });
    if (stop.stop_requested() || stopped_) return;
    l.unlock();
    auto started = cmd::Spawn(program_, kStayOpenArgs);
    l.lock();
    if (started && !stopped_) {
      idle_.push_back(std::move(*started));
      --missing_;
      startFailed_ = false;
      changed_.notify_all();
    } else if (!started) {
      startFailed_ = true;
      changed_.notify_all();
      changed_.wait_for(l, stop, kRetryStartAfter, [&]() REQUIRES(mu_) { return stopped_; });
    }
  }
}

Pool::Got Pool::acquire(const common::Context& ctx, Clock::time_point deadline,
                        std::unique_ptr<cmd::Child>& child) {
  int deadTried = 0;
  common::MutexLock l(mu_);
  for (;;) {
    if (stopped_) return Got::kOneShot;
    if (!idle_.empty()) {
      child = std::move(idle_.back());
      idle_.pop_back();
      l.unlock();
      if (!child->Exited()) return Got::kProcess;
      release(std::move(child), false);
      if (++deadTried >= kDeadProcessesTried) return Got::kOneShot;
      l.lock();
      continue;
    }
    if (startFailed_) return Got::kOneShot;
    const bool ready = sync::Wait(
        changed_, l, ctx,
        [&]() REQUIRES(mu_) { return stopped_ || !idle_.empty() || startFailed_; }, deadline);
    if (!ready) return ctx.Done() ? Got::kContextEnded : Got::kPastLimit;
  }
}

void Pool::release(std::unique_ptr<cmd::Child> child, bool healthy) {
  if (healthy) {
    common::MutexLock l(mu_);
    if (!stopped_) {
      idle_.push_back(std::move(child));
      changed_.notify_all();
      return;
    }
  }
  child.reset();  // killed and reaped, outside the lock
  {
    common::MutexLock l(mu_);
    if (stopped_) return;
    ++missing_;
  }
  restarts_.fetch_add(1);
  changed_.notify_all();
}

Result<Tags> Pool::NewTags(const common::Context& ctx, const std::string& filename,
                           const std::string& ext, std::chrono::milliseconds timeLimit) {
  const auto start = Clock::now();
  const auto deadline = start + std::min<Clock::duration>(timeLimit, std::chrono::hours(24));
  auto oneShot = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return detail::OneShot(ctx, filename, program_, ext,
                           std::max(left, std::chrono::milliseconds(1)));
  };
  if (!FitsArgfile(filename)) return oneShot();
  if (Error e = ctx.Err(); e.Failed()) return detail::AnalysisFailure(filename, "", e);

  // 1. A folder of this reading's own, removed on every way out.
  auto dir = detail::MakeTempDir();
  if (!dir) return dir.error();
  detail::RemoveAllOnExit cleanup(*dir);
  const std::string output = (fs::path(*dir) / "output").string();
  const std::vector<std::string> args = detail::Arguments(output, filename);
  if (!FitsArgfile(args[5])) return oneShot();
  std::string request;
  for (const auto& a : args) {
    request += a;
    request += '\n';
  }
  request += "-echo3\n${status}\n-execute\n";

  // 2. An idle process that takes the request.
  std::unique_ptr<cmd::Child> child;
  for (int tried = 0;; ++tried) {
    switch (acquire(ctx, deadline, child)) {
      case Got::kProcess:
        break;
      case Got::kOneShot:
        return oneShot();
      case Got::kPastLimit:
        return detail::AnalysisFailure(filename, "", detail::PastLimit(timeLimit));
      case Got::kContextEnded:
        return detail::AnalysisFailure(filename, "", ctx.Err());
    }
    if (writeAll(child->In(), request)) break;
    release(std::move(child), false);  // died before it read the request
    if (tried + 1 >= kDeadProcessesTried) return oneShot();
  }

  // 3. Its reply, up to the "{ready}" line; the process is killed at the limit, when the context
  // ends, or when the reply grows too large.
  std::string buf;
  char chunk[16 * 1024];
  Error cause;
  for (;;) {
    if (ctx.Done()) {
      cause = ctx.Err();
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      cause = detail::PastLimit(timeLimit);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd p{child->Out(), POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kPollSliceMs)));
    if (pr < 0 && errno != EINTR) {
      cause = common::Errorf("poll: %s", common::ErrnoText(errno));
      break;
    }
    if (pr <= 0) continue;
    ssize_t n = ::read(child->Out(), chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {  // the process ended
      cause = Error::New(child->Kill());
      break;
    }
    if (buf.size() + static_cast<std::size_t>(n) > kMaxReplyBytes) {
      cause = common::Errorf("exec: output larger than %d bytes", kMaxReplyBytes);
      buf.resize(std::min<std::size_t>(buf.size(), 4096));
      break;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    if (replyComplete(buf)) break;
  }
  if (cause.Failed()) {
    release(std::move(child), false);
    return detail::AnalysisFailure(filename, buf, cause);
  }
  release(std::move(child), true);

  // 4. exiftool's own verdict, then its JSON, decoded.
  Reply reply = splitReply(std::move(buf));
  if (reply.status != "0") {
    return detail::AnalysisFailure(filename, reply.output,
                                   Error::New("exit status " + reply.status));
  }
  auto content = detail::ReadWholeFile(output + ".json");
  if (!content) return content.error();
  return DecodeTags(*content, filename, ext);
}

namespace {
common::Mutex defaultPoolMu;
std::shared_ptr<Pool> defaultPool GUARDED_BY(defaultPoolMu);
}  // namespace

void SetDefaultPool(std::shared_ptr<Pool> pool) {
  common::MutexLock l(defaultPoolMu);
  defaultPool = std::move(pool);
}

std::shared_ptr<Pool> DefaultPool() {
  common::MutexLock l(defaultPoolMu);
  return defaultPool;
}

}  // namespace dirod::exif
