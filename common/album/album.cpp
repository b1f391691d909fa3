// The Album record's JSON form and the resolver of masters kept outside the store.
#include "common/album/album.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/dirs.h"
#include "common/errors.h"
#include "common/logger/logger.h"
#include "common/mutex.h"

namespace dirod::album {

using common::Error;
using common::Result;

// ---- JSON
// ----------------------------------------------------------------------------------------

void Album::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("ID", ID);
  w.Field("Title", Title);
  w.Field("Description", Description);
  w.Field("Author", Author);
  w.Field("CreateTime", CreateTime);
  w.Field("LastModifiedTime", LastModifiedTime);
  w.Field("CoverImage", CoverImage);
  w.EndObject();
}

Result<Album> Album::fromJsonOver(const nlohmann::json& j, Album a) {
  json::Binder b(j, kJsonTypeName);
  b.Bind("ID", a.ID)
      .Bind("Title", a.Title)
      .Bind("Description", a.Description)
      .Bind("Author", a.Author)
      .Bind("CreateTime", a.CreateTime)
      .Bind("LastModifiedTime", a.LastModifiedTime)
      .Bind("CoverImage", a.CoverImage);
  return b.Done(std::move(a));
}

// Starts from a default Album, so nothing of an earlier record can show through.
Result<Album> Album::fromJson(const nlohmann::json& j) { return fromJsonOver(j, Album{}); }

void Albums::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Albums", Albums);
  w.EndObject();
}

// ---- masters outside the store
// -------------------------------------------------------------------

namespace {

// The album's author and user are part of the match, so an asset of another user, or one in an
// album not made by the import, yields no row.
constexpr std::string_view kImportedMasterSQL =
    "SELECT album.title, asset_album.orig_filename FROM asset_album "
    "JOIN album ON asset_album.album_id = album.id "
    "WHERE asset_album.asset_id = ? AND album.author = ? AND album.user_id = ?";
// Takes the folders of all users, not just the owner's. NULL becomes '', which ResolveImportPath
// skips.
constexpr std::string_view kUserFoldersSQL =
    "SELECT COALESCE(home_dir, ''), COALESCE(backup_dir, '') FROM user";

struct importRoots {
  std::string mountDir;
  std::string baseDir;
};

// Guards the pointer only; the object behind it is const and is replaced as a whole, so the two
// folders are always seen as a pair. The pointer is null until SetImportRoots is called.
common::Mutex rootsMu;
std::shared_ptr<const importRoots> roots GUARDED_BY(rootsMu);

std::shared_ptr<const importRoots> currentRoots() {
  common::MutexLock g(rootsMu);
  // The copy keeps its roots alive after the lock is released, even if SetImportRoots puts others
  // in place meanwhile.
  return roots;
}

// `path` with every link followed, or the failure.
Result<std::string> realPath(const std::string& path) {
  // realpath may write up to PATH_MAX bytes here. It fails when a part of the path does not exist,
  // so a result names something that was there.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return common::Errorf("%s: %s", path, std::strerror(errno));
  }
  return std::string(buf);
}

// True when `path` is `dir` or lies below it (both resolved).
bool isBelow(std::string_view path, std::string_view dir) {
  // The root needs its own case: the test below would look for a slash right after the leading
  // one.
  if (dir == "/") return true;
  if (path.size() < dir.size() || path.substr(0, dir.size()) != dir) return false;
  // A shared prefix is not enough. With dir "/mnt/a", the path "/mnt/ab/x" has 'b' at index 6 and
  // is refused, while "/mnt/a/x" has '/' there and passes.
  return path.size() == dir.size() || path[dir.size()] == '/';
}

}  // namespace

void SetImportRoots(std::string mountDir, std::string baseDir) {
  auto r =
      std::make_shared<const importRoots>(importRoots{std::move(mountDir), std::move(baseDir)});
  common::MutexLock g(rootsMu);
  roots = std::move(r);
}

Result<std::string> ResolveImportPath(const std::string& path, const std::string& mountDir,
                                      const std::vector<std::string>& excluded) {
  if (mountDir.empty()) return Error::New("no mount directory");
  // A NUL would end the path early in realpath, so another file than the one named would be
  // checked. The test for empty comes first because path[0] is read last.
  if (path.empty() || path.find('\0') != std::string::npos || path[0] != '/') {
    return Error::New("not an absolute path");
  }
  // Both sides are resolved before they are compared, so a link inside the mount directory is
  // judged by where it points.
  auto mount = realPath(mountDir);
  if (!mount) return mount.error();
  auto real = realPath(path);
  if (!real) return real.error();
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return common::Errorf("%s: %s", *real, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return common::Errorf("%s is not a regular file", *real);
  // isBelow also accepts equal paths, hence the second test, which refuses a mount path that is
  // itself a regular file.
  if (!isBelow(*real, *mount) || *real == *mount) {
    return common::Errorf("%s is outside the mount directory", *real);
  }
  for (const std::string& dir : excluded) {
    if (dir.empty()) continue;
    // A folder that does not exist (yet) holds no file; its written form is checked all the
    // same, in case it appears later through another path.
    auto d = realPath(dir);
    // When the folder cannot be resolved, its cleaned text is compared instead.
    const std::string resolved = d ? *d : common::PathClean(dir);
    if (isBelow(*real, resolved)) return common::Errorf("%s is inside %s", *real, resolved);
  }
  return std::move(*real);
}

Result<std::string> GetImportMasterPath(dbx::Tx& tx, int64_t owner, int64_t assetID) {
  std::string title, origName;
  // The arguments follow the order of the placeholders: asset, author, user. A failure here goes
  // back unchanged, unlike a refused path further down.
  if (Error e =
          tx.QueryRow(kImportedMasterSQL, assetID, kImportAuthor, owner).Scan(title, origName);
      e.Failed()) {
    return e;
  }
  // The album's title serves as the folder and must be absolute, or ResolveImportPath refuses the
  // result.
  const std::string path = common::PathJoin(title, origName);
  auto r = currentRoots();
  std::vector<std::string> excluded;
  std::string mountDir;
  // Without roots mountDir stays empty, and ResolveImportPath then refuses every path.
  if (r) {
    mountDir = r->mountDir;
    excluded.push_back(r->baseDir);
  }
  auto rows = tx.Query(kUserFoldersSQL);
  if (!rows) return rows.error();
  while (rows->Next()) {
    std::string home, backup;
    if (Error e = rows->Scan(home, backup); e.Failed()) return e;
    excluded.push_back(std::move(home));
    excluded.push_back(std::move(backup));
  }
  // Next also ends the loop on a failure; a list cut short would leave some users' folders
  // unexcluded.
  if (Error e = rows->Err(); e.Failed()) return e;
  auto resolved = ResolveImportPath(path, mountDir, excluded);
  if (!resolved) {
    // The reason goes to the log only; the caller learns just that the master does not exist.
    logger::Std().Warnf("refused master path %s of asset %d: %s", path, assetID,
                        resolved.error().Text());
    return common::ErrNotExistMaster;
  }
  return resolved;
}

}  // namespace dirod::album
