// Scene label links over a database with the real schema: the threshold rule, the links that
// stay, and the three per-user queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/scene/scene.h"
#include "common/scene/store.h"
#include "tests/unit/testdb.h"

namespace dirod::scene {
namespace {

using common::Context;
using common::Error;

// Checks how scene classes become label links in the database and how those links are read back.
// The fixture seeds users 1 and 2 on top of the base rows; tests then add assets for them, create
// links through Associate or processMetadatasScene, and read the stored rows with Links or one
// user's view with the query functions. Parsing of metadata records is tested apart, without a
// database, since it only turns records into a class list and a probability.
class SceneStoreTest : public testdb::AssetDBTest {
 protected:
  SceneStoreTest() : AssetDBTest("scene_store") {}

  Error Seed(dbx::Tx& tx) override {
    // The base rows go in first, and the first error is handed back instead of going on with a
    // partial seed.
    if (Error e = AssetDBTest::Seed(tx); e.Failed()) return e;
    for (int id : {1, 2}) {
      // Explicit ids, because the tests pass 1 and 2 as asset owners.
      auto r = tx.Exec(
          "INSERT INTO user (id, user_name, password, phone, email, nick_name, home_dir, admin, "
          "status, create_time, last_modified_time, last_login_time) "
          "VALUES (?, ?, '', '', '', '', '/tmp', 0, 0, 0, 0, 0)",
          id, "user" + std::to_string(id));
      if (!r) return r.error();
    }
    return Error();
  }

  void Associate(int64_t asset, std::string_view cls, float p) {
    Run([&](const Context& ctx, dbx::Tx& tx) {
      return AssociateAssetWithSceneLabel(tx, asset, cls, p);
    });
  }
  // (label id, confidence) of the asset's links, by label id.
  std::vector<std::pair<int64_t, double>> Links(int64_t asset) {
    // The lambda's return value is taken up by the Error, so the rows are collected out here.
    std::vector<std::pair<int64_t, double>> out;
    Run([&](const Context&, dbx::Tx& tx) {
      auto rows = tx.Query(
          "SELECT label_id, confidence FROM asset_album_label WHERE asset_id = ? "
          "ORDER BY label_id",
          asset);
      if (!rows) return rows.error();
      while (rows->Next()) {
        int64_t id = 0;
        double c = 0;
        if (Error e = rows->Scan(id, c); e.Failed()) return e;
        out.emplace_back(id, c);
      }
      // A read error can end the loop just as the last row does; without this a cut-off list would
      // look complete.
      return rows->Err();
    });
    return out;
  }
  // An unknown label fails the test and yields -1, an id no label has. EXPECT is used because
  // ASSERT needs a function returning void.
  static int64_t LabelOf(std::string_view label) {
    auto id = FindLabelID(label);
    EXPECT_TRUE(id) << label;
    return id.value_or(-1);
  }
};

TEST_F(SceneStoreTest, ThresholdAndRuleDecideTheLink) {
  const float dog = FindLabelRule("dog")->Threshold;
  struct Case {
    const char* why;
    std::string cls;
    float probability;
    bool linked;
  };
  // The first two rows are one float step apart, so they pin the comparison as inclusive: a strict
  // one would lose the first link, a tolerant one would add the second. "abacus" at 1.0 does reach
  // its threshold of 1; it is the empty label that keeps it from being linked.
  const std::vector<Case> cases = {
      {"equal to the threshold passes", "dog", dog, true},
      {"just below the threshold", "dog", std::nextafter(dog, 0.0f), false},
      {"above the threshold", "dog", 0.9f, true},
      {"no rule for the class", "no such class", 1.0f, false},
      {"case matters", "Dog", 1.0f, false},
      {"blanks are not trimmed here", " dog", 1.0f, false},
      {"a rule without label", "abacus", 1.0f, false},
      {"empty class", "", 1.0f, false},
  };
  // Each case gets an asset of its own, so a link from an earlier case can't be mistaken for this
  // one's.
  int64_t id = 10;
  for (const Case& c : cases) {
    AddAsset(id, 1);
    Associate(id, c.cls, c.probability);
    auto links = Links(id);
    if (c.linked) {
      ASSERT_EQ(links.size(), 1u) << c.why;
      EXPECT_EQ(links[0].first, LabelOf("dog")) << c.why;
      // Widening a float to double loses nothing, so narrowing the stored value must give back
      // exactly the float passed in.
      EXPECT_EQ(static_cast<float>(links[0].second), c.probability) << c.why;
    } else {
      EXPECT_TRUE(links.empty()) << c.why;
    }
    ++id;
  }
}

TEST_F(SceneStoreTest, FirstLinkStays) {
  AddAsset(1, 1);
  // Two classes of one label, then the same class again: the first confidence stays.
  Associate(1, "abaya", 0.6f);
  Associate(1, "academic gown", 0.9f);
  Associate(1, "abaya", 0.99f);
  auto links = Links(1);
  // Both later calls carry a higher confidence, 0.9 and 0.99, so a kept 0.6 means the first link
  // wins and not the strongest. The single row shows that links are told apart by label, not by
  // class.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].first, LabelOf("portrait"));
  EXPECT_FLOAT_EQ(static_cast<float>(links[0].second), 0.6f);
}

TEST_F(SceneStoreTest, InsertFailureIsReturned) {
  // "dog" at 1.0 passes the rule, so the call gets as far as the insert, which now has no table.
  Exec("DROP TABLE asset_album_label");
  Error e = db_->InQuery([](const Context& ctx, dbx::Tx& tx) {
    return AssociateAssetWithSceneLabel(tx, 1, "dog", 1.0f);
  });
  EXPECT_FALSE(e.IsNone());
}

TEST_F(SceneStoreTest, PerUserQueries) {
  const int64_t dog = LabelOf("dog");
  const int64_t portrait = LabelOf("portrait");
  // User 1: assets 1..30 are dogs (JPEG), 31 is a PNG dog, 32 a WebP dog, 33 a portrait;
  // user 2: asset 40 is a dog.
  for (int64_t i = 1; i <= 30; ++i) {
    // The third argument picks the extension: 1 gives .jpg names and 12 gives .webp, as the
    // expected names below show.
    AddAsset(i, 1, 1);
    Associate(i, "dog", 1.0f);
  }
  AddAsset(31, 1, 3);
  Associate(31, "dog", 1.0f);
  AddAsset(32, 1, 12);
  Associate(32, "dog", 1.0f);
  AddAsset(33, 1, 2);
  Associate(33, "abaya", 1.0f);
  AddAsset(40, 2, 1);
  Associate(40, "dog", 1.0f);

  Run([&](const Context& ctx, dbx::Tx& tx) -> Error {
    // Page 2 of 10: rows 21 to 30 in descending id (32 and 31 are rows 1 and 2).
    auto page = ListAssetNames(tx, 1, dog, 2, 10);
    EXPECT_TRUE(page) << page.error().Text();
    // Pages count from 0: page 2 skips 2 * 10 = 20 rows, ids 32 down to 13, which leaves 12 to 3.
    // Ids 2 and 1 would be on page 3.
    std::vector<std::string> want;
    for (int64_t i = 12; i >= 3; --i) want.push_back(std::to_string(i) + ".jpg");
    EXPECT_EQ(*page, want);

    auto scenes = GetScenesByUser(tx, 1);
    EXPECT_TRUE(scenes) << scenes.error().Text();
    EXPECT_EQ(scenes->size(), 2u);
    // ASSERT can't be used in a lambda that returns Error, so the size is tested by hand before
    // both elements are read.
    if (scenes->size() != 2) return Error();
    EXPECT_EQ((*scenes)[0].ID, std::min(dog, portrait));
    const Summary& d = (*scenes)[0].ID == dog ? (*scenes)[0] : (*scenes)[1];
    EXPECT_EQ(d.Label, "dog");
    // Assets 1 to 32, the PNG included; the portrait and user 2's asset 40 stay out.
    EXPECT_EQ(d.AssetCount, 32);

    auto none = GetScenesByUser(tx, 3);
    EXPECT_TRUE(none && none->empty());

    // Newest still image only: the WebP; the PNG never.
    auto one = GetAssetsInScene(tx, 1, dog, 1);
    EXPECT_TRUE(one) << one.error().Text();
    EXPECT_EQ(*one, std::vector<std::string>{"32.webp"});
    // A limit of 0 means no limit: 30 JPEGs and the WebP make 31, one less than AssetCount because
    // the PNG is dropped here.
    auto all = GetAssetsInScene(tx, 1, dog, 0);
    EXPECT_TRUE(all) << all.error().Text();
    EXPECT_EQ(all->size(), 31u);
    for (const std::string& n : *all) EXPECT_NE(n, "31.png");
    return Error();
  });
}

TEST_F(SceneStoreTest, ExtensionWithoutText) {
  const int64_t dog = LabelOf("dog");
  AddAsset(1, 1, 1);
  AddAsset(2, 1, 1);
  Associate(1, "dog", 1.0f);
  Associate(2, "dog", 1.0f);
  // Asset 2 keeps its link but its extension id leads to no text, so no file name can be formed.
  // The row is left out and the list still succeeds.
  Exec("UPDATE asset SET ext_id = 999 WHERE id = 2");
  Run([&](const Context& ctx, dbx::Tx& tx) {
    auto names = ListAssetNames(tx, 1, dog, 0, 10);
    EXPECT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"1.jpg"});
    return Error();
  });
}

types::Metadata Rec(std::string category, std::string name, std::string value) {
  types::Metadata m;
  m.Category = std::move(category);
  m.SourceDevice = "ios";
  m.Name = std::move(name);
  m.Value = std::move(value);
  return m;
}

TEST(SceneIntake, ParseSceneFromMetadatas) {
  const std::string label = "ios.scene.vision.classify.label";
  const std::string confi = "ios.scene.vision.classify.confidence";
  struct Case {
    const char* why;
    std::vector<types::Metadata> records;
    std::string classes;
    float probability;
  };
  // Class lists come back untrimmed. A probability must be a number to its very end: "0.5x" gives
  // 0, not 0.5.
  const std::vector<Case> cases = {
      {"classes and probability",
       {Rec("scene", label, " dog , cat"), Rec("scene", confi, "0.5")},
       " dog , cat",
       0.5f},
      {"not a number", {Rec("scene", label, "dog"), Rec("scene", confi, "x")}, "dog", 0},
      {"trailing junk", {Rec("scene", confi, "0.5x")}, "", 0},
      {"leading plus", {Rec("scene", confi, "+0.25")}, "", 0.25f},
      {"no probability record", {Rec("scene", label, "dog")}, "dog", 0},
      {"the last of each kind wins",
       {Rec("scene", label, "dog"), Rec("scene", confi, "0.3"), Rec("scene", label, "cat"),
        Rec("scene", confi, "0.7")},
       "cat",
       0.7f},
      {"empty values are passed over",
       {Rec("scene", label, "dog"), Rec("scene", label, ""), Rec("scene", confi, "0.4"),
        Rec("scene", confi, "")},
       "dog",
       0.4f},
      {"other categories are passed over",
       {Rec("tag", label, "dog"), Rec("geo", confi, "0.9")},
       "",
       0},
  };
  for (const Case& c : cases) {
    SceneClasses got = parseSceneFromMetadatas(c.records);
    EXPECT_EQ(got.Classes, c.classes) << c.why;
    EXPECT_EQ(got.Probability, c.probability) << c.why;
  }
}

TEST_F(SceneStoreTest, ProcessMetadatasSceneTrimsEachClass) {
  AddAsset(1, 1);
  Run([](const Context& ctx, dbx::Tx& tx) {
    // Splits into " dog ", "\tabaya", "" and " no such class". Once trimmed, the first two match
    // rules; the other two add no link and cause no error.
    return processMetadatasScene(tx, 1, " dog ,\tabaya,, no such class", 0.5f);
  });
  auto links = Links(1);
  ASSERT_EQ(links.size(), 2u);
  std::vector<int64_t> ids = {links[0].first, links[1].first};
  std::vector<int64_t> want = {LabelOf("dog"), LabelOf("portrait")};
  // Links returns rows by label id, so the expected ids are sorted the same way.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

}  // namespace
}  // namespace dirod::scene
