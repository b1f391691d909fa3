// The `asset` table and the file work that goes with its rows: creating, importing and moving
// assets into the dated master folders, deleting (to the trash or for good), re-dating and
// status updates.
//
// Every operation runs inside the caller's database step (dbx::DB::InQuery) with its open
// transaction and opens none itself; statements take bound parameters only. The in-memory index
// (Memdb) is not touched here: the callers bring it in step after their step has committed.
//
// Files and rollback. A file change that belongs with a row must not be lost or orphaned when
// the step rolls back, is run again or is cut short by a killed process, so every operation that
// moves or removes files takes the step's FileJournal (journal.h), names the row the work
// belongs to (FileJournal::BelongsTo) and does its file work through it: moves of a creation or
// re-date before the commit (undone when the step does not commit), the removals and the trash
// move of a deletion after it. Use InQueryWithFiles, which ties a journal to one step; the
// journal's outcome is logged, never returned as the step's failure once the database has
// committed.
//
// Ownership. An asset id is looked at only together with its owner: an id that another user
// owns is refused with common::ErrAssetNotExistForUser itself, and the owner id goes only to the
// log (warning "asset %d belongs to user %d, requested by user %d").
//
// Thread safety: no state of its own; a FileJournal belongs to one step (one thread).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/asset/journal.h"
#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/json/writer.h"
#include "common/timefmt.h"
#include "common/types/asset.h"

namespace dirod::asset {

// ---- Creating and moving ---------------------------------------------------------------------

// Inserts the row (user_id, hash, year, month, day, ext_id, device_id, latitude, longitude,
// size, status, create_time, upload_time): year, month and day of `createTime` in its own zone,
// upload_time now in UTC. The new id; the database's failure (the unique key of user and hash
// included) otherwise.
common::Result<int64_t> InsertAsset(dbx::Tx& tx, int64_t userID, int64_t deviceID, int extID,
                                    const types::Asset& asset, int64_t size, int status,
                                    const common::Time& createTime);

// What CreateAsset leaves.
struct CreatedAsset {
  // The master in its master day folder; for a live photo its still (what previews are made
  // from). Without `move` no master lies there: the caller keeps using the source.
  std::string StoredPath;
  std::string PreviewDir;  // the preview day folder
};

// Brings a new asset into the store. `asset.Date` is the creation time (its own zone picks the
// day folders); `asset.Hash`, `Latitude`, `Longitude` go into the row and `asset.Name` is set
// (12.jpg). Steps: extension text (GetExtString's failure), info line "start create asset: %s
// (%s) for user: %d from %d", the owner's home, the source's size (look-up following links;
// its failure), InsertAsset with status 0 (`move`) or 1 (not moved), the day folders with
// `dirPerm`, then with `move` moveAsset of the source to DAYFOLDER/BASE.EXT (warning "while
// copy %s, got fail: %v" and the failure), and for a live photo (extension id 0, moved or not)
// moveAsset of `srcStill` to DAYFOLDER/BASE_image plus the still's own extension (warning
// "while copy live photo image %s, got fail: %v" and the failure); info line "created asset %s:
// %s @ %d-%d-%d from %s". All file moves go through `files`.
common::Result<CreatedAsset> CreateAsset(dbx::Tx& tx, FileJournal& files, int64_t userID,
                                         int64_t deviceID, int extID, const std::string& src,
                                         const std::string& srcStill, types::Asset& asset,
                                         uint32_t dirPerm, bool move);

// Moves one file into place: a zero-length file at `dst` is removed first, an existing one is
// replaced, a rename across file systems is done by `mv` (after a warning "rename %s to %s: %s");
// then the file times are set to `t` (a failure only logs "change timestamp to %s: %v") and the
// folders are forced to disk. Failures of the look-up, removal, rename or `mv` are returned.
common::Error moveAsset(FileJournal& files, const std::string& src, const std::string& dst,
                        const common::Time& t);

// Turns an asset that an import left as a symbolic link at DAYFOLDER/BASE.EXT into a file of the
// store: reads the row of this user and hash (the no-rows error when missing), makes the day
// folder, reads the link (its failure: "readlink PATH: reason"), removes it and moves its target
// there (moveAsset). The row is not changed.
common::Error MoveAsset(dbx::Tx& tx, FileJournal& files, int64_t userID, const std::string& hash,
                        const common::Time& t, uint32_t dirPerm);

// One page of the user's assets outside every album, newest id first, and their total count.
// A row whose extension id has no text is left out of the page (warning "asset %d has invalid
// extension ID %d") but counted.
struct AssetNamePage {
  std::vector<types::AssetName> Assets;
  int64_t Total = 0;
};
common::Result<AssetNamePage> GetAssetsNotInAlbums(dbx::Tx& tx, int64_t userID, int64_t page,
                                                   int64_t limit);

// ---- Deleting, re-dating, status ---------------------------------------------------------------

// Deletes asset `assetID` of `userID`: its row, its previews (PREVIEWDIR/BASE_* and BASE.*), for
// a live photo its still (never trashed; a failure there is logged at info level "delete live
// photo's image file %s: %s"), and its master, which without `force` goes to the trash day
// folder under its own name (info line "move asset from %s to %s") and with `force` is removed.
// A master outside the store (status bit 0) stays where it is, and a missing master is no
// failure. Removals and the trash move happen after the commit (see FileJournal), so a step
// that does not commit leaves every file in place; at start-up a deletion that committed but was
// cut short is completed. The caller has removed the asset's links in other tables in the same
// step. Failures: the no-rows error (no such asset), ErrAssetNotExistForUser (another user's), the
// folder, listing, removal-check, extension and database failures.
common::Error DeleteAsset(dbx::Tx& tx, FileJournal& files, int64_t userID, int64_t assetID,
                          bool force, uint32_t dirPerm);

// Records the removal of the still of the live photo whose master path is `masterPath`: the
// still is found beside it (failure wrapped "while find live photo image file %s") and marked
// for removal after the commit (failure wrapped "while removing %s").
common::Error deleteLivephotoImage(FileJournal& files, const std::string& masterPath);

// Moves asset `assetID` of `userID` to the date (year, month, day): the creation time is moved
// by the difference between that date and its UTC date (calendar arithmetic, the 29th of
// February of a common year becoming the 1st of March; the time of day stays), the row gets the
// new time and date, and the master, a live photo's still and the previews move from the day
// folders of the row's current `year`, `month`, `day` to those of the new date under the new
// base name. The master must exist ("stat PATH: no such file or directory" otherwise, nothing
// changed; so does an asset outside the store). Still and previews that cannot be moved are
// logged at warning level ("move live photo image %s -> %s: %s", "move preview file %s -> %s:
// %s", "read preview directory %s: %s") and stay. The asset (as getAsset reads it: name, hash,
// position, device name) with its new Date. Failures: the no-rows error (no such asset or no
// device row), ErrAssetNotExistForUser (another user's), home, folder, database, rename.
common::Result<types::Asset> UpdateAssetTime(dbx::Tx& tx, FileJournal& files, int64_t userID,
                                             int64_t assetID, int year, int month, int day,
                                             uint32_t dirPerm);

// Sets year, month, day (of `t` in its own zone) and create_time of the row of this user and id.
// No matching row is no failure.
common::Error UpdateCreateTime(dbx::Tx& tx, int64_t userID, int64_t assetID, const common::Time& t);

// Sets latitude and longitude of the row of this user and id. No matching row is no failure.
common::Error UpdateGeo(dbx::Tx& tx, int64_t userID, int64_t assetID, double latitude,
                        double longitude);

// One entry of UpdateAssetsStatus's reply.
struct SetAssetStatusReply {
  int64_t Status = 0;
  common::Time AssetCreateDate;  // create_time in UTC

  void toJson(json::Writer& w) const;
};

// Sets (`set`) or clears bit `bit` (1 hidden, 3 favourite; 64 or more changes nothing) in the
// status of the user's assets named in `names` (12.jpg; the id part before the first "." counts,
// a later name with the same id part replaces an earlier one). The reply maps each name as given
// to its new status and creation time; a name whose id matches no row of this user gets no entry
// and changes nothing; an id written another way (012.jpg) is updated but gets no entry
// (warning "during id remap, unable to find %d in %v"). Failures: the database's and
// "unable to parse time %s".
common::Result<std::map<std::string, SetAssetStatusReply>> UpdateAssetsStatus(
    dbx::Tx& tx, int64_t userID, int bit, const std::vector<std::string>& names, bool set);

}  // namespace dirod::asset
