// Deleting assets: everything that points at an asset goes before the asset itself, in one
// database step, and its files follow the commit.
//
// The cascade (deleteAssetByID), in this order inside the caller's step: the shares the owner
// sent of it (whatever became of their group or receiver), its album rows, its metadata in every
// category table, its links to places (asset_album_geo), to scene labels (asset_album_label) and
// to camera makes (asset_album_camera_make), then asset::DeleteAsset: the row, and through the
// step's file journal its previews (removed) and its master (to the trash day folder, or removed
// with `force`). The file work is done only once the step has committed and is kept on disk
// until it is done, so a daemon killed after the commit completes it at its next start, and a
// step that does not commit leaves every file and row as it was (asset/journal.h).
//
// Thread safety: no state of its own; any thread. The index lock is taken only for each
// removal from the index, after the commit.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/asset/journal.h"
#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/types/types.h"

namespace dirod::asset {
class Memdb;
}

namespace dirod::handler {

// Inside a step: the cascade for asset `assetID` of `userID` (see the top of this file). The
// first failing step logs its warning ("while delete asset %d, ...") and ends the cascade with
// its failure; the caller's rollback then undoes the rows, and the journal's undo forgets the
// file work.
common::Error deleteAssetByID(dbx::Tx& tx, asset::FileJournal& files, int64_t userID,
                              int64_t assetID, bool force, uint32_t dirPerm);

// What deleteAsset1 works with: the database, the index (null when the daemon runs without it)
// and the permission of the trash folders it makes.
struct AssetDeletion {
  dbx::DB& db;
  asset::Memdb* memdb = nullptr;
  uint32_t dirPerm = 0750;
};

// How deleteAsset1 deletes.
struct DeleteOptions {
  bool force = false;                 // the master is removed rather than moved to the trash
  bool tolerateMissingFiles = false;  // a cascade failure for a missing file counts as success
};

// The whole deletion of one asset of `userID`, named by `idText` (a hash when `idType` is 1,
// else an asset name or bare id), in its own step, then its removal from the index (a failure
// there is a warning only: "delete %s from memdb got %v"). With `tolerateMissingFiles` (the
// maintenance of assets whose files are gone) a cascade failure whose text holds "no such file
// or directory" counts as success, and what the cascade did before it is committed. Failures:
// the reference's (ErrAssetNotExistForUser, the parse error of a name), the cascade's, the
// step's.
common::Error deleteAsset1(const common::Context& ctx, const AssetDeletion& d, int64_t userID,
                           std::string_view idText, types::AssetIDType idType, DeleteOptions opts);

// Deletes the items of `items` in one step, each all or nothing (a savepoint, and its own part
// of the step's file journal): a deleted item gets Result true, a failed one Result false and
// Reason its failure's text (warning "delete %v from real db got: %v"), and never affects the
// others. After the commit the deleted items leave the index. The step's own failure (a savepoint
// or the commit) is returned and then nothing is deleted.
common::Error deleteAssets(const common::Context& ctx, const AssetDeletion& d, int64_t userID,
                           types::DeleteAssetItems& items);

}  // namespace dirod::handler
