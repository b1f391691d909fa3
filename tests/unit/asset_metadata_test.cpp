// Metadata: the model's parsers, the nine tables with their version rule, and the search.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/asset/metadata.h"
#include "common/asset/metasearch.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/timefmt.h"
#include "tests/unit/testdb.h"

namespace dirod::asset {
namespace {

using common::Error;
using ::testing::ElementsAre;
// Exercises metadata parsing, the stored metadata rows and the search over them. The parser test
// works on plain values; the other tests use the DBTest fixture and make their calls inside Run
// steps on a database. AddAsset first gives an asset id its owner, Row builds the metadata for
// InsertOrUpdateMetadata, and the look-ups or GetAssetsByMetadata read it back. The Run callbacks
// return Error, so they check with EXPECT: a gtest ASSERT returns nothing and would not compile
// there.
constexpr const char* kName = "asset_metadata_test";

TEST(MetadataModelTest, ParseMetadataName) {
  // A name needs exactly four dot-separated parts, so three or five fail before device and
  // category are looked at. The key alone may be empty, as in the last row. An empty error means
  // the name must parse.
  struct Case {
    std::string name, error;
  } cases[] = {
      {"ios.geo.country", "invalid metadata name: ios.geo.country"},
      {"ios.geo.country.en_US.x", "invalid metadata name: ios.geo.country.en_US.x"},
      {"iOS.geo.country.en_US", "invalid source device: iOS.geo.country.en_US"},
      {"ios.places.country.en_US", "invalid metadata category: ios.places.country.en_US"},
      {"linux.recface..zh_CN", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseMetadataName(c.name);
    // Success is mapped to the empty text, so one comparison covers both outcomes.
    EXPECT_EQ(r ? "" : r.error().Text(), c.error) << c.name;
  }
  auto r = ParseMetadataName("web.geo..en_US");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SourceDevice, "web");
  EXPECT_EQ(r->Category, "geo");
  EXPECT_EQ(r->Key, "");
  EXPECT_EQ(r->Lang, "en_US");
  GeoLocation g;
  // An empty key passes ParseMetadataName but is refused here, so callers must still check the
  // result of Set.
  EXPECT_EQ(g.Set(r->Key, "x").Text(), "unrecognized geo location name: ");
  EXPECT_EQ(g.Set("poi", "x").Text(), "unrecognized geo location name: poi");
  // The key for the POI field is "place"; "poi" itself was refused above.
  ASSERT_TRUE(g.Set("place", "Eiffel Tower").IsNone());
  ASSERT_TRUE(g.Set("country", "France").IsNone());
  EXPECT_EQ(g.POI, "Eiffel Tower");
  // Levels 0 and 10 lie just outside the range that has names and give an empty text, not an
  // error.
  for (int level : {0, 10}) {
    g.Level = level;
    EXPECT_EQ(g.NameByLevel(), "");
  }
  g.Level = 9;
  EXPECT_EQ(g.NameByLevel(), "Eiffel Tower");
  g.Level = 1;
  EXPECT_EQ(g.NameByLevel(), "France");

  EXPECT_EQ(CategoryID("similarity"), 5);
  EXPECT_EQ(CategoryID("recface"), 8);
  // Unknown text, the empty one included, maps to -1, so the ids must be checked before use.
  EXPECT_EQ(CategoryID(""), -1);
  EXPECT_EQ(SourceDeviceID("web"), 4);
  EXPECT_EQ(SourceDeviceID(""), -1);
  types::Metadata m;
  m.Category = "recface";
  m.SourceDevice = "linux";
  EXPECT_TRUE(ValidateMetadata(m));
  // Categories are matched by case: "geo" is known, "Geo" is not.
  m.Category = "Geo";
  EXPECT_FALSE(ValidateMetadata(m));
}

class DBTest : public testdb::AssetDBTest {
 protected:
  DBTest() : AssetDBTest(kName) {}
};

types::Metadata Row(std::string cat, std::string name, std::string value, int version,
                    int64_t asset, std::string dev = "ios") {
  types::Metadata m;
  m.Category = std::move(cat);
  m.SourceDevice = std::move(dev);
  m.AssetID = asset;
  m.Name = std::move(name);
  m.Value = std::move(value);
  m.Model = "m";
  m.Version = version;
  // A date far in the past, so that a stored client time could not be mistaken for the time of the
  // insert.
  m.CreateTime = common::Time::Date(2000, 1, 1, 0, 0, 0, 0, common::Location::UTC());
  return m;
}

TEST_F(DBTest, VersionRuleAndReads) {
  AddAsset(12, 1);
  Run([](const common::Context& ctx, dbx::Tx& tx) {
    // The second of slack keeps the later After check true even if storing drops the fraction: an
    // insert at 10.9 s kept as 10 is still after 9.9.
    const auto before = common::Time::Now().Add(-std::chrono::seconds(1));
    EXPECT_TRUE(InsertOrUpdateMetadata(tx, Row("tag", "t", "v3", 3, 12)).IsNone());
    EXPECT_TRUE(InsertOrUpdateMetadata(tx, Row("geo", "country", "France", 1, 12)).IsNone());
    // Equal or higher versions leave the row; only a lower one replaces it.
    EXPECT_TRUE(InsertOrUpdateMetadata(tx, Row("tag", "t", "v3b", 3, 12)).IsNone());
    EXPECT_TRUE(InsertOrUpdateMetadata(tx, Row("tag", "t", "v4", 4, 12)).IsNone());
    auto rows = GetMetadatas(tx, 12);
    EXPECT_TRUE(rows);
    EXPECT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->at(0).Category, "geo");  // geo before tag
    EXPECT_EQ(rows->at(1).Value, "v3");
    // GetMetadatas leaves AssetID at 0, since the caller asked for one asset; GetMetadatasByIDs
    // below fills it in.
    EXPECT_EQ(rows->at(1).AssetID, 0);
    EXPECT_EQ(rows->at(1).SourceDevice, "ios");
    EXPECT_TRUE(rows->at(1).CreateTime.After(before));  // the client's time is not stored
    EXPECT_EQ(rows->at(1).CreateTime, rows->at(1).CreateTime);
    // 2 is below the stored 3, so this write replaces value and version together.
    EXPECT_TRUE(InsertOrUpdateMetadata(tx, Row("tag", "t", "v2", 2, 12)).IsNone());
    EXPECT_EQ(GetAssetMetadataByCategory(tx, 12, "tag")->at(0).Value, "v2");
    EXPECT_EQ(GetAssetMetadataByCategory(tx, 12, "tag")->at(0).Version, 2);
    EXPECT_TRUE(InsertOrUpdateMetadata(tx, Row("place", "t", "v", 1, 12))
                    .SameAs(common::ErrNotImplementedFormat));

    auto byIDs = GetMetadatasByIDs(tx, {12, 13});
    // Asset 13 has no metadata and is left out of the map instead of being mapped to an empty
    // list, so at(13) would throw.
    EXPECT_EQ(byIDs->size(), 1u);
    EXPECT_EQ(byIDs->at(12).at(0).AssetID, 12);
    EXPECT_TRUE(GetMetadatasByIDs(tx, {})->empty());
    EXPECT_TRUE(GetMetadatasByIDs(tx, {13})->empty());
    auto all = GetAllMetadataByCategory(tx, "geo");
    EXPECT_EQ(all->at(12).at(0).Category, "geo");
    // The text starts with a known category, but only the exact name is accepted.
    EXPECT_TRUE(GetAllMetadataByCategory(tx, "geo; DROP TABLE asset")
                    .error()
                    .SameAs(common::ErrNotImplementedFormat));
    return Error();
  });
  // Plain SQL plants a row that did not pass through InsertOrUpdateMetadata. Reading the asset's
  // metadata then fails as a whole, even for its good rows.
  Exec("INSERT INTO metadata_face VALUES (6, 12, 'f', 'v', 'm', 1, 't', 't')");
  Run([](const common::Context& ctx, dbx::Tx& tx) {
    EXPECT_TRUE(GetMetadatas(tx, 12).error().SameAs(common::ErrNotImplementedFormat));
    // Deleting works although reading fails, so such a row can still be removed.
    EXPECT_TRUE(DeleteMetadatas(tx, 12).IsNone());
    EXPECT_TRUE(GetMetadatas(tx, 12)->empty());
    // Deleting for an asset without rows counts as success.
    EXPECT_TRUE(DeleteMetadatas(tx, 99).IsNone());
    return Error();
  });
}

TEST_F(DBTest, ListsOfAUser) {
  AddAsset(12, 1);
  AddAsset(13, 2);
  Run([](const common::Context& ctx, dbx::Tx& tx) {
    EXPECT_TRUE(ListMetadataCategories(tx, 1)->empty());
    // The two "it's" rows differ in source device, so neither replaces the other although their
    // versions are equal. They are inserted as "b" then "a" to show that the value list is sorted.
    for (const auto& m : {Row("scene", "s", "x", 1, 12), Row("geo", "it's", "b", 1, 12),
                          Row("geo", "it's", "a", 1, 12, "web"), Row("face", "f", "x", 1, 12),
                          Row("tag", "t", "x", 1, 13)}) {
      EXPECT_TRUE(InsertOrUpdateMetadata(tx, m).IsNone());
    }
    EXPECT_THAT(*ListMetadataCategories(tx, 1), ElementsAre("face", "geo", "scene"));
    // Two rows share this name, yet it is listed once.
    EXPECT_THAT(*ListMetadataNames(tx, 1, "geo"), ElementsAre("it's"));
    EXPECT_THAT(*ListMetadataValues(tx, 1, "geo", "it's"), ElementsAre("a", "b"));
    // User 2 owns asset 13, which has only a tag row, so nothing of user 1 leaks into the list.
    EXPECT_TRUE(ListMetadataValues(tx, 2, "geo", "it's")->empty());
    return Error();
  });
}

TEST_F(DBTest, Search) {
  for (int id = 1; id <= 8; ++id) AddAsset(id, 1);
  // Asset 20 belongs to user 2 and gets a matching France row below; it must not turn up in any
  // result for user 1.
  AddAsset(20, 2);
  Run([](const common::Context& ctx, dbx::Tx& tx) {
    // Asset 8 holds a real percent sign. The pattern fr_nce matches both France and fr%nce, giving
    // 8 and 1, while fra matches France only.
    for (const auto& m :
         {Row("geo", "country", "France", 1, 1), Row("geo", "country", "Germany", 1, 2),
          Row("geo", "city", "Paris", 1, 1), Row("geo", "city", "Lyon", 1, 3, "web"),
          Row("geo", "it's", "q", 1, 4), Row("scene", "vision.classify.label", "cat", 0, 5),
          Row("scene", "vision.classify.label", "dog", 2, 6),
          Row("tag", "vision.classify.label", "x", 1, 7), Row("geo", "country", "France", 1, 20),
          Row("geo", "country", "fr%nce", 1, 8)}) {
      EXPECT_TRUE(InsertOrUpdateMetadata(tx, m).IsNone());
    }
    return Error();
  });
  // Expected ids run from highest to lowest. Leaving out the scene category drops 5 and 6; leaving
  // out the label name also drops 7, whose tag row carries that name. For ver-less 2, version 0
  // passes and version 2 does not, as the bound is strict.
  struct Case {
    const char* why;
    QueryValues q;
    std::vector<int64_t> ids;  // or empty with an error text
    std::string error;
  } cases[] = {
      {"name in a category", {{"category", {"geo"}}, {"name", {"country"}}}, {8, 2, 1}, ""},
      {"name and value, case-insensitive",
       {{"category", {"geo"}}, {"meta-nv", {"country,fra"}}},
       {1},
       ""},
      {"decoded once more", {{"category", {"geo"}}, {"meta-nv", {"country%2Cfra"}}}, {1}, ""},
      {"LIKE wildcards stay", {{"category", {"geo"}}, {"meta-nv", {"country,fr_nce"}}}, {8, 1}, ""},
      {"no comma: by name", {{"category", {"geo"}}, {"meta-nv", {"city"}}}, {3, 1}, ""},
      {"alternatives",
       {{"category", {"geo"}}, {"meta-nv", {"city,ly", "country,germ"}}},
       {3, 2},
       ""},
      {"only a comma matches every row", {{"category", {"scene"}}, {"meta-nv", {","}}}, {6, 5}, ""},
      {"a quote is literal", {{"category", {"geo"}}, {"name", {"it's"}}}, {4}, ""},
      {"missing category", {{"miss-category", {"scene"}}}, {8, 7, 4, 3, 2, 1}, ""},
      {"missing name", {{"miss-name", {"vision.classify.label"}}}, {8, 4, 3, 2, 1}, ""},
      {"ver-less", {{"category", {"scene"}}, {"ver-less", {"2"}}}, {5}, ""},
      {"source device", {{"source-device", {"web"}}}, {3}, ""},
      {"source device twice is ignored",
       {{"category", {"geo"}}, {"source-device", {"web", "ios"}}},
       {8, 4, 3, 2, 1},
       ""},
      {"first category only", {{"category", {"scene", "geo"}}}, {6, 5}, ""},
      {"meta-nv alone", {{"meta-nv", {"country"}}}, {}, "no query conditions are provided"},
      {"nothing known", {{"page", {"1"}}}, {}, "no query conditions are provided"},
      {"unknown category", {{"category", {"place"}}}, {}, "Not implemented"},
      {"device in capitals", {{"source-device", {"iOS"}}}, {}, "Not implemented"},
      {"bad ver-less", {{"category", {"geo"}}, {"ver-less", {"2 OR 1=1"}}}, {}, "Bad Request"},
      {"bad escape", {{"category", {"geo"}}, {"meta-nv", {"country,%zz"}}}, {}, "Bad Request"},
      {"neither name nor comma", {{"category", {"geo"}}, {"meta-nv", {""}}}, {}, "Bad Request"},
  };
  Run([&](const common::Context& ctx, dbx::Tx& tx) {
    for (const auto& c : cases) {
      // A page size of -1 turns paging off, so the ids can be compared in full.
      auto r = GetAssetsByMetadata(tx, 1, c.q, 0, -1);
      if (!c.error.empty()) {
        EXPECT_FALSE(r) << c.why;
        if (!r) {
          EXPECT_THAT(r.error().Text(), ::testing::HasSubstr(c.error)) << c.why;
        }
        continue;
      }
      // The streamed error is evaluated only when the check fails, so r.error() is not called on a
      // good result.
      EXPECT_TRUE(r) << c.why << ": " << r.error().Text();
      if (!r) continue;
      EXPECT_EQ(r->IDs, c.ids) << c.why;
      EXPECT_EQ(r->Total, static_cast<int64_t>(c.ids.size())) << c.why;
    }
    // Paging: page 1 of 2 holds the third and fourth highest ids; the total stays.
    auto p = GetAssetsByMetadata(tx, 1, {{"miss-category", {"scene"}}}, 1, 2);
    EXPECT_THAT(p->IDs, ElementsAre(4, 3));
    // The six matches are 8, 7, 4, 3, 2 and 1; the total counts them before paging.
    EXPECT_EQ(p->Total, 6);
    // Size 0 yields no ids, unlike -1, which yields all of them.
    EXPECT_TRUE(GetAssetsByMetadata(tx, 1, {{"miss-category", {"scene"}}}, 0, 0)->IDs.empty());
    return Error();
  });
}

}  // namespace
}  // namespace dirod::asset
