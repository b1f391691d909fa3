// The label routes: the labels with their use counts, labels of the caller's own, and links of
// the caller's assets to a label made and removed by hand (confidence 100).
//
// Labels are shared by all users and counted over all users; only the caller's assets are ever
// linked, unlinked or listed. Links go only to labels that exist.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "common/asset/labels.h"
#include "common/asset/lookup.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/strings.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

namespace {

constexpr std::string_view kLabelExistsSQL = "SELECT id FROM label WHERE id = ?";

// An empty body fails as a stream decoder fails on it.
bool blank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string bracketed(const std::vector<std::string>& items) {
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

// The {id} route variable and the body's list of asset references; false after replying the
// failure.
bool labelRequest(ResponseWriter& w, Request& r, int64_t* labelID, std::vector<std::string>* refs) {
  auto id = common::Atoi(r.Var("id"));
  if (!id) {
    common::WriteError(w, id.error());
    return false;
  }
  *labelID = *id;
  auto raw = httpd::ReadAll(r);
  if (!raw) {
    common::WriteError(w, raw.error());
    return false;
  }
  if (blank(*raw)) {
    common::WriteError(w, Error::New("EOF"));
    return false;
  }
  auto list = json::Unmarshal<std::vector<std::string>>(*raw);
  if (!list) {
    common::WriteError(w, list.error());
    return false;
  }
  *refs = std::move(*list);
  return true;
}

// A body that names no asset: nothing to check, nothing to change.
Error noReferences() { return Error::New("no asset references given"); }

void replyEmpty(ResponseWriter& w, const Error& err) {
  if (err) {
    common::WriteError(w, err);
    return;
  }
  common::WriteBodyEmpty(w);
}

}  // namespace

void Handler::listAssetLabels(ResponseWriter& w, Request& r) {
  std::vector<types::AssetLabel> out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto l = asset::ListLabels(ctx, tx);
    if (!l) return l.error();
    out = std::move(*l);
    return Error();
  });
  if (err) {
    common::WriteError(w, err);
    return;
  }
  common::WriteBody(w, out);
}

void Handler::addAssetLabel(ResponseWriter& w, Request& r) {
  auto raw = httpd::ReadAll(r);
  if (!raw) {
    common::WriteError(w, raw.error());
    return;
  }
  if (blank(*raw)) {
    common::WriteError(w, Error::New("EOF"));
    return;
  }
  auto dom = json::Parse(*raw);
  if (!dom) {
    common::WriteError(w, dom.error());
    return;
  }
  if (dom->is_null()) {  // no label at all
    common::WriteError(w, common::ErrBadRequest);
    return;
  }
  auto label = types::AssetLabel::fromJson(*dom);
  if (!label) {
    common::WriteError(w, label.error());
    return;
  }
  int64_t id = 0;
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto n = asset::CreateLabel(ctx, tx, *label);
    if (!n) return n.error();
    id = *n;
    return Error();
  });
  if (err) {
    common::WriteError(w, err);
    return;
  }
  common::WriteBody(w, id);
}

void Handler::listAssetsInLabel(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  auto id = common::Atoi(r.Var("id"));
  if (!id) {
    common::WriteError(w, id.error());
    return;
  }
  std::vector<types::AssetNameConfidence> out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto l = asset::ListAssetsInLabel(ctx, tx, user, *id);
    if (!l) return l.error();
    out = std::move(*l);
    return Error();
  });
  if (err) {
    common::WriteError(w, err);
    return;
  }
  common::WriteBody(w, out);
}

void Handler::addAssetsInLabel(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  int64_t labelID = 0;
  std::vector<std::string> refs;
  if (!labelRequest(w, r, &labelID, &refs)) return;
  replyEmpty(w, db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    if (refs.empty()) return noReferences();
    // A link to a label that no row names would be a link to nothing.
    int64_t found = 0;
    if (Error e = tx.QueryRow(kLabelExistsSQL, labelID).Scan(found)) {
      return common::IsErrNoRows(e) ? common::ErrBadRequest : e;
    }
    auto ids = asset::ValidateAssetIDs(ctx, tx, user, refs);
    if (!ids) return ids.error();
    if (!ids->NotFound.empty()) {
      return common::Errorf("assets %s not exist", bracketed(ids->NotFound));
    }
    return asset::AddAssetsInLabel(ctx, tx, labelID, ids->Found);
  }));
}

void Handler::deleteAssetsFromLabel(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  int64_t labelID = 0;
  std::vector<std::string> refs;
  if (!labelRequest(w, r, &labelID, &refs)) return;
  replyEmpty(w, db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    if (refs.empty()) return noReferences();
    auto ids = asset::ValidateAssetIDs(ctx, tx, user, refs);
    if (!ids) return ids.error();
    if (!ids->NotFound.empty()) {
      logger::Std().Warnf("while deleting assets %s from album %d, found not exist IDs: %s",
                          bracketed(refs), labelID, bracketed(ids->NotFound));
      return common::ErrBadRequest;
    }
    return asset::RemoveLabelForAssets(ctx, tx, labelID, ids->Found);
  }));
}

void Handler::getAssetLabels(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  auto id = common::Atoi(r.Var("assetID"));
  if (!id) {
    common::WriteError(w, id.error());
    return;
  }
  std::vector<types::AssetLabelConfidence> out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto ids = asset::ValidateAssetIDs(ctx, tx, user, {std::to_string(*id)});
    if (!ids) return ids.error();
    if (ids->Found.empty()) return Error();
    auto l = asset::ListLabelsForAsset(ctx, tx, *id);
    if (!l) return l.error();
    out = std::move(*l);
    return Error();
  });
  if (err) {
    common::WriteError(w, err);
    return;
  }
  common::WriteBody(w, out);
}

}  // namespace dirod::handler
