/*
 * Opens the daemon's four log files and ties each to a logger through a rotating file hook.
 * InitLogs works through the main, access, backup and check logs in turn, and InitLogger prepares
 * each file and attaches its hook. The main log uses the process-wide Std() logger, while the
 * others get loggers of their own, kept in the LogSet. LogSet::Close detaches and closes the hooks
 * again, including after an InitLogs that stopped partway.
 */
#include "common/logger/logfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/logger/path_error.h"

namespace dirod::logger {

namespace {

using internal::PathError;

// Creates `path` write-only with `perm` when it is missing, or opens it for appending, and
// closes it again.
common::Error CreateOrOpenAndClose(const std::string& path, mode_t perm) {
  struct stat st {};
  bool exists = true;
  // stat follows symbolic links but the open below does not, so a path whose last component is a
  // link fails at open, even when its target exists.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("stat", path, errno);
    exists = false;
  }
  // perm takes effect only with O_CREAT, so an existing file keeps its mode.
  const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (exists ? O_APPEND : O_CREAT);
  const int fd = ::open(path.c_str(), flags, perm);
  if (fd < 0) return PathError("open", path, errno);
  if (::close(fd) != 0) return PathError("close", path, errno);
  return {};
}

std::string Join(const std::string& dir, const char* name) {
  // Normalizing is purely textual: "/var/log/./" and "dirod.log" give "/var/log/dirod.log".
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

}  // namespace

std::size_t CheckLogger::Write(std::string_view data) {
  // Each call becomes one Info entry. The full size is returned so that a stream-style caller sees
  // no short write.
  Log(Level::Info, std::string(data));
  return data.size();
}

common::Error LogSet::Close() {
  common::Error first;
  auto unhook = [&first](std::shared_ptr<RotateFileHook>& hook, Logger* owner) {
    if (!hook) return;
    // Detached before closing, so the logger no longer hands entries to a closed hook. A later
    // close failure does not stop the rest; the first error is the one returned.
    if (owner != nullptr) owner->RemoveHook(hook);
    if (auto err = hook->Close(); err.Failed() && first.IsNone()) first = err;
    // Clearing the pointer makes a second Close skip this hook.
    hook.reset();
  };
  unhook(logFile, &Std());
  unhook(accessFile, accessLogger.get());
  unhook(backupFile, backupLogger.get());
  unhook(checkFile, checkLogger.get());
  return first;
}

common::Result<std::shared_ptr<RotateFileHook>> InitLogger(const std::string& path, Logger* logger,
                                                           std::shared_ptr<Formatter> formatter,
                                                           mode_t filePerm, LogOptions opts) {
  // Done before the hook exists, so an unusable path is reported here and a new file is created
  // with filePerm.
  if (auto err = CreateOrOpenAndClose(path, filePerm); err.Failed()) return err;
  RotateFileConfig config;
  config.Filename = path;
  config.Formatter = formatter;
  auto hook = std::make_shared<RotateFileHook>(std::move(config));
  if (logger != nullptr) {
    logger->SetFormatter(std::move(formatter));
    logger->AddHook(hook);
    if (opts.debug) logger->SetLevel(Level::Trace);
  } else {
    // Without a logger the hook goes to Std(), and the given formatter serves the file only;
    // Std()'s own formatter changes just for stdout output.
    Std().AddHook(hook);
    if (opts.hasStdout) Std().SetFormatter(std::make_shared<TextFormatter>());
  }
  return hook;
}

common::Error InitLogs(LogSet& logs, const std::string& logDir, mode_t filePerm, LogOptions opts) {
  Logger& main = Std();
  const std::string mainPath = Join(logDir, "dirod.log");
  // Logged before the file hook is attached, so this line does not reach dirod.log itself.
  main.Infof("debug log file is %s", mainPath);
  main.SetLevel(opts.debug ? Level::Trace : Level::Debug);
  const auto text = std::make_shared<TextFormatter>();

  auto hook = InitLogger(mainPath, nullptr, text, filePerm, opts);
  if (!hook) return hook.error();
  // Each hook is stored as soon as it exists, so when a later log fails, the caller can still
  // release the earlier ones with Close.
  logs.logFile = *hook;

  const std::string accessPath = Join(logDir, "dirod_access.log");
  main.Infof("access log file is %s", accessPath);
  logs.accessLogger = std::make_shared<Logger>(Level::Info);
  hook = InitLogger(accessPath, logs.accessLogger.get(), std::make_shared<RawFormatter>(), filePerm,
                    opts);
  if (!hook) return hook.error();
  logs.accessFile = *hook;
  // Requests hand their lines to the access log's writer thread instead of writing them.
  logs.accessLogger->StartQueue(kAccessLogQueueEntries);

  const std::string backupPath = Join(logDir, "dirod_backup.log");
  main.Infof("backup log file is %s", backupPath);
  logs.backupLogger = std::make_shared<Logger>(Level::Info);
  hook = InitLogger(backupPath, logs.backupLogger.get(), text, filePerm, opts);
  if (!hook) return hook.error();
  logs.backupFile = *hook;

  const std::string checkPath = Join(logDir, "dirod_check.log");
  main.Infof("inconsistent check log file is %s", checkPath);
  logs.checkLogger = std::make_shared<CheckLogger>(Level::Info);
  hook = InitLogger(checkPath, logs.checkLogger.get(), text, filePerm, opts);
  if (!hook) return hook.error();
  logs.checkFile = *hook;
  return {};
}

}  // namespace dirod::logger
