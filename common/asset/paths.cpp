// Asset paths on disk, found from the asset row.
#include "common/asset/paths.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/album/album.h"
#include "common/asset/transcode.h"
#include "common/dirs.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/logger/logger.h"
#include "common/strings.h"
#include "common/user/user.h"

namespace dirod::asset {

namespace {

// The column order must match the Scan in lookupAssetPath, which fills its variables by position;
// a column added here needs its variable at the same place there.
constexpr std::string_view kSelectAssetPath =
    "SELECT year, month, day, user_id, ext_id, status FROM asset WHERE id = ?";
// Has no user_id, since getassetpathAndTrashPath makes no owner test and takes the home from the
// user it is given.
constexpr std::string_view kSelectAssetTrashPath =
    "SELECT year, month, day, ext_id, status FROM asset WHERE id = ?";

// Plain range comparisons do not depend on the locale and accept a negative char value, which the
// C library's isxdigit does not.
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Forty hexadecimal digits leave no room for a slash or a dot, so an accepted text can stand as a
// single path element below the upload folder.
bool IsValidSHA1(std::string_view sha1) {
  if (sha1.size() != 40) return false;
  for (char c : sha1) {
    if (!isHex(c)) return false;
  }
  return true;
}

common::Error ValidateSHA1(std::string_view sha1) {
  return IsValidSHA1(sha1) ? common::Error() : common::ErrBadRequest;
}

std::string GetUploadDir(std::string_view home) { return common::PathJoin(home, kUploadDirName); }

// The test comes before the join because finalSHA becomes the last path element; a text such as
// "../x" ends here with ErrBadRequest.
common::Result<std::string> getCachedFilename(std::string_view home, std::string_view finalSHA) {
  if (auto e = ValidateSHA1(finalSHA); e.Failed()) return e;
  return common::PathJoin(home, kUploadDirName, finalSHA);
}

// Month and day are padded to two digits, so 2021, 3, 7 with id 45 gives 20210307_45; unpadded, 1
// November and 11 January would both read 111. The underscore keeps the id apart from the day.
std::string MkAssetBaseName(int year, int month, int day, int64_t assetID) {
  return fmt::format("{}{:02d}{:02d}_{}", year, month, day, assetID);
}

// The length test must come first: it refuses the bare base name itself and guarantees that the
// character read after the prefix exists.
bool IsAssetPreviewFile(std::string_view fileName, std::string_view baseName) {
  if (fileName.size() <= baseName.size() || fileName.substr(0, baseName.size()) != baseName) {
    return false;
  }
  // The character after the prefix separates ids that begin alike: for base 20200105_12, the name
  // 20200105_123.webp has "3" here and is refused.
  const char next = fileName[baseName.size()];
  return next == '_' || next == '.';
}

common::Result<int64_t> ParseAssetID(std::string_view name) {
  return common::Atoi(ext::SplitAssetName(name).ID);
}

std::string MkImageNameFromLivePhoto(std::string_view folder, std::string_view baseName) {
  return common::PathJoin(folder, std::string(baseName) + std::string(kLivePhotoImageSuffix));
}

common::Result<std::string> findLivePhotoImageFile(const std::string& pathNoExt) {
  const std::string jpg = pathNoExt + "_image.jpg";
  // A look-up error on the .jpg is dropped on purpose, as the .heic may still be found; only the
  // second look-up can end the search with an error.
  if (auto found = common::IsFileExist(jpg); found && *found) return jpg;
  const std::string heic = pathNoExt + "_image.heic";
  auto found = common::IsFileExist(heic);
  if (!found) return found.error();
  if (*found) return heic;
  return common::Errorf("live photo %s hasn't master image file", pathNoExt);
}

common::Result<common::File> OpenNoFollow(const std::string& path, int flags, uint32_t perm) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(perm));
  // errno is read at once, before another call can overwrite it. On success the descriptor passes
  // to the returned File.
  if (fd < 0) return common::SysError("open", path, errno);
  return common::File(fd, path);
}

namespace {

// getassetpath; *foreign tells that the failure is the owner test's.
common::Result<AssetPath> lookupAssetPath(dbx::Tx& tx, int64_t userID, int64_t assetID,
                                          uint32_t dirPerm, bool* foreign) {
  // 1. The row.
  int year = 0, month = 0, day = 0, extID = 0;
  int64_t owner = 0, status = 0;
  if (auto e = tx.QueryRow(kSelectAssetPath, assetID).Scan(year, month, day, owner, extID, status);
      e.Failed()) {
    return e;
  }
  // 2. The owner test.
  if (userID != 0 && userID != owner) {
    *foreign = true;
    // The text names the real owner. findAssetPath replaces it before it can reach a reply, while
    // getassetpath hands it on as it is, so a direct caller must not send it out.
    return common::Errorf("Asset user belongs to %d, but request user is %d", owner, userID);
  }
  // 3. The owner's day folders.
  auto home = user::GetHomedir(tx, owner);
  // The home is that of the row's owner, not of userID, which may be 0 when the caller wants no
  // owner test.
  if (!home) return home.error();
  auto [masterDir, previewDir, dirErr] =
      common::GetUserPhotoMasterPreviewDirCreate(*home, year, month, day, dirPerm);
  if (dirErr.Failed()) return dirErr;
  // 4.-6. The base name and the master.
  AssetPath out;
  out.BaseName = MkAssetBaseName(year, month, day, assetID);
  out.PreviewDir = std::move(previewDir);
  out.ExtID = extID;
  // External assets take only the master path from the import album; the preview folder and base
  // name set above stay those of the store.
  if (types::HasAssetStatus(static_cast<int>(status), types::AssetStatusExternal)) {
    auto master = album::GetImportMasterPath(tx, owner, assetID);
    if (!master) return master.error();
    out.MasterPath = std::move(*master);
  } else {
    // The extension text comes from the row's id, so a row with ext id for jpg, day 2020-01-05 and
    // id 12 gives masterDir/20200105_12.jpg.
    auto extText = ext::GetExtString(extID);
    if (!extText) return extText.error();
    out.MasterPath = common::PathJoin(masterDir, out.BaseName + "." + *extText);
  }
  return out;
}

}  // namespace

common::Result<AssetPath> getassetpath(dbx::Tx& tx, int64_t userID, int64_t assetID,
                                       uint32_t dirPerm) {
  // The flag is needed by the shared look-up but not read here: this entry returns the owner
  // failure unchanged.
  bool foreign = false;
  return lookupAssetPath(tx, userID, assetID, dirPerm, &foreign);
}

common::Result<AssetTrashPath> getassetpathAndTrashPath(dbx::Tx& tx, int64_t userID,
                                                        int64_t assetID, uint32_t dirPerm) {
  // The home is fetched before the row, so a failure for the user is returned before the asset is
  // looked at and before a folder is made.
  auto home = user::GetHomedir(tx, userID);
  if (!home) return home.error();
  int year = 0, month = 0, day = 0;
  AssetTrashPath out;
  if (auto e =
          tx.QueryRow(kSelectAssetTrashPath, assetID).Scan(year, month, day, out.ExtID, out.Status);
      e.Failed()) {
    return e;
  }
  auto [masterDir, previewDir, dirErr] =
      common::GetUserPhotoMasterPreviewDirCreate(*home, year, month, day, dirPerm);
  if (dirErr.Failed()) return dirErr;
  // Made last, so a failure here can leave the master and preview day folders behind; they are
  // harmless when empty and are found again on the next call.
  auto [trashDir, trashErr] = common::GetUserPhotoTrashDir(*home, year, month, day, dirPerm);
  if (trashErr.Failed()) return trashErr;
  out.MasterDir = std::move(masterDir);
  out.PreviewDir = std::move(previewDir);
  out.TrashDir = std::move(trashDir);
  out.BaseName = MkAssetBaseName(year, month, day, assetID);
  return out;
}

namespace {

// Step 1 of GetAssetMasterPreviewPath. Another user's asset is answered like a missing one, so
// that a reply never tells who owns it.
common::Result<AssetPath> findAssetPath(dbx::Tx& tx, int64_t userID, int64_t assetID,
                                        uint32_t dirPerm) {
  bool foreign = false;
  auto found = lookupAssetPath(tx, userID, assetID, dirPerm, &foreign);
  if (found) return found;
  const common::Error err = found.error();
  // Covers a no-rows failure from each look-up inside the step, so an external asset without its
  // import album row is also answered as not existing.
  if (common::IsErrNoRows(err)) return common::ErrNotExistAsset;
  if (foreign) {
    // The owner id goes to the log alone; the caller gets a fixed error without it.
    logger::Std().Warnf("asset %d requested by user %d: %s", assetID, userID, err.Text());
    return common::ErrAssetNotExistForUser;
  }
  return err;
}

}  // namespace

common::Result<AssetPath> FindAssetPath(dbx::Tx& tx, int64_t userID, int64_t assetID) {
  // Permission 0 keeps the look-up from creating day folders, so it fits a read step;
  // MakeAssetPreview gets the real permission later.
  return findAssetPath(tx, userID, assetID, 0);
}

common::Error CheckMasterExists(int64_t assetID, const std::string& masterPath) {
  auto exists = common::IsFileExist(masterPath);
  if (!exists) return exists.error();
  if (!*exists) {
    logger::Std().Warnf("unable to locate asset %d's original file: %s", assetID, masterPath);
    return common::ErrNotExistMaster;
  }
  return {};
}

common::Result<std::string> MakeAssetPreview(const common::Context& ctx, const AssetPath& files,
                                             uint64_t width, uint64_t height,
                                             std::optional<int> codec, types::PreviewRunner* runner,
                                             uint32_t dirPerm, const ExistingPreview& existing) {
  // Without a codec only the name of a video's clip.
  if (!codec) {
    // The clip's name is only put together, not checked on disk: base 20200105_12 with 640 and 0
    // gives 20200105_12_640_0.mp4, which may not exist yet.
    if (!ext::IsVideoExtID(files.ExtID)) return std::string();
    return common::PathJoin(files.PreviewDir,
                            fmt::format("{}_{}_{}.mp4", files.BaseName, width, height));
  }
  auto codecText = ext::GetExtString(*codec);
  if (!codecText) return codecText.error();

  // No size: the master converted whole.
  if (width == 0 && height == 0) {
    std::string out = common::PathJoin(files.PreviewDir, files.BaseName + "." + *codecText);
    if (auto e = XcodeImage(ctx, files.MasterPath, out, dirPerm); e.Failed()) return e;
    return out;
  }

  // A sized preview, from the still of a live photo.
  std::string source = files.MasterPath;
  // The master of a live photo is an archive, so the picture beside it is the source:
  // 20200105_12.zip loses its extension and is looked up as 20200105_12_image.jpg, then .heic.
  if (files.ExtID == ext::kLivePhotoExtID) {
    auto still = findLivePhotoImageFile(std::string(ext::TrimExt(files.MasterPath)));
    if (!still) return still.error();
    source = std::move(*still);
  }
  // Tested only here, because the clip name and the whole conversion above work without a runner.
  if (runner == nullptr) return common::Errorf("no preview runner to make %s", files.PreviewDir);
  types::PreviewRequest req;
  req.Width = width;
  req.Height = height;
  req.MasterPath = std::move(source);
  req.PreviewPath = files.PreviewDir;
  // At most one of the two flags is set; with any other codec text, such as jpg, both stay false.
  req.GenVideo = *codecText == "mp4";
  req.IsWebp = !req.GenVideo && *codecText == "webp";
  // The name is derived from the request, so its fields must be filled before this point or
  // `existing` would be asked about another file.
  if (existing) {
    std::string path = req.MkPreviewFileName().first;
    if (existing(path)) return path;
  }
  return runner->GeneratePreviewByPath(ctx, dirPerm, req);
}

common::Result<MasterPreviewPath> GetAssetMasterPreviewPath(
    const common::Context& ctx, dbx::DB& db, int64_t userID, int64_t assetID, uint64_t width,
    uint64_t height, std::optional<int> codec, types::PreviewRunner* runner, uint32_t dirPerm) {
  // The row and its paths, in a read step.
  AssetPath files;
  // `files` is filled inside the step and used only after it has succeeded, which keeps slow file
  // work and preview making away from the database connection.
  if (auto e = db.InRead(ctx,
                         [&](const common::Context& c, dbx::Tx& tx) {
                           auto found = findAssetPath(tx, userID, assetID, dirPerm);
                           if (!found) return found.error();
                           files = std::move(*found);
                           return common::Error();
                         });
      e.Failed()) {
    return e;
  }
  // After the step: the master must be there, then the preview.
  if (auto e = CheckMasterExists(assetID, files.MasterPath); e.Failed()) return e;
  auto preview = MakeAssetPreview(ctx, files, width, height, codec, runner, dirPerm);
  if (!preview) return preview.error();
  return MasterPreviewPath{std::move(files.MasterPath), std::move(*preview)};
}

}  // namespace dirod::asset
