/*
 * Moves an asset to another day in two stages: a database step that rewrites the row and moves the
 * files through the journal, then a change of the index. The `moved` asset carries the rewritten
 * values from the first stage to the second. The index comes last, so it does not show a day that
 * was rolled back.
 */
#include "common/asset/redate.h"

#include <utility>

#include "common/asset/journal.h"
#include "common/asset/lookup.h"
#include "common/asset/memdb.h"
#include "common/asset/store.h"
#include "common/logger/logger.h"

namespace dirod::asset {

using common::Error;

namespace {

// Moves the index entry of `hash` to the new day, keeping its status bits, in one locked step.
void moveIndexEntry(Memdb& memdb, int64_t user, const std::string& hash, const types::Asset& moved,
                    const NewDay& to) {
  auto g = memdb.Lock();
  int status = 0;
  // Read before Remove, which drops the entry and its status with it; without an old entry the
  // status is 0.
  if (auto old = memdb.ExistByHash(g, user, hash)) status = old->Status;
  // A failed removal is only logged, since the database step has already committed.
  if (Error e = memdb.Remove(g, user, hash, types::AssetIDTypeHash); e.Failed()) {
    logger::Std().Warnf("delete %s from memdb got %s", hash, e.Text());
    return;
  }
  (void)memdb.Insert(g, moved, user, to.year, to.month, to.day);
  (void)memdb.UpdateStatus(g, user, to.year, to.month, to.day, moved.Name, status);
}

}  // namespace

Error MoveAssetToDay(dbx::DB& db, const common::Context& ctx, Memdb* memdb, int64_t user,
                     const std::string& sha1, const NewDay& to, uint32_t folderPerm) {
  types::Asset moved;
  Error err =
      InQueryWithFiles(db, ctx, [&](const common::Context& c, dbx::Tx& tx, FileJournal& files) {
        auto id = GetAssetIDByHash(tx, user, sha1);
        if (!id) return id.error();
        auto res = UpdateAssetTime(tx, files, user, id->ID, to.year, to.month, to.day, folderPerm);
        if (!res) return res.error();
        moved = std::move(*res);
        return Error();
      });
  if (err.Failed()) return err;
  if (memdb != nullptr) moveIndexEntry(*memdb, user, sha1, moved, to);
  return {};
}

}  // namespace dirod::asset
