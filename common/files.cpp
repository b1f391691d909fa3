/*
 * Wraps POSIX descriptors in an owning File and builds hashing, copying and backups on it.
 * OpenFile turns a path into a File, and the hash and copy loops pull chunks through File::Read
 * until it returns 0. CopyDocs compares two ListSizes results to decide what CopyFile must copy.
 * System call failures become text through SysError, which needs errno taken directly after the
 * failed call.
 */
#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "common/cmd/cmd.h"
#include "common/dirs.h"
#include "common/logger/logger.h"

namespace dirod::common {

namespace {

// Streaming buffer of the SHA-1 and copy loops.
constexpr size_t kCopyBufferSize = size_t{64} * 1024;

// A signal can interrupt open, so EINTR means try again. O_CLOEXEC keeps the descriptor from
// leaking into programs the process starts.
int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<File> OpenFile(const std::string& path, int flags, mode_t mode = 0) {
  int fd = OpenRetry(path.c_str(), flags, mode);
  if (fd < 0) return SysError("open", path, errno);
  return File(fd, path);
}

// Name -> size in bytes of every entry of `dir` (links not followed). Entries that vanish while
// the folder is read are skipped. On failure `errnum` tells the cause of the first step.
Result<std::map<std::string, int64_t>> ListSizes(const std::string& dir, int* errnum) {
  // closedir runs on every return path; unique_ptr skips it when opendir gave null.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    *errnum = errno;
    return SysError("open", dir, errno);
  }
  std::map<std::string, int64_t> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each round because an lstat of a vanished entry leaves ENOENT behind.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        *errnum = errno;
        return SysError("readdirent", dir, errno);
      }
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    std::string full = PathJoin(dir, name);
    if (::lstat(full.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      *errnum = errno;
      return SysError("lstat", full, errno);
    }
    out.emplace(std::move(name), static_cast<int64_t>(st.st_size));
  }
  return out;
}

}  // namespace

// The caller passes errno as a number, so nothing done while formatting can change the cause.
Error SysError(std::string_view op, std::string_view path, int errnum) {
  return Error::New(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)));
}

// ---- File ----

File::File(File&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) {
  // The source must forget the descriptor, or both destructors would close it.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    (void)Close();
    fd_ = other.fd_;
    name_ = std::move(other.name_);
    other.fd_ = -1;
  }
  return *this;
}

// A close failure is lost here; a caller that must know of it calls Close itself first.
File::~File() { (void)Close(); }

Error File::Write(std::string_view data) {
  // If 60 of 100 bytes are taken, the next round offers the other 40. Empty data succeeds without
  // a system call, and on failure the part already written stays in the file.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", name_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// May return fewer bytes than asked before the end of the file, so callers loop until 0.
Result<size_t> File::Read(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return SysError("read", name_, errno);
  }
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return SysError("sync", name_, errno);
  return {};
}

Error File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the close so that the number is never closed twice: after a close the system
  // may give it to another open. On Linux the descriptor is gone even when close reports EINTR, so
  // that counts as success.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return SysError("close", name_, errno);
  return {};
}

// The caller must now close the descriptor; the result is -1 when none was held.
int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// ---- existence and opening ----

Result<bool> IsFileExist(const std::string& path) {
  struct stat st {};
  // A link whose target is missing counts as not existing, since stat follows it.
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return SysError("stat", path, errno);
}

Result<File> CreateOrOpenFile(const std::string& path, uint32_t perm) {
  auto exists = IsFileExist(path);
  if (!exists) return exists.error();
  // perm plays no part here: an existing file keeps its mode. Without O_CREAT, a file removed
  // since the check makes the open fail.
  if (*exists) return OpenFile(path, O_WRONLY | O_APPEND);
  return OpenFile(path, O_WRONLY | O_CREAT, perm);
}

// ---- contents ----

Result<std::string> GetFileSHA(const std::string& path) {
  auto f = OpenFile(path, O_RDONLY);
  if (!f) return f.error();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr) != 1) {
    return Error::New("sha1: digest initialisation failed");
  }
  std::array<char, kCopyBufferSize> buf;
  for (;;) {
    auto n = f->Read(buf.data(), buf.size());
    if (!n) return n.error();
    // An empty file ends here in the first round and gets the SHA-1 of no bytes, not an error.
    if (*n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size_t{len} * 2);
  // Each byte gives two digits, high half first: 0xa5 gives "a5", so the 20 bytes of a SHA-1 give
  // 40 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

Error CopyFile(const std::string& src, const std::string& dst) {
  // The source is opened first, so a missing one leaves dst untouched; the next open truncates it.
  auto in = OpenFile(src, O_RDONLY);
  if (!in) return in.error();
  auto out = OpenFile(dst, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!out) return out.error();
  std::array<char, kCopyBufferSize> buf;
  for (;;) {
    auto n = in->Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return {};
    if (auto err = out->Write(std::string_view(buf.data(), *n)); err.Failed()) return err;
  }
}

Error CopyDocs(const std::string& docDir, const std::string& home, uint32_t folderPerm) {
  int errnum = 0;
  auto docs = ListSizes(docDir, &errnum);
  if (!docs) {
    // errnum carries the raw cause beside the formatted error, so a missing folder is recognised
    // without parsing text.
    if (errnum == ENOENT) return {};
    return Wrapf(docs.error(), "read %s", docDir);
  }
  const std::string dest = PathJoin(home, "Documents");
  // Must come before the listing below, which fails on a missing folder.
  if (auto err = MkdirAll(dest, folderPerm); err.Failed()) return err;
  auto have = ListSizes(dest, &errnum);
  if (!have) {
    logger::Std().Errorf("read destination doc folder %s got: %s", dest, have.error().Text());
    return have.error();
  }
  for (const auto& [name, size] : *docs) {
    auto it = have->find(name);
    // Size is the only test: 1200 against 1300 bytes is copied, 1200 against 1200 is kept even if
    // the contents differ.
    if (it != have->end() && it->second == size) continue;
    if (auto err = CopyFile(PathJoin(docDir, name), PathJoin(dest, name)); err.Failed()) {
      logger::Std().Errorf("%s", err.Text());
    }
  }
  return {};
}

Result<File> BackupAndCreate(const std::string& path, bool force) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      Error err = SysError("stat", path, errno);
      if (!force) return err;
      logger::Std().Warnf("get %s information: %s", path, err.Text());
    }
  } else {
    // tm_year counts from 1900 and tm_mon from 0: 5 March 2024 is held as 124, 2 and 5 and gives
    // the suffix ".20240305".
    std::tm tm{};
    std::time_t mtime = st.st_mtim.tv_sec;
    localtime_r(&mtime, &tm);
    std::string backup =
        fmt::format("{}.{}{:02d}{:02d}", path, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    if (auto err = cmd::Exec("mv", {path, backup}, kBackupMoveTimeLimit); err.Failed()) {
      if (!force) return err;
      logger::Std().Warnf("failed to backup %s: %s", path, err.Text());
    }
  }
  // After a successful move this creates a new file, which does not take over the old one's mode.
  // When force passed over a failed look-up or move, O_TRUNC empties whatever is still at the
  // path, with no backup kept.
  return OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

// ---- request helpers ----

std::string GetRequestAddress(std::string_view remoteAddr) {
  std::string_view host;
  size_t close = remoteAddr.find(']');
  // In "[fe80::1]:5" the bracket closes at index 8, so 7 characters are taken from index 1.
  if (!remoteAddr.empty() && remoteAddr.front() == '[' && close != std::string_view::npos) {
    host = remoteAddr.substr(1, close - 1);
  } else {
    // Without a ":" find gives npos and substr takes the whole text. IPv6 needs its brackets: a
    // bare "fe80::1" would be cut to "fe80".
    host = remoteAddr.substr(0, remoteAddr.find(':'));
  }
  if (host.empty()) return "127.0.0.1";
  return std::string(host);
}

// sha1 is written as passed, with no check of length or case.
void SetHeaderIfMatch(httpd::HeaderMap& header, int64_t size, std::string_view sha1) {
  header.Set("If-Match", fmt::format("size={}, sha1={}", size, sha1));
}

}  // namespace dirod::common
