// The daemon's four log files and their loggers.
//
//   log      file in the log folder   logger                 file lines  level (debug option)
//   main     dirod.log                Std()                  text        debug (trace)
//   access   dirod_access.log         accessLogger           raw         info (trace)
//   backup   dirod_backup.log         backupLogger           text        info (trace)
//   check    dirod_check.log          checkLogger            text        info (trace)
//
// The access logger writes through its queue (logger.h) of kAccessLogQueueEntries entries: a
// request only formats its lines. Every logger writes what it lets through to standard error;
// entries from panic to info also reach its file through a RotateFileHook (10 MB, 5 backups, 7200
// days). The access, backup and check loggers write the same lines to standard error as to their
// files.
//
// Thread safety: InitLogs and LogSet::Close are called by the daemon's start-up and shutdown
// (one thread); the loggers and hooks they hand out may be used from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/logger/logger.h"
#include "common/logger/rotate.h"

namespace dirod::logger {

// The access log's queue: room for the lines of a burst of requests (a few MiB at most).
inline constexpr std::size_t kAccessLogQueueEntries = 16384;

// The check log's logger that doubles as a plain text writer.
class CheckLogger : public Logger {
 public:
  using Logger::Logger;
  // Logs `data` as one info entry and returns its full length; it never fails.
  std::size_t Write(std::string_view data);
};

// The loggers and hooks made by InitLogs. Members stay empty until their step has run.
struct LogSet {
  std::shared_ptr<RotateFileHook> logFile;     // dirod.log, hooked on Std()
  std::shared_ptr<RotateFileHook> accessFile;  // dirod_access.log
  std::shared_ptr<RotateFileHook> backupFile;  // dirod_backup.log
  std::shared_ptr<RotateFileHook> checkFile;   // dirod_check.log
  // The logger the access middleware writes through (and the SQL trace).
  std::shared_ptr<Logger> accessLogger;
  std::shared_ptr<Logger> backupLogger;
  std::shared_ptr<CheckLogger> checkLogger;

  // Unhooks every file from its logger (after the entries logged before have reached it) and
  // closes it; the loggers themselves stay usable and
  // write to standard error only. Idempotent. Returns the first close failure.
  common::Error Close();
};

// How the log files are hooked.
struct LogOptions {
  bool debug = false;      // loggers at trace level
  bool hasStdout = false;  // standard error gets a text formatter of its own too
};

// Prepares one log file and hooks it (the steps of one log in InitLogs):
//  1. creates `path` with `filePerm` (less the creation mask) when missing, or opens it for
//     appending, then closes it; never through a symbolic link. Its failure is returned;
//  2. makes the hook (path, 10 MB, 5 backups, 7200 days, info, `formatter`);
//  3. with a `logger`: gives it `formatter` for standard error too, adds the hook and, with
//     `debug`, sets its level to trace;
//  4. without one: adds the hook to Std() and, when `hasStdout`, gives Std() a fresh text
//     formatter for standard error.
common::Result<std::shared_ptr<RotateFileHook>> InitLogger(const std::string& path, Logger* logger,
                                                           std::shared_ptr<Formatter> formatter,
                                                           mode_t filePerm, LogOptions opts);

// Creates the four logs in the order main, access, backup, check in `logDir`, filling `logs`
// step by step; sets Std()'s level to debug (trace with `debug`) and logs on it
// "debug log file is %s", "access log file is %s", "backup log file is %s" and
// "inconsistent check log file is %s" before the respective file is made. A failure returns at
// once; what was made before stays in `logs` (the caller closes it).
common::Error InitLogs(LogSet& logs, const std::string& logDir, mode_t filePerm, LogOptions opts);

}  // namespace dirod::logger
