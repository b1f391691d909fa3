// The place store and the place intake over a database with the real schema and the built-in
// country and state rows.
#include "common/geo/geo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/asset/metadata.h"
#include "common/errors.h"
#include "common/geo/intake.h"
#include "tests/unit/testdb.h"

namespace dirod::geo {
namespace {

using asset::GeoLocation;
using common::Error;

// Each helper runs its store call inside a Run callback and copies the result out, because the
// transaction exists only there. The tests then compare plain values and row counts.
class GeoTest : public testdb::AssetDBTest {
 protected:
  GeoTest() : AssetDBTest("geo_test") {}

  void SetUp() override {
    AssetDBTest::SetUp();
    // The ids are given explicitly because the tests pass 1 and 2 as owners to AddAsset and as
    // user ids to the per-user queries.
    Exec(
        "INSERT INTO user (id, user_name, password, phone, email, nick_name, home_dir, admin, "
        "status, create_time, last_modified_time, last_login_time) VALUES "
        "(1, 'u1', '', '', '', '', '/h1', 0, 0, 0, 0, 0), "
        "(2, 'u2', '', '', '', '', '/h2', 0, 0, 0, 0, 0)");
  }

  // The value starts at -1, which COUNT(*) can't return, so a query that never fills it can't pass
  // for an expected 0.
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    Run([&](const common::Context&, dbx::Tx& tx) { return tx.QueryRow(sql).Scan(n); });
    return n;
  }
  std::string Text(const std::string& sql) {
    std::string s;
    Run([&](const common::Context&, dbx::Tx& tx) { return tx.QueryRow(sql).Scan(s); });
    return s;
  }

  // In the returned ids the position is the level minus one: ids[0] is the country (level 1),
  // ids[3] the city (level 4). A level without a name stays 0, and after an error all of them are
  // 0.
  PlaceIDs Place(const GeoLocation& g) {
    PlaceIDs ids{};
    Run([&](const common::Context& ctx, dbx::Tx& tx) {
      auto r = SelectOrInsertPlace(tx, g);
      if (!r) return r.error();
      ids = *r;
      return Error();
    });
    return ids;
  }
  // The list goes through unchanged, zeros included, so a test can hand over a whole set of place
  // ids or just some of them.
  void Link(int64_t assetID, const std::vector<int64_t>& ids) {
    Run([&](const common::Context& ctx, dbx::Tx& tx) {
      return AssociateAssetWithPlaces(tx, assetID, ids);
    });
  }

  // Builds a record in memory and stores nothing. The name has four parts: key "city" with lang
  // "ja_JP" gives "ios.geo.city.ja_JP".
  static types::Metadata Geo(int64_t assetID, const std::string& key, const std::string& lang,
                             const std::string& value) {
    types::Metadata m;
    m.Category = "geo";
    m.SourceDevice = "ios";
    m.AssetID = assetID;
    m.Name = "ios.geo." + key + "." + lang;
    m.Value = value;
    return m;
  }

  // What the metadata route does with a request: the places per asset before the write step,
  // then the records and the places in one write step.
  Error Intake(const std::vector<types::Metadata>& records) {
    std::vector<std::pair<int64_t, RequestPlace>> places;
    // Parsing works on the database itself and not on the transaction opened below, so place rows
    // it makes outlive a rollback of the write step. IntakeFailures relies on this when it still
    // counts two rows.
    for (auto& [assetID, recs] : SplitMetadatasByAsset(records)) {
      auto p = ParsePlaceFromMetadatas(common::Context::Background(), *db_, recs);
      if (!p) return p.error();
      // A successful parse can still carry no place; such an asset gets its metadata records
      // written but no place step.
      if (*p) places.emplace_back(assetID, std::move(**p));
    }
    // Records and places share one transaction: an error returned from either loop undoes the
    // records already written, for all assets of the request.
    return db_->InQuery(common::Context::Background(),
                        [&](const common::Context& ctx, dbx::Tx& tx) {
                          for (const types::Metadata& m : records) {
                            if (Error e = asset::InsertOrUpdateMetadata(tx, m); e.Failed())
                              return e;
                          }
                          for (auto& [assetID, place] : places) {
                            if (Error e = ProcessMetadatasPlace(tx, assetID, place); e.Failed())
                              return e;
                          }
                          return Error();
                        });
  }
};

// A level passed as an empty string gets no row of its own, and the coordinates keep their
// defaults until the test sets them.
GeoLocation Loc(std::string country, std::string state, std::string district, std::string city) {
  GeoLocation g;
  g.Country = std::move(country);
  g.State = std::move(state);
  g.District = std::move(district);
  g.City = std::move(city);
  return g;
}

// Only named levels get rows. Japan with the city Kyoto and nothing between gives ids[0] and
// ids[3], and the other seven slots stay 0.
TEST_F(GeoTest, SelectOrInsertPlaceMakesOneRowPerLevelWithItsParents) {
  GeoLocation g = Loc("Japan", "", "", "Kyoto");
  // 35.5 and 135.25 have exact binary forms, so they come back from the database unchanged and can
  // be compared with EXPECT_EQ.
  g.Latitude = 35.5f;
  g.Longitude = 135.25f;
  PlaceIDs ids = Place(g);
  EXPECT_NE(ids[0], 0);
  EXPECT_NE(ids[3], 0);
  for (int i : {1, 2, 4, 5, 6, 7, 8}) EXPECT_EQ(ids[i], 0) << i;
  Run([&](const common::Context& ctx, dbx::Tx& tx) {
    auto city = GetGeoLocation(tx, ids[3]);
    if (!city) return city.error();
    EXPECT_EQ(city->Level, 4);
    EXPECT_EQ(city->Country, "Japan");
    EXPECT_EQ(city->State, "");
    EXPECT_EQ(city->District, "");
    EXPECT_EQ(city->City, "Kyoto");
    EXPECT_EQ(city->Latitude, 35.5f);
    EXPECT_EQ(city->Longitude, 135.25f);
    // An unknown id is reported as a no-rows error, not as an empty place.
    EXPECT_TRUE(common::IsErrNoRows(GetGeoLocation(tx, 999).error()));
    return Error();
  });

  // Same place again, other coordinates: nothing new, same ids.
  g.Latitude = 1;
  EXPECT_EQ(Place(g), ids);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM album_geo"), 2);

  // A city is one row per (country, state, city), whatever its district; it keeps the first.
  PlaceIDs a = Place(Loc("Japan", "Kyoto", "Kamigyo", "Kyoto"));
  PlaceIDs b = Place(Loc("Japan", "Kyoto", "Nakagyo", "Kyoto"));
  // The two districts are separate rows although both calls end at the same city row, so that city
  // row can carry only one of the district names.
  EXPECT_NE(a[2], b[2]);
  EXPECT_EQ(a[3], b[3]);
  EXPECT_EQ(Text("SELECT district FROM album_geo WHERE id = " + std::to_string(a[3])), "Kamigyo");
}

TEST_F(GeoTest, NormalizeCountryState) {
  struct Case {
    const char* why;
    std::string country, state;
    std::string wantState;  // after success
    Error wantErr;          // identity
    bool countryCoords;     // country coordinates filled
  };
  // The order of the checks shows in the results: an empty country is reported before an empty
  // state, and a state is looked up only within its country, so "CA" is found for the United
  // States but not for Canada.
  const std::vector<Case> cases = {
      {"state code", "United States", "CA", "California", Error(), true},
      {"state name", "United States", "California", "California", Error(), true},
      {"country compared with case", "united states", "CA", "", dbx::ErrNoRows, false},
      {"unknown state keeps the country's coordinates", "United States", "Nowhere", "",
       dbx::ErrNoRows, true},
      {"state of another country", "Canada", "CA", "", dbx::ErrNoRows, true},
      {"empty country before empty state", "", "", "", common::ErrGeoNoCountry, false},
      {"empty state", "United States", "", "", common::ErrGeoNoState, false},
  };
  for (const Case& c : cases) {
    CountryState cs{c.country, c.state};
    Error err;
    Run([&](const common::Context& ctx, dbx::Tx& tx) {
      // The error is kept outside and the callback returns success, so an expected failure doesn't
      // count as a failure of the Run step itself.
      err = NormalizeCountryState(tx, cs);
      return Error();
    });
    if (c.wantErr.Failed()) {
      EXPECT_TRUE(err.Is(c.wantErr)) << c.why << ": " << err.Text();
      // A failed call must leave the state text as the caller passed it, for example "Nowhere" and
      // not an empty string.
      EXPECT_EQ(cs.State, c.state) << c.why;
    } else {
      ASSERT_TRUE(err.IsNone()) << c.why << ": " << err.Text();
      EXPECT_EQ(cs.State, c.wantState) << c.why;
      EXPECT_NE(cs.StateLat, 0) << c.why;
      EXPECT_NE(cs.StateLon, 0) << c.why;
    }
    // The country's coordinates are filled before the state is looked up. "Nowhere" therefore
    // fails with them set, while "united states" fails with nothing set because the country itself
    // wasn't found.
    EXPECT_EQ(cs.CountryLat != 0 && cs.CountryLon != 0, c.countryCoords) << c.why;
  }
}

TEST_F(GeoTest, ForeignNamesLinksAndUpdates) {
  Run([&](const common::Context& ctx, dbx::Tx& tx) {
    EXPECT_TRUE(InsertPlaceLangs(tx, {"ja_JP", "京都", "Kyoto"}).IsNone());
    EXPECT_TRUE(InsertPlaceLangs(tx, {"ja_JP", "京都", "Other"}).IsNone());  // keeps the first
    EXPECT_TRUE(InsertPlaceLangs(tx, {"", "x", "X"}).IsNone());              // only warnings
    EXPECT_TRUE(InsertPlaceLangs(tx, {"de_DE", "y", ""}).IsNone());
    EXPECT_TRUE(InsertPlaceLangs(tx, {"en_US", "z", "Z"}).IsNone());
    return Error();
  });
  // Five calls succeeded but only the first left a row: the second repeats a language and name
  // already stored, two lack a language or an English name, and en_US is itself the English form.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM album_geo_lang"), 1);
  EXPECT_EQ(Text("SELECT name_en FROM album_geo_lang"), "Kyoto");

  AddAsset(7, 1);
  PlaceIDs ids = Place(Loc("Japan", "Kyoto", "", ""));
  Link(7, {ids[0]});
  // Marks the existing link, so that a second Link call which replaced the row instead of keeping
  // it would show as a changed create_time.
  Exec("UPDATE asset_album_geo SET create_time = 'old'");
  // The 0 stands for a level without a row and is skipped, so three ids lead to two links.
  Link(7, {ids[0], ids[1], 0});  // the existing link stays as it is
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_album_geo WHERE asset_id = 7"), 2);
  EXPECT_EQ(
      Text("SELECT create_time FROM asset_album_geo WHERE album_id = " + std::to_string(ids[0])),
      "old");
  Run([&](const common::Context& ctx, dbx::Tx& tx) {
    // Zeros among real ids are skipped, but a list of nothing except zeros is an error, since
    // there would be nothing to link.
    EXPECT_EQ(AssociateAssetWithPlaces(tx, 7, {0, 0}).Text(), "empty place IDs [0 0] for asset 7");
    auto linked = GetPlacesByAssetID(tx, 7);
    EXPECT_EQ(linked->size(), 2u);

    GeoLocation g;
    g.ID = ids[1];
    g.Longitude = 10.5f;
    g.Latitude = -3;
    // The update writes only the coordinates. The city set here must not reach the state row,
    // which is why City is still empty when read back below.
    g.City = "ignored";
    EXPECT_TRUE(UpdatePlaces(tx, g).IsNone());
    auto state = GetGeoLocation(tx, ids[1]);
    EXPECT_EQ(state->Longitude, 10.5f);
    EXPECT_EQ(state->Latitude, -3);
    EXPECT_EQ(state->City, "");
    g.ID = 999;
    // The message prints the whole place. Empty text fields still take their separating space,
    // which explains the gaps, and longitude comes before latitude.
    EXPECT_EQ(UpdatePlaces(tx, g).Text(),
              "place is not in database: {999 0    ignored        10.5 -3}");
    EXPECT_TRUE(IsPlaceExist(tx, ids[1]));
    EXPECT_FALSE(IsPlaceExist(tx, 999));

    // Only the country row (no coordinates) waits for coordinates now.
    auto waiting = GetGeoLocations(tx, false);
    EXPECT_EQ(waiting->size(), 1u);
    EXPECT_EQ(waiting->front().ID, ids[0]);
    // With true the coordinates play no part: the state row that has them and the country row that
    // lacks them are both returned.
    EXPECT_EQ(GetGeoLocations(tx, true)->size(), 2u);
    return Error();
  });
}

TEST_F(GeoTest, QueriesOfTheUsersAssetsInAPlace) {
  PlaceIDs ids = Place(Loc("Japan", "Kyoto", "", ""));
  PlaceIDs other = Place(Loc("France", "Normandy", "", ""));
  for (int64_t id = 1; id <= 35; ++id) {
    // The test for 5 comes first, so asset 35, divisible by both 5 and 7, is an mp4. That makes
    // seven mp4s (5, 10 ... 35) and four webps (7, 14, 21, 28).
    AddAsset(id, 1, id % 5 == 0 ? 4 : (id % 7 == 0 ? 12 : 1));  // mp4 and webp among jpgs
    Link(id, {ids[0]});
  }
  // This asset is linked and counted like the others but yields no file name, which separates the
  // row count from the number of names in the checks below.
  AddAsset(36, 1, 99);  // no extension text
  Link(36, {ids[0]});
  AddAsset(40, 2);  // user 2's
  // User 2 shares Japan with user 1 and alone has France and Normandy, so a query that ignored the
  // owner would return wrong counts for both users.
  Link(40, {ids[0], other[0], other[1]});

  Run([&](const common::Context& ctx, dbx::Tx& tx) {
    // Pages count from 0: page 2 of size 10 passes over 20 rows, ids 36 down to 17, and starts at
    // 16. Asset 36 uses up a row even though it has no name to list.
    auto page = ListAssetNames(tx, 1, ids[0], 2, 10);
    if (!page) return page.error();
    // Rows 21 to 30 of 36 ... 1 (36 is read and skipped on the first page).
    std::vector<std::string> want;
    for (int64_t id = 16; id >= 7; --id) {
      want.push_back(std::to_string(id) +
                     (id % 5 == 0 ? ".mp4" : (id % 7 == 0 ? ".webp" : ".jpg")));
    }
    EXPECT_EQ(*page, want);

    // All 36 linked assets of user 1 count here, including the mp4s and the one without an
    // extension, unlike the name list of GetAssetsInPlace.
    EXPECT_EQ(*GetAssetsCountInPlace(tx, 1, ids[0]), 36);
    EXPECT_EQ(*GetAssetsCountInPlace(tx, 2, ids[0]), 1);
    EXPECT_EQ(*GetAssetsCountInPlace(tx, 1, other[0]), 0);

    auto newest = GetAssetsInPlace(tx, 1, ids[0], 8);
    // The limit applies to the names left after filtering: 36, 35 and 30 drop out, and the list
    // still reaches eight by going down to 26.
    EXPECT_EQ(*newest, (std::vector<std::string>{"34.jpg", "33.jpg", "32.jpg", "31.jpg", "29.jpg",
                                                 "28.webp", "27.jpg", "26.jpg"}));
    // A limit of 0 means no limit.
    auto all = GetAssetsInPlace(tx, 1, ids[0], 0);
    EXPECT_EQ(all->size(), 35u - 7u);  // without the seven mp4s and the one without extension

    auto mine = GetGeoLocationsByUser(tx, 1);
    // Only linked places count. The Kyoto state row exists under Japan, but no asset of user 1 is
    // linked to it.
    EXPECT_EQ(mine->size(), 1u);
    EXPECT_EQ(mine->front().ID, ids[0]);
    EXPECT_EQ(mine->front().Country, "Japan");
    auto theirs = GetGeoLocationsByUser(tx, 2);
    EXPECT_EQ(theirs->size(), 3u);
    return Error();
  });
}

TEST_F(GeoTest, ThePlaceRoutesSeeAndChangeOnlyTheUsersPlaces) {
  AddAsset(1, 1);
  AddAsset(2, 2);
  PlaceIDs mine = Place(Loc("Japan", "Kyoto", "", ""));
  PlaceIDs theirs = Place(Loc("France", "Normandy", "", ""));
  PlaceIDs nobodys = Place(Loc("Peru", "", "", ""));
  // User 1 gets both of its rows, but user 2 only the country. That leaves theirs[1] and
  // nobodys[0] as existing rows without a link to any asset.
  Link(1, {mine[0], mine[1]});
  Link(2, {theirs[0]});
  Run([&](const common::Context& ctx, dbx::Tx& tx) {
    GeoLocation g;
    g.ID = mine[1];
    g.Longitude = 1;
    g.Latitude = 2;
    EXPECT_TRUE(UpdatePlaceOfUser(tx, 1, g).IsNone());
    auto waiting = ListPlacesOfUser(tx, 1, false);
    EXPECT_EQ(waiting->size(), 1u);
    EXPECT_EQ(waiting->front().ID, mine[0]);
    EXPECT_EQ(ListPlacesOfUser(tx, 1, true)->size(), 2u);

    // The three ids cover a place linked to another user's asset and two that no asset is linked
    // to. All are refused alike: existing in the database isn't enough, the place must be linked
    // to an asset of the caller.
    for (int64_t id : {theirs[0], theirs[1], nobodys[0]}) {
      g.ID = id;
      EXPECT_TRUE(UpdatePlaceOfUser(tx, 1, g).Is(common::ErrBadRequest)) << id;
    }
    EXPECT_EQ(ListPlacesOfUser(tx, 2, true)->size(), 1u);
    // The refused update carried longitude 1, so a 0 here proves that the refusal came before any
    // write.
    EXPECT_EQ(GetGeoLocation(tx, theirs[0])->Longitude, 0);
    g.ID = 999;
    // An id that isn't in the database gets the not-in-database error instead of the bad request.
    // Searching from position 0 and expecting 0 makes this a test of the message's beginning.
    EXPECT_EQ(UpdatePlaceOfUser(tx, 1, g).Text().rfind("place is not in database: {999 ", 0), 0u);
    return Error();
  });
}

TEST_F(GeoTest, IntakeMakesRowsForeignNamesAndLinksOnce) {
  AddAsset(1, 1);
  // One asset with English and Japanese names mixed. The English records supply the place's
  // levels, the Japanese ones become translations of them, and the zipcode makes no row of its
  // own.
  const std::vector<types::Metadata> request = {
      Geo(1, "country", "en_US", "United States"),
      Geo(1, "country", "ja_JP", "アメリカ"),
      Geo(1, "state", "en_US", "CA"),
      Geo(1, "city", "en_US", "San Francisco"),
      Geo(1, "city", "ja_JP", "サンフランシスコ"),
      Geo(1, "street", "en_US", "Market St"),
      Geo(1, "zipcode", "en_US", "94103"),
  };
  ASSERT_TRUE(Intake(request).IsNone());
  // Country, state, city, street.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM album_geo"), 4);
  // The request said "CA"; the row holds the full state name and non-zero coordinates, both taken
  // from the built-in state rows.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM album_geo WHERE level = 2 AND country = 'United States' "
                  "AND state = 'California' AND latitude != 0"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM album_geo WHERE level = 1 AND latitude != 0"), 1);
  // The street row takes its parents' names but not their coordinates, because the request carried
  // none for it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM album_geo WHERE level = 7 AND country = 'United States' "
                  "AND state = 'California' AND city = 'San Francisco' AND street = 'Market St' "
                  "AND latitude = 0 AND longitude = 0"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM album_geo_lang WHERE lang = 'ja_JP' AND "
                  "name = 'アメリカ' AND name_en = 'United States'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM album_geo_lang WHERE lang = 'ja_JP' AND "
                  "name = 'サンフランシスコ' AND name_en = 'San Francisco'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM album_geo_lang"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_album_geo WHERE asset_id = 1"), 4);

  // The same request again must find all its rows: no new place, translation or link.
  ASSERT_TRUE(Intake(request).IsNone());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM album_geo"), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM album_geo_lang"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_album_geo"), 4);
}

TEST_F(GeoTest, IntakeGivesEachAssetOfARequestItsOwnPlace) {
  AddAsset(1, 1);
  AddAsset(2, 1);
  // The records of the two assets alternate, so a parse that ignored the asset id would mix San
  // Jose with France.
  ASSERT_TRUE(Intake({
                         Geo(1, "country", "en_US", "United States"),
                         Geo(2, "country", "en_US", "France"),
                         Geo(1, "state", "en_US", "CA"),
                         Geo(2, "state", "en_US", "Normandy"),
                         Geo(1, "city", "en_US", "San Jose"),
                         Geo(2, "city", "en_US", "Rouen"),
                     })
                  .IsNone());
  // Level 4 picks the city row among the asset's three links; without it the country and state
  // rows would match too, with other values in the city column.
  auto cityOf = [&](int64_t assetID) {
    return Text(
        "SELECT album_geo.city FROM album_geo INNER JOIN asset_album_geo ON "
        "asset_album_geo.album_id = album_geo.id WHERE album_geo.level = 4 AND "
        "asset_album_geo.asset_id = " +
        std::to_string(assetID));
  };
  EXPECT_EQ(cityOf(1), "San Jose");
  EXPECT_EQ(cityOf(2), "Rouen");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_album_geo WHERE asset_id = 1"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_album_geo WHERE asset_id = 2"), 3);
}

TEST_F(GeoTest, IntakeFailures) {
  AddAsset(1, 1);
  // No state anywhere: nothing is made.
  Error e = Intake({Geo(1, "country", "en_US", "Japan"), Geo(1, "city", "en_US", "Kyoto")});
  EXPECT_TRUE(e.Is(common::ErrGeoNoState)) << e.Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM album_geo"), 0);

  // A bad geo name.
  types::Metadata bad = Geo(1, "city", "en_US", "Kyoto");
  // The language part is missing, which leaves three parts instead of four, so the name can't be
  // parsed.
  bad.Name = "ios.geo.city";
  EXPECT_EQ(Intake({bad}).Text(),
            "parse 1's metadata ios.geo.city: invalid metadata name: ios.geo.city");

  // A foreign city without any English one: the write step rolls back; the country and state
  // rows made before it stay.
  e = Intake({Geo(1, "country", "en_US", "Japan"), Geo(1, "state", "en_US", "Kyoto"),
              Geo(1, "city", "ja_JP", "京都")});
  EXPECT_EQ(e.Text(), "metadata city - 京都 has not english version yet");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM album_geo"), 2);
  // The foreign city's record was written before its place step failed, so an empty table shows
  // that the whole write step was undone.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM metadata_geo"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_album_geo"), 0);

  // With the English city stored earlier, the foreign one finds it; the stored country and
  // state stand in for missing ones, but the request still needs its own records of both.
  ASSERT_TRUE(Intake({Geo(1, "country", "en_US", "Japan"), Geo(1, "state", "en_US", "Kyoto"),
                      Geo(1, "city", "en_US", "Kyoto")})
                  .IsNone());
  ASSERT_TRUE(Intake({Geo(1, "country", "en_US", "Japan"), Geo(1, "state", "en_US", "Kyoto"),
                      Geo(1, "city", "ja_JP", "京都")})
                  .IsNone());
  // The second request had no English city, so "Kyoto" can only have come from what the request
  // before it stored for this asset.
  EXPECT_EQ(Text("SELECT name_en FROM album_geo_lang WHERE name = '京都'"), "Kyoto");
  e = Intake({Geo(1, "city", "en_US", "Kyoto")});
  // Only the start of the message is compared, up to the record's value; the remaining fields of
  // the printed record are left open.
  EXPECT_EQ(e.Text().rfind("no country in metadata: [{geo ios 1 ios.geo.city.en_US Kyoto", 0), 0u)
      << e.Text();
}

// Needs no database. Asset 5 comes before asset 3 because it appears first, not because of its
// number, and its three records are gathered although others lie between them.
TEST(GeoSplit, SplitMetadatasByAssetKeepsFirstAppearanceOrder) {
  types::Metadata a;
  a.AssetID = 5;
  types::Metadata b;
  b.AssetID = 3;
  auto groups = SplitMetadatasByAsset({a, b, a, b, a});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, 5);
  EXPECT_EQ(groups[0].second.size(), 3u);
  EXPECT_EQ(groups[1].first, 3);
  EXPECT_EQ(groups[1].second.size(), 2u);
}

}  // namespace
}  // namespace dirod::geo
