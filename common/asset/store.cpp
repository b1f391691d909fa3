/*
 * Keeps the rows of the asset table and the files they describe in step when an asset is created,
 * deleted, given another date or flagged. The functions run inside the caller's transaction, and
 * those that touch files also take its FileJournal, which is told through BelongsTo which row
 * state the file changes go with before the first of them is made. The row's id and date make up
 * the file names and day folders, so a new row comes before its files and a change of date moves
 * them. Deletions are queued for after the commit, while moves of new or re-dated files happen
 * within the step.
 */
#include "common/asset/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "common/asset/lookup.h"
#include "common/asset/metasearch.h"
#include "common/asset/paths.h"
#include "common/dirs.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "common/types/asset.h"
#include "common/user/user.h"

namespace dirod::asset {

using common::Error;
using common::Errorf;
using common::Result;
using common::Time;

namespace {

// ---- SQL ----------------------------------------------------------------------------------------

constexpr const char* kInsertAsset =
    "INSERT INTO asset (user_id, hash, year, month, day, ext_id, device_id, latitude, longitude, "
    "size, status, create_time, upload_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Selects by id alone, without the user, so that checkOwner can tell a missing asset from one that
// belongs to somebody else.
constexpr const char* kSelectOwnerAndDate =
    "SELECT user_id, year, month, day FROM asset WHERE id = ?";
constexpr const char* kSelectByHashForMove =
    "SELECT id, year, month, day, ext_id FROM asset WHERE user_id = ? AND hash = ?";
constexpr const char* kDeleteAsset = "DELETE FROM asset WHERE id = ? AND user_id = ?";
constexpr const char* kUpdateCreateTime =
    "UPDATE asset SET year = ?, month = ?, day = ?, create_time = ? WHERE user_id = ? AND id = ?";
constexpr const char* kUpdateGeo =
    "UPDATE asset SET latitude = ?, longitude = ? WHERE user_id = ? AND id = ?";
// Unfinished on purpose: UpdateAssetsStatus appends one placeholder per id and the closing
// bracket.
constexpr const char* kSelectStatusPrefix =
    "SELECT id, status, create_time FROM asset WHERE user_id = ? AND id IN (";
constexpr const char* kUpdateStatus = "UPDATE asset SET status = ? WHERE id = ? AND user_id = ?";
// Shared by the count and the page query of GetAssetsNotInAlbums, so that the total and the listed
// names follow the same condition. Its one placeholder is the user id, which must stay the first
// argument of both.
constexpr const char* kNotInAlbums =
    " FROM asset WHERE user_id = ? AND id NOT IN (SELECT DISTINCT asset_id FROM asset_album)";

// ---- helpers ------------------------------------------------------------------------------------

// The entries of a folder in name order ("open DIR: reason" when it cannot be listed).
Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return common::SysError("open", dir, ec.value());
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The preview files of the asset whose base name is `base` in `dir`, in name order ("open DIR:
// reason" when the folder cannot be listed). Read with readdir and filtered as they come: a
// day folder of thousands of previews is listed without a path object per entry.
Result<std::vector<std::string>> assetPreviewNames(const std::string& dir, std::string_view base) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return common::SysError("open", dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end of the folder and on failure, and sets errno only for the
  // latter. Clearing it first is what lets the check after the loop tell the two apart.
  errno = 0;
  while (const struct dirent* e = ::readdir(d)) {
    if (IsAssetPreviewFile(e->d_name, base)) names.emplace_back(e->d_name);
  }
  // Saved before closedir, which may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return common::SysError("readdir", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

// No error when the owner of `assetID` is `userID`; the no-rows error when there is no such
// asset; ErrAssetNotExistForUser (owner logged, never returned) when another user owns it.
struct RowDate {
  // The date columns of the row. They, and not the time of day or the file's timestamps, say in
  // which day folders the asset's files lie and how their names begin.
  int year = 0, month = 0, day = 0;
};
// Owner and date come from one query, so a caller that goes on to work on the files needs no
// second read. A missing row surfaces as the error of Scan, before the owners are compared.
Result<RowDate> checkOwner(dbx::Tx& tx, int64_t userID, int64_t assetID) {
  int64_t owner = 0;
  RowDate d;
  if (Error e = tx.QueryRow(kSelectOwnerAndDate, assetID).Scan(owner, d.year, d.month, d.day);
      e.Failed()) {
    return e;
  }
  if (owner != userID) {
    logger::Std().Warnf("asset %d belongs to user %d, requested by user %d", assetID, owner,
                        userID);
    return common::ErrAssetNotExistForUser;
  }
  return d;
}

// The text after the last "." of the last path element, with its dot ("" when none).
std::string dotExt(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name: "/a.b/c" gives "", while "/a/c.tar.gz"
  // gives ".gz".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

// Go's %v of a map[string]string: "map[k1:v1 k2:v2]" in key order.
std::string goMapText(const std::map<std::string, std::string>& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) s += ' ';
    first = false;
    s += k + ":" + v;
  }
  return s + "]";
}

}  // namespace

// ---- Creating and moving ----------------------------------------------------------------------

Result<int64_t> InsertAsset(dbx::Tx& tx, int64_t userID, int64_t deviceID, int extID,
                            const types::Asset& asset, int64_t size, int status,
                            const Time& createTime) {
  // Year, month and day are taken from the same createTime that CreateAsset uses for the folder
  // and file name, so row and path agree. Converting the time in one of the two places alone could
  // put them on different days around midnight.
  const std::string created = common::FormatDBTime(createTime);
  const std::string uploaded = common::FormatDBTime(Time::Now().UTC());
  Result<dbx::ExecResult> r = tx.Exec(
      kInsertAsset, userID, asset.Hash, createTime.Year(), createTime.Month(), createTime.Day(),
      extID, deviceID, asset.Latitude, asset.Longitude, size, status, created, uploaded);
  if (!r) return r.error();
  return r->lastInsertId;
}

// Puts a file at its final path and gives it the time `t`. Shared by CreateAsset, for masters and
// stills, and by MoveAsset.
Error moveAsset(FileJournal& files, const std::string& src, const std::string& dst, const Time& t) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link at `dst` is not mistaken for its target.
  // Just an empty regular file is cleared away here; a link or a file with content is left for
  // files.Move to deal with, and a missing `dst` is the normal case.
  if (::lstat(dst.c_str(), &st) != 0) {
    if (errno != ENOENT) return common::SysError("stat", dst, errno);
  } else if (S_ISREG(st.st_mode) && st.st_size == 0) {
    if (::unlink(dst.c_str()) != 0) return common::SysError("remove", dst, errno);
  }
  if (Error e = files.Move(src, dst); e.Failed()) return e;  // both folders forced to disk
  // Access and modification time both become `t`. The file is already in place by now, so a
  // failure to set them is logged and does not fail the move.
  const struct timespec times[2] = {{t.Unix(), t.Nanosecond()}, {t.Unix(), t.Nanosecond()}};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    logger::Std().Warnf("change timestamp to %s: %s", common::FormatRFC3339Nano(t),
                        common::SysError("chtimes", dst, errno).Text());
  }
  return {};
}

// Works in a fixed order: the source is measured, the row is inserted, and the id it receives then
// names the files. With `move` false the master is not touched and nothing is put at the returned
// master path here. `asset.Date` must be set by the caller, as it decides the row's date, the
// folders and the file times.
Result<CreatedAsset> CreateAsset(dbx::Tx& tx, FileJournal& files, int64_t userID, int64_t deviceID,
                                 int extID, const std::string& src, const std::string& srcStill,
                                 types::Asset& asset, uint32_t dirPerm, bool move) {
  // 1-3. Extension, log, home.
  Result<std::string> extText = ext::GetExtString(extID);
  if (!extText) return extText.error();
  logger::Std().Infof("start create asset: %s (%s) for user: %d from %d", src, *extText, userID,
                      deviceID);
  Result<std::string> home = user::GetHomedir(tx, userID);
  if (!home) return home.error();
  // 4. The source's size; a source that an earlier run of this step moved is found there.
  const std::string from = files.Locate(src);
  // The size is read from wherever the source lies now, but an error names `src`, the path the
  // caller knows.
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return common::SysError("stat", src, errno);
  // 5. The row.
  const Time& created = asset.Date;
  // An asset whose file stays outside the store gets the External status, any other starts at 0.
  // DeleteAsset later relies on that flag to leave the master alone.
  Result<int64_t> id =
      InsertAsset(tx, userID, deviceID, extID, asset, st.st_size,
                  move ? 0 : types::AssetStatusValue(types::AssetStatusExternal), created);
  if (!id) return id.error();
  // 6-7. Names and day folders.
  const int y = created.Year(), m = created.Month(), d = created.Day();
  // Has to wait for the insert, which supplies the id, and has to precede the moves below, which
  // belong to this row.
  files.BelongsTo(RowCheck::Holds(*id, userID, asset.Hash, y, m, d));
  const std::string base = MkAssetBaseName(y, m, d, *id);
  const std::string fileName = base + "." + *extText;
  // Creates both day folders, although the preview folder stays unused here: its path is handed
  // back in CreatedAsset.
  auto [masterDir, previewDir, dirErr] =
      common::GetUserPhotoMasterPreviewDirCreate(*home, y, m, d, dirPerm);
  if (dirErr.Failed()) return dirErr;
  const std::string master = common::PathJoin(masterDir, fileName);
  // 8. The master.
  if (move) {
    if (Error e = moveAsset(files, src, master, created); e.Failed()) {
      logger::Std().Warnf("while copy %s, got fail: %s", fileName, e.Text());
      return e;
    }
  }
  // 9. A live photo's still, moved or not.
  CreatedAsset out{master, previewDir};
  if (extID == ext::kLivePhotoExtID) {
    // The still takes its name from the master's base name but keeps the extension of its own
    // source file.
    const std::string still = MkImageNameFromLivePhoto(masterDir, base) + dotExt(srcStill);
    if (Error e = moveAsset(files, srcStill, still, created); e.Failed()) {
      logger::Std().Warnf("while copy live photo image %s, got fail: %s", still, e.Text());
      return e;
    }
    // For a live photo the caller gets the path of the still image, not that of the zip archive.
    out.StoredPath = still;
  }
  // 10-12.
  logger::Std().Infof("created asset %s: %s @ %d-%d-%d from %s", fileName, asset.Hash, y, m, d,
                      src);
  Result<std::string> name = ext::MkAssetNameByID(*id, extID);
  if (!name) return name.error();
  // Set last, so a creation that fails leaves the caller's asset unchanged.
  asset.Name = *name;
  return out;
}

// Brings a linked asset into the store: the symbolic link in the day folder is replaced by the
// file it points to. The asset is found by owner and hash, and its path is rebuilt from the row.
// The row itself, its status included, is not changed here; `t` merely sets the file times.
Error MoveAsset(dbx::Tx& tx, FileJournal& files, int64_t userID, const std::string& hash,
                const Time& t, uint32_t dirPerm) {
  Result<std::string> home = user::GetHomedir(tx, userID);
  if (!home) return home.error();
  int64_t id = 0;
  int y = 0, m = 0, d = 0, extID = 0;
  if (Error e = tx.QueryRow(kSelectByHashForMove, userID, hash).Scan(id, y, m, d, extID);
      e.Failed())
    return e;
  const std::string dir = common::NormalDatedDirName(common::GetUserPhotoDir(*home).first, y, m, d);
  if (Error e = common::MkdirAll(dir, dirPerm); e.Failed()) return e;
  Result<std::string> name = ext::MkAssetNameByID(id, extID);
  if (!name) return name.error();
  // The date is padded to eight digits: 2024, 3, 7 and the name N give "20240307_N". This must
  // match the name under which the link was made.
  const std::string path = common::PathJoin(dir, fmt::format("{}{:02}{:02}_{}", y, m, d, *name));
  std::error_code ec;
  // Fails when the path is missing and also when it is a regular file, so an asset whose master
  // already lies in the store ends here with a "readlink" error and nothing moved.
  std::filesystem::path target = std::filesystem::read_symlink(path, ec);
  if (ec) return common::SysError("readlink", path, ec.value());
  std::string targetPath = target.string();
  // A relative link target counts from the folder that holds the link, not from the working
  // directory of the process.
  if (!target.is_absolute()) targetPath = common::PathJoin(dir, targetPath);
  files.BelongsTo(RowCheck::Holds(id, userID, hash, y, m, d));
  // The link occupies the very path the file is about to take, and moveAsset does not clear links,
  // so it has to go first. The journal gets the link's text as it was read, not the resolved path.
  if (Error e = files.RemoveLink(path, target.string()); e.Failed()) return e;
  return moveAsset(files, targetPath, path, t);
}

Result<AssetNamePage> GetAssetsNotInAlbums(dbx::Tx& tx, int64_t userID, int64_t page,
                                           int64_t limit) {
  SQLQuery count{std::string("SELECT COUNT(*)") + kNotInAlbums, {userID}};
  SQLQuery pageQuery{std::string("SELECT id, ext_id, hash") + kNotInAlbums, {userID}};
  // Pages count from 0: page 2 with a limit of 50 starts at offset 100. The arguments of the tail
  // are appended after the user id because its placeholders come last in the text.
  const SQLQuery tail = mkPageStatement(page * limit, limit);
  pageQuery.sql += tail.sql;
  pageQuery.args.insert(pageQuery.args.end(), tail.args.begin(), tail.args.end());
  Result<SearchPage> r = searchAssets(tx, true, count, pageQuery);
  if (!r) return r.error();
  return AssetNamePage{std::move(r->Names), r->Total};
}

// ---- Deleting -------------------------------------------------------------------------------

Error deleteLivephotoImage(FileJournal& files, const std::string& masterPath) {
  std::string noExt = masterPath;
  // "/m/x.zip" becomes "/m/x", the stem by which the still is looked up. The match is
  // case-sensitive, and a path without ".zip" is used as it stands.
  if (noExt.size() >= 4 && noExt.compare(noExt.size() - 4, 4, ".zip") == 0) {
    noExt.resize(noExt.size() - 4);
  }
  Result<std::string> still = findLivePhotoImageFile(noExt);
  if (!still)
    return common::Wrapf(still.error(), "while find live photo image file %s", masterPath);
  if (Error e = files.RemoveAfterCommit(*still); e.Failed())
    return common::Wrapf(e, "while removing %s", *still);
  return {};
}

// Removes the row within the step and queues the file work for after the commit, so a rolled back
// step still has its files. `force` decides whether the master is removed for good or goes to the
// trash; previews and a live photo's still are removed either way.
Error DeleteAsset(dbx::Tx& tx, FileJournal& files, int64_t userID, int64_t assetID, bool force,
                  uint32_t dirPerm) {
  // 1-3. The owner, the asset's folders, the trash day folder.
  logger::Std().Debugf("delete user %d's asset id: %d", userID, assetID);
  if (Result<RowDate> owner = checkOwner(tx, userID, assetID); !owner) return owner.error();
  // Must run before the row is deleted, since the folders, base name, extension and status used
  // below are looked up by the asset's id.
  Result<AssetTrashPath> p = getassetpathAndTrashPath(tx, userID, assetID, dirPerm);
  if (!p) return p.error();
  if (Error e = common::MkdirAll(p->TrashDir, dirPerm); e.Failed()) return e;
  // The reverse of the check used for creation: these file changes go with the row being absent.
  files.BelongsTo(RowCheck::Gone(assetID));
  // 4. The previews, removed once the step has committed.
  Result<std::vector<std::string>> names = assetPreviewNames(p->PreviewDir, p->BaseName);
  // A preview folder that cannot be listed ends the deletion while the row is still there.
  if (!names) return names.error();
  for (const std::string& n : *names) {
    logger::Std().Debugf("delete preview path: %s", n);
    if (Error e = files.RemoveAfterCommit(common::PathJoin(p->PreviewDir, n)); e.Failed()) return e;
  }
  // 5-6. The row.
  Result<std::string> extText = ext::GetExtString(p->ExtID);
  if (!extText) return extText.error();
  if (Result<dbx::ExecResult> r = tx.Exec(kDeleteAsset, assetID, userID); !r) return r.error();
  // 7. A master outside the store stays where the import found it.
  if (types::HasAssetStatus(p->Status, types::AssetStatusExternal)) return {};
  // 8-9. The master: to the trash, or removed after the commit.
  const std::string fileName = p->BaseName + "." + *extText;
  const std::string master = common::PathJoin(p->MasterDir, fileName);
  // A missing master is no error: the row and previews still go, so an asset whose file was lost
  // can be deleted. Only a failure of the check itself stops the step.
  Result<bool> exists = common::IsFileExist(master);
  if (!exists) return exists.error();
  const bool livePhoto = p->ExtID == ext::kLivePhotoExtID;
  if (*exists) {
    if (force) {
      if (Error e = files.RemoveAfterCommit(master); e.Failed()) return e;
    } else {
      const std::string trash = common::PathJoin(p->TrashDir, fileName);
      logger::Std().Infof("move asset from %s to %s", master, trash);
      if (Error e = files.MoveAfterCommit(master, trash); e.Failed()) return e;
    }
  }
  // 10. A live photo's still is removed, never trashed.
  if (livePhoto) {
    // Runs even when the master was missing, because the still is found from the path text and not
    // from the archive. A failure is only logged, so a lost still does not block the deletion.
    if (Error e = deleteLivephotoImage(files, master); e.Failed()) {
      logger::Std().Infof("delete live photo's image file %s: %s", master, e.Text());
    }
  }
  return {};
}

// ---- Re-dating and columns --------------------------------------------------------------------

Result<types::Asset> UpdateAssetTime(dbx::Tx& tx, FileJournal& files, int64_t userID,
                                     int64_t assetID, int year, int month, int day,
                                     uint32_t dirPerm) {
  // 1-2. Home, owner and row date, the asset.
  Result<std::string> home = user::GetHomedir(tx, userID);
  if (!home) return home.error();
  // The date columns are fetched separately from the asset because they, not asset.Date, locate
  // the current files.
  Result<RowDate> row = checkOwner(tx, userID, assetID);
  if (!row) return row.error();
  Result<types::Asset> got = getAsset(tx, false, userID, AssetCondition::ID, assetID);
  if (!got) return got.error();
  types::Asset asset = std::move(*got);
  // 3-4. The current files lie in the day folders of the row's date.
  auto [oldMasterDir, oldPreviewDir, oldErr] =
      common::GetUserPhotoMasterPreviewDirCreate(*home, row->year, row->month, row->day, dirPerm);
  if (oldErr.Failed()) return oldErr;
  const std::string oldBase = MkAssetBaseName(row->year, row->month, row->day, assetID);
  const std::string extPart = dotExt(asset.Name);  // ".jpg"
  const std::string oldMaster = common::PathJoin(oldMasterDir, oldBase + extPart);
  struct stat st {};
  // Checked before the row is updated, so an asset whose master cannot be reached keeps its old
  // date.
  if (::stat(oldMaster.c_str(), &st) != 0) return common::SysError("stat", oldMaster, errno);
  // 5-6. The new time keeps the time of day and lands on the asked date in UTC.
  const Time utc = asset.Date.UTC();
  // The shift is the difference of each field and may be negative: from 2023-12-31 14:05 to
  // 2024-02-10 it is +1 year, -10 months and -21 days, giving 2024-02-10 14:05.
  const Time newTime = utc.AddDate(year - utc.Year(), month - utc.Month(), day - utc.Day());
  if (Error e = UpdateCreateTime(tx, userID, assetID, newTime); e.Failed()) return e;
  // 7-8. The master.
  const int ny = newTime.Year(), nm = newTime.Month(), nd = newTime.Day();
  // Uses the date read back from newTime, as UpdateCreateTime does for the columns, and not the
  // arguments. Row, journal check and new paths therefore name the same day.
  files.BelongsTo(RowCheck::Holds(assetID, userID, asset.Hash, ny, nm, nd));
  auto [newMasterDir, newPreviewDir, newErr] =
      common::GetUserPhotoMasterPreviewDirCreate(*home, ny, nm, nd, dirPerm);
  if (newErr.Failed()) return newErr;
  const std::string newBase = MkAssetBaseName(ny, nm, nd, assetID);
  const std::string newMaster = common::PathJoin(newMasterDir, newBase + extPart);
  // Equal paths mean the asset stays on its day, so the still and previews are already in the
  // right place too.
  if (newMaster != oldMaster) {
    // The journal's own move is used instead of moveAsset, so this function does not set the
    // file's timestamps to the new time. A failure here fails the step, unlike those of the still
    // and previews below.
    if (Error e = files.Move(oldMaster, newMaster); e.Failed()) return e;
    // 9. A live photo's still goes with it.
    if (extPart == ".zip") {
      const std::string oldNoExt = oldMaster.substr(0, oldMaster.size() - extPart.size());
      // A still that cannot be found is passed over without a message.
      if (Result<std::string> still = findLivePhotoImageFile(oldNoExt)) {
        const std::string to = MkImageNameFromLivePhoto(newMasterDir, newBase) + dotExt(*still);
        if (Error e = files.Move(*still, to); e.Failed()) {
          logger::Std().Warnf("move live photo image %s -> %s: %s", *still, to, e.Text());
        }
      }
    }
    // 10-11. The previews, as far as they can be moved.
    Result<std::vector<std::string>> names = readDirNames(oldPreviewDir);
    // The row and the master already carry the new date at this point, so trouble with previews is
    // logged and the change goes on.
    if (!names) {
      logger::Std().Warnf("read preview directory %s: %s", oldPreviewDir, names.error().Text());
    } else {
      for (const std::string& n : *names) {
        if (!IsAssetPreviewFile(n, oldBase)) continue;
        const std::string from = common::PathJoin(oldPreviewDir, n);
        // Swaps the base name and keeps the rest, which tells the asset's previews apart. substr
        // needs a name at least as long as oldBase, so the filter above has to come first.
        const std::string to = common::PathJoin(newPreviewDir, newBase + n.substr(oldBase.size()));
        if (Error e = files.Move(from, to); e.Failed()) {
          logger::Std().Warnf("move preview file %s -> %s: %s", from, to, e.Text());
        }
      }
    }
  }
  // 12.
  asset.Date = newTime;
  return asset;
}

// Writes the date columns and the full time together, since the paths depend on the former and
// must not drift from the latter. An id that the user does not own matches no row and is not
// reported, so callers check ownership beforehand if they need to know.
Error UpdateCreateTime(dbx::Tx& tx, int64_t userID, int64_t assetID, const Time& t) {
  const std::string text = common::FormatDBTime(t);
  return tx.Exec(kUpdateCreateTime, t.Year(), t.Month(), t.Day(), text, userID, assetID).error();
}

// As with UpdateCreateTime, an update that matches no row is not reported as an error.
Error UpdateGeo(dbx::Tx& tx, int64_t userID, int64_t assetID, double latitude, double longitude) {
  return tx.Exec(kUpdateGeo, latitude, longitude, userID, assetID).error();
}

void SetAssetStatusReply::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Status", Status);
  w.Field("AssetCreateDate", AssetCreateDate);
  w.EndObject();
}

// Sets or clears one status bit on several assets and reports the resulting status under the name
// the caller gave. Ids that do not exist or belong to another user match no row and are simply
// absent from the reply.
Result<std::map<std::string, SetAssetStatusReply>> UpdateAssetsStatus(
    dbx::Tx& tx, int64_t userID, int bit, const std::vector<std::string>& names, bool set) {
  // 1. Id text -> the name as given.
  std::map<std::string, std::string> byID;
  // Names with the same id collapse into one entry and the last one wins, so the reply holds an
  // asset once even if it was asked for under two names.
  for (const std::string& n : names) byID[std::string(ext::SplitAssetName(n).ID)] = n;
  std::map<std::string, SetAssetStatusReply> reply;
  // Without this the statement would end in "IN ()", which standard SQL does not accept.
  if (byID.empty()) return reply;
  // 2. The rows.
  std::string sql = kSelectStatusPrefix;
  std::vector<dbx::Value> args{userID};
  for (const auto& [idText, name] : byID) {
    // The user id is already in `args`, so a size of 1 marks the first placeholder, which takes no
    // comma. Three ids give "?, ?, ?".
    sql += args.size() == 1 ? "?" : ", ?";
    args.emplace_back(idText);
  }
  sql += ")";
  Result<dbx::Rows> rows = tx.QueryValues(sql, args);
  if (!rows) return rows.error();
  // 3. New status per row.
  const int64_t mask = (bit >= 0 && bit < 64) ? static_cast<int64_t>(uint64_t{1} << bit) : 0;
  std::vector<std::pair<int64_t, int64_t>> updates;
  while (rows->Next()) {
    int64_t id = 0, status = 0;
    std::string created;
    if (Error e = rows->Scan(id, status, created); e.Failed()) return e;
    Result<Time> t = types::ParseDBTime(created);
    if (!t) return t.error();
    // With status 5, setting bit 1 gives 5 | 2 = 7 and clearing bit 2 gives 5 & ~4 = 1; the other
    // bits survive.
    const int64_t next = set ? (status | mask) : (status & ~mask);
    updates.emplace_back(id, next);
    // The lookup uses the plain decimal text of the id. A row that finds no key is already queued
    // for its update and is missing only from the reply.
    auto it = byID.find(std::to_string(id));
    if (it == byID.end()) {
      logger::Std().Warnf("during id remap, unable to find %d in %s", id, goMapText(byID));
      continue;
    }
    reply[it->second] = SetAssetStatusReply{next, *t};
  }
  // 4-5.
  if (Error e = rows->Err(); e.Failed()) return e;
  // Writing waits until the result has been read to its end without error, so the query is not
  // disturbed by its own updates and a failed read changes no status.
  for (const auto& [id, status] : updates) {
    if (Result<dbx::ExecResult> r = tx.Exec(kUpdateStatus, status, id, userID); !r) {
      return r.error();
    }
  }
  return reply;
}

}  // namespace dirod::asset
