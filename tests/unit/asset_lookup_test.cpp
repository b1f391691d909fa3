// Asset references: single look-ups, list validation, album splits and the joined record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/asset/lookup.h"
#include "common/asset/metadata.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "tests/unit/testdb.h"

namespace dirod::asset {
namespace {

using common::Error;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
constexpr const char* kName = "asset_lookup_test";

// AddAsset takes the asset id, the owner and, if given, the extension id, and HashOf gives the
// hash that belongs to an asset id. The tests add rows first and then resolve names or hashes
// within a Run step.
class DBTest : public testdb::AssetDBTest {
 protected:
  DBTest() : AssetDBTest(kName) {}
};

TEST_F(DBTest, SingleLookups) {
  AddAsset(12, 1, 1);
  AddAsset(13, 2, 5);
  Run([](const common::Context& ctx, dbx::Tx& tx) {
    // A name's extension is never compared.
    auto r = NormalizeAssetID(tx, 1, "12.png", types::AssetIDTypeName);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->ID, 12);
    EXPECT_EQ(r->ExtID, 1);
    // Asset 13 exists but belongs to user 2. For user 1 the answer is the same as for an asset
    // that isn't there.
    EXPECT_TRUE(
        NormalizeAssetID(tx, 1, "13.mov", 0).error().SameAs(common::ErrAssetNotExistForUser));
    // The part before the dot must be a number; a text that isn't one gives a parse error rather
    // than the "not exist" error.
    EXPECT_EQ(NormalizeAssetID(tx, 1, "abc.jpg", 0).error().Text(),
              "strconv.Atoi: parsing \"abc\": invalid syntax");
    EXPECT_EQ(NormalizeAssetID(tx, 1, HashOf(12), types::AssetIDTypeHash)->ID, 12);
    EXPECT_TRUE(NormalizeAssetID(tx, 1, HashOf(13), types::AssetIDTypeHash)
                    .error()
                    .SameAs(common::ErrAssetNotExistForUser));
    // User 0 is any owner.
    EXPECT_EQ(GetAssetIDByHash(tx, 0, HashOf(13))->ID, 13);
    EXPECT_EQ(GetAssetHashByID(tx, 0, 13)->Hash, HashOf(13));
    EXPECT_EQ(GetAssetHashByID(tx, 2, 13)->ExtID, 5);
    // Unlike the call with user 0 above, a named user must be the owner.
    EXPECT_TRUE(GetAssetHashByID(tx, 1, 13).error().SameAs(common::ErrAssetNotExistForUser));
    return Error();
  });
}

TEST_F(DBTest, ValidateAssetIDs) {
  AddAsset(12, 1);
  AddAsset(15, 1);
  AddAsset(16, 2);
  struct Case {
    const char* why;
    std::vector<std::string> refs;
    std::vector<int64_t> found;
    std::vector<std::string> notFound;
  } cases[] = {
      {"names and hashes", {"12.jpg", "99.jpg", HashOf(15)}, {12, 15}, {"99"}},
      {"another user's asset", {"16.jpg", HashOf(16)}, {}, {"16", HashOf(16)}},
      {"a 40-byte text that is no hash of the user",
       {std::string(40, 'z')},
       {},
       {std::string(40, 'z')}},
      {"a 39-character hash is a name", {HashOf(12).substr(0, 39)}, {}, {HashOf(12).substr(0, 39)}},
      {"the same asset twice, by name and hash", {"12.jpg", "12.png", HashOf(12)}, {12}, {}},
      {"no leading zeros, no signs", {"012.jpg", "+15"}, {12, 15}, {"012", "+15"}},
      {"an empty list finds nothing", {}, {}, {}},
  };
  Run([&](const common::Context& ctx, dbx::Tx& tx) {
    for (const auto& c : cases) {
      auto r = ValidateAssetIDs(tx, 1, c.refs);
      EXPECT_TRUE(r) << c.why;
      // A failed look-up has no lists to read; its failure is recorded above and the next case
      // goes on.
      if (!r) continue;
      // The comparison ignores order, so the test promises callers no order of the results.
      EXPECT_THAT(r->Found, ::testing::UnorderedElementsAreArray(c.found)) << c.why;
      EXPECT_THAT(r->NotFound, ::testing::UnorderedElementsAreArray(c.notFound)) << c.why;
    }
    return Error();
  });
}

TEST_F(DBTest, ValidateLongLists) {
  Run([](const common::Context&, dbx::Tx& tx) {
    for (int i = 1; i <= 1000; ++i) {
      auto r = tx.Exec(
          "INSERT INTO asset (id, user_id, year, month, day, ext_id, hash, device_id, "
          "create_time, upload_time) VALUES (?, 1, 2021, 1, 1, 1, ?, 1, 't', 't')",
          i, HashOf(i));
      if (!r) return r.error();
    }
    return Error();
  });
  std::vector<std::string> refs;
  // Odd ids go in as names and even ids as hashes, 500 of each, so both kinds of look-up get a
  // long list. The extra name "5000.jpg" is the one reference with no row.
  for (int i = 1; i <= 1000; ++i) refs.push_back(i % 2 ? std::to_string(i) + ".jpg" : HashOf(i));
  refs.push_back("5000.jpg");
  Run([&](const common::Context& ctx, dbx::Tx& tx) {
    auto r = ValidateAssetIDs(tx, 1, refs);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->Found.size(), 1000u);
    EXPECT_THAT(r->NotFound, ElementsAre("5000"));
    return Error();
  });
}

TEST_F(DBTest, SplitAssetIDs) {
  // Only link rows are written, without asset rows, so the split must work from the link table
  // alone.
  Exec(
      "INSERT INTO asset_album (asset_id, album_id, create_time) VALUES (3, 7, 't'), (5, 7, 't'), "
      "(4, 8, 't')");
  Run([](const common::Context& ctx, dbx::Tx& tx) {
    auto r = SplitAssetIDs(tx, 7, {"3.jpg", "4.jpg", "3.png"});
    EXPECT_TRUE(r);
    // "3.jpg" and "3.png" name the same asset and give one entry. Asset 5 is in album 7 as well
    // but wasn't asked for, so it doesn't appear.
    EXPECT_THAT(r->InAlbum, ElementsAre(3));
    // Asset 4 is linked to album 8, which doesn't count for album 7. This list holds texts,
    // whereas InAlbum holds numbers.
    EXPECT_THAT(r->NotInAlbum, ElementsAre("4"));
    auto empty = SplitAssetIDs(tx, 7, {});
    EXPECT_TRUE(empty->InAlbum.empty() && empty->NotInAlbum.empty());
    return Error();
  });
}

TEST_F(DBTest, GetAssetJoinsDeviceAndMetadata) {
  AddAsset(12, 1, 9);
  AddAsset(13, 1);
  Exec("UPDATE asset SET latitude = 12.5, longitude = 77.25 WHERE id = 12");
  Exec(
      "INSERT INTO metadata_geo VALUES (0, 12, 'country', 'India', 'm', 1, "
      "'2021-03-04 10:00:00+00:00', '2021-03-04 10:00:00+00:00')");
  Exec("UPDATE asset SET device_id = 9 WHERE id = 13");  // its device row is gone
  Run([](const common::Context& ctx, dbx::Tx& tx) {
    auto a = GetAssetByID(tx, 1, 12);
    EXPECT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Name, "12.heic");
    EXPECT_EQ(a->Device, "phone");
    EXPECT_EQ(a->Latitude, 12.5);
    EXPECT_EQ(a->Longitude, 77.25);
    // Compared as seconds since the epoch, so the time zone carried by the loaded date doesn't
    // matter. The expected 04:30 is the asset's own time, not the 10:00 of the metadata row.
    EXPECT_EQ(a->Date.Unix(),
              common::Time::Date(2021, 3, 4, 4, 30, 0, 0, common::Location::UTC()).Unix());
    EXPECT_EQ(a->Metadatas.size(), 1u);
    EXPECT_EQ(GetAssetByHash(tx, 1, HashOf(12))->Name, "12.heic");
    // The second argument switches the metadata off: the same asset loads, but its list stays
    // empty although the row exists.
    auto noMeta = getAsset(tx, false, 1, AssetCondition::ID, dbx::Value(int64_t{12}));
    EXPECT_TRUE(noMeta->Metadatas.empty());
    // The asset row of 13 is there, but without its device row the joined record is missing as a
    // whole. Callers see "no rows", the same as for the foreign asset on the next line.
    EXPECT_TRUE(common::IsErrNoRows(GetAssetByID(tx, 1, 13).error()));
    EXPECT_TRUE(common::IsErrNoRows(GetAssetByID(tx, 2, 12).error()));
    return Error();
  });
}

}  // namespace
}  // namespace dirod::asset
