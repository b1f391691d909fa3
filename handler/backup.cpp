// Backup to a second disk: the routes that set, clear and trigger a user's backup and record a
// local program's database backup, and the two steps of a maintenance pass that copy the
// database into every home and backup folder and the masters and trash into the backup folder.
//
// Nothing is written into a folder whose disk is absent: a home or backup folder counts as
// present only with its disk marker (.zuvi/disk_uuid), so an unplugged disk never gets a copy
// written onto the empty mount point of the system disk.
#include "handler/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/cmd/cmd.h"
#include "common/dirs.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "common/user/admin.h"
#include "common/user/user.h"
#include "handler/handler.h"
#include "handler/request_body.h"
#include "handler/routes.h"

namespace dirod::handler {

using common::Error;

namespace {

// rsync of one user's folders may take long on a first backup, but not for ever.
constexpr auto kRsyncLimit = std::chrono::hours(24);

bool fromLocalhost(Request& r) {
  const std::string addr(r.RemoteAddr());
  return addr.substr(0, addr.find(':')) == "127.0.0.1";
}

bool hasDiskMarker(const std::string& folder) {
  struct stat st {};
  const std::string marker = common::PathJoin(folder, ".zuvi", "disk_uuid");
  return ::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

Error fsyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return common::SysError("open", path, errno);
  Error err;
  if (::fsync(fd) != 0) err = common::SysError("fsync", path, errno);
  ::close(fd);
  return err;
}

// One consistent copy of the live database by SQLite's online backup, on a private read-only
// connection (never a byte copy of a file in use), without the login tokens: the copies go
// into every home and onto removable disks.
Error snapshotDatabase(const std::string& dbFile, const std::string& out) {
  (void)::unlink(out.c_str());
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  auto fail = [&](sqlite3* c, const char* what) {
    Error e = common::Errorf("%s: %s", what, c ? sqlite3_errmsg(c) : "out of memory");
    return e;
  };
  Error err;
  if (sqlite3_open_v2(dbFile.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    err = fail(src, "open database");
  } else {
    sqlite3_busy_timeout(src, 5000);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = common::SysError("open", out, errno);
    } else {
      ::close(fd);
      if (sqlite3_open_v2(out.c_str(), &dst, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        err = fail(dst, "open copy");
      } else {
        // The file is new and synced as a whole once finished: SQLite's own syncs of it buy
        // nothing.
        (void)sqlite3_exec(dst, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
        sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
        if (b == nullptr) {
          err = fail(dst, "backup");
        } else {
          // All pages in one step, inside one read transaction: a picture of one moment that
          // writers (WAL) do not wait for. Copying in slices would start over after every
          // write of the daemon's own connection and never end under a steady write load.
          int rc;
          while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_OK || rc == SQLITE_BUSY ||
                 rc == SQLITE_LOCKED) {
            if (rc != SQLITE_OK) sqlite3_sleep(50);
          }
          sqlite3_backup_finish(b);
          if (rc != SQLITE_DONE) err = common::Errorf("backup: %s", sqlite3_errstr(rc));
        }
        if (err.IsNone() && sqlite3_exec(dst, "PRAGMA journal_mode = DELETE; DELETE FROM token;",
                                         nullptr, nullptr, nullptr) != SQLITE_OK) {
          err = fail(dst, "empty the token table of the copy");
        }
      }
    }
  }
  if (dst) sqlite3_close_v2(dst);
  if (src) sqlite3_close_v2(src);
  // No fsync here: the snapshot is only the source of the copies, each synced in its place,
  // and is removed when they are made.
  if (err.Failed()) (void)::unlink(out.c_str());
  return err;
}

// The whole of `in` written to `out` (both at their start): in the kernel where it can
// (copy_file_range), else through a buffer.
Error copyContent(int in, int out, const std::string& inName, const std::string& outName) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
      return common::SysError("copy_file_range", outName, errno);
    }
    break;  // not between these files: the plain way, from where it stopped
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::SysError("read", inName, errno);
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      const ssize_t m = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) return common::SysError("write", outName, errno);
      off += m;
    }
  }
}

// One copy of the snapshot on its way to FOLDER/assets.db: written to FOLDER/.assets.db.tmp
// (0600) with its write-back begun, then, once every copy is written, fsynced, renamed into
// place and the folder fsynced. The disks write the copies while the next ones are made.
class PendingCopy {
 public:
  explicit PendingCopy(std::string folder)
      : folder_(std::move(folder)), tmp_(common::PathJoin(folder_, ".assets.db.tmp")) {}
  PendingCopy(PendingCopy&& o) noexcept
      : folder_(std::move(o.folder_)), tmp_(std::move(o.tmp_)), fd_(std::exchange(o.fd_, -1)) {}
  PendingCopy(const PendingCopy&) = delete;
  PendingCopy& operator=(const PendingCopy&) = delete;
  PendingCopy& operator=(PendingCopy&&) = delete;
  ~PendingCopy() {
    if (fd_ >= 0) {  // never finished: no stray copy left
      ::close(fd_);
      (void)::unlink(tmp_.c_str());
    }
  }

  Error Write(const std::string& snapshot) {
    const int in = ::open(snapshot.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return common::SysError("open", snapshot, errno);
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      const int e = errno;
      ::close(in);
      return common::SysError("open", tmp_, e);
    }
    ::fchmod(fd_, 0600);
    Error err = copyContent(in, fd_, snapshot, tmp_);
    ::close(in);
    if (err.IsNone()) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    return err;
  }

  Error Finish() {
    Error err;
    if (::fsync(fd_) != 0) err = common::SysError("fsync", tmp_, errno);
    if (::close(std::exchange(fd_, -1)) != 0 && err.IsNone())
      err = common::SysError("close", tmp_, errno);
    const std::string dst = common::PathJoin(folder_, "assets.db");
    if (err.IsNone() && ::rename(tmp_.c_str(), dst.c_str()) != 0) {
      err = common::SysError("rename", tmp_, errno);
    }
    if (err.Failed()) {
      (void)::unlink(tmp_.c_str());
      return err;
    }
    return fsyncPath(folder_, O_RDONLY | O_DIRECTORY);
  }

 private:
  std::string folder_;
  std::string tmp_;
  int fd_ = -1;
};

std::string pairsText(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "[";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ' ';
    out += "{" + pairs[i].first + " " + pairs[i].second + "}";
  }
  return out + "]";
}

Error emptyFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return common::Errorf("remove %s: %s", dir, ec.message());
  return common::MkdirAll(dir, 0700);
}

}  // namespace

Error wrapErr(const std::string& userName, const std::string& target, const Error& sofar,
              const Error& next, logger::Logger* backupLog) {
  const std::string text =
      fmt::format("while backup {} to {}, got {}", target, userName, next.Text());
  logger::Std().Warnf("%s", text);
  if (backupLog) backupLog->Warnf("%s", text);
  if (sofar.Failed()) return common::Error::Wrapped(text, sofar);
  return Error::New(text);
}

void Handler::setBackupResult(const std::string& userName, const Error& err,
                              const common::Time& begin) {
  lastBackup.Update(userName, [&](types::BackupResult& r) {
    r.LastAssetBackupBegin = begin;
    if (err.Failed()) {
      r.AssetRetCode = err.Text();
    } else {
      r.AssetRetCode.clear();
      r.LastAssetSuccess = common::Time::Now().Local();
    }
    r.LastAssetBackupEnd = common::Time::Now().Local();
  });
}

// The copy command of one folder pair. rsync writes each file under a temporary name in
// `tmpDir` and renames it into place, so a killed copy never leaves a partial file under its
// final name (which --ignore-existing would then keep for good).
common::Result<std::string> Handler::rsync(const std::string& src, const std::string& dst,
                                           const std::string& tmpDir) {
  auto program = probeRsync(conf.ExeDir);
  if (!program) return program.error();
  return cmd::RunContext(gCtx, *program,
                         {"-rt", "--exclude=.DS_Store", "--exclude=.AppleDouble",
                          "--ignore-existing", "--temp-dir=" + tmpDir, src, dst},
                         std::chrono::duration_cast<std::chrono::milliseconds>(kRsyncLimit));
}

Error Handler::backupDir(const std::vector<std::pair<std::string, std::string>>& pairs,
                         const std::string& tmpDir, std::string* output) {
  std::vector<std::string> outputs;
  Error err;
  for (const auto& [src, dst] : pairs) {
    auto exists = common::IsFileExist(src);
    if (!exists) {
      err = err.Failed() ? common::Errorf("check file %s stat got %s: %s", src,
                                          exists.error().Text(), err.Text())
                         : exists.error();
      continue;
    }
    if (!*exists) continue;
    if (Error e = common::MkdirAll(dst, conf.FolderPerm); e.Failed()) {
      output->clear();
      return e;
    }
    if (Error e = emptyFolder(tmpDir); e.Failed()) {
      output->clear();
      return e;
    }
    auto out = rsync(src, dst, tmpDir);
    outputs.push_back(out ? *out : "");
    if (!out) {
      err = err.Failed() ? common::Errorf("rsync %s --> %s got %s: %s", src, dst,
                                          out.error().Text(), err.Text())
                         : out.error();
    }
  }
  (void)emptyFolder(tmpDir);
  output->clear();
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (i) *output += '\n';
    *output += outputs[i];
  }
  return err;
}

Error Handler::backupDB(const std::vector<user::User>& users) {
  const std::string snapshot = common::PathJoin(conf.BaseDir, "var", ".assets.db.backup");
  if (Error err = snapshotDatabase(db->Path(), snapshot); err.Failed()) return err;
  Error all;
  std::vector<std::pair<std::string, PendingCopy>> pending;  // user name, copy
  for (const auto& u : users) {
    for (const auto& [what, folder] :
         {std::pair<const char*, std::string>{"home", u.HomeDir}, {"backup", u.BackupDir}}) {
      if (folder.empty()) continue;
      if (!hasDiskMarker(folder)) {
        // Without the disk's marker the folder is the empty mount point of an absent disk.
        all = wrapErr(u.Name, "db", all, common::Errorf("%s dir %s is not mounted", what, folder),
                      logs_.backupLogger.get());
        continue;
      }
      PendingCopy copy(folder);
      if (Error e = copy.Write(snapshot); e.Failed()) {
        all = wrapErr(u.Name, "db", all, e, logs_.backupLogger.get());
      } else {
        pending.emplace_back(u.Name, std::move(copy));
      }
    }
  }
  for (auto& [name, copy] : pending) {
    if (Error e = copy.Finish(); e.Failed())
      all = wrapErr(name, "db", all, e, logs_.backupLogger.get());
  }
  (void)::unlink(snapshot.c_str());
  return all;
}

Error Handler::backup(const std::vector<user::User>& users) {
  Error all;
  auto* blog = logs_.backupLogger.get();
  for (const auto& u : users) {
    if (u.BackupDir.empty()) {
      logger::Std().Infof("%s doesn't have backup dir", u.Name);
      if (blog) blog->Infof("%s doesn't have backup dir", u.Name);
      continue;
    }
    const auto state = userMounts.Get(u.Name);
    if (state && state->homeErr.Failed()) {
      logger::Std().Warnf("%s has unhealthy home dir: %s", u.Name, state->homeErr.Text());
      setBackupResult(u.Name, common::Errorf("%s: %s", state->homeMnt.Dir, state->homeErr.Text()),
                      common::Time::Now().Local());
      continue;
    }
    if (state && state->backupErr.Failed()) {
      logger::Std().Warnf("%s has unhealthy backup dir: %s", u.Name, state->backupErr.Text());
      setBackupResult(u.Name,
                      common::Errorf("%s: %s", state->backupMnt ? state->backupMnt->Dir : "",
                                     state->backupErr.Text()),
                      common::Time::Now().Local());
      continue;
    }
    const common::Time begin = common::Time::Now().Local();
    Error absent;
    if (!hasDiskMarker(u.HomeDir)) {
      absent = common::Errorf("home dir %s is not mounted", u.HomeDir);
    } else if (!hasDiskMarker(u.BackupDir)) {
      absent = common::Errorf("backup dir %s is not mounted", u.BackupDir);
    }
    if (absent.Failed()) {
      setBackupResult(u.Name, absent, begin);
      all = wrapErr(u.Name, "asset", all, absent, blog);
      continue;
    }
    const std::string photos = common::PathJoin(u.BackupDir, "Photos");
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {common::PathJoin(u.HomeDir, "Photos", "master"), photos},
        {common::PathJoin(u.HomeDir, "Photos", "dirodTrash"), photos},
    };
    std::string out;
    Error err = backupDir(pairs, common::PathJoin(u.BackupDir, ".zuvi", "rsync-tmp"), &out);
    setBackupResult(u.Name, err, begin);
    if (err.Failed()) {
      all = wrapErr(u.Name, "asset", all, err, blog);
      if (blog) blog->Warnf("while backup %s's %s got\n%s", u.Name, pairsText(pairs), out);
    } else if (blog) {
      blog->Infof("success backup %s's %s.\n%s", u.Name, pairsText(pairs), out);
    }
  }
  return all;
}

// POST /system/backup.
void Handler::setBackup(ResponseWriter& w, Request& r) {
  const auth::Identity& me = IdentityOf(w);
  const bool local = fromLocalhost(r);
  if (me.Err().Failed() && !local) {
    common::WriteError(w, me.Err());
    return;
  }
  types::BackupCreateRequest req;
  if (!DecodeBody(w, r, &req)) return;
  if (req.DestDisk.empty()) {
    common::WriteError(w, Error::New("empty backup directory is provided"));
    return;
  }
  const std::string mountClean = common::PathClean(conf.MountDir);
  if (req.DestDisk == mountClean.substr(mountClean.rfind('/') + 1)) {
    common::WriteError(w, Error::New("user's backup directory can not be in the same mount "
                                     "directory"));
    return;
  }
  // Every check before anything is written.
  const std::string userDir = user::GetUserDir(req.DestDisk, req.Username, conf.MountDir);
  std::string why;
  if (Error e = user::CheckLocation("backup dir", userDir, conf.MountDir, false, &why);
      e.Failed()) {
    common::WriteError(w, e, why);
    return;
  }
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    auto all = user::ListUsers(tx);
    if (!all) return all.error();
    const user::User* target = nullptr;
    for (const auto& u : all->Users) {
      if (u.Name == req.Username) target = &u;
    }
    if (target == nullptr) return common::ErrInvalidUser;
    if (me.IsUser() && me.UserID() != target->ID) return common::ErrInvalidUser;
    std::vector<std::string> taken;
    for (const auto& u : all->Users) {
      if (!u.HomeDir.empty()) taken.push_back(u.HomeDir);
      if (!u.BackupDir.empty() && u.ID != target->ID) taken.push_back(u.BackupDir);
    }
    return user::CheckFolderPlace("backup dir", userDir, conf.BaseDir, taken, &why);
  });
  if (err.Failed()) {
    if (why.empty()) {
      common::WriteError(w, err);
    } else {
      common::WriteError(w, err, why);
    }
    return;
  }
  const std::string diskDir = user::MountPathOf(userDir, req.Username);
  struct stat st {};
  if (::stat(diskDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    common::WriteError(w, common::ErrDeviceNotMount);
    return;
  }
  if (Error e = common::MkdirAll(common::PathJoin(userDir, "Photos"), 0744); e.Failed()) {
    common::WriteError(w, e);
    return;
  }
  auto mounts = user::ListMounts(conf.MountDir);
  if (!mounts) {
    common::WriteError(w, mounts.error());
    return;
  }
  types::MountDir mnt;
  if (auto it = mounts->find(diskDir); it != mounts->end()) {
    mnt = it->second;
  } else {
    std::string list = "map[";
    for (const auto& [k, v] : *mounts) list += k + " ";
    logger::Std().Warnf("%s backup dir %s is not found in the mount: %s", req.Username, diskDir,
                        list + "]");
    mnt.Type = "LocalFS";
    mnt.Dir = diskDir;
  }
  if (auto marked = user::MigrateMntUUID(req.Username, mnt, conf.FolderPerm, conf.FilePerm);
      !marked) {
    common::WriteError(w, marked.error());
    return;
  }
  userMounts.SetBackupMount(req.Username, mnt);
  err = db->InQuery(gCtx, [&](const common::Context&, dbx::Tx& tx) -> Error {
    return tx.Exec("update user set backup_dir = ? where user_name = ?", userDir, req.Username)
        .error();
  });
  if (err.Failed()) common::WriteError(w, err);
}

// DELETE /system/backup.
void Handler::deleteBackup(ResponseWriter& w, Request&) {
  const auth::Identity& me = IdentityOf(w);
  Error err = db->InQuery(gCtx, [&](const common::Context&, dbx::Tx& tx) -> Error {
    if (me.IsAdmin()) return tx.Exec("update user set backup_dir = ''").error();
    return tx.Exec("update user set backup_dir = '' where id = ?", me.UserID()).error();
  });
  if (err.Failed()) common::WriteError(w, err);
}

// POST /system/backup/{typ}/{user}/{code}: a local program's database backup result.
void Handler::backupResult(ResponseWriter& w, Request& r) {
  if (!fromLocalhost(r)) {
    common::WriteError(w, Error::New("backup api can only triggered from localhost"));
    return;
  }
  const std::string typ = r.Var("typ"), name = r.Var("user"), code = r.Var("code");
  if (typ.empty() || name.empty() || code.empty() || typ != "db") {
    common::WriteError(w, common::ErrBadRequest);
    return;
  }
  lastBackup.Update(name, [&](types::BackupResult& res) {
    const common::Time now = common::Time::Now().Local();
    res.LastDBBackup = now;
    res.DBRetCode = code;
    if (code == "0") res.LastDBSuccess = now;
  });
}

}  // namespace dirod::handler
