// Where the files of an asset lie, found from its database row.
//
// Folders of one user, HOME being the user's home folder (user::GetHomedir), YYYY the year
// unpadded, MM and DD in two digits:
//   HOME/Photos/master/YYYY/MM/DD       master day folder    (GetUserPhotoMasterPreviewDirCreate)
//   HOME/Photos/preview/YYYY/MM/DD      preview day folder   (same, second result)
//   HOME/Photos/dirodTrash/YYYY/MM/DD   trash day folder     (GetUserPhotoTrashDir)
//   HOME/.dirodTemp                     partial uploads      (GetUploadDir)
// The day folders of an asset are those of the `year`, `month` and `day` columns of its row.
// Every file of an asset in the store starts with its base name "%d%02d%02d_%d" of the row's
// year, month, day and id (20200105_12):
//   master        master day folder   BASE.EXT                 20200105_12.jpg / 20200105_12.zip
//   still         master day folder   BASE_image.jpg|.heic     20200105_12_image.heic
//   preview       preview day folder  BASE_W_H.jpg|webp|png|mp4 20200105_12_640_0.webp
//   transcode     preview day folder  BASE.CODEC               20200105_12.webp
//   trash copy    trash day folder    the master's name
// An asset whose status has bit 0 set (AssetStatusExternal) keeps its master where an import
// found it: its import album's `title` (a folder) joined with the `orig_filename` of its
// `asset_album` row, resolved by album::GetImportMasterPath (inside the mount directory,
// outside every user's folders, else ErrNotExistMaster); its previews lie in its preview day
// folder like all others.
//
// Paths are made only from row values (integers) and from SHA-1 texts that ValidateSHA1 has
// accepted; nothing here makes a path from any other outside text.
//
// The database operations run inside the caller's step (dbx::DB::InQuery or InRead) with its
// transaction and open none themselves, except GetAssetMasterPreviewPath, which runs one read
// step of its own and makes previews only after it; none takes a lock or keeps state. As a side
// effect they create the asset's day folders when the folder permission is not 0 (the folders
// stay). Existence tests follow symbolic links (common::IsFileExist); files are opened with
// OpenNoFollow.
//
// Thread safety: no state; call from any thread (a Tx only on its step's thread).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/files.h"
#include "common/types/asset.h"

namespace dirod::asset {

// ---- Names and validation ----------------------------------------------------------------------

// The folder of partial uploads below a home folder.
inline constexpr std::string_view kUploadDirName = ".dirodTemp";
// The suffix of a live photo's still before its extension.
inline constexpr std::string_view kLivePhotoImageSuffix = "_image";

// True when `sha1` is exactly 40 hexadecimal digits (either case).
bool IsValidSHA1(std::string_view sha1);
// No error when IsValidSHA1, else common::ErrBadRequest itself.
common::Error ValidateSHA1(std::string_view sha1);

// HOME/.dirodTemp.
std::string GetUploadDir(std::string_view home);
// HOME/.dirodTemp/SHA1, the partial-upload file of an upload; a `finalSHA` that is not 40 hex
// digits fails with ErrBadRequest and no path.
common::Result<std::string> getCachedFilename(std::string_view home, std::string_view finalSHA);

// The base name "%d%02d%02d_%d": (2020, 1, 5, 12) gives "20200105_12".
std::string MkAssetBaseName(int year, int month, int day, int64_t assetID);

// True when `fileName` (a bare name) is one of the preview files of the asset with base name
// `baseName`: it starts with the base name followed by "_" or "." (20200105_12_640_0.webp and
// 20200105_12.webp belong to 20200105_12; 20200105_123_640_0.webp does not).
bool IsAssetPreviewFile(std::string_view fileName, std::string_view baseName);

// The integer before the first "." of an asset name (the whole text without a "."), read with
// common::Atoi: "12.jpg" and "12" give 12; "abc.jpg" and "" fail with Atoi's failure.
common::Result<int64_t> ParseAssetID(std::string_view name);

// FOLDER/BASE_image; the caller appends the still's extension.
std::string MkImageNameFromLivePhoto(std::string_view folder, std::string_view baseName);

// The still of a live photo whose master path without extension is `pathNoExt`: PATH_image.jpg
// if it exists (a failing look-up counts as absence), else PATH_image.heic if it exists (a
// failing look-up is returned), else "live photo %s hasn't master image file" with the path.
common::Result<std::string> findLivePhotoImageFile(const std::string& pathNoExt);

// ---- Opening files
// -------------------------------------------------------------------------------

// open(2) of `path` with `flags` | O_NOFOLLOW | O_CLOEXEC and, when creating, `perm` (less the
// creation mask). A symbolic link as the last element is refused ("open PATH: too many levels
// of symbolic links"); links in the folders above are followed (home folders may lie on
// linked mounts). Failures read "open PATH: reason".
common::Result<common::File> OpenNoFollow(const std::string& path, int flags, uint32_t perm = 0);

// ---- Paths from the asset row
// --------------------------------------------------------------------

// What getassetpath finds.
struct AssetPath {
  std::string MasterPath;  // in the master day folder, or the outside file of an import
  std::string PreviewDir;  // preview day folder
  std::string BaseName;
  int ExtID = 0;
};

// Reads `year`, `month`, `day`, `user_id`, `ext_id`, `status` of asset `assetID` (the SQL
// no-rows error when missing), refuses another owner when `userID` is not 0 (the error
// "Asset user belongs to %d, but request user is %d", row owner first), fetches the owner's home,
// makes (and with a non-zero `dirPerm` creates) the day folders and builds the master path: for
// status bit 0 from the import album by album::GetImportMasterPath (the no-rows error when there
// is no such row, ErrNotExistMaster when its path does not resolve where it may), otherwise
// master day folder / BASE.EXT (a failing GetExtString is returned). Failures are returned as
// they come.
common::Result<AssetPath> getassetpath(dbx::Tx& tx, int64_t userID, int64_t assetID,
                                       uint32_t dirPerm);

// What getassetpathAndTrashPath finds: the three day folders themselves.
struct AssetTrashPath {
  std::string MasterDir;
  std::string PreviewDir;
  std::string TrashDir;
  std::string BaseName;
  int ExtID = 0;
  int Status = 0;
};

// The variant for deleting: the home of `userID` (no owner test: the caller resolved the id for
// this user), the row's `year`, `month`, `day`, `ext_id`, `status` by id (the no-rows error when
// missing), the master and preview day folders as getassetpath makes them and the trash day
// folder made with GetUserPhotoTrashDir (which creates HOME/Photos/dirodTrash and the day
// folder). No import album, no extension text.
common::Result<AssetTrashPath> getassetpathAndTrashPath(dbx::Tx& tx, int64_t userID,
                                                        int64_t assetID, uint32_t dirPerm);

// What GetAssetMasterPreviewPath finds.
struct MasterPreviewPath {
  std::string MasterPath;
  std::string PreviewPath;  // empty when the kind has no preview (see below)
};

// The entry of the download, preview, share, thumbnail and metadata routes for a caller that
// needs nothing else from the database. Previews are never made inside a database step: the
// row is read in one read step (db.InRead), and the files are looked at and made after it.
//  1. In the step: getassetpath (which makes the day folders with a non-zero `dirPerm`); a
//     no-rows failure becomes common::ErrNotExistAsset. An asset of another user (userID not
//     0) is logged at warning level with the owner id and answered with
//     common::ErrAssetNotExistForUser, so that the owner never reaches a reply. Other failures
//     are returned as they came.
//  2. After the step: CheckMasterExists.
//  3. MakeAssetPreview with the same size, codec, runner and permission.
common::Result<MasterPreviewPath> GetAssetMasterPreviewPath(
    const common::Context& ctx, dbx::DB& db, int64_t userID, int64_t assetID, uint64_t width,
    uint64_t height, std::optional<int> codec, types::PreviewRunner* runner, uint32_t dirPerm);

// The halves of GetAssetMasterPreviewPath for callers that find the asset in a step of their
// own (dbx::DB::InRead) and touch the file system only after it:
//  - FindAssetPath, inside the step: step 1, reading the database only (no folder is made, no
//    file looked up);
//  - CheckMasterExists, after the step: the master must exist (following links): else warning
//    "unable to locate asset %d's original file: %s" and common::ErrNotExistMaster; another
//    look-up failure is returned;
//  - MakeAssetPreview, after the step.
common::Result<AssetPath> FindAssetPath(dbx::Tx& tx, int64_t userID, int64_t assetID);
common::Error CheckMasterExists(int64_t assetID, const std::string& masterPath);

// Answers true to take a sized preview that is there already at the given path as it is, so the
// runner is not asked (a caller that opens it once to send it); false goes on to the runner.
using ExistingPreview = std::function<bool(const std::string& previewPath)>;

// The one way a preview is made on request, after the database step that found `files` (never
// inside one): the path of the asset's preview for `codec` (an extension id; its text by
// GetExtString, whose failure is returned):
//  - width or height not 0: `runner`->GeneratePreviewByPath makes or finds the preview of that
//    size (source: the master, for a live photo its still, whose absence fails as
//    findLivePhotoImageFile says), video for "mp4", WebP for "webp"; its path and failure are
//    the result. `existing`, when given, is asked first with the preview's path. A null runner
//    fails with "no preview runner to make %s" and the preview folder.
//  - both 0: the same-size transcode PREVIEWDIR/BASE.CODECTEXT made by XcodeImage.
//  - no codec: nothing is made or looked up: for video ids the clip name
//    PREVIEWDIR/BASE_W_H.mp4, for every other kind "".
// The sizes are used as given: a client's size is capped (preview::CapRequestedSize) before.
common::Result<std::string> MakeAssetPreview(const common::Context& ctx, const AssetPath& files,
                                             uint64_t width, uint64_t height,
                                             std::optional<int> codec, types::PreviewRunner* runner,
                                             uint32_t dirPerm,
                                             const ExistingPreview& existing = nullptr);

}  // namespace dirod::asset
