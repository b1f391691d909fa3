// Metadata: facts about an asset that a client computed (places, scene labels, faces, text ...)
// and the nine tables that hold them, one per category.
//
// The model. A row (types::Metadata) belongs to one category, whose name also names its table
// ("metadata_" + name), and is tagged with the kind of client that computed it. Both are texts
// compared exactly (lower case as written); their numbers are what the tables store. Place rows
// travel under names of four "."-separated parts (ios.geo.country.en_US) and are assembled into
// a GeoLocation with ParseMetadataName and GeoLocation::Set.
//
// The tables. Every store function runs inside the caller's InQuery step with its
// transaction and returns database failures unchanged (the step then rolls back). Table names
// are taken only from the fixed category list below, after the category was checked against
// it; every value is a bound parameter. Stored data that does not convert (a category, a device
// number, a time text) fails the whole read.
//
// Thread safety: the constants are immutable; the functions keep no state.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/json/binder.h"
#include "common/json/writer.h"
#include "common/types/metadata.h"

namespace dirod::asset {

// ---- Model --------------------------------------------------------------------------------------

// Category name -> number (the old single table's `category`).
extern const std::map<std::string, int, std::less<>> AllMetadataCategories;
// The category names in their listing order.
inline constexpr std::array<std::string_view, 9> AllMetadataCategoryList = {
    "geo", "scene", "face", "recface", "text", "human", "similarity", "tag", "encrypt"};

// The number of a category (geo 0 ... recface 8), -1 for any other text.
int CategoryID(std::string_view category);
// The number of a source device (ios 0, android 1, mac 2, windows 3, web 4, linux 5), -1 for any
// other text.
int SourceDeviceID(std::string_view device);
// The name of a source device number, or nothing.
std::optional<std::string_view> SourceDeviceName(int number);

inline constexpr std::string_view MetadataGeoCountry = "country";
inline constexpr std::string_view MetadataGeoState = "state";
inline constexpr std::string_view MetadataGeoDistrict = "district";
inline constexpr std::string_view MetadataGeoCity = "city";
inline constexpr std::string_view MetadataGeoLocality = "locality";
inline constexpr std::string_view MetadataGeoNeighborhood = "neighborhood";
inline constexpr std::string_view MetadataGeoStreet = "street";
inline constexpr std::string_view MetadataGeoSubStreet = "substreet";
inline constexpr std::string_view MetadataGeoPOI = "place";
inline constexpr std::string_view MetadataGeoMail = "mail";
inline constexpr std::string_view MetadataGeoZipcode = "zipcode";
inline constexpr std::string_view MetadataSceneLabel = "vision.classify.label";
inline constexpr std::string_view MetadataSceneProbability = "vision.classify.confi";

struct MetadataName {
  types::SourceDevice SourceDevice;
  types::MetadataCategory Category;
  std::string Key;   // place key, not checked here
  std::string Lang;  // language, not checked here
};
// Splits "device.category.key.lang". Fails with "invalid metadata name: %s" (not four parts),
// "invalid source device: %s" or "invalid metadata category: %s", each with the whole name.
common::Result<MetadataName> ParseMetadataName(std::string_view name);

// True when the row's Category and SourceDevice are known names.
bool ValidateMetadata(const types::Metadata& m);

// One place as a chain of nine levels (Level 1 Country ... 9 POI).
struct GeoLocation {
  std::int64_t ID = 0;
  int Level = 0;
  std::string Country;
  std::string State;
  std::string District;
  std::string City;
  std::string Locality;
  std::string Neighborhood;
  std::string Street;
  std::string SubStreet;
  std::string POI;
  std::string Mail;
  std::string Zipcode;
  float Longitude = 0;
  float Latitude = 0;

  // Stores `value` in the field of the place key `key` ("place" fills POI). Another key fails
  // with "unrecognized geo location name: %s" and changes nothing.
  common::Error Set(std::string_view key, std::string value);
  // The field of the place's own Level; "" for a level outside 1-9.
  std::string NameByLevel() const;

  void toJson(json::Writer& w) const;
  static common::Result<GeoLocation> fromJson(const nlohmann::json& j);
};

// The name of one place level in a language other than English.
struct MetadataForeignLang {
  std::string Lang;
  std::string Name;
  std::string NameEn;

  void toJson(json::Writer& w) const;
  static common::Result<MetadataForeignLang> fromJson(const nlohmann::json& j);
};

// ---- Tables -------------------------------------------------------------------------------------

using MetadataByAsset = std::map<std::int64_t, std::vector<types::Metadata>>;

// The rows of one asset over all nine tables, ordered by category name, then name; AssetID
// stays 0. A category or device number outside the known ones fails with
// ErrNotImplementedFormat, a bad time text with ParseDBTime's error.
common::Result<std::vector<types::Metadata>> GetMetadatas(dbx::Tx& tx, std::int64_t assetID);
// The same for many assets, with AssetID filled, by asset id; assets without rows have no
// entry; no ids give an empty map.
common::Result<MetadataByAsset> GetMetadatasByIDs(dbx::Tx& tx,
                                                  const std::vector<std::int64_t>& assetIDs);
// Every row of one category's table (AssetID, Name, Value, Model, Version; Category set), by
// asset id. An unknown category fails with ErrNotImplementedFormat.
common::Result<MetadataByAsset> GetAllMetadataByCategory(dbx::Tx& tx, std::string_view category);
// The rows of one asset in one category (AssetID, Name, Value, Model, Version).
common::Result<std::vector<types::Metadata>> GetAssetMetadataByCategory(dbx::Tx& tx,
                                                                        std::int64_t assetID,
                                                                        std::string_view category);
// Deletes the asset's rows from every table; the first failure is returned at once.
common::Error DeleteMetadatas(dbx::Tx& tx, std::int64_t assetID);
// The categories in which the user's assets have rows, in byte order.
common::Result<std::vector<std::string>> ListMetadataCategories(dbx::Tx& tx, std::int64_t user);
// The distinct names of a category among the user's assets, in byte order.
common::Result<std::vector<std::string>> ListMetadataNames(dbx::Tx& tx, std::int64_t user,
                                                           std::string_view category);
// The distinct values of rows named `name` in a category among the user's assets, in byte order.
common::Result<std::vector<std::string>> ListMetadataValues(dbx::Tx& tx, std::int64_t user,
                                                            std::string_view category,
                                                            std::string_view name);
// Stores a client's row under the version rule: no row with its (device, asset, name) yet:
// insert with both times now (UTC); a row whose stored version is at most the incoming one:
// nothing; a stored version above the incoming one: value, model, version and
// last_modified_time are replaced. Client times are never stored. An invalid category or
// device fails with ErrNotImplementedFormat; 0 affected rows fail with
// "insert empty metadata for %d - (%s, %s, %s)" / "update empty metadata for ...".
common::Error InsertOrUpdateMetadata(dbx::Tx& tx, const types::Metadata& m);

// The table of a known category ("metadata_geo" ...), or nothing for any other text.
std::optional<std::string> MetadataTable(std::string_view category);

}  // namespace dirod::asset
