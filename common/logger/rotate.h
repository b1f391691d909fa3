// Size-rotated log files.
//
// RotatingWriter appends to one file. When a write would take the file past its maximum size,
// the file is renamed to a backup next to it, named after the file's base name without
// extension, "-", the UTC time of the rotation as 2006-01-02T15-04-05.000, then the extension
// (dirod_access.log -> dirod_access-2026-12-19T14-45-10.123.log), and a new file is opened with
// the permission bits (and, where allowed, the owner) of the old one. After every rotation, and
// when the file is first opened, backups beyond the newest MaxBackups and those older than
// MaxAge days are removed (age and order come from the time in the name). Backups are not
// compressed. The file is opened lazily on the first write, after Close again on the next one.
//
// RotateFileHook hangs one such file on a Logger: entries from panic down to Config.Level are
// formatted with Config.Formatter and written; write failures are dropped.
//
// Thread safety: RotatingWriter serialises its own calls; RotateFileHook adds no state of its
// own, so both may be used from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/logger/logger.h"
#include "common/mutex.h"

namespace dirod::logger {

inline constexpr std::int64_t kMegabyte = 1048576;

class RotatingWriter {
 public:
  // `maxSize` in bytes; `maxBackups` and `maxAgeDays` of 0 keep every backup.
  RotatingWriter(std::string filename, std::int64_t maxSize, int maxBackups, int maxAgeDays);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `data` whole, rotating first when the file would grow past the maximum size (a
  // single write larger than the maximum goes alone into a fresh file). On failure part of
  // `data` may have been written; the next call tries again.
  common::Error Write(std::string_view data);
  // Appends the lines in their order, exactly as one Write per line would (each rotation falls
  // between the same two lines), in as few writes as that allows. Returns the first failure;
  // the lines after a failed write are still tried.
  common::Error WriteLines(std::span<const std::string> lines);
  // Closes the file; idempotent. A later Write opens it again.
  common::Error Close();

  const std::string& Filename() const { return filename_; }

  // The backup name of `filename` for a rotation at `t`.
  static std::string BackupName(const std::string& filename,
                                std::chrono::system_clock::time_point t);

 private:
  common::Error writeLocked(std::string_view data) REQUIRES(mu_);
  common::Error openExistingOrNew(std::size_t writeLen) REQUIRES(mu_);
  common::Error openNew() REQUIRES(mu_);
  common::Error rotate() REQUIRES(mu_);
  void mill();
  common::Error closeFile() REQUIRES(mu_);

  // Constant after construction.
  const std::string filename_;
  const std::int64_t maxSize_;
  const int maxBackups_;
  const int maxAgeDays_;

  common::Mutex mu_;  // guards fd_ and size_, held across the file calls (they are the work)
  int fd_ GUARDED_BY(mu_) = -1;
  std::int64_t size_ GUARDED_BY(mu_) = 0;
};

// The settings of one file hook.
struct RotateFileConfig {
  std::string Filename;
  int MaxSize = 10;                           // megabytes before rotation
  int MaxBackups = 5;                         // old files kept
  int MaxAge = 7200;                          // days an old file stays
  logger::Level Level = logger::Level::Info;  // the least severe level that reaches the file
  std::shared_ptr<logger::Formatter> Formatter;
};

class RotateFileHook : public Hook {
 public:
  // A hook whose writer follows `config` (MaxSize megabytes, MaxBackups, MaxAge).
  explicit RotateFileHook(RotateFileConfig config);
  // A hook on a writer of the caller's (tests use small sizes).
  RotateFileHook(RotateFileConfig config, std::shared_ptr<RotatingWriter> writer);

  // Panic down to Config.Level.
  std::vector<logger::Level> Levels() const override;
  // Formats with Config.Formatter (its failure is returned) and writes the bytes; the writer's
  // own failures are not reported.
  common::Error Fire(const Entry& entry) override;
  // Formats every entry and writes them with WriteLines; the formatting failures.
  std::vector<common::Error> FireAll(std::span<const Entry* const> entries) override;
  // Closes the writer.
  common::Error Close();

  const RotateFileConfig Config;
  const std::shared_ptr<RotatingWriter> LogWriter;
};

}  // namespace dirod::logger
