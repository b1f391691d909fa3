#include "common/asset/upload.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <utility>

#include "common/asset/paths.h"
#include "common/dirs.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "common/scope.h"

namespace dirod::asset {

using common::Error;
using common::Errorf;
using common::File;
using common::Result;

UploadLock::UploadLock(UploadLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UploadLock& UploadLock::operator=(UploadLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UploadLock::Release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));  // closing the last descriptor drops the flock
}

namespace {

Error inProgress(const std::string& path) {
  logger::Std().Infof("upload %s is in progress", path);
  return common::ErrTryLater;
}

// Takes the lock of an open partial-upload file: exclusive for writers, shared for readers.
// Refuses a file that is no regular file, one that is locked, and one that was removed or
// replaced between opening and locking (its lock would protect nothing).
Error lockOpenFile(const File& f, const std::string& path, bool exclusive) {
  struct stat st {};
  if (::fstat(f.Fd(), &st) != 0) return common::SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("open %s: not a regular file", path);
  int rc;
  do {
    rc = ::flock(f.Fd(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return inProgress(path);
    return common::SysError("flock", path, errno);
  }
  struct stat now {};
  if (::fstat(f.Fd(), &st) != 0) return common::SysError("stat", path, errno);
  if (st.st_nlink == 0 || ::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    return inProgress(path);
  }
  return {};
}

// Forces a folder's entries to the disk.
Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return common::SysError("open", dir, errno);
  File d(fd, dir);
  return d.Sync();
}

// Reads the whole file from its current position into `hasher`; the number of bytes read.
Result<int64_t> hashRest(File& f, Sha1& hasher, std::span<char> buf) {
  int64_t n = 0;
  for (;;) {
    Result<size_t> r = f.Read(buf.data(), buf.size());
    if (!r) return r.error();
    if (*r == 0) return n;
    hasher.Update(std::string_view(buf.data(), *r));
    n += static_cast<int64_t>(*r);
  }
}

// Copies the body into the file, and into `hasher` when it is given; the number of bytes.
Result<int64_t> copyBody(BodySource& body, File& f, Sha1* hasher, std::span<char> buf) {
  int64_t n = 0;
  for (;;) {
    Result<size_t> r = body.Read(buf);
    if (!r) return r.error();
    if (*r == 0) return n;
    std::string_view piece(buf.data(), *r);
    if (hasher != nullptr) hasher->Update(piece);
    if (Error e = f.Write(piece); e.Failed()) return e;
    n += static_cast<int64_t>(*r);
  }
}

// Gets the file open, locked and positioned for the body: a new, empty file or a verified
// stored prefix.
Result<File> openForUpload(const std::string& home, const std::string& path,
                           const types::LastSavedAsset& last, Sha1& hasher, uint32_t dirPerm,
                           uint32_t filePerm, std::span<char> buf) {
  if (last.CurrSize > 0) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return common::SysError("stat", path, errno);
    Result<File> f = OpenNoFollow(path, O_RDWR);
    if (!f) return f.error();
    if (Error e = lockOpenFile(*f, path, true); e.Failed()) return e;
    if (::fstat(f->Fd(), &st) != 0) return common::SysError("stat", path, errno);
    if (st.st_size != last.CurrSize) {
      return Errorf("Current cached file size %d is different from specified in request %d",
                    static_cast<int64_t>(st.st_size), last.CurrSize);
    }
    Result<int64_t> n = hashRest(*f, hasher, buf);
    if (!n) return n.error();
    if (*n != last.CurrSize) {
      return Errorf("Expect to copy %d bytes, but only copy %d", last.CurrSize, *n);
    }
    if (std::string got = hasher.HexDigest(); got != last.CurrSHA) {
      return Errorf("Expect sha %s, but got %s", last.CurrSHA, got);
    }
    return f;  // positioned at the end: the body is appended
  }
  const std::string dir = GetUploadDir(home);
  if (Error e = common::MkdirAll(dir, dirPerm); e.Failed()) return e;
  // Not truncated on opening: another writer's bytes are only dropped once the lock is ours.
  Result<File> f = OpenNoFollow(path, O_RDWR | O_CREAT, filePerm);
  if (!f) return f.error();
  if (Error e = lockOpenFile(*f, path, true); e.Failed()) return e;
  if (::ftruncate(f->Fd(), 0) != 0) return common::SysError("truncate", path, errno);
  if (Error e = syncDir(dir); e.Failed()) return e;
  return f;
}

// Writes the body into the open partial-upload file; the digest text of the whole file.
using BodyWriter = std::function<Result<std::string>(File& f, std::span<char> buf)>;

// The procedure both saves share; see SaveAsset.
Result<SavedUpload> save(const std::string& home, const types::LastSavedAsset& last,
                         BodySource& body, Sha1& hasher, uint32_t dirPerm, uint32_t filePerm,
                         const BodyWriter& writer) {
  common::ScopeExit closeBody([&] { body.Close(); });  // last: after every other clean-up
  common::ScopeExit resetHasher([&] { hasher.Reset(); });
  Result<std::string> path = getCachedFilename(home, last.FinalSHA);
  if (!path) return path.error();
  const std::string& p = *path;
  auto buf = std::make_unique<char[]>(kUploadBufferSize);
  const std::span<char> span(buf.get(), kUploadBufferSize);

  Result<File> opened = openForUpload(home, p, last, hasher, dirPerm, filePerm, span);
  if (!opened) return opened.error();
  File f = std::move(*opened);

  Error err;
  std::string digest;
  logger::Std().Infof("start writing file to temp file: %s", p);
  if (Result<std::string> d = writer(f, span)) {
    digest = std::move(*d);
  } else {
    err = d.error();
  }

  // Every way out from here: data to disk, then close; the lock outlives the close in `keep`.
  int keep = -1;
  if (Error s = f.Sync(); s.Failed())
    err = err.Failed() ? common::Wrapf(err, "sync %s: %s", p, s.Text()) : s;
  if (err.IsNone()) {
    keep = ::fcntl(f.Fd(), F_DUPFD_CLOEXEC, 0);
    if (keep < 0) err = common::SysError("dup", p, errno);
  }
  UploadLock lock(keep);
  if (Error c = f.Close(); c.Failed())
    err = err.Failed() ? common::Wrapf(err, "close %s: %s", p, c.Text()) : c;
  if (err.Failed()) return err;

  if (digest != last.FinalSHA) {
    logger::Std().Infof("%s expect sha %s, but got %s", p, last.FinalSHA, digest);
    return common::ErrAssetDiffHash;
  }
  SavedUpload out;
  out.Path = p;
  out.Lock = std::move(lock);
  return out;
}

}  // namespace

Result<SavedUpload> SaveAsset(const std::string& home, const types::LastSavedAsset& last,
                              BodySource& body, Sha1& hasher, uint32_t dirPerm, uint32_t filePerm) {
  return save(home, last, body, hasher, dirPerm, filePerm,
              [&](File& f, std::span<char> buf) -> Result<std::string> {
                Result<int64_t> n = copyBody(body, f, &hasher, buf);
                if (!n) return n.error();
                std::string digest = hasher.HexDigest();
                if (*n == 0 && digest != last.FinalSHA) return common::ErrEmptyAsset;
                return digest;
              });
}

Result<SavedUpload> SaveLivephoto(const std::string& home, const types::LastSavedAsset& last,
                                  BodySource& body, Sha1& hasher, uint32_t dirPerm,
                                  uint32_t filePerm) {
  Result<SavedUpload> saved =
      save(home, last, body, hasher, dirPerm, filePerm,
           [&](File& f, std::span<char> buf) -> Result<std::string> {
             Result<int64_t> n = copyBody(body, f, nullptr, buf);
             if (!n) return n.error();
             return last.FinalSHA;  // the archive's total hash is checked below
           });
  if (!saved) return saved.error();
  Result<LivePhotoStill> still = ExtractLivePhotoImage(saved->Path, last.FinalSHA, filePerm);
  if (!still) return still.error();
  saved->StillPath = still->StillPath;
  return saved;
}

Result<types::LastSavedAsset> GetPartialUploadContent(const std::string& home,
                                                      std::string_view finalSHA) {
  types::LastSavedAsset out;
  out.FinalSHA = std::string(finalSHA);
  Result<std::string> path = getCachedFilename(home, finalSHA);
  if (!path) return path.error();
  const std::string& p = *path;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return common::SysError("stat", p, errno);
  }
  Result<File> f = OpenNoFollow(p, O_RDONLY);
  if (!f) return f.error();
  if (Error e = lockOpenFile(*f, p, false); e.Failed()) return e;
  if (::fstat(f->Fd(), &st) != 0) return common::SysError("stat", p, errno);
  out.CurrSize = st.st_size;
  if (out.CurrSize == 0) {
    if (::unlink(p.c_str()) != 0) return common::SysError("remove", p, errno);
    return out;
  }
  Sha1 hasher;
  auto buf = std::make_unique<char[]>(kUploadBufferSize);
  Result<int64_t> n = hashRest(*f, hasher, std::span<char>(buf.get(), kUploadBufferSize));
  if (!n) return n.error();
  if (*n != out.CurrSize) {
    return Errorf("Expect to copy %d bytes, but only copy %d", out.CurrSize, *n);
  }
  out.CurrSHA = hasher.HexDigest();
  return out;
}

}  // namespace dirod::asset
