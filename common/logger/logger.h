// Levelled loggers.
//
// A Logger lets through entries at least as severe as its level, hands each to every hook
// whose levels include the entry's (the rotating log files hang on loggers as hooks, see
// rotate.h), then writes it to standard error through its formatter. Messages are printf-style:
//   logger::Std().Infof("using file permision: %s, folder permission: %s", a, b);
//
// Std() is the process-wide logger (the main log). Other logs (access, backup, check) are
// Loggers of their own; logfiles.h sets up all four with their files.
//
// A logger can hand its entries to a writer thread of its own (StartQueue, the access log): the
// caller's thread builds the entry (message and time) and links it into a bounded queue without
// taking a lock (parallel request threads do not wait on each other to log); the one
// writer thread takes whatever is queued, fires the hooks with the whole batch (a rotating file
// gets it in few writes, rotating between the same lines as entry by entry) and writes the
// batch's standard-error lines in one write. Entries keep their order, in the files and on
// standard error. When the queue is full the caller waits for room: an entry is never dropped.
// RemoveHook, Flush and StopQueue first wait until every entry logged before has been written.
//
// Thread safety: every member may be called from any thread; a logger serialises its writes so
// lines of parallel callers never interleave, and hooks are called under that lock (a hook must
// not log through the logger that fires it). The level is read and written atomically.
#pragma once

#include <fmt/printf.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/strings.h"

namespace dirod::logger {

enum class Level : uint32_t { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

struct Entry {
  Level level = Level::Info;
  std::chrono::system_clock::time_point time;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // extra key=value pairs
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // The bytes of one entry, its newline included.
  virtual common::Result<std::string> Format(const Entry& entry) = 0;
};

// key=value text lines without colours:
//   time="2026-12-19T20:15:10+05:30" level=info msg="user 3 logged in" path=/login
// time is local RFC 3339 to the second; msg is left out when the message is empty; then the
// extra fields sorted by key (a field named time, level or msg is shown as fields.time ...).
// A value made only of [A-Za-z0-9-._/@^+] (or empty) is written bare, any other is written as
// Quote(value), so control characters never reach a log line raw.
class TextFormatter : public Formatter {
 public:
  common::Result<std::string> Format(const Entry& entry) override;
};

// The message and a newline, nothing else.
class RawFormatter : public Formatter {
 public:
  common::Result<std::string> Format(const Entry& entry) override;
};

// Go's strconv.Quote of `text` (common/strings.h).
using common::Quote;

class Hook {
 public:
  virtual ~Hook() = default;
  // The levels this hook takes.
  virtual std::vector<Level> Levels() const = 0;
  virtual common::Error Fire(const Entry& entry) = 0;
  // Fires a batch of entries in their order (the queue's writer thread); returns the failures.
  // The default fires them one by one.
  virtual std::vector<common::Error> FireAll(std::span<const Entry* const> entries);
};

class Logger {
 public:
  explicit Logger(Level level = Level::Info);
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level) { level_.store(static_cast<uint32_t>(level)); }
  Level GetLevel() const { return static_cast<Level>(level_.load()); }
  bool Enabled(Level level) const { return static_cast<uint32_t>(level) <= level_.load(); }

  // The formatter of the standard-error lines.
  void SetFormatter(std::shared_ptr<Formatter> f);
  void AddHook(std::shared_ptr<Hook> hook);
  // Removes every registration of `hook`; once this returns, every entry logged before has
  // reached it and it is not being fired any more.
  void RemoveHook(const std::shared_ptr<Hook>& hook);
  // Standard error can be switched off (tests that check only the files).
  void SetStderr(bool on);

  // Fires the hooks, then writes the line to standard error. A hook failure is reported on
  // standard error as "Failed to fire hook: ...", a formatter failure as
  // "Failed to obtain reader, ...".
  void Log(Level level, std::string message,
           std::vector<std::pair<std::string, std::string>> fields = {});

  // From now on entries go through a queue of at most `capacity` entries to a writer thread of
  // the logger's own (see the top of this file). Once per logger.
  void StartQueue(std::size_t capacity);
  // Waits until every entry logged before the call has been written; at once without a queue.
  void Flush();
  // Flushes, then ends the writer thread; later entries are written on the caller's thread
  // again. Idempotent; the destructor does it too.
  void StopQueue();
  // Entries that went through the queue, and how many of them had to wait for room.
  std::uint64_t QueuedEntries() const;
  std::uint64_t QueueWaits() const;

  template <class... A>
  void Logf(Level level, const char* format, const A&... args) {
    if (Enabled(level)) Log(level, fmt::sprintf(format, args...));
  }
  // Logs at fatal level only; ending the process is the caller's business.
  template <class... A>
  void Fatalf(const char* f, const A&... a) {
    Logf(Level::Fatal, f, a...);
  }
  template <class... A>
  void Errorf(const char* f, const A&... a) {
    Logf(Level::Error, f, a...);
  }
  template <class... A>
  void Warnf(const char* f, const A&... a) {
    Logf(Level::Warning, f, a...);
  }
  template <class... A>
  void Infof(const char* f, const A&... a) {
    Logf(Level::Info, f, a...);
  }
  template <class... A>
  void Debugf(const char* f, const A&... a) {
    Logf(Level::Debug, f, a...);
  }
  template <class... A>
  void Tracef(const char* f, const A&... a) {
    Logf(Level::Trace, f, a...);
  }

 private:
  class Queue;
  // Fires the hooks and writes standard error for `batch`, under mu_.
  void writeBatch(std::span<const Entry* const> batch);
  void writerLoop(Queue& q);

  std::atomic<uint32_t> level_;
  // Set once by StartQueue; the Queue lives as long as the logger (a stopped one refuses
  // entries, which are then written directly).
  std::atomic<Queue*> queue_{nullptr};
  std::unique_ptr<Queue> ownedQueue_;
  common::Mutex mu_;  // guards the members below and the writes themselves
  std::shared_ptr<Formatter> formatter_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Hook>> hooks_ GUARDED_BY(mu_);
  bool stderr_ GUARDED_BY(mu_) = true;
};

// The process-wide logger: standard error at level info until the log files are set up.
Logger& Std();

}  // namespace dirod::logger
