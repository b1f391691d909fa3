// Places: the place rows that clients compute for their assets, shared by all users, on nine
// levels from country (1) down to point of interest (9) in `album_geo`; the English names of
// place names in other languages in `album_geo_lang`; the links from assets to places in
// `asset_album_geo`; and the lookup of country and state names in the built-in `countries` and
// `states` tables, which turns a state code into the state's name and gives countries and
// states their coordinates.
//
// What a caller may rely on. Every function takes the open transaction of its database step
// (dbx::DB::InQuery, or InRead for those that only read; it carries the step's context)
// first and runs its statements in that transaction: none begins, commits or rolls back one,
// takes a lock or keeps state. Every failure is returned unchanged (the caller's step then
// rolls back); only the warnings named below are logged. Every value is a bound parameter.
//
// A place row holds the names of its own level and of every level above it as they were when
// it was made; it is found again by the level's identifying names (SelectOrInsertPlace) and
// only its coordinates ever change (UpdatePlaces). There is no uniqueness constraint behind the
// select-then-insert: it stays free of duplicates because write steps run one at a time on the
// one writer connection.
//
// The five queries GetGeoLocationsByUser, GetGeoLocation, ListAssetNames, GetAssetsCountInPlace
// and GetAssetsInPlace are what the compatibility web API builds its place albums from; their
// results are part of this contract as written below.
//
// Thread safety: no state; a Tx only on its step's thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/asset/metadata.h"
#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"

namespace dirod::geo {

// The place levels (GeoLocation::Level).
enum GeoLevel : int {
  kLevelCountry = 1,
  kLevelState = 2,
  kLevelDistrict = 3,
  kLevelCity = 4,
  kLevelLocality = 5,
  kLevelNeighborhood = 6,
  kLevelStreet = 7,
  kLevelSubStreet = 8,
  kLevelPOI = 9,
};

// A country and state pair being normalised against the built-in tables.
struct CountryState {
  std::string Country;
  std::string State;
  float CountryLat = 0;
  float CountryLon = 0;
  float StateLat = 0;
  float StateLon = 0;
};

// The nine place ids of one place, index 0 country to 8 point of interest; 0 for an empty level.
using PlaceIDs = std::array<int64_t, 9>;

// Go's %v of a place: "{ID Level Country State ... Zipcode Longitude Latitude}".
std::string FormatPlace(const asset::GeoLocation& g);

// ---- the built-in country and state tables -----------------------------------------------------

// Matches `cs.Country` (exact, case included) against `countries.name` and then `cs.State`
// against the name or the subdivision code (`iso2`) of that country's `states` rows: State
// becomes the table's name and the four coordinates are filled. An empty Country fails with
// ErrGeoNoCountry (also when State is empty), an empty State with ErrGeoNoState. No country
// row: ErrNoRows, nothing filled; no state row: ErrNoRows with the country's coordinates
// filled.
common::Error NormalizeCountryState(dbx::Tx& tx, CountryState& cs);

// Select-or-insert of the level-1 row of `country` with the country's coordinates, then of the
// level-2 row of (`country`, `state`) with the state's. Returns (country id, state id); the
// first failure at once.
common::Result<std::pair<int64_t, int64_t>> SelectOrInsertCountryState(
    dbx::Tx& tx, const std::string& country, const std::string& state, float countryLat,
    float countryLon, float stateLat, float stateLon);

// The English country (state) stored in the asset's geo metadata: the value of its first
// `metadata_geo` row whose name is LIKE '%geo.country.en_US' ('%geo.state.en_US'). No row:
// ErrNoRows.
common::Result<std::string> FindCountryByAssetID(dbx::Tx& tx, int64_t assetID);
common::Result<std::string> FindStateByAssetID(dbx::Tx& tx, int64_t assetID);

// ---- place rows --------------------------------------------------------------------------------

// True when an `album_geo` row has the id; any failure counts as false.
bool IsPlaceExist(dbx::Tx& tx, int64_t placeID);

// The row `placeID`: Level, Longitude, Latitude and the nine names (ID is left 0). No row:
// ErrNoRows.
common::Result<asset::GeoLocation> GetGeoLocation(dbx::Tx& tx, int64_t placeID);

// Every row (all), or only the rows whose longitude or latitude is 0.0; no order.
common::Result<std::vector<asset::GeoLocation>> GetGeoLocations(dbx::Tx& tx, bool all);

// Every place linked to at least one asset of the user, once; no order.
common::Result<std::vector<asset::GeoLocation>> GetGeoLocationsByUser(dbx::Tx& tx, int64_t userID);

// Select-or-insert of one row per non-empty level of `g`, country first; an empty level gives
// 0 and does not stop the deeper ones. A found row is not touched; a new row gets the names of
// levels 1 down to its own from `g`, `g`'s coordinates and the current UTC time. Identifying
// names per level: country; state, country; district, state, country; city, country, state;
// locality, city, country, state; neighborhood / street: it, country, state, city; substreet /
// poi: it, country, state, city, street. The first failure ends the walk.
common::Result<PlaceIDs> SelectOrInsertPlace(dbx::Tx& tx, const asset::GeoLocation& g);

// Sets longitude and latitude of the row `g.ID` (nothing else). No such row fails with
// "place is not in database: %v" of the whole place.
common::Error UpdatePlaces(dbx::Tx& tx, const asset::GeoLocation& g);

// ---- foreign names -----------------------------------------------------------------------------

// Stores (Lang, Name, NameEn) once per (Lang, Name): a stored pair keeps its first English
// name. An empty Lang, an empty NameEn or the Lang "en_US" store nothing and only warn. A failed
// lookup is wrapped as "while find place geo lang: %v" with the record.
common::Error InsertPlaceLangs(dbx::Tx& tx, const asset::MetadataForeignLang& m);

// ---- links -------------------------------------------------------------------------------------

// The places the asset is linked to, in no set order.
common::Result<std::vector<int64_t>> GetPlacesByAssetID(dbx::Tx& tx, int64_t assetID);

// Links the asset to every non-zero id (INSERT OR IGNORE: an existing link stays as it is).
// No non-zero id fails with "empty place IDs %v for asset %d" and writes nothing.
common::Error AssociateAssetWithPlaces(dbx::Tx& tx, int64_t assetID,
                                       const std::vector<int64_t>& placeIDs);

// ---- the user's assets in a place --------------------------------------------------------------

// One page of the user's assets linked to the place, asset id descending, `limit` names from
// offset page * limit, each "<id>.<ext>"; a row whose extension id has no text is skipped with
// the warning "asst %d has invalid extension: %d".
common::Result<std::vector<std::string>> ListAssetNames(dbx::Tx& tx, int64_t userID,
                                                        int64_t placeID, int64_t page,
                                                        int64_t limit);

// The number of the user's assets linked to the place (all file kinds).
common::Result<int64_t> GetAssetsCountInPlace(dbx::Tx& tx, int64_t userID, int64_t placeID);

// The user's JPEG and WebP assets (extension ids 1, 2 and 12) linked to the place as file
// names (ext::MkAssetNameByID, whose failure fails the call); a non-zero `count` gives the
// `count` newest by asset id descending, 0 all of them in no set order.
common::Result<std::vector<std::string>> GetAssetsInPlace(dbx::Tx& tx, int64_t userID,
                                                          int64_t placeID, int64_t count);

// ---- the place routes: what one user sees and changes -----------------------------------------

// The places linked to at least one of the user's assets: all of them (all), or only those still
// without coordinates (longitude or latitude 0.0). Place rows are shared by all users, but a user
// sees only the places of their own assets.
common::Result<std::vector<asset::GeoLocation>> ListPlacesOfUser(dbx::Tx& tx, int64_t userID,
                                                                 bool all);

// UpdatePlaces for a place linked to at least one of the user's assets. A place id without a
// row fails as UpdatePlaces does ("place is not in database: %v"); a place that exists but is
// linked to none of the user's assets fails with ErrBadRequest and changes nothing.
common::Error UpdatePlaceOfUser(dbx::Tx& tx, int64_t userID, const asset::GeoLocation& g);

}  // namespace dirod::geo
