// The album routes: list, create, change, merge and delete the caller's albums, page through
// an album, put assets into it and take them out, and list the albums that hold one asset.
//
// Each route parses its request, runs its work in one database step (a read step for the
// listings) with the functions of common/album, and replies. Clients never give an album the
// importer's author: that author marks the albums whose titles name folders outside the store.
#include "common/album/album.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <string>
#include <vector>

#include "common/asset/lookup.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "handler/handler.h"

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

// The whole body, or the failure to read it.
common::Result<std::string> readBody(Request& r) { return httpd::ReadAll(r); }

// The body decoded as T; an empty body fails as a stream decoder fails on it.
template <class T>
common::Result<T> decode(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error::New("EOF");
  return json::Unmarshal<T>(body);
}

// A body that names no asset: nothing to check, nothing to change.
Error noReferences() { return Error::New("no asset references given"); }

// "[a b c]": the references in the form of "assets %v not exist".
std::string bracketed(const std::vector<std::string>& items) {
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

// Reads the {id} route variable; false after replying its parse failure.
bool albumID(ResponseWriter& w, Request& r, int64_t* out) {
  auto id = common::Atoi(r.Var("id"));
  if (!id) {
    common::WriteError(w, id.error());
    return false;
  }
  *out = *id;
  return true;
}

// Reads and decodes the body as T; false after replying the failure.
template <class T>
bool body(ResponseWriter& w, Request& r, T* out) {
  auto raw = readBody(r);
  if (!raw) {
    common::WriteError(w, raw.error());
    return false;
  }
  auto v = decode<T>(*raw);
  if (!v) {
    common::WriteError(w, v.error());
    return false;
  }
  *out = std::move(*v);
  return true;
}

// Replies the outcome of a step that has no value.
void replyEmpty(ResponseWriter& w, const Error& err) {
  if (err) {
    common::WriteError(w, err);
    return;
  }
  common::WriteBodyEmpty(w);
}

}  // namespace

void Handler::getAssetAlbums(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  const std::string ref = r.Var("assetID");
  album::Albums out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto albums = album::ListAlbumsByAssetID(ctx, tx, user, ref);
    if (!albums) return albums.error();
    out.Albums = std::move(*albums);
    return Error();
  });
  if (err) {
    common::WriteError(w, err);
    return;
  }
  common::WriteBody(w, out);
}

void Handler::listAlbums(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  album::Albums out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto albums = album::ListAlbums(ctx, tx, user);
    if (!albums) return albums.error();
    out = std::move(*albums);
    return Error();
  });
  if (err) {
    common::WriteError(w, err);
    return;
  }
  common::WriteBody(w, out);
}

void Handler::createAlbum(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  // 1.-2. The body over an album of the request's time.
  album::Album base;
  base.CreateTime = common::FormatZuvi(common::Time::Now().UTC());
  base.LastModifiedTime = base.CreateTime;
  auto raw = readBody(r);
  if (!raw) {
    common::WriteError(w, raw.error());
    return;
  }
  if (raw->find_first_not_of(" \t\r\n") == std::string::npos) {
    common::WriteError(w, Error::New("EOF"));
    return;
  }
  auto dom = json::Parse(*raw);
  if (!dom) {
    common::WriteError(w, dom.error());
    return;
  }
  auto a = album::Album::fromJsonOver(*dom, std::move(base));
  if (!a) {
    common::WriteError(w, a.error());
    return;
  }
  if (Error e = album::CheckClientAuthor(*a)) {
    common::WriteError(w, e);
    return;
  }
  // 3. The insert, and the times it stored.
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto id = album::CreateAlbum(ctx, tx, user, *a);
    if (!id) return id.error();
    auto times = album::GetAlbumTimes(ctx, tx, *id);
    if (!times) return times.error();
    a->ID = *id;
    a->CreateTime = std::move(times->first);
    a->LastModifiedTime = std::move(times->second);
    return Error();
  });
  if (err) {
    common::WriteError(w, err);
    return;
  }
  // 4.
  common::WriteBody(w, *a);
}

void Handler::updateAlbum(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  album::Album a;
  if (!body(w, r, &a)) return;
  replyEmpty(w, db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    return album::UpdateAlbum(ctx, tx, user, a);
  }));
}

void Handler::deleteAlbums(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  std::vector<int64_t> ids;
  if (!body(w, r, &ids)) return;
  replyEmpty(w, db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    for (int64_t id : ids) {
      if (Error e = album::DeleteAlbum(ctx, tx, user, id)) return e;
    }
    return Error();
  }));
}

void Handler::mergeAlbum(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  mergeAlbumRequest m;
  if (!body(w, r, &m)) return;
  replyEmpty(w, db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    return album::MergeAlbum(ctx, tx, m.Title, user, m.AlbumIDs);
  }));
}

void Handler::deleteAlbum(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  int64_t id = 0;
  if (!albumID(w, r, &id)) return;
  replyEmpty(w, db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    return album::DeleteAlbum(ctx, tx, user, id);
  }));
}

void Handler::listAlbumAssetsSummary(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  int64_t id = 0;
  if (!albumID(w, r, &id)) return;
  int64_t total = 0;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    if (Error e = album::ValidateAlbumUser(ctx, tx, user, id)) return e;
    auto n = album::GetTotalAssets(ctx, tx, id);
    if (!n) return n.error();
    total = *n;
    return Error();
  });
  if (err) {
    common::WriteError(w, err);
    return;
  }
  w.Header().Set("X-Total-Count", std::to_string(total));
  w.WriteHeader(200);
}

void Handler::listAlbumAssets(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  int64_t id = 0;
  if (!albumID(w, r, &id)) return;
  // 1.-2. The query keys.
  const bool withHash = r.Query().Has("hash");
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
    if (Error e = album::ValidateAlbumUser(ctx, tx, user, id)) return e;
    if (withHash) {
      auto l = album::ListAssets(ctx, tx, id, page, kAlbumPageSize);
      if (!l) return l.error();
      pairs = std::move(*l);
    } else {
      auto l = album::ListAssetIDs(ctx, tx, id, page, kAlbumPageSize);
      if (!l) return l.error();
      names = std::move(*l);
    }
    return Error();
  });
  // 4.
  if (err) {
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
  if (!albumID(w, r, &id)) return;
  std::vector<std::string> refs;
  if (!body(w, r, &refs)) return;
  replyEmpty(w, db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    // 1.
    if (Error e = album::ValidateAlbumUser(ctx, tx, user, id)) return e;
    if (refs.empty()) return noReferences();
    // 2.-3.
    auto found = asset::ValidateAssetIDs(ctx, tx, user, refs);
    if (!found) return found.error();
    if (!found->NotFound.empty()) {
      return common::Errorf("assets %s not exist", bracketed(found->NotFound));
    }
    // 4.
    std::map<int64_t, std::string> assets;
    for (int64_t a : found->Found) assets.emplace(a, "");
    return album::AddAssets(ctx, tx, id, assets);
  }));
}

void Handler::deleteAssetsFromAlbum(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  int64_t id = 0;
  if (!albumID(w, r, &id)) return;
  std::vector<std::string> refs;
  if (!body(w, r, &refs)) return;
  replyEmpty(w, db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    // 1.
    if (Error e = album::ValidateAlbumUser(ctx, tx, user, id)) return e;
    if (refs.empty()) return noReferences();
    // 2.-3.
    auto found = asset::ValidateAssetIDs(ctx, tx, user, refs);
    if (!found) return found.error();
    if (!found->NotFound.empty()) {
      logger::Std().Warnf("while deleting assets %s from album %d, found not exist IDs: %s",
                          bracketed(refs), id, bracketed(found->NotFound));
      return common::ErrBadRequest;
    }
    // 4.
    return album::DeleteAssets(ctx, tx, id, found->Found);
  }));
}

}  // namespace dirod::handler
