// A small read-only WebDAV server (RFC 4918, class 1 and 2) over a virtual file system.
//
// What it owns. A Server holds the in-memory lock table of its port; the file system is handed
// in with each request, so that it can be made for the caller that signed in. The server reads
// the request, asks the file system, and writes the reply; it never changes anything.
//
// What a caller may rely on:
//   - The request path is taken apart at "/" from its escaped form, and every segment is
//     percent-decoded and then checked: a segment holding "/" or NUL, or equal to "." or "..",
//     is answered 400 before the file system is asked. The file system sees "/" or "/a/b"
//     (one trailing "/" dropped).
//   - OPTIONS: 200 with "DAV: 1, 2" and an Allow of the methods that work on the path.
//   - PROPFIND with Depth 0 or 1 (Depth infinity, also a missing Depth header: 403 with
//     <D:propfind-finite-depth/>; any other Depth: 400). The body is allprop (also an empty
//     body), propname or prop; bad XML or another root element: 400. The 207 reply is written
//     one entry at a time: the hrefs are percent-encoded and end in "/" for folders. Properties:
//     resourcetype, displayname, getlastmodified, getcontentlength and getcontenttype (files
//     only), supportedlock, lockdiscovery; any other asked property comes in a 404 propstat.
//     An entry of a folder that fails to Stat is left out (logged).
//   - GET and HEAD of a file: a file with a descriptor is served from it (ranges, conditional
//     requests); another file through its Seek and Read. A folder: 405.
//   - LOCK of an existing path: an exclusive or shared write lock in the table (423 when it
//     conflicts), LOCK with an If token and no body refreshes it; UNLOCK removes it (204, or 409
//     for a token the table does not hold). LOCK of a missing path: 403.
//   - PROPPATCH of an existing path: 207 with 403 for every property named in the body.
//   - PUT, DELETE, MKCOL, COPY, MOVE: 403, nothing changes. Other methods: 405.
//   - Failures of the file system map by identity: ErrNotExist 404, ErrBadName 400,
//     ErrForbidden 403, anything else 500. No reply carries an error's text.
//
// Thread safety: ServeHTTP may run on any number of threads at once; the lock table has its own
// lock. A FileSystem and the Files it opens belong to the one request they were made for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/httpd/request.h"
#include "common/httpd/writer.h"
#include "common/mutex.h"

namespace dirod::webdav {

// Failures a file system reports by identity (see the top of this file).
extern const common::Error ErrNotExist;   // "file does not exist"
extern const common::Error ErrBadName;    // "invalid path name"
extern const common::Error ErrForbidden;  // "permission denied"

using Clock = std::chrono::system_clock;

// What the server needs to know of a file or folder.
struct FileInfo {
  std::string name;
  bool isDir = false;
  std::int64_t size = 0;      // files only
  Clock::time_point modTime;  // the epoch or earlier: unknown
};

// A folder or a file opened for reading.
class File {
 public:
  virtual ~File() = default;
  virtual FileInfo Stat() const = 0;
  // The names of a folder's entries, in listing order; empty for a file.
  virtual std::vector<std::string> Readdir() { return {}; }
  // The next bytes of a file; 0 at its end.
  virtual common::Result<std::size_t> Read(std::span<char> out) = 0;
  // Moves the read position (whence as lseek: 0 start, 1 current, 2 end); the new position.
  virtual common::Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
  // An open regular file on disk that may be read with pread, or -1.
  virtual int Fd() const { return -1; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // `path` is "/" or "/a/b" with checked segments. Stat answers for exactly what OpenFile
  // opens.
  virtual common::Result<FileInfo> Stat(const common::Context& ctx, const std::string& path) = 0;
  virtual common::Result<std::unique_ptr<File>> OpenFile(const common::Context& ctx,
                                                         const std::string& path) = 0;
};

// The request path as the file system sees it: "/" or "/a/b". Fails with ErrBadName (a segment
// with "/" or NUL, ".", "..", or a bad escape).
common::Result<std::string> CleanRequestPath(std::string_view escapedPath);

// The percent-encoded form of one path segment (everything but unreserved characters and
// "!$'()*+,;=:@" escaped).
std::string EscapeSegment(std::string_view segment);

// The content type of a file name by its extension (case-insensitive); octet-stream otherwise.
std::string_view ContentTypeByName(std::string_view name);

// One lock of the table.
struct Lock {
  std::string token;  // "opaquelocktoken:<uuid>"
  std::string root;   // the locked path ("/a/b")
  bool exclusive = true;
  bool infinite = false;  // Depth infinity: the lock covers everything below root
  std::string ownerXML;   // the <D:owner> element as the client sent it (re-serialised)
  std::chrono::seconds timeout{0};
  std::chrono::steady_clock::time_point expires;
};

// The in-memory lock table of one port. Locks expire after their time-out; the table holds at
// most kMaxLocks locks.
class LockTable {
 public:
  static constexpr std::size_t kMaxLocks = 4096;
  enum class Outcome { kOK, kConflict, kFull, kNoSuchLock };

  // Creates a lock on `l.root` (token and expiry are filled in).
  Outcome Create(Lock& l) EXCLUDES(mu_);
  // Renews the time-out of `token`, which must cover `path`; the lock as it is now.
  Outcome Refresh(const std::string& token, const std::string& path, std::chrono::seconds timeout,
                  Lock& out) EXCLUDES(mu_);
  Outcome Remove(const std::string& token, const std::string& path) EXCLUDES(mu_);
  // The live locks that cover `path`.
  std::vector<Lock> Covering(const std::string& path) EXCLUDES(mu_);

 private:
  void pruneExpired() REQUIRES(mu_);
  common::Mutex mu_;
  std::map<std::string, Lock> byToken_ GUARDED_BY(mu_);
};

class Server {
 public:
  // `logWarning` receives the lines the server logs (entries left out of a listing).
  explicit Server(std::function<void(const std::string&)> logWarning = nullptr);

  void ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r, FileSystem& fs);

  LockTable& Locks() { return locks_; }

 private:
  void warn(const std::string& line) const;
  void handleOptions(httpd::ResponseWriter& w, httpd::Request& r, FileSystem& fs,
                     const std::string& path);
  void handleGet(httpd::ResponseWriter& w, httpd::Request& r, FileSystem& fs,
                 const std::string& path);
  void handlePropfind(httpd::ResponseWriter& w, httpd::Request& r, FileSystem& fs,
                      const std::string& path);
  void handleProppatch(httpd::ResponseWriter& w, httpd::Request& r, FileSystem& fs,
                       const std::string& path);
  void handleLock(httpd::ResponseWriter& w, httpd::Request& r, FileSystem& fs,
                  const std::string& path);
  void handleUnlock(httpd::ResponseWriter& w, httpd::Request& r, const std::string& path);

  std::function<void(const std::string&)> logWarning_;
  LockTable locks_;
};

}  // namespace dirod::webdav
