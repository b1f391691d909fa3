// The metadata routes: clients store the metadata they computed for their assets (places, scene
// classes, faces, text and the other categories), read it back per asset or for a list of
// assets, list the categories, names and values that the caller's metadata holds, and search
// the caller's assets by metadata or find those in no album.
//
// Every route reads and writes only the caller's assets. Writing is refused for an asset the
// caller does not own, checked in the index or, when the daemon runs without it, in the asset
// table. A stored list is processed per asset: each asset's geo records make that asset's place
// and its scene records that asset's labels, all in the step that stores the records.
//
// Slow work stays out of database steps: the lazy position fill of GET /asset/metadata/{id}
// reads the asset in one step, runs exiftool after it and stores the position in a second one.
#include "common/asset/metadata.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/asset/lookup.h"
#include "common/asset/memdb.h"
#include "common/asset/metasearch.h"
#include "common/asset/paths.h"
#include "common/asset/store.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/exif/exiftool.h"
#include "common/ext/ext.h"
#include "common/geo/intake.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/scene/store.h"
#include "common/strings.h"
#include "handler/cors.h"
#include "handler/handler.h"
#include "handler/request_body.h"

namespace dirod::handler {

using common::Error;

namespace {

// A metadata name: one or more ASCII letters, digits, '_', '-' or '.'.
const std::regex regexMetaName(R"(^[\w\-.]+$)");

// Default page size of the two search routes.
constexpr int64_t kSearchLimit = 100;
// Most asset ids POST /assets/metadata/byid takes.
constexpr size_t kMaxMetadataIDs = 100;

// The reply of the three list routes: exactly one of the fields is set, and only that one is
// written.
struct metadataReply {
  std::optional<std::vector<std::string>> Categories;
  std::optional<std::map<std::string, std::vector<std::string>>> CategoryNames;
  std::optional<std::map<std::string, std::map<std::string, std::vector<std::string>>>>
      CategoryValues;

  void toJson(json::Writer& w) const {
    w.BeginObject();
    w.FieldOmitEmpty("Categories", Categories);
    w.FieldOmitEmpty("CategoryNames", CategoryNames);
    w.FieldOmitEmpty("CategoryValues", CategoryValues);
    w.EndObject();
  }
};

// A number flag of the query: the key's first value when not empty, as a decimal integer, else
// `fallback`; false after replying the parse failure.
bool queryNumber(ResponseWriter& w, const Request& r, std::string_view key, int64_t fallback,
                 int64_t* out) {
  *out = fallback;
  const std::string v = r.Query().Get(key);
  if (v.empty()) return true;
  auto n = common::Atoi(v);
  if (!n) {
    common::WriteError(w, n.error());
    return false;
  }
  *out = *n;
  return true;
}

// Whether `category` names a metadata category; false after replying that it does not.
bool knownCategory(ResponseWriter& w, const std::string& category) {
  if (asset::CategoryID(category) >= 0) return true;
  common::WriteError(w, common::ErrNotImplementedFormat);
  return false;
}

// A record in log lines.
std::string formatMetadata(const types::Metadata& m) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {}}}", m.Category, m.SourceDevice, m.AssetID,
                     m.Name, m.Value, m.Model, m.Version, m.CreateTime.String(),
                     m.LastModifiedTime.String());
}

// The tests of one record after its ownership test, in their order.
Error validateRecord(const types::Metadata& m) {
  if (!std::regex_match(m.Name, regexMetaName)) {
    return Error::New(fmt::format("invalid metadata name {}", m.Name));
  }
  if (!asset::ValidateMetadata(m)) {
    return Error::New(fmt::format("{} has invalid category or source device", m.AssetID));
  }
  return Error();
}

Error notTheUsers(int64_t assetID) {
  return Error::New(fmt::format("{} not exist for the user", assetID));
}

// Replies one page of a search: its total in X-Total-Count, then its entries.
template <class T>
void replySearch(ResponseWriter& w, const Error& err, int64_t total, const T& entries) {
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  w.Header().Set("X-Total-Count", std::to_string(total));
  common::WriteBody(w, entries);
}

// Replies the page of the caller's assets whose metadata match the query's keys.
void replyMetadataSearch(dbx::DB& db, const common::Context& parent, ResponseWriter& w, Request& r,
                         int64_t user, int64_t page, int64_t limit) {
  asset::AssetIDPage found;
  Error err = db.InRead(parent, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto p = asset::GetAssetsByMetadata(tx, user, r.Query().All(), page, limit);
    if (!p) return p.error();
    found = std::move(*p);
    return Error();
  });
  replySearch(w, err, found.Total, found.IDs);
}

}  // namespace

// ---- validation and intake

Error Handler::validateAssetMetadatas(int64_t userID, const std::vector<types::Metadata>& list) {
  if (conf.UseMemdb && memdb) {
    // The index lock is held for the whole list and released before any database work.
    auto g = memdb->Lock();
    for (const types::Metadata& m : list) {
      if (!memdb->ExistByID(g, userID, m.AssetID)) return notTheUsers(m.AssetID);
      if (Error e = validateRecord(m); e.Failed()) return e;
    }
    return Error();
  }
  // Without the index the asset table answers, in one read step.
  return db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    std::map<int64_t, bool> owned;
    for (const types::Metadata& m : list) {
      auto it = owned.find(m.AssetID);
      if (it == owned.end()) {
        auto found = asset::GetAssetHashByID(tx, userID, m.AssetID);
        if (!found && !found.error().Is(common::ErrAssetNotExistForUser)) return found.error();
        it = owned.emplace(m.AssetID, found.has_value()).first;
      }
      if (!it->second) return notTheUsers(m.AssetID);
      if (Error e = validateRecord(m); e.Failed()) return e;
    }
    return Error();
  });
}

// ---- routes

void Handler::getAssetMetadatas(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const int64_t user = IdentityOf(w).UserID();
  const std::string& ref = r.Var("assetID");
  const types::AssetIDType type =
      asset::IsHash(ref) ? types::AssetIDTypeHash : types::AssetIDTypeName;

  // 1. The asset with its records and, when its position is still unknown, its master path.
  int64_t assetID = 0;
  types::Asset out;
  std::optional<std::string> master;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto id = asset::NormalizeAssetID(tx, user, ref, type);
    if (!id) return id.error();
    assetID = id->ID;
    auto a = asset::getAsset(tx, true, user, asset::AssetCondition::ID, assetID);
    if (!a) return a.error();
    out = std::move(*a);
    master.reset();
    if (out.Longitude == 0) {
      auto p = asset::FindAssetPath(tx, user, assetID);
      if (!p) return p.error();
      master = p->MasterPath;
    }
    return Error();
  });
  if (err.Failed()) {
    if (err.Text().find(dbx::ErrNoRows.Text()) != std::string::npos) {
      common::WriteError(w, common::ErrNotExistAsset);
    } else {
      common::WriteError(w, err);
    }
    return;
  }

  // 2. The position from the file's tags, read after the step; then stored in a second step.
  if (master) {
    if (Error e = asset::CheckMasterExists(assetID, *master); e.Failed()) {
      common::WriteError(w, e);
      return;
    }
    auto tags = exif::NewTags(gCtx, *master, exiftool, "");
    if (!tags) {
      logger::Std().Warnf("Unable to read %s's exif: %s", out.Name, tags.error().Text());
    } else {
      const double latitude = tags->GetLatitude();
      const double longitude = tags->GetLongitude();
      err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
        return asset::UpdateGeo(tx, user, assetID, latitude, longitude);
      });
      if (err.Failed()) {
        common::WriteError(w, err);
        return;
      }
      out.Latitude = latitude;
      out.Longitude = longitude;
    }
  }
  common::WriteBody(w, out);
}

void Handler::searchAssets(ResponseWriter& w, Request& r) {
  int64_t page = 0;
  int64_t limit = 0;
  if (!queryNumber(w, r, "page", 0, &page)) return;
  if (!queryNumber(w, r, "limit", kSearchLimit, &limit)) return;
  const int64_t user = IdentityOf(w).UserID();
  if (r.Query().Has("miss-album")) {
    asset::AssetNamePage found;
    Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
      auto p = asset::GetAssetsNotInAlbums(tx, user, page, limit);
      if (!p) return p.error();
      found = std::move(*p);
      return Error();
    });
    replySearch(w, err, found.Total, found.Assets);
    return;
  }
  replyMetadataSearch(*db, gCtx, w, r, user, page, limit);
}

void Handler::addAssetMetadatas(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const int64_t user = IdentityOf(w).UserID();
  std::vector<types::Metadata> list;
  if (!DecodeBody(w, r, &list)) return;
  if (Error e = validateAssetMetadatas(user, list); e.Failed()) {
    common::WriteError(w, e);
    return;
  }
  const bool force = r.Query().Has("force");
  // Each asset's place is read from its own records before the write step (the reading runs
  // short steps of its own); a failure there stores nothing.
  const auto perAsset = geo::SplitMetadatasByAsset(list);
  std::map<int64_t, geo::RequestPlace> places;
  for (const auto& [assetID, records] : perAsset) {
    auto place = geo::ParsePlaceFromMetadatas(gCtx, *db, records);
    if (!place) {
      common::WriteError(w, place.error());
      return;
    }
    if (*place) places.emplace(assetID, std::move(**place));
  }
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    // 1. The records, in list order.
    for (const types::Metadata& m : list) {
      if (m.Value.empty() && !force) {
        logger::Std().Infof("got empty metadata value: %s", formatMetadata(m));
        continue;
      }
      if (Error e = asset::InsertOrUpdateMetadata(tx, m); e.Failed()) return e;
    }
    // 2. Each asset's place and scene labels from its own records.
    for (const auto& [assetID, records] : perAsset) {
      if (auto it = places.find(assetID); it != places.end()) {
        if (Error e = geo::ProcessMetadatasPlace(tx, assetID, it->second); e.Failed()) return e;
      }
      const scene::SceneClasses sc = scene::parseSceneFromMetadatas(records);
      if (!sc.Classes.empty() && sc.Probability != 0) {
        if (Error e = scene::processMetadatasScene(tx, assetID, sc.Classes, sc.Probability);
            e.Failed()) {
          return e;
        }
      }
    }
    return Error();
  });
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  common::WriteBodyEmpty(w);
}

void Handler::getAssetsForMetadata(ResponseWriter& w, Request& r) {
  int64_t limit = 0;
  if (!queryNumber(w, r, "limit", kSearchLimit, &limit)) return;
  replyMetadataSearch(*db, gCtx, w, r, IdentityOf(w).UserID(), 0, limit);
}

void Handler::getMetadataByIDs(ResponseWriter& w, Request& r) {
  std::vector<int64_t> ids;
  if (!DecodeBody(w, r, &ids)) return;
  if (ids.size() > kMaxMetadataIDs) {
    logger::Std().Errorf("Requested %d asset IDs which is beyond limit 100", ids.size());
    common::WriteError(w, common::ErrBadRequest);
    return;
  }
  const int64_t user = IdentityOf(w).UserID();
  asset::MetadataByAsset out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    if (ids.empty()) return Error();
    std::vector<std::string> refs;
    refs.reserve(ids.size());
    for (int64_t id : ids) refs.push_back(std::to_string(id));
    auto owned = asset::ValidateAssetIDs(tx, user, refs);
    if (!owned) return owned.error();
    auto m = asset::GetMetadatasByIDs(tx, owned->Found);
    if (!m) return m.error();
    out = std::move(*m);
    return Error();
  });
  ReplyBody(w, err, out);
}

void Handler::listAssetMetadataCategories(ResponseWriter& w, Request& r) {
  const int64_t user = IdentityOf(w).UserID();
  metadataReply out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto l = asset::ListMetadataCategories(tx, user);
    if (!l) return l.error();
    out.Categories = std::move(*l);
    return Error();
  });
  ReplyBody(w, err, out);
}

void Handler::listAssetMetadataNames(ResponseWriter& w, Request& r) {
  const std::string& category = r.Var("category");
  if (!knownCategory(w, category)) return;
  const int64_t user = IdentityOf(w).UserID();
  metadataReply out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto l = asset::ListMetadataNames(tx, user, category);
    if (!l) return l.error();
    out.CategoryNames.emplace();
    (*out.CategoryNames)[category] = std::move(*l);
    return Error();
  });
  ReplyBody(w, err, out);
}

void Handler::listAssetMetadataValues(ResponseWriter& w, Request& r) {
  const std::string& category = r.Var("category");
  if (!knownCategory(w, category)) return;
  const std::string& name = r.Var("name");
  const int64_t user = IdentityOf(w).UserID();
  metadataReply out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto l = asset::ListMetadataValues(tx, user, category, name);
    if (!l) return l.error();
    out.CategoryValues.emplace();
    (*out.CategoryValues)[category][name] = std::move(*l);
    return Error();
  });
  ReplyBody(w, err, out);
}

}  // namespace dirod::handler
