#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/dbx/dbx.h"

namespace dirod::dbx {

using common::Error;

namespace {

Error osError(const char* op, const std::string& path, int err) {
  return common::Errorf("%s %s: %s", op, path, common::ErrnoText(err));
}

// mkdir -p with `perm` for every folder it creates.
Error mkdirAll(const std::string& path, uint32_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", path, ENOTDIR);
  }
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = mkdirAll(path.substr(0, slash), perm); e.Failed()) return e;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0 && errno != EEXIST) {
    return osError("mkdir", path, errno);
  }
  return {};
}

// 1 exists, 0 does not exist, -1 another failure (in *err).
int lookUp(const std::string& path, Error* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return 1;
  if (errno == ENOENT) return 0;
  *err = osError("stat", path, errno);
  return -1;
}

}  // namespace

common::Result<std::string> GetDBFile(const std::string& baseDir, const std::string& name,
                                      uint32_t folderPerm) {
  const std::string varDir = baseDir + "/var";
  if (Error e = mkdirAll(varDir, folderPerm); e.Failed()) return e;
  const std::string old = baseDir + "/" + name;
  const std::string cur = varDir + "/" + name;
  Error err;
  const int oldState = lookUp(old, &err);
  if (oldState < 0) return err;
  const int curState = lookUp(cur, &err);
  if (curState < 0) return err;
  if (oldState == 1 && curState == 0) {
    // Left in the base folder by older versions. Its WAL holds committed transactions that
    // the file itself may not have yet: it moves first, so that a move cut short leaves the
    // file in the base folder and the next start finishes the move.
    for (const char* suffix : {"-wal", "-shm"}) {
      const std::string from = old + suffix;
      if (std::rename(from.c_str(), (cur + suffix).c_str()) != 0 && errno != ENOENT) {
        return osError("rename", from, errno);
      }
    }
    if (std::rename(old.c_str(), cur.c_str()) != 0) return osError("rename", old, errno);
    return cur;
  }
  if (curState == 1) return cur;  // the current database; an older one beside it stays
  const int fd = ::open(cur.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return osError("open", cur, errno);
  ::close(fd);
  return cur;
}

}  // namespace dirod::dbx
