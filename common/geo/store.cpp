// The place store: the tables `album_geo`, `album_geo_lang`, `asset_album_geo` and the reads of
// the built-in `countries` and `states`.
#include <fmt/format.h>
#include <fmt/printf.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string_view>

#include "common/dbx/lists.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/geo/geo.h"
#include "common/logger/logger.h"
#include "common/timefmt.h"

namespace dirod::geo {

using asset::GeoLocation;
using common::Error;
using common::Result;

namespace {

// Finds, creates and updates place rows, foreign names and asset links, and answers questions
// about a user's assets in a place. One table of level rules drives the place rows: it decides
// which names identify a row, the SQL texts are built from it, and selectOrInsertPlaceExec runs
// them for a single level or in a loop over the nine. The functions work on the caller's
// transaction and neither begin nor end one, so undoing a partial result is up to the caller.
// Place rows must exist before links are made, since links are stored by row id.
constexpr std::string_view kCountrySQL =
    "SELECT id, latitude, longitude FROM countries WHERE name = ?";
// The same text is bound to name and iso2, so a full name and a code both match. The country_id
// condition keeps the match inside one country, as different countries can use the same state
// code.
constexpr std::string_view kStateSQL =
    "SELECT name, latitude, longitude FROM states WHERE (name = ? OR iso2 = ?) AND country_id = ?";
constexpr std::string_view kGeoValueSQL =
    "SELECT value FROM metadata_geo WHERE asset_id = ? AND name LIKE ?";
constexpr std::string_view kPlaceExistSQL = "SELECT id FROM album_geo WHERE id = ?";
constexpr std::string_view kGetGeoLocationSQL =
    "SELECT level, longitude, latitude, country, state, district, city, locality, neighborhood, "
    "street, substreet, poi FROM album_geo WHERE id = ?";
constexpr std::string_view kAllPlacesSQL =
    "SELECT id, level, longitude, latitude, country, state, district, city, locality, "
    "neighborhood, street, substreet, poi FROM album_geo";
// One zero coordinate is enough to count as missing: longitude 0 with latitude 51.5 is listed.
// ListPlacesOfUser applies the same test in C++, so the two must change together.
constexpr std::string_view kPlacesWithoutCoordsSQL =
    "SELECT id, level, longitude, latitude, country, state, district, city, locality, "
    "neighborhood, street, substreet, poi FROM album_geo "
    "WHERE longitude = 0.0 OR latitude = 0.0";
// The joins yield one row per linked asset; the grouping folds them, so a place with 40 of the
// user's assets comes back once.
constexpr std::string_view kPlacesByUserSQL =
    "SELECT album_geo.id, album_geo.level, album_geo.longitude, album_geo.latitude, "
    "album_geo.country, album_geo.state, album_geo.district, album_geo.city, album_geo.locality, "
    "album_geo.neighborhood, album_geo.street, album_geo.substreet, album_geo.poi "
    "FROM album_geo "
    "INNER JOIN asset_album_geo ON asset_album_geo.album_id = album_geo.id "
    "INNER JOIN asset ON asset.id = asset_album_geo.asset_id "
    "INNER JOIN user ON user.id = asset.user_id "
    "WHERE user.id = ? "
    "GROUP BY album_geo.id, album_geo.level, album_geo.country, album_geo.state, "
    "album_geo.district, album_geo.city, album_geo.locality, album_geo.neighborhood, "
    "album_geo.street, album_geo.substreet, album_geo.poi";
constexpr std::string_view kUpdatePlaceSQL =
    "UPDATE album_geo SET longitude = ?, latitude = ? WHERE id = ?";
constexpr std::string_view kFindLangSQL =
    "SELECT name_en FROM album_geo_lang WHERE lang = ? AND name = ?";
constexpr std::string_view kInsertLangSQL =
    "INSERT INTO album_geo_lang (lang, name, name_en) VALUES (?, ?, ?)";
constexpr std::string_view kPlacesByAssetSQL =
    "SELECT album_id FROM asset_album_geo WHERE asset_id = ?";
// The text ends in VALUES and the caller appends one group of three marks per link. OR IGNORE
// skips a row that would break a uniqueness constraint instead of failing the statement.
constexpr std::string_view kLinkPrefixSQL =
    "INSERT OR IGNORE INTO asset_album_geo (asset_id, album_id, create_time) VALUES ";
// Newest first by id, which gives LIMIT and OFFSET a fixed order to page through.
constexpr std::string_view kAssetNamesSQL =
    "SELECT asset.id, asset.ext_id FROM asset_album_geo "
    "INNER JOIN asset ON asset.id = asset_album_geo.asset_id "
    "WHERE asset.user_id = ? AND asset_album_geo.album_id = ? "
    "ORDER BY asset.id DESC LIMIT ? OFFSET ?";
constexpr std::string_view kCountInPlaceSQL =
    "SELECT COUNT(*) FROM asset_album_geo "
    "INNER JOIN asset ON asset.id = asset_album_geo.asset_id "
    "WHERE asset.user_id = ? AND asset_album_geo.album_id = ?";
// The ext_id filter is absent from kCountInPlaceSQL, so the count of a place can be larger than
// the list this statement gives.
constexpr std::string_view kImagesInPlaceSQL =
    "SELECT asset.id, asset.ext_id FROM asset_album_geo "
    "INNER JOIN asset ON asset.id = asset_album_geo.asset_id "
    "WHERE asset.user_id = ? AND asset_album_geo.album_id = ? AND asset.ext_id IN (1, 2, 12)";
constexpr std::string_view kNewestImagesInPlaceSQL =
    "SELECT asset.id, asset.ext_id FROM asset_album_geo "
    "INNER JOIN asset ON asset.id = asset_album_geo.asset_id "
    "WHERE asset.user_id = ? AND asset_album_geo.album_id = ? AND asset.ext_id IN (1, 2, 12) "
    "ORDER BY asset.id DESC LIMIT ?";

// Links per statement: three values each, well below SQLite's limit of bound parameters.
constexpr size_t kLinksPerStatement = 300;

// The nine name columns in level order.
constexpr std::array<std::string_view, 9> kNameColumns = {"country", "state",     "district",
                                                          "city",    "locality",  "neighborhood",
                                                          "street",  "substreet", "poi"};

// The name of level `level` (1-9) of a place.
const std::string& nameAt(const GeoLocation& g, int level) {
  switch (level) {
    case kLevelCountry:
      return g.Country;
    case kLevelState:
      return g.State;
    case kLevelDistrict:
      return g.District;
    case kLevelCity:
      return g.City;
    case kLevelLocality:
      return g.Locality;
    case kLevelNeighborhood:
      return g.Neighborhood;
    case kLevelStreet:
      return g.Street;
    case kLevelSubStreet:
      return g.SubStreet;
    // Level 9 lands here, and so would a number outside 1-9. The result refers into g, which must
    // outlive its use.
    default:
      return g.POI;
  }
}

// The identifying levels of each level's row besides `level`, in the order they are compared.
struct LevelRule {
  int level;
  // Fixes the order of the conditions in the select text and of the values bound to them.
  std::vector<int> compared;
};
// Entries must stay in level order, because callers index with level - 1. A name missing from a
// rule is stored but not compared: the city rule leaves out the district, so the same city, state
// and country with another district finds the existing city row, which keeps the district it was
// inserted with.
const std::array<LevelRule, 9>& levelRules() {
  static const std::array<LevelRule, 9> rules = {{
      {kLevelCountry, {kLevelCountry}},
      {kLevelState, {kLevelState, kLevelCountry}},
      {kLevelDistrict, {kLevelDistrict, kLevelState, kLevelCountry}},
      {kLevelCity, {kLevelCity, kLevelCountry, kLevelState}},
      {kLevelLocality, {kLevelLocality, kLevelCity, kLevelCountry, kLevelState}},
      {kLevelNeighborhood, {kLevelNeighborhood, kLevelCountry, kLevelState, kLevelCity}},
      {kLevelStreet, {kLevelStreet, kLevelCountry, kLevelState, kLevelCity}},
      {kLevelSubStreet, {kLevelSubStreet, kLevelCountry, kLevelState, kLevelCity, kLevelStreet}},
      {kLevelPOI, {kLevelPOI, kLevelCountry, kLevelState, kLevelCity, kLevelStreet}},
  }};
  return rules;
}

// The select and insert statements of one level, made once from the fixed column names.
struct LevelSQL {
  std::string select;
  std::string insert;
};
// Built on first use; C++ guarantees that a static local is initialised once, even with several
// threads. Level 4 gives the select conditions city, country, state, level, and an insert of
// level, country, state, district, city, latitude, longitude, create_time, with eight marks.
const std::array<LevelSQL, 9>& levelSQL() {
  static const std::array<LevelSQL, 9> sql = [] {
    std::array<LevelSQL, 9> out;
    for (const LevelRule& r : levelRules()) {
      std::string where;
      // Each condition ends in AND, which the closing level condition completes.
      for (int c : r.compared) where += std::string(kNameColumns[c - 1]) + " = ? AND ";
      std::string cols;
      std::string marks;
      // A row holds the names down to its own level and none below it, so a city row says nothing
      // of streets.
      for (int l = 1; l <= r.level; ++l) {
        cols += std::string(kNameColumns[l - 1]) + ", ";
        marks += "?, ";
      }
      out[r.level - 1].select = "SELECT id FROM album_geo WHERE " + where + "level = ?";
      // Latitude comes before longitude here, while the select statements read longitude first.
      // The values bound in selectOrInsertPlaceExec follow this order.
      out[r.level - 1].insert = "INSERT INTO album_geo (level, " + cols +
                                "latitude, longitude, create_time) VALUES (?, " + marks +
                                "?, ?, ?)";
    }
    return out;
  }();
  return sql;
}

std::string nowDB() { return common::FormatDBTime(common::Time::Now().UTC()); }

// selectOrInsertPlaceExec: the row of `rule.level` for `g`, found or made; 0 for an empty level.
Result<int64_t> selectOrInsertPlaceExec(dbx::Tx& tx, const LevelRule& rule, const GeoLocation& g) {
  // Returns before any SQL, so an empty name never makes a row; callers read the 0 as no place on
  // this level.
  if (nameAt(g, rule.level).empty()) return int64_t{0};
  const LevelSQL& sql = levelSQL()[rule.level - 1];
  std::vector<dbx::Value> args;
  // Same order as the conditions built from this rule, with the level last. An empty upper level
  // is bound like any other name, here and in the insert.
  for (int c : rule.compared) args.emplace_back(nameAt(g, c));
  args.emplace_back(int64_t{rule.level});
  std::vector<dbx::Arg> a(args.begin(), args.end());
  int64_t id = 0;
  Error e = tx.QueryRowArgs(sql.select, a).Scan(id);
  // A found row is returned as it is; the coordinates in g are not written to it.
  if (e.IsNone()) return id;
  // No rows is the one failure that leads on to the insert.
  if (!common::IsErrNoRows(e)) return e;
  args.clear();
  args.emplace_back(int64_t{rule.level});
  // For level 4 this binds 4, country, state, district, city, then latitude, longitude and the
  // time: eight values for eight marks.
  for (int l = 1; l <= rule.level; ++l) args.emplace_back(nameAt(g, l));
  args.emplace_back(static_cast<double>(g.Latitude));
  args.emplace_back(static_cast<double>(g.Longitude));
  args.emplace_back(nowDB());
  // The argument list was made from the select's values, so it has to be made again after args is
  // refilled.
  a.assign(args.begin(), args.end());
  auto res = tx.ExecArgs(sql.insert, a);
  if (!res) return res.error();
  return res->lastInsertId;
}

// Takes the query's result unopened, so callers can pass tx.Query straight in and a failed query
// comes back as their error.
Result<std::vector<GeoLocation>> scanPlaces(Result<dbx::Rows> rows) {
  if (!rows) return rows.error();
  std::vector<GeoLocation> out;
  while (rows->Next()) {
    GeoLocation g;
    // The order must match the column lists of the three statements that feed this function. Mail
    // and Zipcode have no column there and keep their initial values.
    if (Error e = rows->Scan(g.ID, g.Level, g.Longitude, g.Latitude, g.Country, g.State, g.District,
                             g.City, g.Locality, g.Neighborhood, g.Street, g.SubStreet, g.POI);
        e.Failed()) {
      return e;
    }
    out.push_back(std::move(g));
  }
  // The loop also ends when reading breaks off, so this check tells a complete list from a cut
  // one.
  if (Error e = rows->Err(); e.Failed()) return e;
  return out;
}

Result<std::string> findGeoValue(dbx::Tx& tx, int64_t assetID, std::string_view key) {
  std::string value;
  // The leading percent sign lets any device prefix match: key "country" gives the pattern
  // %geo.country.en_US, which finds ios.geo.country.en_US.
  Error e = tx.QueryRow(kGeoValueSQL, assetID, fmt::format("%geo.{}.en_US", key)).Scan(value);
  if (e.Failed()) return e;
  return value;
}

// Go's %v of a float32.
std::string goFloat(float f) { return fmt::format("{}", f); }

}  // namespace

// Used in error texts. Longitude is printed before latitude, both after the mail and zipcode.
std::string FormatPlace(const GeoLocation& g) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {} {} {}}}", g.ID, g.Level, g.Country,
                     g.State, g.District, g.City, g.Locality, g.Neighborhood, g.Street, g.SubStreet,
                     g.POI, g.Mail, g.Zipcode, goFloat(g.Longitude), goFloat(g.Latitude));
}

// ---- the built-in country and state tables -----------------------------------------------------

Error NormalizeCountryState(dbx::Tx& tx, CountryState& cs) {
  if (cs.Country.empty()) return common::ErrGeoNoCountry;
  if (cs.State.empty()) return common::ErrGeoNoState;
  int64_t countryID = 0;
  float lat = 0;
  float lon = 0;
  if (Error e = tx.QueryRow(kCountrySQL, cs.Country).Scan(countryID, lat, lon); e.Failed())
    return e;
  // Copied before the state is looked up, for two reasons: the next query reuses lat and lon, and
  // a caller that accepts an unknown state still gets the country's coordinates.
  cs.CountryLat = lat;
  cs.CountryLon = lon;
  std::string name;
  if (Error e = tx.QueryRow(kStateSQL, cs.State, cs.State, countryID).Scan(name, lat, lon);
      e.Failed()) {
    return e;
  }
  // Replaces what was sent with the table's name, so a state sent as a code and one sent in full
  // lead to the same place row. On a miss the state stays as sent.
  cs.State = std::move(name);
  cs.StateLat = lat;
  cs.StateLon = lon;
  return Error();
}

// Uses a separate location for each of the two rows, so that each is inserted with its own
// coordinates. Running this before SelectOrInsertPlace means that call finds both rows instead of
// inserting them with the coordinates of the whole place.
Result<std::pair<int64_t, int64_t>> SelectOrInsertCountryState(dbx::Tx& tx,
                                                               const std::string& country,
                                                               const std::string& state,
                                                               float countryLat, float countryLon,
                                                               float stateLat, float stateLon) {
  GeoLocation c;
  c.Country = country;
  c.Latitude = countryLat;
  c.Longitude = countryLon;
  auto countryID = selectOrInsertPlaceExec(tx, levelRules()[kLevelCountry - 1], c);
  if (!countryID) return countryID.error();
  GeoLocation s;
  // The state rule compares the country as well, so states of the same name in two countries get
  // separate rows.
  s.Country = country;
  s.State = state;
  s.Latitude = stateLat;
  s.Longitude = stateLon;
  auto stateID = selectOrInsertPlaceExec(tx, levelRules()[kLevelState - 1], s);
  if (!stateID) return stateID.error();
  return std::pair{*countryID, *stateID};
}

// An asset without such a record fails with the no-rows error, unchanged, which lets the caller
// tell it from a broken query.
Result<std::string> FindCountryByAssetID(dbx::Tx& tx, int64_t assetID) {
  return findGeoValue(tx, assetID, asset::MetadataGeoCountry);
}

Result<std::string> FindStateByAssetID(dbx::Tx& tx, int64_t assetID) {
  return findGeoValue(tx, assetID, asset::MetadataGeoState);
}

// ---- place rows --------------------------------------------------------------------------------

bool IsPlaceExist(dbx::Tx& tx, int64_t placeID) {
  int64_t id = 0;
  // A query that fails for another reason also gives false.
  return tx.QueryRow(kPlaceExistSQL, placeID).Scan(id).IsNone();
}

// The id is not among the columns read, so the ID of the result keeps its initial value; the
// caller already knows it.
Result<GeoLocation> GetGeoLocation(dbx::Tx& tx, int64_t placeID) {
  GeoLocation g;
  Error e = tx.QueryRow(kGetGeoLocationSQL, placeID)
                .Scan(g.Level, g.Longitude, g.Latitude, g.Country, g.State, g.District, g.City,
                      g.Locality, g.Neighborhood, g.Street, g.SubStreet, g.POI);
  if (e.Failed()) return e;
  return g;
}

Result<std::vector<GeoLocation>> GetGeoLocations(dbx::Tx& tx, bool all) {
  return scanPlaces(tx.Query(all ? kAllPlacesSQL : kPlacesWithoutCoordsSQL));
}

Result<std::vector<GeoLocation>> GetGeoLocationsByUser(dbx::Tx& tx, int64_t userID) {
  return scanPlaces(tx.Query(kPlacesByUserSQL, userID));
}

// Position level - 1 holds the row id of that level, 0 where the name is empty. A place with just
// country, state and city fills positions 0, 1 and 3. The first failure ends the loop, and rows
// inserted before it remain until the caller's step is rolled back.
Result<PlaceIDs> SelectOrInsertPlace(dbx::Tx& tx, const GeoLocation& g) {
  PlaceIDs ids{};
  for (const LevelRule& r : levelRules()) {
    auto id = selectOrInsertPlaceExec(tx, r, g);
    if (!id) return id.error();
    ids[r.level - 1] = *id;
  }
  return ids;
}

Error UpdatePlaces(dbx::Tx& tx, const GeoLocation& g) {
  // An UPDATE that matches no row is not an error in SQL, so a missing place has to be detected
  // beforehand. Names in g are not written, just the two coordinates.
  if (!IsPlaceExist(tx, g.ID)) {
    return common::Errorf("place is not in database: %s", FormatPlace(g));
  }
  return tx
      .Exec(kUpdatePlaceSQL, static_cast<double>(g.Longitude), static_cast<double>(g.Latitude),
            g.ID)
      .error();
}

// ---- foreign names -----------------------------------------------------------------------------

namespace {
std::string formatLang(const asset::MetadataForeignLang& m) {
  return fmt::format("{{{} {} {}}}", m.Lang, m.Name, m.NameEn);
}
}  // namespace

// Entries that cannot be stored (no language, no English name, or English itself) are logged and
// count as success, so they do not fail the caller's step. A caller that needs the English name
// must check for it first.
Error InsertPlaceLangs(dbx::Tx& tx, const asset::MetadataForeignLang& m) {
  if (m.Lang.empty()) {
    logger::Std().Warnf("while inserting place %s, not found language value", formatLang(m));
    return Error();
  }
  if (m.NameEn.empty()) {
    logger::Std().Warnf("while inserting place %s, not found original english version",
                        formatLang(m));
    return Error();
  }
  if (m.Lang == "en_US") {
    logger::Std().Warnf("while inserting place %s, skip english", formatLang(m));
    return Error();
  }
  std::string nameEn;
  Error e = tx.QueryRow(kFindLangSQL, m.Lang, m.Name).Scan(nameEn);
  // A language and name pair that is already stored keeps its first English name; a different one
  // in m is dropped without a message.
  if (e.IsNone()) return Error();
  if (!common::IsErrNoRows(e)) {
    return common::Errorf("while find place geo lang: %s", e.Text());
  }
  return tx.Exec(kInsertLangSQL, m.Lang, m.Name, m.NameEn).error();
}

// ---- links -------------------------------------------------------------------------------------

Result<std::vector<int64_t>> GetPlacesByAssetID(dbx::Tx& tx, int64_t assetID) {
  std::vector<int64_t> out;
  Error e = dbx::EachRow<int64_t>(tx.Query(kPlacesByAssetSQL, assetID), [&](int64_t id) {
    out.push_back(id);
    return Error();
  });
  if (e.Failed()) return e;
  return out;
}

// Accepts lists with zeros, as SelectOrInsertPlace returns them, and drops those. If nothing is
// left it fails, so a caller with possibly no new links must test for that before calling.
Error AssociateAssetWithPlaces(dbx::Tx& tx, int64_t assetID, const std::vector<int64_t>& placeIDs) {
  std::vector<int64_t> ids;
  for (int64_t id : placeIDs) {
    if (id != 0) ids.push_back(id);
  }
  if (ids.empty()) {
    return common::Errorf("empty place IDs [%s] for asset %d",
                          fmt::format("{}", fmt::join(placeIDs, " ")), assetID);
  }
  // Taken once, so all links of this call carry the same time, across statements too.
  const std::string now = nowDB();
  // Keeps the number of bound values per statement bounded: 650 ids make statements of 300, 300
  // and 50 links, the largest with 900 values.
  return dbx::ForEachChunk(ids.size(), kLinksPerStatement, [&](size_t from, size_t n) {
    const std::string sql = std::string(kLinkPrefixSQL) + dbx::Placeholders(n, "(?, ?, ?)");
    std::vector<dbx::Value> args;
    args.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
      args.emplace_back(assetID);
      // The chunk starts at from, so i alone would bind the first ids again in later chunks.
      args.emplace_back(ids[from + i]);
      args.emplace_back(now);
    }
    return tx.ExecValues(sql, args).error();
  });
}

// ---- the user's assets in a place --------------------------------------------------------------

Result<std::vector<std::string>> ListAssetNames(dbx::Tx& tx, int64_t userID, int64_t placeID,
                                                int64_t page, int64_t limit) {
  std::vector<std::string> out;
  Error e = dbx::EachRow<int64_t, int>(
      tx.Query(kAssetNamesSQL, userID, placeID, limit, dbx::PageOffset(page, limit)),
      [&](int64_t id, int extID) {
        // An unknown extension drops the asset from the list and the rest is still returned, so a
        // page can hold fewer names than limit without being the last.
        auto extText = ext::GetExtString(extID);
        if (!extText) {
          logger::Std().Warnf("asst %d has invalid extension: %d", id, extID);
          return Error();
        }
        // Id 57 with the extension text jpg becomes 57.jpg.
        out.push_back(fmt::format("{}.{}", id, *extText));
        return Error();
      });
  if (e.Failed()) return e;
  return out;
}

Result<int64_t> GetAssetsCountInPlace(dbx::Tx& tx, int64_t userID, int64_t placeID) {
  int64_t n = 0;
  if (Error e = tx.QueryRow(kCountInPlaceSQL, userID, placeID).Scan(n); e.Failed()) return e;
  return n;
}

Result<std::vector<std::string>> GetAssetsInPlace(dbx::Tx& tx, int64_t userID, int64_t placeID,
                                                  int64_t count) {
  std::vector<std::string> out;
  // A count of 0 means no limit, and then the rows come in no promised order; any other count
  // takes the highest ids first.
  Error e = dbx::EachRow<int64_t, int>(
      count != 0 ? tx.Query(kNewestImagesInPlaceSQL, userID, placeID, count)
                 : tx.Query(kImagesInPlaceSQL, userID, placeID),
      [&](int64_t id, int extID) {
        auto name = ext::MkAssetNameByID(id, extID);
        // Unlike in ListAssetNames, one name that cannot be made fails the whole list.
        if (!name) return name.error();
        out.push_back(std::move(*name));
        return Error();
      });
  if (e.Failed()) return e;
  return out;
}

// ---- the place routes ---------------------------------------------------------------------------

Result<std::vector<GeoLocation>> ListPlacesOfUser(dbx::Tx& tx, int64_t userID, bool all) {
  auto places = GetGeoLocationsByUser(tx, userID);
  if (!places || all) return places;
  // Drops places with both coordinates set, which leaves those where at least one is zero.
  std::erase_if(*places, [](const GeoLocation& g) { return g.Longitude != 0 && g.Latitude != 0; });
  return places;
}

// Lets a user set the coordinates of a place that holds at least one of their assets, of whatever
// extension. Place rows are shared between users, so the new coordinates show for everyone linked
// to the place.
Error UpdatePlaceOfUser(dbx::Tx& tx, int64_t userID, const GeoLocation& g) {
  // For a missing place UpdatePlaces is called for its error text, which names the place; without
  // this line the count below would be 0 and the answer a plain bad request.
  if (!IsPlaceExist(tx, g.ID)) return UpdatePlaces(tx, g);
  auto n = GetAssetsCountInPlace(tx, userID, g.ID);
  if (!n) return n.error();
  if (*n == 0) return common::ErrBadRequest;
  return UpdatePlaces(tx, g);
}

}  // namespace dirod::geo
