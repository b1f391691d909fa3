// Levelled loggers.
//
// A Logger lets through entries at least as severe as its level, writes each to standard
// error through its formatter, and hands it to every hook whose levels include the entry's
// (the rotating log files hang on loggers as hooks). Messages are printf-style:
//   logger::Std().Infof("using file permision: %s, folder permission: %s", a, b);
//
// Std() is the process-wide logger (the main log). Other logs (access, backup, check) are
// Loggers of their own.
//
// Thread safety: every member may be called from any thread; a logger serialises its writes so
// lines of parallel callers never interleave, and hooks are called under that lock. The level
// is read and written atomically.
#pragma once

#include <fmt/printf.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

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

// key=value text lines: time (local RFC 3339 to the second), level, msg, then the extra fields
// sorted by key; values made only of [A-Za-z0-9-._/@^+] are bare, others quoted with escapes.
class TextFormatter : public Formatter {
 public:
  common::Result<std::string> Format(const Entry& entry) override;
};

// The message and a newline, nothing else.
class RawFormatter : public Formatter {
 public:
  common::Result<std::string> Format(const Entry& entry) override;
};

class Hook {
 public:
  virtual ~Hook() = default;
  // The levels this hook takes.
  virtual std::vector<Level> Levels() const = 0;
  virtual common::Error Fire(const Entry& entry) = 0;
};

class Logger {
 public:
  explicit Logger(Level level = Level::Info);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level) { level_.store(static_cast<uint32_t>(level)); }
  Level GetLevel() const { return static_cast<Level>(level_.load()); }
  bool Enabled(Level level) const { return static_cast<uint32_t>(level) <= level_.load(); }

  void SetFormatter(std::shared_ptr<Formatter> f);
  void AddHook(std::shared_ptr<Hook> hook);
  void RemoveHook(const std::shared_ptr<Hook>& hook);
  // Standard error can be switched off (tests that check only the files).
  void SetStderr(bool on);

  void Log(Level level, std::string message,
           std::vector<std::pair<std::string, std::string>> fields = {});

  template <class... A>
  void Logf(Level level, const char* format, const A&... args) {
    if (Enabled(level)) Log(level, fmt::sprintf(format, args...));
  }
  template <class... A>
  void Fatalf(const char* f, const A&... a) { Logf(Level::Fatal, f, a...); }
  template <class... A>
  void Errorf(const char* f, const A&... a) { Logf(Level::Error, f, a...); }
  template <class... A>
  void Warnf(const char* f, const A&... a) { Logf(Level::Warning, f, a...); }
  template <class... A>
  void Infof(const char* f, const A&... a) { Logf(Level::Info, f, a...); }
  template <class... A>
  void Debugf(const char* f, const A&... a) { Logf(Level::Debug, f, a...); }
  template <class... A>
  void Tracef(const char* f, const A&... a) { Logf(Level::Trace, f, a...); }

 private:
  std::atomic<uint32_t> level_;
  std::mutex mu_;  // guards formatter_, hooks_, stderr_ and the writes themselves
  std::shared_ptr<Formatter> formatter_;
  std::vector<std::shared_ptr<Hook>> hooks_;
  bool stderr_ = true;
};

// The process-wide logger: standard error at level info until the log files are set up.
Logger& Std();

}  // namespace dirod::logger
