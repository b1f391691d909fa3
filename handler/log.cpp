// The log routes: download of all logs or of the access log as one gzip-compressed tar archive,
// a client's log upload, and the main log's level.
//
//   GET  /log, /system/log                 downloadLogs       archive of every log file
//   GET  /log/access, /system/log/access   downloadAccessLog  archive of the access log
//   POST /log, /system/log                 uploadLogs         the body into <user>.log
//   POST /log/{level}, /system/log/{level} setLogLevel        main log level 0 (panic) .. 6
//
// The downloads and the level are open while no ordinary user exists, and need an
// authenticated request afterwards; the upload always needs a user's token.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/dbx/dbx.h"
#include "common/dirs.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/strings.h"
#include "common/user/user.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

// Paths always put first into the full log archive.
const std::vector<std::string>& SystemLogFiles() {
  static const std::vector<std::string> files = {"/var/log/system.log"};
  return files;
}

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

bool isNotExist(int errnum) { return errnum == ENOENT || errnum == ENOTDIR; }

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Go's filepath.Ext: from the last "." of the base name.
std::string_view extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// filepath.Walk over `root` in lexical order, without following links: every regular file whose
// extension is ".csv", ".log" or ".pcap" is appended to `out`. The first failure stops the walk
// (logged as a warning) and is returned.
Error walkLogFiles(const std::string& root, std::vector<std::string>& out) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    Error err = common::SysError("lstat", root, errno);
    logger::Std().Warnf("accessing path %s got: %s\n", logger::Quote(root), err.Text());
    return err;
  }
  if (S_ISREG(st.st_mode)) {
    const std::string name = baseName(root);
    std::string_view ext = extension(name);
    if (ext == ".csv" || ext == ".log" || ext == ".pcap") out.push_back(root);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return {};
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    Error err = common::SysError("open", root, errno);
    logger::Std().Warnf("accessing path %s got: %s\n", logger::Quote(root), err.Text());
    return err;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (Error err = walkLogFiles(common::PathJoin(root, n), out); err.Failed()) return err;
  }
  return {};
}

// The name an uploaded log is stored under: the user name with every character outside
// [A-Za-z0-9_-] replaced by "_", and ".log" behind. A name that could be taken for one of the
// daemon's own logs (dirod*.log with their rotated backups, the import logs import*.log) or for
// an upload of another user (upload_*) gets "upload_" in front, so no two users share a file and
// no upload replaces a log of the daemon.
std::string uploadLogName(std::string_view userName) {
  std::string safe;
  for (char c : userName) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    safe += ok ? c : '_';
  }
  if (safe.empty()) safe = "_";
  for (std::string_view reserved : {"dirod", "import", "upload_"}) {
    if (safe.compare(0, reserved.size(), reserved) == 0) {
      safe.insert(0, "upload_");
      break;
    }
  }
  safe += ".log";
  return safe;
}

// Runs libarchive's writes under the C.UTF-8 locale on this thread only (non-ASCII entry names
// need a UTF-8 locale).
class UTF8Locale {
 public:
  UTF8Locale() : loc_(::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (loc_ != static_cast<locale_t>(nullptr)) old_ = ::uselocale(loc_);
  }
  ~UTF8Locale() {
    if (loc_ != static_cast<locale_t>(nullptr)) {
      ::uselocale(old_);
      ::freelocale(loc_);
    }
  }
  UTF8Locale(const UTF8Locale&) = delete;
  UTF8Locale& operator=(const UTF8Locale&) = delete;

 private:
  locale_t loc_;
  locale_t old_ = LC_GLOBAL_LOCALE;
};

la_ssize_t writeToReply(struct archive*, void* client, const void* buf, size_t n) {
  auto* w = static_cast<ResponseWriter*>(client);
  if (!w->Write(std::string_view(static_cast<const char*>(buf), n))) return -1;
  return static_cast<la_ssize_t>(n);
}

Error archiveError(struct archive* a, const char* what) {
  const char* msg = archive_error_string(a);
  return common::Errorf("%s: %s", what, msg != nullptr ? msg : "archive failure");
}

// One file into the archive. A missing file is left out silently, one that cannot be read is
// left out with a warning; only a failure of the archive itself (the client went away) is
// returned.
Error writeTar(struct archive* a, const std::string& path) {
  logger::Std().Infof("Downloaing log file: %s", path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (!isNotExist(errno)) {
      logger::Std().Warnf("log archive leaves out %s: %s", path,
                          common::SysError("open", path, errno).Text());
    }
    return {};
  }
  common::File file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    logger::Std().Warnf("log archive leaves out %s: not a regular file", path);
    return {};
  }
  // Read a first block before the header goes out, so that an unreadable file is left out.
  std::vector<char> buf(kCopyBuffer);
  auto first = file.Read(buf.data(), buf.size());
  if (!first) {
    logger::Std().Warnf("log archive leaves out %s: %s", path, first.error().Text());
    return {};
  }

  const int64_t size = st.st_size;
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, baseName(path).c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0600);
  archive_entry_set_size(entry, size);
  archive_entry_set_mtime(entry, 0, 0);
  int rc = archive_write_header(a, entry);
  archive_entry_free(entry);
  if (rc < ARCHIVE_WARN) return archiveError(a, "write tar header");

  // The content as large as it was when the header was written: bytes appended since stay out,
  // a file that shrank meanwhile is padded with zeros.
  int64_t left = size;
  size_t n = std::min<size_t>(*first, static_cast<size_t>(left));
  bool shortRead = false;
  while (left > 0) {
    if (n == 0) {
      auto got = file.Read(buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
      if (!got || *got == 0) {
        shortRead = true;
        break;
      }
      n = *got;
    }
    if (archive_write_data(a, buf.data(), n) < 0) return archiveError(a, "write tar data");
    left -= static_cast<int64_t>(n);
    n = 0;
  }
  if (shortRead) {
    logger::Std().Warnf("log file %s shrank while it was archived", path);
    std::fill(buf.begin(), buf.end(), 0);
    while (left > 0) {
      size_t pad = static_cast<size_t>(std::min<int64_t>(left, buf.size()));
      if (archive_write_data(a, buf.data(), pad) < 0) return archiveError(a, "write tar data");
      left -= static_cast<int64_t>(pad);
    }
  }
  return {};
}

// The request's authentication outcome, or none while no ordinary user exists.
Error logRouteAccess(Handler& h, ResponseWriter& w) {
  const auth::Identity& me = IdentityOf(w);
  return h.db->InRead(h.gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    auto count = user::Counts(tx, false);
    if (!count) return count.error();
    if (*count == 0) return {};
    return me.Err();
  });
}

}  // namespace

Error WriteHTTP(const std::vector<std::string>& files, ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/octet-stream");
  UTF8Locale utf8;
  struct archive* a = archive_write_new();
  if (a == nullptr) return Error::New("log archive: out of memory");
  Error err;
  if (archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a) != ARCHIVE_OK) {
    err = archiveError(a, "log archive");
  }
  if (err.IsNone()) {
    // A plain tar.gz: no timestamp in the gzip header, writes passed on as they come, no padding
    // of the end to a block size.
    (void)archive_write_set_filter_option(a, "gzip", "timestamp", nullptr);
    archive_write_set_bytes_per_block(a, 0);
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open2(a, &w, nullptr, writeToReply, nullptr, nullptr) != ARCHIVE_OK) {
      err = archiveError(a, "log archive");
    }
  }
  if (err.IsNone()) {
    for (const std::string& path : files) {
      err = writeTar(a, path);
      if (err.Failed()) break;
    }
    // The end blocks of the tar and the gzip trailer.
    if (archive_write_close(a) != ARCHIVE_OK && err.IsNone()) err = archiveError(a, "log archive");
  }
  archive_write_free(a);
  return err;
}

void Handler::downloadLogs(ResponseWriter& w, Request&) {
  if (Error err = logRouteAccess(*this, w); err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  std::vector<std::string> files = SystemLogFiles();
  if (Error err = walkLogFiles(conf.LogDir, files); err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  // The access lines queued so far (this request's begin line among them) go in.
  if (logs_.accessLogger) logs_.accessLogger->Flush();
  // Once the archive has begun the status is sent: a failure can only be logged.
  if (Error err = WriteHTTP(files, w); err.Failed()) {
    logger::Std().Warnf("while sending log archive, got: %s", err.Text());
  }
}

void Handler::downloadAccessLog(ResponseWriter& w, Request&) {
  if (Error err = logRouteAccess(*this, w); err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  std::vector<std::string> files;
  if (logs_.accessFile) files.push_back(logs_.accessFile->Config.Filename);
  if (logs_.accessLogger) logs_.accessLogger->Flush();
  if (Error err = WriteHTTP(files, w); err.Failed()) {
    logger::Std().Warnf("while sending log archive, got: %s", err.Text());
  }
}

void Handler::uploadLogs(ResponseWriter& w, Request& r) {
  const auth::Identity& me = IdentityOf(w);
  const std::string path = common::PathJoin(conf.LogDir, uploadLogName(me.UserName()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    common::WriteError(w, common::SysError("open", path, errno));
    return;
  }
  common::File file(fd, path);
  std::array<char, kCopyBuffer> buf;
  while (true) {
    auto n = r.Read(std::span<char>(buf));
    if (!n) {
      common::WriteError(w, n.error());
      return;
    }
    if (*n == 0) break;
    if (Error err = file.Write(std::string_view(buf.data(), *n)); err.Failed()) {
      common::WriteError(w, err);
      return;
    }
  }
  if (Error err = file.Close(); err.Failed()) common::WriteError(w, err);
}

void Handler::setLogLevel(ResponseWriter& w, Request& r) {
  if (Error err = logRouteAccess(*this, w); err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  auto level = common::Atoi(r.Var("level"));
  if (!level) {
    common::WriteError(w, level.error());
    return;
  }
  // The level is the number's low 32 bits, unsigned: -1 is above trace and refused.
  const auto low = static_cast<uint32_t>(static_cast<uint64_t>(*level));
  if (low > static_cast<uint32_t>(logger::Level::Trace)) {
    common::WriteError(w, common::ErrBadRequest);
    return;
  }
  const auto lv = static_cast<logger::Level>(low);
  logger::Std().SetLevel(lv);
  conf.Debug.store(lv == logger::Level::Trace);
}

}  // namespace dirod::handler
