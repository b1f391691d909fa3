// Resident exiftool processes: readings without the cost of starting exiftool each time.
//
// A Pool keeps `size` processes of `exiftool -stay_open True -@ -` running, one per thread of
// the caller that reads through it: each kind of caller sizes its own pool to its concurrency
// (the upload road one process per upload slot; the folder scanner one per walker, the
// consistency check one per hashing thread, each with a Pool of its own). A reading takes an
// idle process, writes the reading's arguments to it one per line (the same seven arguments a
// one-shot run gets, followed by "-echo3", "${status}" so that exiftool reports its exit status,
// and "-execute"), and reads the reply up to its "{ready}" line. exiftool writes the JSON into
// the reading's own temporary folder exactly as a one-shot run does, so the Tags and the JSON
// text that callers see are the same byte for byte, and so are the failures:
//   - exiftool reports a failure status: "exiftool analysis <file> got <output>: exit status 1";
//   - the time limit passes: the process is killed and replaced, the reading fails with
//     "... got <output so far>: exiftool ran longer than <limit> and was killed: context
//     deadline exceeded"; the context ends: the same with the context's error as cause;
//   - the process ends during the reading: the reading fails with its end as cause ("signal:
//     killed", "exit status 2"), and the process is replaced.
// A reading waits for an idle process while all are busy; the wait counts against its time
// limit. Replacements are started by the pool's own thread (which the children's parent-death
// signal is tied to: no exiftool outlives the daemon, even after kill -9).
//
// Readings that go to a one-shot process instead (common/exif/exiftool.h, an argument vector):
//   - an argument that a line of exiftool's argument file cannot carry as it is: one holding a
//     CR or LF (a file name found on disk can), or one that is empty or begins with blank space,
//     "#" or "-" (exiftool's argument file reads those differently);
//   - no process can be started (exiftool missing, say): the one-shot run then reports why;
//   - the pool has stopped.
//
// Thread safety: NewTags may be called from any number of threads at once; Stop from any
// thread, once or more. Destroying the Pool stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/cmd/cmd.h"
#include "common/context.h"
#include "common/error.h"
#include "common/exif/exiftool.h"
#include "common/exif/tags.h"
#include "common/mutex.h"

namespace dirod::exif {

class Pool {
 public:
  // Starts the pool's thread, which starts the `size` processes (at least one) of `exiftool`
  // (a path, or a name looked up on PATH). Returns at once; readings wait for the first start.
  Pool(std::string exiftool, std::size_t size);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // NewTags of common/exif/exiftool.h through a resident process, with the outcomes above.
  common::Result<Tags> NewTags(const common::Context& ctx, const std::string& filename,
                               const std::string& ext,
                               std::chrono::milliseconds timeLimit = kExiftoolTimeLimit);

  // Kills the idle processes and joins the pool's thread; busy ones are killed when their
  // reading ends. Later readings run one-shot.
  void Stop();

  const std::string& Program() const { return program_; }
  std::size_t Size() const { return size_; }
  // Processes started to replace one that was killed or had ended.
  std::uint64_t Restarts() const { return restarts_.load(); }

  // Whether `arg` goes on one line of exiftool's argument file unchanged.
  static bool FitsArgfile(std::string_view arg);

 private:
  enum class Got { kProcess, kOneShot, kPastLimit, kContextEnded };
  Got acquire(const common::Context& ctx, std::chrono::steady_clock::time_point deadline,
              std::unique_ptr<cmd::Child>& child) EXCLUDES(mu_);
  // Back to the idle ones when `healthy`, else killed and replaced.
  void release(std::unique_ptr<cmd::Child> child, bool healthy) EXCLUDES(mu_);
  void keep(const std::stop_token& stop);

  // ---- constant after construction
  const std::string program_;
  const std::size_t size_;

  // ---- own synchronisation
  std::atomic<std::uint64_t> restarts_{0};

  // ---- guarded by mu_ (never held while talking to a process or starting one)
  common::Mutex mu_;
  std::condition_variable_any changed_;  // idle_, missing_, startFailed_ or stopped_ changed
  std::vector<std::unique_ptr<cmd::Child>> idle_ GUARDED_BY(mu_);
  std::size_t missing_ GUARDED_BY(mu_);  // processes the pool's thread is to start
  // The last start failed; readings go one-shot until one works.
  bool startFailed_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;

  std::jthread keeper_;  // last: starts after everything above exists
};

// The pool that NewTags of common/exif/exiftool.h reads through when its `exiftool` is the
// pool's program (the upload road's, set by the Handler at start-up); nullptr clears it.
void SetDefaultPool(std::shared_ptr<Pool> pool);
std::shared_ptr<Pool> DefaultPool();

}  // namespace dirod::exif
