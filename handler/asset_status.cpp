// POST/DELETE /assets/hide and /assets/favorite: set or clear one status bit of the caller's
// assets, first in the asset table (one database step), then in the index.
//
// The index entry is found by asset id, whatever extension the reference was written with, on
// the day the row names (the index files every asset under its row's year, month and day), so a
// reference by bare id or with another extension changes the index exactly as it changes the
// row. The reply lists the index entries that now carry the change.
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/asset/memdb.h"
#include "common/asset/paths.h"
#include "common/asset/store.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "handler/cors.h"
#include "handler/handler.h"
#include "handler/request_body.h"

namespace dirod::handler {

using common::Error;

namespace {

// The day under which the index holds an asset: the row's own date columns.
constexpr std::string_view kAssetDaySQL =
    "SELECT year, month, day FROM asset WHERE user_id = ? AND id = ?";

struct rowDay {
  int year = 0;
  int month = 0;
  int day = 0;
};

void statusRoute(Handler& h, ResponseWriter& w, Request& r, int bit, bool set) {
  AddCORS(w.Header());
  const auth::Identity& me = IdentityOf(w);
  std::vector<std::string> names;
  if (!DecodeBody(w, r, &names)) return;
  auto changed = h.assetUpdateStatus(me.UserID(), bit, names, set);
  if (!changed) {
    common::WriteError(w, changed.error());
    return;
  }
  std::vector<types::AssetName> reply;
  reply.reserve(changed->size());
  for (types::Asset& a : *changed) reply.push_back({std::move(a.Name), std::move(a.Hash)});
  common::WriteBody(w, reply);
}

}  // namespace

void Handler::hideAssets(ResponseWriter& w, Request& r) {
  statusRoute(*this, w, r, types::AssetStatusHidden, true);
}
void Handler::unhideAssets(ResponseWriter& w, Request& r) {
  statusRoute(*this, w, r, types::AssetStatusHidden, false);
}
void Handler::setAssetsFavorite(ResponseWriter& w, Request& r) {
  statusRoute(*this, w, r, types::AssetStatusFavorite, true);
}
void Handler::unsetAssetsFavorite(ResponseWriter& w, Request& r) {
  statusRoute(*this, w, r, types::AssetStatusFavorite, false);
}

common::Result<std::vector<types::Asset>> Handler::assetUpdateStatus(
    int64_t userID, int bit, const std::vector<std::string>& names, bool set) {
  const bool indexed = conf.UseMemdb && memdb;
  std::map<std::string, asset::SetAssetStatusReply> changed;
  std::map<int64_t, rowDay> days;  // asset id -> its row's day
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    days.clear();
    auto res = asset::UpdateAssetsStatus(tx, userID, bit, names, set);
    if (!res) return res.error();
    changed = std::move(*res);
    if (!indexed) return Error();
    for (const auto& [ref, reply] : changed) {
      auto id = asset::ParseAssetID(ref);
      if (!id) continue;
      rowDay d;
      if (Error e = tx.QueryRow(kAssetDaySQL, userID, *id).Scan(d.year, d.month, d.day);
          e.Failed()) {
        if (common::IsErrNoRows(e)) continue;
        return e;
      }
      days[*id] = d;
    }
    return Error();
  });
  if (err.Failed()) return err;

  std::vector<types::Asset> out;
  if (!indexed) return out;
  auto g = memdb->Lock();
  for (const auto& [ref, reply] : changed) {
    auto id = asset::ParseAssetID(ref);
    const auto day = id ? days.find(*id) : days.end();
    std::optional<types::Asset> entry;
    if (day != days.end()) entry = memdb->ExistByID(g, userID, *id);
    if (!entry) {
      logger::Std().Warnf("failed to update asset %s status: %s", ref,
                          common::ErrAssetNotExistForUser.Text());
      continue;
    }
    auto updated =
        memdb->UpdateStatus(g, userID, day->second.year, day->second.month, day->second.day,
                            entry->Name, static_cast<int>(reply.Status));
    if (!updated) {
      logger::Std().Warnf("failed to update asset %s status: %s", ref, updated.error().Text());
      continue;
    }
    out.push_back(std::move(*updated));
  }
  return out;
}

}  // namespace dirod::handler
