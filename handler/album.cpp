// The album routes: list, create, change, merge and delete the caller's albums, page through
// an album, put assets into it and take them out, and list the albums that hold one asset.
//
// Each route parses its request, runs its work in one database step (a read step for the
// listings) with the functions of common/album, and replies. Clients never give an album the
// importer's author: that author marks the albums whose titles name folders outside the store.
#include "common/album/album.h"

#include <map>
#include <string>
#include <vector>

#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/json/json.h"
#include "common/reply.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "handler/handler.h"
#include "handler/request_body.h"

namespace dirod::handler {

using common::Error;

namespace {

// Assets per page of GET /album/{id}/assets.
constexpr int64_t kAlbumPageSize = 100;

// The body of POST /album/merge.
struct mergeAlbumRequest {
  std::string Title;
  std::vector<int64_t> AlbumIDs;

  static common::Result<mergeAlbumRequest> fromJson(const nlohmann::json& j) {
    mergeAlbumRequest m;
    json::Binder b(j, "handler.mergeAlbumRequest");
    b.Bind("Title", m.Title).Bind("AlbumIDs", m.AlbumIDs);
    return b.Done(std::move(m));
  }
};

// The first check of a change to an album's assets: the caller's album, and a list that
// names at least one asset.
Error checkAlbumAssets(dbx::Tx& tx, int64_t user, int64_t albumID,
                       const std::vector<std::string>& refs) {
  // Ownership comes before the empty-list test, so its failure is the one reported when both
  // apply. Both asset routes call this inside their step, because the AddAssets or DeleteAssets
  // call that ends it gets the album ID without the user.
  if (Error e = album::ValidateAlbumUser(tx, user, albumID); e.Failed()) return e;
  if (refs.empty()) return NoReferences();
  return Error();
}

}  // namespace

// The step fills the list only on success, and ReplyBody receives the error beside it. The
// caller's ID comes from the identity held with the response writer and goes into the lookup
// together with the asset reference.
void Handler::getAssetAlbums(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  const std::string ref = r.Var("assetID");
  album::Albums out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto albums = album::ListAlbumsByAssetID(tx, user, ref);
    if (!albums) return albums.error();
    out.Albums = std::move(*albums);
    return Error();
  });
  ReplyBody(w, err, out);
}

void Handler::listAlbums(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  album::Albums out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto albums = album::ListAlbums(tx, user);
    if (!albums) return albums.error();
    out = std::move(*albums);
    return Error();
  });
  ReplyBody(w, err, out);
}

void Handler::createAlbum(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  // 1.-2. The body over an album of the request's time.
  album::Album base;
  // Both times start equal and in UTC, and the body is then read over them. A successful reply
  // doesn't show these values but the times read back after the insert.
  base.CreateTime = common::FormatZuvi(common::Time::Now().UTC());
  base.LastModifiedTime = base.CreateTime;
  nlohmann::json dom;
  // On false the route returns at once and leaves the error reply to ParseBody; DecodeBody, VarID
  // and IDAndReferences are used the same way in the other routes.
  if (!ParseBody(w, r, &dom)) return;
  auto a = album::Album::fromJsonOver(dom, std::move(base));
  if (!a) {
    common::WriteError(w, a.error());
    return;
  }
  // Tested before the database step opens, so a refused author inserts nothing.
  if (Error e = album::CheckClientAuthor(*a); e.Failed()) {
    common::WriteError(w, e);
    return;
  }
  // 3. The insert, and the times it stored.
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto id = album::CreateAlbum(tx, user, *a);
    if (!id) return id.error();
    // Reads the stored times inside the same step, so the reply matches the row just inserted. The
    // album takes its ID and times only after both calls have succeeded.
    auto times = album::GetAlbumTimes(tx, *id);
    if (!times) return times.error();
    a->ID = *id;
    a->CreateTime = std::move(times->first);
    a->LastModifiedTime = std::move(times->second);
    return Error();
  });
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  // 4.
  common::WriteBody(w, *a);
}

void Handler::updateAlbum(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  album::Album a;
  if (!DecodeBody(w, r, &a)) return;
  ReplyEmpty(w, db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    return album::UpdateAlbum(tx, user, a);
  }));
}

void Handler::deleteAlbums(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  std::vector<int64_t> ids;
  if (!DecodeBody(w, r, &ids)) return;
  ReplyEmpty(w, db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    // One step covers the whole list: the first failure ends the loop and fails the step, so no
    // deletion is kept. For 3, 4, 5 with 4 failing, 3 stays as well and 5 is not tried. An empty
    // list succeeds and changes nothing.
    for (int64_t id : ids) {
      if (Error e = album::DeleteAlbum(tx, user, id); e.Failed()) return e;
    }
    return Error();
  }));
}

void Handler::mergeAlbum(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  mergeAlbumRequest m;
  if (!DecodeBody(w, r, &m)) return;
  // The whole merge is a single step, so a failure leaves the albums as they were.
  ReplyEmpty(w, db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    return album::MergeAlbum(tx, m.Title, user, m.AlbumIDs);
  }));
}

void Handler::deleteAlbum(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  int64_t id = 0;
  if (!VarID(w, r, "id", &id)) return;
  ReplyEmpty(w, db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    return album::DeleteAlbum(tx, user, id);
  }));
}

void Handler::listAlbumAssetsSummary(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  int64_t id = 0;
  if (!VarID(w, r, "id", &id)) return;
  int64_t total = 0;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    // GetTotalAssets takes no user, so this check is what ties the count to the caller's album.
    if (Error e = album::ValidateAlbumUser(tx, user, id); e.Failed()) return e;
    auto n = album::GetTotalAssets(tx, id);
    if (!n) return n.error();
    total = *n;
    return Error();
  });
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  // The total travels in a header and the route writes no body. For an album of 250 assets the
  // value is 250, which a client can turn into three pages of 100 for listAlbumAssets.
  w.Header().Set("X-Total-Count", std::to_string(total));
  w.WriteHeader(200);
}

void Handler::listAlbumAssets(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  int64_t id = 0;
  if (!VarID(w, r, "id", &id)) return;
  // 1.-2. The query keys.
  const bool withHash = r.Query().Has("hash");
  // A missing or empty page means 0; text that Atoi rejects is answered with its error before any
  // database work.
  int64_t page = 0;
  if (const std::string p = r.Query().Get("page"); !p.empty()) {
    auto n = common::Atoi(p);
    if (!n) {
      common::WriteError(w, n.error());
      return;
    }
    page = *n;
  }
  // 3.
  std::vector<std::string> names;
  std::vector<types::AssetName> pairs;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    if (Error e = album::ValidateAlbumUser(tx, user, id); e.Failed()) return e;
    // Only the presence of the hash key counts, so hash=0 selects this branch too. The flag
    // decides the listing call here and, after the step, which of the two lists is written; the
    // other stays empty.
    if (withHash) {
      auto l = album::ListAssets(tx, id, page, kAlbumPageSize);
      if (!l) return l.error();
      pairs = std::move(*l);
    } else {
      auto l = album::ListAssetIDs(tx, id, page, kAlbumPageSize);
      if (!l) return l.error();
      names = std::move(*l);
    }
    return Error();
  });
  // 4.
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  if (withHash) {
    common::WriteBody(w, pairs);
  } else {
    common::WriteBody(w, names);
  }
}

void Handler::addAssetsInAlbum(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  int64_t id = 0;
  std::vector<std::string> refs;
  if (!IDAndReferences(w, r, &id, &refs)) return;
  ReplyEmpty(w, db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    // 1.
    if (Error e = checkAlbumAssets(tx, user, id, refs); e.Failed()) return e;
    // 2.-3.
    auto found = AssetsToAdd(tx, user, refs);
    if (!found) return found.error();
    // 4.
    std::map<int64_t, std::string> assets;
    // The map keeps one entry per asset, so IDs 7, 7, 9 give two. Each value is an empty string.
    for (int64_t a : *found) assets.emplace(a, "");
    return album::AddAssets(tx, id, assets);
  }));
}

// The album ID goes into AssetsToRemove as well, unlike AssetsToAdd, and then limits DeleteAssets
// to this album; deleteAssetByID passes -1 in its place to clear an asset's rows in all albums.
void Handler::deleteAssetsFromAlbum(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  int64_t id = 0;
  std::vector<std::string> refs;
  if (!IDAndReferences(w, r, &id, &refs)) return;
  ReplyEmpty(w, db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    // 1.
    if (Error e = checkAlbumAssets(tx, user, id, refs); e.Failed()) return e;
    // 2.-3.
    auto found = AssetsToRemove(tx, user, refs, id);
    if (!found) return found.error();
    // 4.
    return album::DeleteAssets(tx, id, *found);
  }));
}

}  // namespace dirod::handler
