#include "common/logger/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <utility>

#include "common/logger/path_error.h"

namespace dirod::logger {

namespace {

using internal::PathError;

constexpr int kOpenFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;

// Splits "/var/log/dirod.log" into "/var/log/dirod-" and ".log": the part before the
// backup time and the extension (from the last point of the base name).
std::pair<std::string, std::string> PrefixAndExt(const std::string& filename) {
  const size_t slash = filename.rfind('/');
  const size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = filename.rfind('.');
  if (dot == std::string::npos || dot < baseStart) dot = filename.size();
  return {filename.substr(0, dot) + "-", filename.substr(dot)};
}

constexpr size_t kTimeLen = 23;  // 2006-01-02T15-04-05.000

// The time in a backup name's middle part, or nothing when it is no such time.
std::optional<std::chrono::system_clock::time_point> ParseBackupTime(std::string_view s) {
  if (s.size() != kTimeLen) return std::nullopt;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kTimeLen; ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2), milli = num(20, 3);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int monthDays = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > monthDays) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(milli);
}

}  // namespace

RotatingWriter::RotatingWriter(std::string filename, std::int64_t maxSize, int maxBackups,
                               int maxAgeDays)
    : filename_(std::move(filename)),
      maxSize_(maxSize),
      maxBackups_(maxBackups),
      maxAgeDays_(maxAgeDays) {}

RotatingWriter::~RotatingWriter() { (void)Close(); }

std::string RotatingWriter::BackupName(const std::string& filename,
                                       std::chrono::system_clock::time_point t) {
  const auto [prefix, ext] = PrefixAndExt(filename);
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(ms));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  const auto milli = (ms.time_since_epoch() % std::chrono::seconds(1)).count();
  return fmt::format("{}{}.{:03d}{}", prefix, buf, milli, ext);
}

common::Error RotatingWriter::Write(std::string_view data) {
  common::MutexLock lock(mu_);
  return writeLocked(data);
}

common::Error RotatingWriter::WriteLines(std::span<const std::string> lines) {
  common::MutexLock lock(mu_);
  common::Error first;
  std::string chunk;
  auto emit = [&]() REQUIRES(mu_) {
    if (chunk.empty()) return;
    if (auto err = writeLocked(chunk); err.Failed() && first.IsNone()) first = err;
    chunk.clear();
  };
  for (const std::string& line : lines) {
    // A line that would open the file or take it past the maximum starts a chunk of its own,
    // which writeLocked then opens or rotates for as it would for the line alone.
    const auto after = size_ + static_cast<std::int64_t>(chunk.size() + line.size());
    if (fd_ < 0 || after > maxSize_) emit();
    chunk += line;
  }
  emit();
  return first;
}

common::Error RotatingWriter::writeLocked(std::string_view data) {
  if (fd_ < 0) {
    if (auto err = openExistingOrNew(data.size()); err.Failed()) return err;
  }
  const auto len = static_cast<std::int64_t>(data.size());
  if (size_ > 0 && size_ + len > maxSize_) {
    if (auto err = rotate(); err.Failed()) return err;
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", filename_, errno);
    }
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

common::Error RotatingWriter::Close() {
  common::MutexLock lock(mu_);
  return closeFile();
}

common::Error RotatingWriter::closeFile() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return PathError("close", filename_, errno);
  return {};
}

// Opens the file for appending, or rotates it first when this write would take it past the
// maximum size. A file that cannot be opened (a symbolic link, say) is moved aside as a backup
// and a new one made.
common::Error RotatingWriter::openExistingOrNew(std::size_t writeLen) {
  mill();
  struct stat st {};
  if (::stat(filename_.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return common::Wrap(PathError("stat", filename_, errno), "error getting log file info");
  }
  if (st.st_size > 0 && st.st_size + static_cast<std::int64_t>(writeLen) > maxSize_) {
    return rotate();
  }
  const int fd = ::open(filename_.c_str(), kOpenFlags | O_APPEND);
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

// Moves an existing file to its backup name and creates an empty file with its permission
// bits and owner. A missing file, or one that is a symbolic link, is replaced by a file of
// mode 0600 (a link lends neither its target's mode nor its owner).
common::Error RotatingWriter::openNew() {
  mode_t mode = 0600;
  struct stat old {};
  bool copyOld = false;
  if (::lstat(filename_.c_str(), &old) == 0) {
    copyOld = !S_ISLNK(old.st_mode);
    if (copyOld) mode = old.st_mode & 07777;
    const std::string backup = BackupName(filename_, std::chrono::system_clock::now());
    if (::rename(filename_.c_str(), backup.c_str()) != 0) {
      return common::Wrap(PathError("rename", filename_, errno), "can't rename log file");
    }
  }
  const int fd = ::open(filename_.c_str(), kOpenFlags | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return common::Wrap(PathError("open", filename_, errno), "can't open new logfile");
  if (copyOld) {
    // Exactly the old bits, whatever the creation mask; the owner where the process may.
    (void)::fchmod(fd, mode);
    struct stat now {};
    if (::fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
      (void)::fchown(fd, old.st_uid, old.st_gid);
    }
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

common::Error RotatingWriter::rotate() {
  if (auto err = closeFile(); err.Failed()) return err;
  if (auto err = openNew(); err.Failed()) return err;
  mill();
  return {};
}

// Removes the backups beyond the newest maxBackups_ and those older than maxAgeDays_.
// Failures are ignored: a backup left behind is tried again at the next rotation.
void RotatingWriter::mill() {
  if (maxBackups_ <= 0 && maxAgeDays_ <= 0) return;
  namespace fs = std::filesystem;
  const auto [prefix, ext] = PrefixAndExt(filename_);
  const fs::path prefixPath(prefix);
  const std::string namePrefix = prefixPath.filename().string();
  fs::path dir = prefixPath.parent_path();
  if (dir.empty()) dir = ".";

  std::vector<std::pair<std::chrono::system_clock::time_point, fs::path>> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    const std::string name = it->path().filename().string();
    if (name.size() <= namePrefix.size() + ext.size() || !name.starts_with(namePrefix) ||
        !name.ends_with(ext)) {
      continue;
    }
    const auto middle = std::string_view(name).substr(namePrefix.size(),
                                                      name.size() - namePrefix.size() - ext.size());
    if (auto t = ParseBackupTime(middle)) backups.emplace_back(*t, it->path());
  }
  std::sort(backups.begin(), backups.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<fs::path> remove;
  if (maxBackups_ > 0 && static_cast<size_t>(maxBackups_) < backups.size()) {
    for (size_t i = maxBackups_; i < backups.size(); ++i) remove.push_back(backups[i].second);
    backups.resize(maxBackups_);
  }
  if (maxAgeDays_ > 0) {
    const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * maxAgeDays_;
    for (const auto& [t, path] : backups) {
      if (t < cutoff) remove.push_back(path);
    }
  }
  for (const auto& path : remove) ::unlink(path.c_str());
}

RotateFileHook::RotateFileHook(RotateFileConfig config)
    : Config(std::move(config)),
      LogWriter(std::make_shared<RotatingWriter>(Config.Filename, Config.MaxSize * kMegabyte,
                                                 Config.MaxBackups, Config.MaxAge)) {}

RotateFileHook::RotateFileHook(RotateFileConfig config, std::shared_ptr<RotatingWriter> writer)
    : Config(std::move(config)), LogWriter(std::move(writer)) {}

std::vector<Level> RotateFileHook::Levels() const {
  std::vector<Level> levels;
  for (uint32_t l = 0; l <= static_cast<uint32_t>(Config.Level); ++l) {
    levels.push_back(static_cast<Level>(l));
  }
  return levels;
}

common::Error RotateFileHook::Fire(const Entry& entry) {
  if (!Config.Formatter) return common::Error::New("log file hook without a formatter");
  auto bytes = Config.Formatter->Format(entry);
  if (!bytes) return bytes.error();
  (void)LogWriter->Write(*bytes);  // a failed write is dropped, as the logger has no remedy
  return {};
}

std::vector<common::Error> RotateFileHook::FireAll(std::span<const Entry* const> entries) {
  std::vector<common::Error> failures;
  if (!Config.Formatter) {
    failures.assign(entries.size(), common::Error::New("log file hook without a formatter"));
    return failures;
  }
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const Entry* e : entries) {
    auto bytes = Config.Formatter->Format(*e);
    if (bytes) {
      lines.push_back(std::move(*bytes));
    } else {
      failures.push_back(bytes.error());
    }
  }
  (void)LogWriter->WriteLines(lines);  // failed writes are dropped, as in Fire
  return failures;
}

common::Error RotateFileHook::Close() { return LogWriter->Close(); }

}  // namespace dirod::logger
