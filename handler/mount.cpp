// GET /mount and /system/mount (the disks below the mount directory), DELETE /system/mount,
// and the mount monitor, which fills the per-user mount states once at start-up.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "common/dirs.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "common/random.h"
#include "common/reply.h"
#include "common/strings.h"
#include "common/user/admin.h"
#include "common/user/user.h"
#include "handler/handler.h"
#include "handler/routes.h"

namespace dirod::handler {

using common::Error;

namespace {

// Also the stem of the fallback names: when the plain name is taken, a dot and 8 random characters
// are appended to it.
constexpr std::string_view kProbeName = "dirod_probe_write";

// Go's %s of the mount map: map[/m/d1:{LocalFS  /m/d1 0 0 } ...].
std::string mountMapText(const user::MountMap& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [path, d] : m) {
    if (!first) out += ' ';
    first = false;
    // In the format string a doubled brace prints one brace, so the entry opens with a literal
    // brace before the type and closes with one after the error. Empty fields keep their
    // separating spaces, hence the two spaces after LocalFS when there is no UUID.
    out += fmt::format("{}:{{{} {} {} {} {} {}}}", path, d.Type, d.UUID, d.Dir, d.FreeSize,
                       d.TotalSize, d.Error);
  }
  return out + "]";
}

std::string mountText(const types::MountDir& d) {
  return fmt::format("{{{} {} {} {} {} {}}}", d.Type, d.UUID, d.Dir, d.FreeSize, d.TotalSize,
                     d.Error);
}

// Needs a non-empty name, since it reads the first byte unchecked. Only that byte is judged: a
// UTF-8 name starting with "é" begins with 0xC3 and passes through the À-Ö range. The cast to
// unsigned matters because a plain char may be signed, and bytes from 0x80 up would then compare
// as negative.
bool isLatin1AlnumFirst(std::string_view name) {
  const auto c = static_cast<unsigned char>(name[0]);
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // Latin-1 letters: ª µ º, À-Ö, Ø-ö, ø-ÿ.
  return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8);
}

// Makes a probe folder of its own in `dir` (a unique name when one is there already) and
// removes it again: proof that the disk takes writes.
Error probeWrite(const std::string& dir, uint32_t perm) {
  std::string probe = common::PathJoin(dir, std::string(kProbeName));
  for (int attempt = 0;; ++attempt) {
    if (::mkdir(probe.c_str(), perm) == 0) break;
    const int e = errno;
    // Only a taken name is worth another try; any other failure, such as a read-only disk, is
    // returned at once. Attempts 0 to 8 allow nine mkdir calls: one with the plain name and eight
    // with random ones.
    if (e != EEXIST || attempt >= 8) {
      Error err = common::SysError("mkdir", probe, e);
      logger::Std().Errorf("failed to probe mount dir %s: %s", probe, err.Text());
      return err;
    }
    probe = common::PathJoin(
        dir, fmt::format("{}.{}", kProbeName,
                         common::RandomStringWithCharset(8, common::kTokenCharset)));
  }
  // The mkdir has already proved that the disk takes writes, so a failed removal is logged and the
  // probe still succeeds.
  if (::rmdir(probe.c_str()) != 0) {
    logger::Std().Errorf("failed to remove probe mount dir %s: %s", probe,
                         common::SysError("rmdir", probe, errno).Text());
  }
  return {};
}

}  // namespace

// GET /mount, GET /system/mount.
void Handler::listMountedDir(ResponseWriter& w, Request&) {
  // Used twice: whether it is empty decides if the caller needs an identity, and its names keep
  // the users' own folders out of the reply.
  std::set<std::string> realUsers;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    realUsers.clear();
    auto all = user::ListUsers(tx);
    if (!all) return all.error();
    for (const auto& u : all->Users) {
      if (!u.IsBotUser()) realUsers.insert(u.Name);
    }
    return {};
  });
  // While there is no user other than bots, the list is answered without an identity. The error is
  // tested first because a failed read also leaves the set empty and must not pass for "no users".
  if (err.IsNone() && !realUsers.empty()) err = IdentityOf(w).Err();
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  const std::string& mountDir = conf.MountDir;
  struct stat st {};
  if (::stat(mountDir.c_str(), &st) != 0) {
    const int e = errno;
    Error serr = common::SysError("stat", mountDir, e);
    if (e == ENOENT || e == EIO) {
      common::WriteError(w, common::ErrDeviceNotMount);
    } else {
      common::WriteError(w, serr);
    }
    return;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;  // name, type
  {
    DIR* d = ::opendir(mountDir.c_str());
    if (d == nullptr) {
      common::WriteError(w, common::SysError("open", mountDir, errno));
      return;
    }
    while (dirent* e = ::readdir(d)) {
      // Copied at once, because a later readdir may overwrite the entry it returned.
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.emplace_back(name, e->d_type);
    }
    ::closedir(d);
    // readdir promises no order; sorting by name keeps the reply stable between calls.
    std::sort(entries.begin(), entries.end());
  }
  user::MountMap mounts;
  // A failure here does not fail the request: the map stays empty and every folder that can be
  // measured is reported as LocalFS without a UUID.
  if (auto m = user::ListMounts(mountDir)) {
    mounts = std::move(*m);
  } else {
    logger::Std().Infof("unable to list all mounts: %s", m.error().Text());
  }
  // "." stands for the mount directory itself; it comes first in the reply and skips the filters
  // below.
  std::vector<std::string> candidates = {"."};
  for (const auto& [name, type] : entries) {
    struct stat est {};
    const std::string full = common::PathJoin(mountDir, name);
    // lstat does not follow links, so a symbolic link to a folder is skipped as a non-directory,
    // as is an entry whose lstat fails.
    const bool isDir = ::lstat(full.c_str(), &est) == 0 && S_ISDIR(est.st_mode);
    if (!isDir) {
      logger::Std().Infof("skip non-dir - %s at mount path\n", name);
      continue;
    }
    // Has to stay ahead of isLatin1AlnumFirst, which relies on the name not being empty.
    if (name.empty() || name[0] == '.') {
      logger::Std().Infof("skip hidden dir - %s at mount path\n", name);
      continue;
    }
    if (!isLatin1AlnumFirst(name)) {
      logger::Std().Infof("found non-alpha-digit folder - %s at mount path\n", name);
      continue;
    }
    if (realUsers.count(name) != 0) continue;
    candidates.push_back(name);
  }
  const std::string cleaned = common::PathClean(mountDir);
  // For /mnt/disks this gives "disks", so a folder d1 is shown as disks/d1 rather than by its full
  // path. Without a slash rfind returns npos, and npos + 1 wraps to 0, which keeps the whole text.
  const std::string last = cleaned.substr(cleaned.rfind('/') + 1);
  std::vector<types::MountDir> out;
  for (const auto& name : candidates) {
    const std::string full = name == "." ? mountDir : common::PathJoin(mountDir, name);
    const std::string shown = name == "." ? last : common::PathJoin(last, name);
    types::MountDir m;
    // A folder that cannot be measured stays in the reply with its error text, but is neither
    // probed nor looked up among the mounts.
    auto fs = user::GetStatfs(full);
    if (!fs) {
      m.Dir = shown;
      m.Error = fs.error().Text();
      out.push_back(std::move(m));
      continue;
    }
    // Replaces the whole entry, so the error, type and UUID have to be set after it.
    m = user::SpaceReply(shown, *fs);
    // Listing therefore writes briefly to each measured disk. A failed probe marks only its own
    // entry, which keeps its sizes, and the other folders are still reported.
    if (Error perr = probeWrite(full, conf.FolderPerm); perr.Failed()) m.Error = perr.Text();
    if (auto it = mounts.find(full); it != mounts.end()) {
      m.Type = it->second.Type;
      m.UUID = it->second.UUID;
    } else {
      m.Type = "LocalFS";
    }
    out.push_back(std::move(m));
  }
  common::WriteBody(w, out);
}

// DELETE /system/mount: disks are not unmounted on this platform.
void Handler::umountDir(ResponseWriter& w, Request& r) {
  const std::string path = r.Query().Get("path");
  // The decoding only decides which error is answered: a malformed escape gets the decoding error,
  // any other path "not implemented".
  auto decoded = httpd::QueryUnescape(path);
  if (!decoded) {
    common::WriteError(w, decoded.error());
    return;
  }
  common::WriteError(w, common::ErrNotImplementedFormat);
}

// The mount monitor: the per-user mount states, once; then it ends.
void Handler::monitorMount() {
  (void)initMonitorMount();
  logger::Std().Infof("monitor mount is not implemented in MAC OS");
}

// Tries again until the mounts and the users have both been read in the same round, then returns
// the mounts; an empty map is returned when the daemon stops first. A failed user read also lists
// the mounts afresh, and users already set in that round are set again.
user::MountMap Handler::initMonitorMount() {
  const auto retry = conf.Waits.MountRetry;
  for (;;) {
    auto mounts = user::ListMounts(conf.MountDir);
    if (!mounts) {
      logger::Std().Warnf("listing mount device: %s", mounts.error().Text());
      if (gCtx.WaitFor(retry) || gCtx.Done()) return {};
      continue;
    }
    logger::Std().Infof("initMonitorMount, mountDirs: %s", mountMapText(*mounts));
    Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
      auto all = user::ListUsers(tx);
      if (!all) return all.error();
      for (const auto& u : all->Users) {
        if (u.IsBotUser()) continue;
        const std::string home = user::MountPathOf(u.HomeDir, u.Name);
        logger::Std().Infof("initMonitorMount for user %s, homeDir: %s, mountDir: %s", u.Name,
                            u.HomeDir, home);
        MountStatus::UserMount m;
        // The home counts as a disk of its own only if its mount path is itself a key of the map;
        // otherwise it is recorded as LocalFS with just the folder filled in.
        if (auto it = mounts->find(home); it != mounts->end()) {
          m.homeMnt = it->second;
        } else {
          m.homeMnt.Type = "LocalFS";
          m.homeMnt.Dir = home;
        }
        // Without a backup folder backupMnt keeps its default value, unlike a backup on no
        // separate mount, which is marked LocalFS.
        if (!u.BackupDir.empty()) {
          const std::string backup = user::MountPathOf(u.BackupDir, u.Name);
          if (auto it = mounts->find(backup); it != mounts->end()) {
            m.backupMnt = it->second;
          } else {
            m.backupMnt = types::MountDir{"LocalFS", "", backup, 0, 0, ""};
          }
        }
        // Must come before the next statement, which moves m away.
        logger::Std().Infof("add userMountStatus for %s: %s", u.Name, mountText(m.homeMnt));
        userMounts.Set(u.Name, std::move(m));
      }
      return {};
    });
    if (err.IsNone()) return std::move(*mounts);
    logger::Std().Warnf("monitor mount try to get user disks, but got: %s", err.Text());
    // The Part retries for ever; a daemon that stops ends the wait.
    if (gCtx.WaitFor(retry) || gCtx.Done()) return {};
  }
}

}  // namespace dirod::handler
