/*
 * Reads and writes the nine metadata tables and converts between the names used outside and the
 * numbers and table names used in SQL. The position of a name in a fixed array is its number, and
 * MetadataTable builds table names from the same array, so an unlisted category never reaches a
 * query. Reads across categories pair unionQuery with readUnion, which must agree on column order;
 * reads of one category use readShort or readTexts. Database functions work on the caller's
 * transaction and hand back a failure without undoing earlier writes. The place types hold no SQL;
 * they collect and serialize place names.
 */
#include "common/asset/metadata.h"

#include <algorithm>

#include "common/dbx/lists.h"
#include "common/errors.h"
#include "common/logger/logger.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "common/types/asset.h"

namespace dirod::asset {

namespace {

// Categories in number order.
constexpr std::array<std::string_view, 9> kCategoriesByNumber = {
    "geo", "scene", "face", "text", "human", "similarity", "tag", "encrypt", "recface"};
// The index is the number stored in source_device, so the order is part of the stored data: a new
// device can be appended, but moving one would change what existing rows mean.
constexpr std::array<std::string_view, 6> kDevicesByNumber = {"ios",     "android", "mac",
                                                              "windows", "web",     "linux"};

// Go's %v of a Metadata record.
std::string metadataV(const types::Metadata& m) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {}}}", m.Category, m.SourceDevice, m.AssetID,
                     m.Name, m.Value, m.Model, m.Version, m.CreateTime.String(),
                     m.LastModifiedTime.String());
}

std::string nowText() { return common::FormatDBTime(common::Time::Now().UTC()); }

// The columns common to GetMetadatas and GetMetadatasByIDs after the category; `extra` goes
// first (the asset id for the list form). `where` is the condition on asset_id.
std::string unionQuery(bool withAssetID, const std::string& where) {
  std::string sql;
  for (size_t i = 0; i < kCategoriesByNumber.size(); ++i) {
    if (i > 0) sql += " UNION ALL ";
    sql += "SELECT '";
    sql += kCategoriesByNumber[i];
    sql += "' AS category, ";
    if (withAssetID) sql += "asset_id, ";
    sql += "source_device, name, value, model, version, create_time, last_modified_time FROM ";
    // The optional always holds a name here, since the category comes from the array that
    // MetadataTable searches.
    sql += *MetadataTable(kCategoriesByNumber[i]);
    sql += " WHERE " + where;
  }
  // Sorts the whole union, not just the last SELECT. The category is text at this point, so
  // encrypt and face come before geo although geo has number 0.
  sql += " ORDER BY category, name";
  return sql;
}

// Reads the rows of unionQuery.
common::Result<MetadataByAsset> readUnion(dbx::Rows& rows, bool withAssetID,
                                          std::vector<types::Metadata>* flat) {
  // With flat given, rows go there in query order and the returned map stays empty; with a null
  // flat they are grouped by AssetID. Grouping appends in reading order, so each asset's list
  // keeps the order by category and name.
  MetadataByAsset out;
  while (rows.Next()) {
    types::Metadata m;
    int device = 0;
    std::string created, modified;
    // The targets must follow the column order of unionQuery, and withAssetID must have the value
    // the query was built with, or the columns shift by one. Without the id column m.AssetID keeps
    // its default.
    common::Error e = withAssetID ? rows.Scan(m.Category, m.AssetID, device, m.Name, m.Value,
                                              m.Model, m.Version, created, modified)
                                  : rows.Scan(m.Category, device, m.Name, m.Value, m.Model,
                                              m.Version, created, modified);
    if (e.Failed()) return e;
    auto dev = SourceDeviceName(device);
    // Device numbers 0 to 5 convert; a stored 6 or -1 ends the read. Rows already pushed stay in
    // flat, so a caller must not use flat after an error.
    if (CategoryID(m.Category) < 0 || !dev) return common::ErrNotImplementedFormat;
    m.SourceDevice = std::string(*dev);
    auto ct = types::ParseDBTime(created);
    if (!ct) return ct.error();
    auto mt = types::ParseDBTime(modified);
    if (!mt) return mt.error();
    m.CreateTime = *ct;
    m.LastModifiedTime = *mt;
    if (flat != nullptr) {
      flat->push_back(std::move(m));
    } else {
      const auto id = m.AssetID;
      out[id].push_back(std::move(m));
    }
  }
  // A loop stopped by a failure looks like one that ran out of rows; this check keeps a partial
  // result from passing as complete.
  if (auto e = rows.Err(); e.Failed()) return e;
  return out;
}

// Reads (asset_id, name, value, model, version) rows.
common::Error readShort(dbx::Rows& rows, std::string_view category,
                        std::vector<types::Metadata>& out) {
  common::Error iterErr;
  while (rows.Next()) {
    types::Metadata m;
    if (auto e = rows.Scan(m.AssetID, m.Name, m.Value, m.Model, m.Version); e.Failed()) return e;
    // The short queries select no category column, so the caller's text is filled in.
    m.Category = std::string(category);
    out.push_back(std::move(m));
  }
  return rows.Err();
}

// Takes the query result whether it failed or not, so callers can pass tx.Query straight in and a
// failed query comes back as their own error.
common::Result<std::vector<std::string>> readTexts(common::Result<dbx::Rows> rows) {
  if (!rows) return rows.error();
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string s;
    if (auto e = rows->Scan(s); e.Failed()) return e;
    out.push_back(std::move(s));
  }
  if (auto e = rows->Err(); e.Failed()) return e;
  return out;
}

}  // namespace

// ---- Model --------------------------------------------------------------------------------------

const std::map<std::string, int, std::less<>> AllMetadataCategories = {
    {"geo", 0},        {"scene", 1}, {"face", 2},    {"text", 3},    {"human", 4},
    {"similarity", 5}, {"tag", 6},   {"encrypt", 7}, {"recface", 8},
};

// Compares exactly, and the index found is the number: "scene" gives 1, while "Scene" gives -1.
int CategoryID(std::string_view category) {
  for (size_t i = 0; i < kCategoriesByNumber.size(); ++i) {
    if (kCategoriesByNumber[i] == category) return static_cast<int>(i);
  }
  return -1;
}

// The inverse of SourceDeviceName for known devices: "web" gives 4, and 4 gives "web" back.
int SourceDeviceID(std::string_view device) {
  for (size_t i = 0; i < kDevicesByNumber.size(); ++i) {
    if (kDevicesByNumber[i] == device) return static_cast<int>(i);
  }
  return -1;
}

std::optional<std::string_view> SourceDeviceName(int number) {
  // Both bounds are tested before indexing, because the number comes from a table row and
  // operator[] does not check it. 5 gives linux, 6 gives nothing.
  if (number < 0 || number >= static_cast<int>(kDevicesByNumber.size())) return std::nullopt;
  return kDevicesByNumber[number];
}

// The text appended is the array's own entry and not the argument, so SQL built from the result
// holds fixed names only. Code that passes a category from outside must test the optional before
// dereferencing it.
std::optional<std::string> MetadataTable(std::string_view category) {
  const int id = CategoryID(category);
  if (id < 0) return std::nullopt;
  return "metadata_" + std::string(kCategoriesByNumber[id]);
}

common::Result<MetadataName> ParseMetadataName(std::string_view name) {
  const auto parts = common::Split(name, '.');
  const std::string whole(name);
  // The count is tested first because the next checks index into parts. ios.geo.country.en_US has
  // four parts; ios.scene.vision.classify.label has five and fails here, so keys that contain dots
  // do not fit this form.
  if (parts.size() != 4) return common::Errorf("invalid metadata name: %s", whole);
  if (SourceDeviceID(parts[0]) < 0) return common::Errorf("invalid source device: %s", whole);
  if (CategoryID(parts[1]) < 0) return common::Errorf("invalid metadata category: %s", whole);
  return MetadataName{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]),
                      std::string(parts[3])};
}

// Looks at the two names only; asset id, name, value and version are not examined.
// InsertOrUpdateMetadata makes the same two lookups itself, so calling this first is not required
// there.
bool ValidateMetadata(const types::Metadata& m) {
  return CategoryID(m.Category) >= 0 && SourceDeviceID(m.SourceDevice) >= 0;
}

// Chooses the target field first and moves the value in at one place at the end. The branch for an
// unknown key returns before that, so the pointer is set whenever it is dereferenced. Level is not
// touched; it has to be set separately for NameByLevel to pick a field.
common::Error GeoLocation::Set(std::string_view key, std::string value) {
  std::string* field = nullptr;
  if (key == MetadataGeoCountry) {
    field = &Country;
  } else if (key == MetadataGeoState) {
    field = &State;
  } else if (key == MetadataGeoDistrict) {
    field = &District;
  } else if (key == MetadataGeoCity) {
    field = &City;
  } else if (key == MetadataGeoLocality) {
    field = &Locality;
  } else if (key == MetadataGeoNeighborhood) {
    field = &Neighborhood;
  } else if (key == MetadataGeoStreet) {
    field = &Street;
  } else if (key == MetadataGeoSubStreet) {
    field = &SubStreet;
  } else if (key == MetadataGeoPOI) {
    field = &POI;
  } else if (key == MetadataGeoMail) {
    field = &Mail;
  } else if (key == MetadataGeoZipcode) {
    field = &Zipcode;
  } else {
    return common::Errorf("unrecognized geo location name: %s", std::string(key));
  }
  *field = std::move(value);
  return {};
}

// Level 4 gives City. Mail and Zipcode belong to no level. The initial Level 0 gives an empty
// text, and so does a level whose field was not filled, so the result alone does not tell these
// cases apart.
std::string GeoLocation::NameByLevel() const {
  switch (Level) {
    case 1:
      return Country;
    case 2:
      return State;
    case 3:
      return District;
    case 4:
      return City;
    case 5:
      return Locality;
    case 6:
      return Neighborhood;
    case 7:
      return Street;
    case 8:
      return SubStreet;
    case 9:
      return POI;
    default:
      return "";
  }
}

// The keys must match those bound in fromJson, including their case, for a place to survive
// writing and reading back; a field added here needs its Bind there.
void GeoLocation::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("ID", ID);
  w.Field("Level", Level);
  w.Field("Country", Country);
  w.Field("State", State);
  w.Field("District", District);
  w.Field("City", City);
  w.Field("Locality", Locality);
  w.Field("Neighborhood", Neighborhood);
  w.Field("Street", Street);
  w.Field("SubStreet", SubStreet);
  w.Field("POI", POI);
  w.Field("Mail", Mail);
  w.Field("Zipcode", Zipcode);
  w.Field("Longitude", Longitude);
  w.Field("Latitude", Latitude);
  w.EndObject();
}

common::Result<GeoLocation> GeoLocation::fromJson(const nlohmann::json& j) {
  GeoLocation g;
  json::Binder b(j, "GeoLocation");
  // The binder works on references into g, so every Bind has to come before Done, which receives g
  // by move.
  b.Bind("ID", g.ID)
      .Bind("Level", g.Level)
      .Bind("Country", g.Country)
      .Bind("State", g.State)
      .Bind("District", g.District)
      .Bind("City", g.City)
      .Bind("Locality", g.Locality)
      .Bind("Neighborhood", g.Neighborhood)
      .Bind("Street", g.Street)
      .Bind("SubStreet", g.SubStreet)
      .Bind("POI", g.POI)
      .Bind("Mail", g.Mail)
      .Bind("Zipcode", g.Zipcode)
      .Bind("Longitude", g.Longitude)
      .Bind("Latitude", g.Latitude);
  return b.Done(std::move(g));
}

void MetadataForeignLang::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Lang", Lang);
  w.Field("Name", Name);
  w.Field("NameEn", NameEn);
  w.EndObject();
}

common::Result<MetadataForeignLang> MetadataForeignLang::fromJson(const nlohmann::json& j) {
  MetadataForeignLang l;
  json::Binder b(j, "MetadataForeignLang");
  // Uses the same three keys as toJson; change them together.
  b.Bind("Lang", l.Lang).Bind("Name", l.Name).Bind("NameEn", l.NameEn);
  return b.Done(std::move(l));
}

// ---- Tables -------------------------------------------------------------------------------------

common::Result<std::vector<types::Metadata>> GetMetadatas(dbx::Tx& tx, std::int64_t assetID) {
  // Built once, on the first call, because the text does not depend on the asset. ?1 stands in all
  // nine SELECTs and takes the single bound id.
  static const std::string kSQL = unionQuery(false, "asset_id = ?1");
  auto rows = tx.Query(kSQL, assetID);
  if (!rows) return rows.error();
  std::vector<types::Metadata> out;
  auto r = readUnion(*rows, false, &out);
  if (!r) return r.error();
  return out;
}

common::Result<MetadataByAsset> GetMetadatasByIDs(dbx::Tx& tx,
                                                  const std::vector<std::int64_t>& assetIDs) {
  MetadataByAsset out;
  // Most ids put into one query, which limits how many parameters it binds.
  constexpr size_t kChunk = 400;
  common::Error err = dbx::ForEachChunk(assetIDs.size(), kChunk, [&](size_t at, size_t n) {
    std::string in = "asset_id IN (";
    // Numbers the marks from ?1 within each chunk: three ids give asset_id IN (?1, ?2, ?3). The
    // list appears in all nine SELECTs, yet numbering keeps the bound values at n, so a full chunk
    // binds 400 values and not 3600.
    for (size_t i = 0; i < n; ++i) in += fmt::format("{}?{}", i == 0 ? "" : ", ", i + 1);
    in += ")";
    std::vector<dbx::Value> args(assetIDs.begin() + at, assetIDs.begin() + at + n);
    // The text depends on n, so unlike in GetMetadatas it is built anew for each chunk.
    auto rows = tx.QueryValues(unionQuery(true, in), args);
    if (!rows) return rows.error();
    auto part = readUnion(*rows, true, nullptr);
    if (!part) return part.error();
    for (auto& [id, list] : *part) {
      auto& dst = out[id];
      for (auto& m : list) dst.push_back(std::move(m));
    }
    return common::Error();
  });
  if (err.Failed()) return err;
  return out;
}

common::Result<MetadataByAsset> GetAllMetadataByCategory(dbx::Tx& tx, std::string_view category) {
  auto table = MetadataTable(category);
  if (!table) return common::ErrNotImplementedFormat;
  // There is no ORDER BY, so the order of rows within one asset's list is up to the database.
  auto rows = tx.Query("SELECT asset_id, name, value, model, version FROM " + *table);
  if (!rows) return rows.error();
  std::vector<types::Metadata> list;
  common::Error e = readShort(*rows, category, list);
  MetadataByAsset out;
  for (auto& m : list) {
    const auto id = m.AssetID;
    out[id].push_back(std::move(m));
  }
  // Checked after the grouping; a failed read returns its error and the partly filled map is
  // dropped.
  if (e.Failed()) return e;
  return out;
}

common::Result<std::vector<types::Metadata>> GetAssetMetadataByCategory(dbx::Tx& tx,
                                                                        std::int64_t assetID,
                                                                        std::string_view category) {
  auto table = MetadataTable(category);
  if (!table) return common::ErrNotImplementedFormat;
  auto rows = tx.Query(
      "SELECT asset_id, name, value, model, version FROM " + *table + " WHERE asset_id = ?",
      assetID);
  if (!rows) return rows.error();
  std::vector<types::Metadata> out;
  if (auto e = readShort(*rows, "", out); e.Failed()) return e;
  // Category is left empty in this form, unlike in GetAllMetadataByCategory, which fills it in.
  for (auto& m : out) m.Category.clear();
  return out;
}

common::Error DeleteMetadatas(dbx::Tx& tx, std::int64_t assetID) {
  // The keys are known categories, so MetadataTable always finds a table. When a later DELETE
  // fails, the earlier tables have already lost the asset's rows, and only the caller's rollback
  // brings them back.
  for (const auto& [category, number] : AllMetadataCategories) {
    auto r = tx.Exec("DELETE FROM " + *MetadataTable(category) + " WHERE asset_id = ?", assetID);
    if (!r) return r.error();
  }
  return {};
}

common::Result<std::vector<std::string>> ListMetadataCategories(dbx::Tx& tx, std::int64_t user) {
  std::vector<std::string> out;
  // Runs one count per table. The user is matched through the join to asset, which also leaves out
  // metadata rows whose asset row is gone.
  for (const auto& [category, number] : AllMetadataCategories) {
    std::int64_t count = 0;
    if (auto e = tx.QueryRow("SELECT COUNT(*) FROM " + *MetadataTable(category) +
                                 " m JOIN asset ON asset.id = m.asset_id WHERE asset.user_id = ?",
                             user)
                     .Scan(count);
        e.Failed()) {
      return e;
    }
    if (count > 0) out.push_back(category);
  }
  std::sort(out.begin(), out.end());
  return out;
}

common::Result<std::vector<std::string>> ListMetadataNames(dbx::Tx& tx, std::int64_t user,
                                                           std::string_view category) {
  auto table = MetadataTable(category);
  if (!table) return common::ErrNotImplementedFormat;
  // Many assets share a name, hence DISTINCT. The join restricts the rows to the user's assets as
  // in ListMetadataCategories.
  return readTexts(tx.Query("SELECT DISTINCT m.name FROM " + *table +
                                " m JOIN asset ON asset.id = m.asset_id WHERE asset.user_id = ? "
                                "ORDER BY m.name",
                            user));
}

common::Result<std::vector<std::string>> ListMetadataValues(dbx::Tx& tx, std::int64_t user,
                                                            std::string_view category,
                                                            std::string_view name) {
  auto table = MetadataTable(category);
  if (!table) return common::ErrNotImplementedFormat;
  // The marks are filled in order, the user first and then the name.
  return readTexts(tx.Query("SELECT DISTINCT m.value FROM " + *table +
                                " m JOIN asset ON asset.id = m.asset_id "
                                "WHERE asset.user_id = ? AND m.name = ? ORDER BY m.value",
                            user, name));
}

common::Error InsertOrUpdateMetadata(dbx::Tx& tx, const types::Metadata& m) {
  auto table = MetadataTable(m.Category);
  const int device = SourceDeviceID(m.SourceDevice);
  // Both lookups are settled before any SQL runs, and the later uses of *table rely on this check.
  if (!table || device < 0) return common::ErrNotImplementedFormat;
  int stored = 0;
  common::Error e =
      tx.QueryRow("SELECT version FROM " + *table +
                      " WHERE source_device = ? AND asset_id = ? AND name = ? LIMIT 1",
                  device, m.AssetID, m.Name)
          .Scan(stored);
  // A missing row is the normal answer for new metadata and leads to the insert; any other failure
  // ends the call before something is written.
  if (e.Failed() && !common::IsErrNoRows(e)) return e;
  if (e.Failed()) {  // no row yet
    const std::string created = nowText();
    const std::string modified = nowText();
    auto r = tx.Exec("INSERT INTO " + *table +
                         " (source_device, asset_id, name, value, model, version, create_time, "
                         "last_modified_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     device, m.AssetID, m.Name, m.Value, m.Model, m.Version, created, modified);
    if (!r) return r.error();
    // An insert that reports no row is turned into an error, so that the caller does not take the
    // metadata as stored.
    if (r->rowsAffected == 0) {
      return common::Errorf("insert empty metadata for %d - (%s, %s, %s)", m.AssetID, m.Category,
                            m.Name, m.Value);
    }
    if (r->rowsAffected != 1) {
      logger::Std().Warnf("actual insert %d metadata than %s", r->rowsAffected, metadataV(m));
    }
    return {};
  }
  // With version 3 stored, an incoming 3 or 4 changes nothing, while an incoming 2 goes on to
  // replace the row.
  if (m.Version >= stored) return {};
  // create_time is not in the list, so it keeps the time of the insert. The condition is the same
  // key as in the SELECT above but has no LIMIT: several rows with that key would all be updated,
  // and the warning below reports that.
  auto r = tx.Exec("UPDATE " + *table +
                       " SET value = ?, model = ?, version = ?, last_modified_time = ? "
                       "WHERE source_device = ? AND asset_id = ? AND name = ?",
                   m.Value, m.Model, m.Version, nowText(), device, m.AssetID, m.Name);
  if (!r) return r.error();
  if (r->rowsAffected == 0) {
    return common::Errorf("update empty metadata for %d - (%s, %s, %s)", m.AssetID, m.Category,
                          m.Name, m.Value);
  }
  if (r->rowsAffected != 1) {
    logger::Std().Warnf("actual update %d metadata than %s", r->rowsAffected, metadataV(m));
  }
  return {};
}

}  // namespace dirod::asset
