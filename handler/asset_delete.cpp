// DELETE /asset/{assetID} and DELETE /asset: deleting one asset, or a list with a result per
// item (asset_delete.h).
#include "handler/asset_delete.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "common/album/album.h"
#include "common/asset/lookup.h"
#include "common/asset/memdb.h"
#include "common/asset/metadata.h"
#include "common/asset/store.h"
#include "common/errors.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/share/share.h"
#include "handler/cors.h"
#include "handler/handler.h"
#include "handler/request_body.h"

namespace dirod::handler {

using common::Error;

namespace {

constexpr const char* kDeleteGeoLinks = "DELETE FROM asset_album_geo WHERE asset_id = ?";
constexpr const char* kDeleteLabelLinks = "DELETE FROM asset_album_label WHERE asset_id = ?";
constexpr const char* kDeleteCameraLinks = "DELETE FROM asset_album_camera_make WHERE asset_id = ?";
constexpr const char* kSavepoint = "SAVEPOINT delete_item";
constexpr const char* kRollbackTo = "ROLLBACK TO delete_item";
constexpr const char* kRelease = "RELEASE delete_item";

// A list item as Go's %v prints it: "{12.jpg 0 false false }".
std::string itemText(const types::DeleteAssetItem& item) {
  return fmt::format("{{{} {} {} {} {}}}", item.ID, item.Type, item.Force, item.Result,
                     item.Reason);
}

// Removes a deleted asset from the index; a failure is a warning only.
void removeFromIndex(asset::Memdb* memdb, int64_t userID, std::string_view idText,
                     types::AssetIDType idType, const std::string& shown) {
  if (memdb == nullptr) return;
  auto g = memdb->Lock();
  if (Error e = memdb->Remove(g, userID, idText, idType); e.Failed()) {
    logger::Std().Warnf("delete %s from memdb got %s", shown, e.Text());
  }
}

}  // namespace

Error deleteAssetByID(dbx::Tx& tx, asset::FileJournal& files, int64_t userID, int64_t assetID,
                      bool force, uint32_t dirPerm) {
  auto fail = [&](const char* what, const Error& e) {
    logger::Std().Warnf("while delete asset %d, %s: %s", assetID, what, e.Text());
    return e;
  };
  // 1-2. The shares it was sent in, by sender and asset: a share whose group or receiver is
  // gone must not keep the asset.
  if (Error e = share::DeleteSharesOfAsset(tx, userID, assetID); e.Failed()) {
    return fail("delete shares", e);
  }
  // 3-7. Albums, metadata, places, scene labels, camera makes.
  if (Error e = album::DeleteAssets(tx, -1, {assetID}); e.Failed()) return fail("delete album", e);
  if (Error e = asset::DeleteMetadatas(tx, assetID); e.Failed()) return fail("delete metadata", e);
  if (Error e = tx.Exec(kDeleteGeoLinks, assetID).error(); e.Failed())
    return fail("delete geo album", e);
  if (Error e = tx.Exec(kDeleteLabelLinks, assetID).error(); e.Failed())
    return fail("delete scene album", e);
  if (Error e = tx.Exec(kDeleteCameraLinks, assetID).error(); e.Failed()) {
    return fail("delete camera make album", e);
  }
  // 8. The row and, after the commit, its files.
  return asset::DeleteAsset(tx, files, userID, assetID, force, dirPerm);
}

Error deleteAsset1(const common::Context& ctx, const AssetDeletion& d, int64_t userID,
                   std::string_view idText, types::AssetIDType idType, DeleteOptions opts) {
  Error err = asset::InQueryWithFiles(
      d.db, ctx, [&](const common::Context& c, dbx::Tx& tx, asset::FileJournal& files) -> Error {
        auto id = asset::NormalizeAssetID(tx, userID, idText, idType);
        if (!id) {
          logger::Std().Warnf("while delete asset %s, normalize asset ID: %s", idText,
                              id.error().Text());
          return id.error();
        }
        if (Error e = deleteAssetByID(tx, files, userID, id->ID, opts.force, d.dirPerm);
            e.Failed()) {
          logger::Std().Warnf("while delete asset %s from DB and file system: %s", idText,
                              e.Text());
          if (opts.tolerateMissingFiles &&
              e.Text().find("no such file or directory") != std::string::npos) {
            return Error();
          }
          return e;
        }
        return Error();
      });
  if (err.Failed()) return err;
  removeFromIndex(d.memdb, userID, idText, idType, std::string(idText));
  return {};
}

Error deleteAssets(const common::Context& ctx, const AssetDeletion& d, int64_t userID,
                   types::DeleteAssetItems& items) {
  const std::vector<types::DeleteAssetItem> asked =
      items.List.value_or(std::vector<types::DeleteAssetItem>{});
  std::vector<types::DeleteAssetItem> done;
  // One journal for the step; a failed item gives up its own part of it (UndoTo its mark) as
  // its savepoint gives up its rows.
  Error err = asset::InQueryWithFiles(
      d.db, ctx, [&](const common::Context& c, dbx::Tx& tx, asset::FileJournal& files) -> Error {
        done = asked;  // afresh when the step runs again
        for (types::DeleteAssetItem& item : done) {
          if (Error e = tx.Exec(kSavepoint).error(); e.Failed()) return e;
          const size_t mark = files.Mark();
          Error e;
          auto id = asset::NormalizeAssetID(tx, userID, item.ID, item.Type);
          if (!id) {
            e = id.error();
          } else {
            e = deleteAssetByID(tx, files, userID, id->ID, item.Force, d.dirPerm);
          }
          if (e.IsNone()) {
            if (Error rel = tx.Exec(kRelease).error(); rel.Failed()) return rel;
            item.Result = true;
            continue;
          }
          logger::Std().Warnf("delete %s from real db got: %s", itemText(item), e.Text());
          (void)files.UndoTo(mark);
          if (Error back = tx.Exec(kRollbackTo).error(); back.Failed()) return back;
          if (Error rel = tx.Exec(kRelease).error(); rel.Failed()) return rel;
          item.Result = false;
          item.Reason = e.Text();
        }
        return Error();
      });
  if (err.Failed()) return err;
  for (const types::DeleteAssetItem& item : done) {
    if (item.Result) removeFromIndex(d.memdb, userID, item.ID, item.Type, itemText(item));
  }
  items.List = std::move(done);
  return {};
}

Error Handler::deleteAsset1(int64_t userID, std::string_view idText, types::AssetIDType idType,
                            DeleteOptions opts) {
  AssetDeletion d{*db, conf.UseMemdb ? memdb.get() : nullptr, conf.FolderPerm};
  return handler::deleteAsset1(gCtx, d, userID, idText, idType, opts);
}

// DELETE /asset/{assetID}: "byhash" names the asset by its hash, "force" removes the master
// instead of moving it into the trash.
void Handler::deleteAsset(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const auth::Identity& me = IdentityOf(w);
  if (Error err = homeDiskError(me.UserName()); err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  const auto& q = r.Query();
  const types::AssetIDType idType =
      q.Get("byhash").empty() ? types::AssetIDTypeName : types::AssetIDTypeHash;
  ReplyEmpty(
      w, deleteAsset1(me.UserID(), r.Var("assetID"), idType, {.force = !q.Get("force").empty()}));
}

// DELETE /asset: a list, each item with its result.
void Handler::deleteAssetByJSON(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const auth::Identity& me = IdentityOf(w);
  if (Error err = homeDiskError(me.UserName()); err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  types::DeleteAssetItems items;
  if (!DecodeBody(w, r, &items)) return;
  AssetDeletion d{*db, conf.UseMemdb ? memdb.get() : nullptr, conf.FolderPerm};
  Error err = deleteAssets(gCtx, d, me.UserID(), items);
  ReplyBody(w, err, items);
}

}  // namespace dirod::handler
