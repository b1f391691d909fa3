// The LibrePhotos web client's albums: the caller's own albums (create, add, remove, list, open:
// /api/albums/user/...), scene labels and places shown as albums (/api/albums/thing/...,
// /api/albums/place/...), the map clusters of places (/api/locclust/) and the fixed search list
// (/assets/searchlist).
//
// Each request reads or writes the database in one step; an opened album, thing or place is
// then grouped by day through the in-memory index under its lock, after the step has ended.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/album/album.h"
#include "common/asset/lookup.h"
#include "common/asset/memdb.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/geo/geo.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/scene/scene.h"
#include "common/scene/store.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "handler/cors.h"
#include "handler/handler.h"
#include "handler/libre.h"
#include "handler/request_body.h"

namespace dirod::handler {

using common::Error;

namespace {

// How many asset names an opened user album asks the database for; an opened thing or place uses
// the larger number below.
constexpr int64_t kUserAlbumPhotos = 500;
constexpr int64_t kThingPlacePhotos = 1000;

// Formats a list for log and error texts: the ids 3 and 7 give "[3 7]", an empty list gives "[]".
// It takes numbers and strings alike.
template <class T>
std::string list(const std::vector<T>& items) {
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

libreAlbumOwner ownerOf(const auth::Identity& me) {
  return libreAlbumOwner{me.UserID(), me.UserName()};
}

// The caller's places, once each, by ascending place id.
common::Result<std::vector<asset::GeoLocation>> placesOf(dbx::Tx& tx, int64_t userID) {
  auto places = geo::GetGeoLocationsByUser(tx, userID);
  if (!places) return places.error();
  // Sorted here so that the place list and the map clusters come out in the same order, whatever
  // order the query returns.
  std::sort(places->begin(), places->end(),
            [](const asset::GeoLocation& a, const asset::GeoLocation& b) { return a.ID < b.ID; });
  return places;
}

// One line of text for the log. The doubled braces in the format are fmt's escape for a literal
// brace.
std::string placeText(const asset::GeoLocation& g) {
  return fmt::format(
      "{{ID:{} Level:{} Country:{} State:{} District:{} City:{} Locality:{} Neighborhood:{} "
      "Street:{} SubStreet:{} POI:{} Mail:{} Zipcode:{} Longitude:{} Latitude:{}}}",
      g.ID, g.Level, g.Country, g.State, g.District, g.City, g.Locality, g.Neighborhood, g.Street,
      g.SubStreet, g.POI, g.Mail, g.Zipcode, g.Longitude, g.Latitude);
}

}  // namespace

// ---- user albums --------------------------------------------------------------------------------

void Handler::createAlbumLibre(ResponseWriter& w, Request& r) {
  // Set before anything can write a reply, because headers must precede the body; this way the
  // error replies below carry them too.
  AddCORS(w.Header());
  const auth::Identity& me = IdentityOf(w);
  libreAlbumEditRequest req;
  if (!DecodeBody(w, r, &req)) return;
  // The id stays 0 until the database step fills it in. The photos are echoed as the client sent
  // them, including references that turn out not to be found.
  libreAlbumEditReply reply{0, req.Title, common::FormatRFC3339Nano(common::Time::Now().Local()),
                            req.AddPhotos};
  album::Album a;
  a.Title = req.Title;
  // The author comes from the login, not from the request body, and is checked before the database
  // is touched.
  a.Author = me.UserName();
  if (Error err = album::CheckClientAuthor(a); err.Failed()) {
    common::WriteError(w, err);  // the importer's author is not the caller's to use
    return;
  }
  // An absent list becomes an empty one here and is refused inside the step, while the reply keeps
  // the difference between absent and empty.
  const std::vector<std::string> photos = req.AddPhotos.value_or(std::vector<std::string>{});
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    // The photos first: an album without any of the caller's assets is never made.
    if (photos.empty()) return Error::New("no photos in create album request");
    auto found = asset::ValidateAssetIDs(tx, me.UserID(), photos);
    if (!found) return found.error();
    // A partial match is only logged. With the references "3" and "x", where only 3 is the
    // caller's asset, the album is made with asset 3 alone.
    if (!found->NotFound.empty()) {
      logger::Std().Warnf("assets %s is not exist for user %s", list(found->NotFound),
                          me.UserName());
    }
    // Must come before CreateAlbum: when no reference matches, the request fails without an album
    // row being inserted.
    if (found->Found.empty()) {
      return common::Errorf("assets %s is not exist for user %s", list(photos), me.UserName());
    }
    auto id = album::CreateAlbum(tx, me.UserID(), a);
    if (!id) return id.error();
    reply.ID = *id;
    // Keyed by asset id, so an id that occurs twice is added once. The new album's members go
    // through the same tx as the album row itself.
    std::map<int64_t, std::string> members;
    for (int64_t asset : found->Found) members.emplace(asset, "");
    return album::AddAssets(tx, *id, members);
  });
  ReplyBody(w, err, reply);
}

// Adds photos to or removes photos from one of the caller's albums, never both in one request. The
// title in the reply is the one from the request; the album's stored title is not changed here.
void Handler::editAlbumLibre(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const auth::Identity& me = IdentityOf(w);
  int64_t albumID = 0;
  if (!VarID(w, r, "id", &albumID)) return;
  libreAlbumEditRequest req;
  if (!DecodeBody(w, r, &req)) return;
  // Additions win: a body that adds "5" and removes "7" only adds 5. Removal is chosen when the
  // list of additions is absent or empty.
  const bool add = req.AddPhotos && !req.AddPhotos->empty();
  // Also guards the dereference below: past this check, the list that is picked exists and has at
  // least one entry.
  if (!add && (!req.RemovePhotos || req.RemovePhotos->empty())) {
    common::WriteError(w, Error::New("no photos in edit album request"));
    return;
  }
  // Refers into req without a copy, so req must stay unchanged until the database step is done.
  const std::vector<std::string>& refs = add ? *req.AddPhotos : *req.RemovePhotos;
  libreAlbumEditReply reply{albumID, req.Title,
                            common::FormatRFC3339Nano(common::Time::Now().Local()), refs};
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    // Guards both branches: the album must be the caller's before any member is looked up or
    // changed.
    if (Error e = album::ValidateAlbumUser(tx, me.UserID(), albumID); e.Failed()) return e;
    if (add) {
      // Every reference (name or hash) to one of the caller's asset ids, then the members left
      // out.
      auto found = asset::ValidateAssetIDs(tx, me.UserID(), refs);
      if (!found) return found.error();
      if (!found->NotFound.empty()) {
        logger::Std().Warnf("assets %s is not exist for user %d", list(found->NotFound),
                            me.UserID());
      }
      std::map<int64_t, std::string> members;
      // When no reference matches, the split is skipped and AddAssets is called with an empty map.
      if (!found->Found.empty()) {
        std::vector<std::string> ids;
        // SplitAssetIDs takes references as text, so the ids are turned into strings here and
        // parsed back further down.
        for (int64_t id : found->Found) ids.push_back(std::to_string(id));
        auto split = asset::SplitAssetIDs(tx, albumID, ids);
        if (!split) return split.error();
        // Nothing new to insert counts as success: the step ends without an error and the client
        // gets the normal reply.
        if (split->NotInAlbum.empty()) {
          logger::Std().Warnf("not insert because assets %s is existed for album %d",
                              list(split->InAlbum), albumID);
          return Error();
        }
        if (!split->InAlbum.empty()) {
          logger::Std().Warnf("assets %s is existed for album %d", list(split->InAlbum), albumID);
        }
        // Only the missing members are inserted. If the references resolve to 3 and 5 and the
        // album already holds 3, members ends up with 5 alone.
        for (const std::string& id : split->NotInAlbum) {
          auto n = common::Atoi(id);
          if (!n) return n.error();
          members.emplace(*n, "");
        }
      }
      return album::AddAssets(tx, albumID, members);
    }
    // Removal passes the client's references on as they came and splits them by membership in this
    // album.
    auto split = asset::SplitAssetIDs(tx, albumID, refs);
    if (!split) return split.error();
    // Removing photos that are not in the album is no error either; repeating the same removal
    // therefore succeeds.
    if (split->InAlbum.empty()) {
      logger::Std().Warnf("not delete because assets %s is not existed for album %d", list(refs),
                          albumID);
      return Error();
    }
    if (!split->NotInAlbum.empty()) {
      logger::Std().Warnf("assets %s is not existed for album %d", list(split->NotInAlbum),
                          albumID);
    }
    // Only the entries found in the album are deleted; the others have just been logged.
    return album::DeleteAssets(tx, albumID, split->InAlbum);
  });
  ReplyBody(w, err, reply);
}

// Serves two replies from one route: the word "list" in place of the id gives the album overview,
// anything else is read as an album id to open.
void Handler::listAlbumUser(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const auth::Identity& me = IdentityOf(w);
  const libreAlbumOwner owner = ownerOf(me);
  const std::string& idText = r.Var("id");
  if (idText == "list") {
    libreAlbums reply;
    Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
      // The reply lives outside the step, so it is emptied first; a second run of the step would
      // otherwise append to the results of the first.
      reply.Results.clear();
      auto albums = album::ListAlbums(tx, me.UserID());
      if (!albums) return albums.error();
      for (const album::Album& a : albums->Albums) {
        auto total = album::GetTotalAssets(tx, a.ID);
        if (!total) return total.error();
        // Empty albums are left out of the list, and the cover is asked for only where there is an
        // asset to show.
        if (*total == 0) continue;
        auto cover = album::GetCoverPhoto(tx, a.ID);
        if (!cover) return cover.error();
        libreAlbumBrief b;
        b.ID = a.ID;
        b.Title = a.Title;
        b.CreateTime = a.CreateTime;
        // The cover is an asset id here, so id 42 becomes "42.webp". Things and places use the
        // name from their query unchanged.
        b.CoverPhotos.push_back(libreAlbumCover{std::to_string(*cover) + ".webp"});
        b.Owner = owner;
        b.PhotoCount = *total;
        reply.Results.push_back(std::move(b));
      }
      return Error();
    });
    // Counted after the skips, so the count matches the entries sent.
    reply.Count = static_cast<int64_t>(reply.Results.size());
    ReplyBody(w, err, reply);
    return;
  }
  // Opening an album needs the in-memory index for the grouping by day. The list above does
  // without it, so the check comes only here.
  if (!conf.UseMemdb || !memdb) {
    common::WriteError(w, common::ErrNotImplementedFormat);
    return;
  }
  int64_t albumID = 0;
  if (!VarID(w, r, "id", &albumID)) return;
  // The id goes back as the text from the path. Title and creation time are filled in by the step
  // below.
  libreAlbumDetail reply{idText, {}, {}, owner, {}};
  std::vector<std::string> names;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    // Ownership comes first, so neither title nor names of another user's album are read.
    if (Error e = album::ValidateAlbumUser(tx, me.UserID(), albumID); e.Failed()) return e;
    auto a = album::GetAlbum(tx, albumID);
    if (!a) return a.error();
    reply.Title = a->Title;
    reply.CreateTime = a->CreateTime;
    auto n = album::ListAssetNames(tx, albumID, 0, kUserAlbumPhotos);
    if (!n) return n.error();
    names = std::move(*n);
    return Error();
  });
  // A failed step ends the request here, before the index lock is taken.
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  std::vector<types::AssetHashGroup> groups;
  {
    // The guard lives for this block only: the lock is needed for the lookup, and it is released
    // before the grouping and the writing of the reply.
    auto g = memdb->Lock();
    groups = memdb->GetAssetHashGroupByIDs(g, me.UserID(), names);
  }
  reply.GroupedPhotos = groupPhotosByDay(groups, owner);
  common::WriteBody(w, reply);
}

// ---- things and places --------------------------------------------------------------------------

void Handler::listAlbumThing(ResponseWriter& w, Request& r) {
  // Scene labels shown as albums, by the same two-way route as the user albums: "list" for all
  // labels of the caller's assets, otherwise one label id.
  AddCORS(w.Header());
  const auth::Identity& me = IdentityOf(w);
  const std::string& idText = r.Var("id");
  if (idText == "list") {
    libreAlbums reply;
    Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
      reply.Results.clear();
      auto scenes = scene::GetScenesByUser(tx, me.UserID());
      if (!scenes) return scenes.error();
      for (const scene::Summary& s : *scenes) {
        // One asset is enough, as only the first is used as the cover.
        auto cover = scene::GetAssetsInScene(tx, me.UserID(), s.ID, 1);
        if (!cover) return cover.error();
        // Skipping the entry also protects the front() call below, which is undefined on an empty
        // vector.
        if (cover->empty()) {
          logger::Std().Warnf("no assets found at scene {ID:%d Label:%s AssetCount:%d}", s.ID,
                              s.Label, s.AssetCount);
          continue;
        }
        libreAlbumBrief b;
        b.ID = s.ID;
        b.Title = s.Label;
        b.CoverPhotos.push_back(libreAlbumCover{cover->front()});
        // Makes the writer put null for the shared list, as the client expects for things and
        // places; user albums leave it at [].
        b.SharedToNull = true;
        b.PhotoCount = s.AssetCount;
        reply.Results.push_back(std::move(b));
      }
      return Error();
    });
    reply.Count = static_cast<int64_t>(reply.Results.size());
    ReplyBody(w, err, reply);
    return;
  }
  if (!conf.UseMemdb || !memdb) {
    common::WriteError(w, common::ErrNotImplementedFormat);
    return;
  }
  int64_t labelID = 0;
  if (!VarID(w, r, "id", &labelID)) return;
  const libreAlbumOwner owner = ownerOf(me);
  libreAlbumDetails reply{libreAlbumDetail{idText, {}, {}, owner, {}}};
  std::vector<std::string> names;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    // The label is looked up without the transaction, and an unknown id ends as not found before
    // any query runs. A known label that none of the caller's assets carry is no error here,
    // unlike a place without such assets.
    auto label = scene::FindLabelByID(labelID);
    if (!label) return common::Wrapf(common::ErrNotFound, "label ID: %d", labelID);
    reply.Results.Title = std::string(*label);
    auto n = scene::ListAssetNames(tx, me.UserID(), labelID, 0, kThingPlacePhotos);
    if (!n) return n.error();
    names = std::move(*n);
    return Error();
  });
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  std::vector<types::AssetHashGroup> groups;
  {
    auto g = memdb->Lock();
    groups = memdb->GetAssetHashGroupByIDs(g, me.UserID(), names);
  }
  // Runs after the lock is gone, on the groups gathered above.
  reply.Results.GroupedPhotos = groupPhotosByDay(groups, owner);
  common::WriteBody(w, reply);
}

// Places shown as albums. It follows the route for things, with two differences: places without a
// position are left out of the list, and opening a place requires at least one asset of the caller
// there.
void Handler::listAlbumPlace(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const auth::Identity& me = IdentityOf(w);
  const std::string& idText = r.Var("id");
  if (idText == "list") {
    libreAlbums reply;
    Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
      reply.Results.clear();
      auto places = placesOf(tx, me.UserID());
      if (!places) return places.error();
      reply.Count = static_cast<int64_t>(places->size());
      for (const asset::GeoLocation& p : *places) {
        // A zero in either coordinate counts as no position. The check comes before the count and
        // cover queries, which saves both for a skipped place.
        if (p.Longitude == 0 || p.Latitude == 0) continue;
        auto count = geo::GetAssetsCountInPlace(tx, me.UserID(), p.ID);
        if (!count) return count.error();
        auto cover = geo::GetAssetsInPlace(tx, me.UserID(), p.ID, 1);
        if (!cover) return cover.error();
        // Without a cover the place is logged and skipped; front() below relies on that.
        if (cover->empty()) {
          logger::Std().Warnf("no assets found at place %s", placeText(p));
          continue;
        }
        libreAlbumBrief b;
        b.ID = p.ID;
        // The title is the name that fits the place's level, and the level itself goes out as
        // well. Of the three lists, this is the one that sets it.
        b.Title = p.NameByLevel();
        b.CoverPhotos.push_back(libreAlbumCover{cover->front()});
        b.SharedToNull = true;
        b.PhotoCount = *count;
        b.GeoLevel = p.Level;
        reply.Results.push_back(std::move(b));
      }
      return Error();
    });
    ReplyBody(w, err, reply);
    return;
  }
  if (!conf.UseMemdb || !memdb) {
    common::WriteError(w, common::ErrNotImplementedFormat);
    return;
  }
  int64_t placeID = 0;
  if (!VarID(w, r, "id", &placeID)) return;
  const libreAlbumOwner owner = ownerOf(me);
  libreAlbumDetails reply{libreAlbumDetail{idText, {}, {}, owner, {}}};
  std::vector<std::string> names;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    auto place = geo::GetGeoLocation(tx, placeID);
    if (!place) return place.error();
    // Place rows are shared: only a place of one of the caller's assets is the caller's to read.
    auto count = geo::GetAssetsCountInPlace(tx, me.UserID(), placeID);
    if (!count) return count.error();
    // The row exists, but the caller has no asset there, so the answer is the error for no rows.
    // The title is set only after this check.
    if (*count == 0) return dbx::ErrNoRows;
    reply.Results.Title = place->NameByLevel();
    auto n = geo::ListAssetNames(tx, me.UserID(), placeID, 0, kThingPlacePhotos);
    if (!n) return n.error();
    // Moved out of the step, because the index lookup that needs the names happens after the step
    // has ended.
    names = std::move(*n);
    return Error();
  });
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  std::vector<types::AssetHashGroup> groups;
  {
    auto g = memdb->Lock();
    groups = memdb->GetAssetHashGroupByIDs(g, me.UserID(), names);
  }
  reply.Results.GroupedPhotos = groupPhotosByDay(groups, owner);
  common::WriteBody(w, reply);
}

namespace {

// The map clusters: [latitude, longitude, name] per place.
struct placeClusters {
  // Filled by listAlbumPlaceClusters, which keeps only places where both coordinates are nonzero.
  std::vector<asset::GeoLocation> Places;
  // Latitude goes before longitude. One place at latitude 48.5 and longitude 2.25 named "X" gives
  // [[48.5,2.25,"X"]]; no places give [], not null.
  void toJson(json::Writer& w) const {
    w.BeginArray();
    for (const asset::GeoLocation& p : Places) {
      w.BeginArray();
      w.Float32(p.Latitude);
      w.Float32(p.Longitude);
      w.String(p.NameByLevel());
      w.EndArray();
    }
    w.EndArray();
  }
};

}  // namespace

// Needs only the database, so the map also works when the daemon runs without the index.
void Handler::listAlbumPlaceClusters(ResponseWriter& w, Request&) {
  AddCORS(w.Header());
  const int64_t userID = IdentityOf(w).UserID();
  placeClusters reply;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    reply.Places.clear();
    auto places = placesOf(tx, userID);
    if (!places) return places.error();
    for (asset::GeoLocation& p : *places) {
      // The same position rule as in the place list. Moving the entries is fine because the vector
      // from placesOf is local and not read again.
      if (p.Longitude != 0 && p.Latitude != 0) reply.Places.push_back(std::move(p));
    }
    return Error();
  });
  ReplyBody(w, err, reply);
}

// Answers with a fixed text: neither the request nor the database is consulted, so every caller
// gets the same entry.
void Handler::searchAssetsInAlbums(ResponseWriter& w, Request&) {
  AddCORS(w.Header());
  // The adjacent raw literals join into one JSON text at compile time. rawJSON only holds a view,
  // which stays valid because string literals live as long as the program. The text is written
  // unchecked, so an edit must keep it valid JSON.
  common::WriteBody(
      w, rawJSON{R"([{"hidden":false,"favorited":false,"public":false,"image_url":"/asset/1.jpg",)"
                 R"("exif_timestamp":"2021/01/01",)"
                 R"("image_hash":"575db2e474109f982ead09e7f8676680a679c9c0",)"
                 R"("thumbnail_url":"/asset/preview/1.jpg","thumbnail_width":75,)"
                 R"("thumbnail_height":75}])"});
}

}  // namespace dirod::handler
