// File helpers of package common: an owned file descriptor, existence checks, the SHA-1 of a
// file, copying files and the documentation folder, a dated backup before a rewrite, and the few
// small request and time helpers that every subsystem shares.
//
// Failures of system calls read "OP PATH: reason" with the reason in lower case ("open /x: no
// such file or directory"). Contents are streamed through a small fixed buffer: no file is ever
// held whole in memory.
//
// Thread safety: no shared state; call from any thread. A File is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/httpd/header.h"

namespace dirod::common {

// "OP PATH: reason" for the system error `errnum`.
Error SysError(std::string_view op, std::string_view path, int errnum);

// An open file descriptor, closed when the File goes away.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }

  // Writes all of `data` (short writes and interruptions are retried).
  Error Write(std::string_view data);
  // Reads up to `size` bytes; 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t size);
  Error Sync();
  // Closes the descriptor; later calls do nothing.
  Error Close();
  // Gives up ownership of the descriptor.
  int Release();

 private:
  int fd_ = -1;
  std::string name_;
};

// Looks `path` up following links: true when found, false when it does not exist, and
// (any other failure) the failure, e.g. no permission on a parent folder.
Result<bool> IsFileExist(const std::string& path);

// An existing file is opened write-only for appending; a missing one is created write-only with
// `perm`. A failing IsFileExist is returned.
Result<File> CreateOrOpenFile(const std::string& path, uint32_t perm);

// The SHA-1 of the file's content as 40 lower-case hex digits.
Result<std::string> GetFileSHA(const std::string& path);

// True when the file or folder name is empty or begins with ".".
inline bool IsHiddenFile(std::string_view name) { return name.empty() || name.front() == '.'; }

// Copies `src` over `dst` (created with 0666 less the creation mask when missing, truncated).
Error CopyFile(const std::string& src, const std::string& dst);

// Copies each entry of `docDir` into HOME/Documents when that folder has no entry of the same
// name or one of another size. A missing `docDir` does nothing (Documents is not created);
// another listing failure is "read DOCDIR: cause". HOME/Documents is created with `folderPerm`.
// Copy failures are logged and skipped; entries of equal size are never rewritten.
Error CopyDocs(const std::string& docDir, const std::string& home, uint32_t folderPerm);

// How long the `mv` of BackupAndCreate may take (a move across disks included).
inline constexpr std::chrono::milliseconds kBackupMoveTimeLimit = std::chrono::minutes(10);

// Keeps a dated copy of `path` before it is rewritten: an existing file is moved (with `mv`) to
// PATH.YYYYMMDD after its last modification day in local time (a backup of the same day is
// replaced), then PATH is opened read-write, created when missing and truncated. Without
// `force` a failing look-up or move is returned; with it, it is logged as a warning and the open
// goes ahead.
Result<File> BackupAndCreate(const std::string& path, bool force);

// The host part of a remote address "host:port": "[fe80::1]:5" gives "fe80::1", "1.2.3.4:5"
// gives "1.2.3.4", a text without ":" is taken whole, an empty host gives "127.0.0.1".
std::string GetRequestAddress(std::string_view remoteAddr);

// Sets If-Match (replacing any value) to "size=%d, sha1=%s".
void SetHeaderIfMatch(httpd::HeaderMap& header, int64_t size, std::string_view sha1);

}  // namespace dirod::common
