// The label routes: the labels with their use counts, labels of the caller's own, and links of
// the caller's assets to a label made and removed by hand (confidence 100).
//
// Labels are shared by all users and counted over all users; only the caller's assets are ever
// linked, unlinked or listed. Links go only to labels that exist.

#include <string>
#include <vector>

#include "common/asset/labels.h"
#include "common/asset/lookup.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/reply.h"
#include "handler/handler.h"
#include "handler/request_body.h"

namespace dirod::handler {

using common::Error;

namespace {

constexpr std::string_view kLabelExistsSQL = "SELECT id FROM label WHERE id = ?";

}  // namespace

void Handler::listAssetLabels(ResponseWriter& w, Request& r) {
  std::vector<types::AssetLabel> out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto l = asset::ListLabels(tx);
    if (!l) return l.error();
    out = std::move(*l);
    return Error();
  });
  ReplyBody(w, err, out);
}

void Handler::addAssetLabel(ResponseWriter& w, Request& r) {
  nlohmann::json dom;
  if (!ParseBody(w, r, &dom)) return;
  if (dom.is_null()) {  // no label at all
    common::WriteError(w, common::ErrBadRequest);
    return;
  }
  auto label = types::AssetLabel::fromJson(dom);
  if (!label) {
    common::WriteError(w, label.error());
    return;
  }
  int64_t id = 0;
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto n = asset::CreateLabel(tx, *label);
    if (!n) return n.error();
    id = *n;
    return Error();
  });
  ReplyBody(w, err, id);
}

void Handler::listAssetsInLabel(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  int64_t id = 0;
  if (!VarID(w, r, "id", &id)) return;
  std::vector<types::AssetNameConfidence> out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto l = asset::ListAssetsInLabel(tx, user, id);
    if (!l) return l.error();
    out = std::move(*l);
    return Error();
  });
  ReplyBody(w, err, out);
}

void Handler::addAssetsInLabel(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  int64_t labelID = 0;
  std::vector<std::string> refs;
  if (!IDAndReferences(w, r, &labelID, &refs)) return;
  ReplyEmpty(w, db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    if (refs.empty()) return NoReferences();
    // A link to a label that no row names would be a link to nothing.
    int64_t found = 0;
    if (Error e = tx.QueryRow(kLabelExistsSQL, labelID).Scan(found); e.Failed()) {
      return common::IsErrNoRows(e) ? common::ErrBadRequest : e;
    }
    auto ids = AssetsToAdd(tx, user, refs);
    if (!ids) return ids.error();
    return asset::AddAssetsInLabel(tx, labelID, *ids);
  }));
}

void Handler::deleteAssetsFromLabel(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  int64_t labelID = 0;
  std::vector<std::string> refs;
  if (!IDAndReferences(w, r, &labelID, &refs)) return;
  ReplyEmpty(w, db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    if (refs.empty()) return NoReferences();
    auto ids = AssetsToRemove(tx, user, refs, labelID);
    if (!ids) return ids.error();
    return asset::RemoveLabelForAssets(tx, labelID, *ids);
  }));
}

void Handler::getAssetLabels(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  int64_t id = 0;
  if (!VarID(w, r, "assetID", &id)) return;
  std::vector<types::AssetLabelConfidence> out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto ids = asset::ValidateAssetIDs(tx, user, {std::to_string(id)});
    if (!ids) return ids.error();
    if (ids->Found.empty()) return Error();
    auto l = asset::ListLabelsForAsset(tx, id);
    if (!l) return l.error();
    out = std::move(*l);
    return Error();
  });
  ReplyBody(w, err, out);
}

}  // namespace dirod::handler
