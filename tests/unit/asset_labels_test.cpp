// Labels: the built-in rows, new labels, links and their listings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/asset/labels.h"
#include "common/dbx/dbx.h"
#include "tests/unit/testdb.h"

namespace dirod::asset {
namespace {

using common::Error;
constexpr const char* kName = "asset_labels_test";

// The tests add assets through the fixture and then work in separate Run steps. A later step sees
// what an earlier one stored, as the second step of Links does with the two links to label 47.
class DBTest : public testdb::AssetDBTest {
 protected:
  DBTest() : AssetDBTest(kName) {}
};

// Keeps the order of the listing, so a comparison with a literal list checks the order as well as
// the content.
std::vector<std::string> names(const std::vector<types::AssetNameConfidence>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.Name);
  return out;
}

TEST_F(DBTest, BuiltInLabelsAndNewOnes) {
  Run([](const common::Context& ctx, dbx::Tx& tx) {
    auto labels = ListLabels(tx);
    EXPECT_TRUE(labels);
    EXPECT_EQ(labels->size(), 399u);
    EXPECT_EQ(labels->front().ID, 1);
    EXPECT_EQ(labels->front().Label, "abacus");
    EXPECT_EQ(labels->front().LabelCN, "算盘");
    EXPECT_EQ(labels->back().ID, 399);
    EXPECT_EQ(labels->back().Label, "zebra");
    // Ids run from 1 without gaps, so position 120 holds the label with id 121.
    EXPECT_EQ(labels->at(120).Label, "dog");
    for (size_t i = 0; i < labels->size(); ++i) {
      EXPECT_EQ(labels->at(i).ID, static_cast<int64_t>(i + 1));
      EXPECT_EQ(labels->at(i).AssetsCount, 0);
    }
    types::AssetLabel dog;
    dog.ID = 7;  // ignored
    dog.Label = "dog";
    dog.LabelCN = "狗";
    // The new id follows the 399 built-in rows. A second label with the same text is accepted and
    // gets 401, because label texts need not be unique.
    EXPECT_EQ(*CreateLabel(tx, dog), 400);
    EXPECT_EQ(*CreateLabel(tx, dog), 401);
    int dogs = 0;
    const auto after = ListLabels(tx);
    // Each comparison adds 0 or 1; the built-in "dog" and the two new ones make 3.
    for (const auto& l : *after) dogs += l.Label == "dog";
    EXPECT_EQ(dogs, 3);
    return Error();
  });
}

TEST_F(DBTest, Links) {
  AddAsset(5, 1);
  AddAsset(6, 1, 3);
  AddAsset(7, 1, 77);  // an extension id without name
  AddAsset(8, 2);
  Run([](const common::Context& ctx, dbx::Tx& tx) {
    EXPECT_TRUE(AddAssetsInLabel(tx, 47, {5, 6}).IsNone());
    auto in = ListAssetsInLabel(tx, 1, 47);
    // Asset 6 comes first although the link call named 5 before 6, so the listing doesn't follow
    // the argument order.
    EXPECT_EQ(names(*in), (std::vector<std::string>{"6.png", "5.jpg"}));
    EXPECT_FLOAT_EQ(in->at(0).Confidence, 100);
    EXPECT_EQ(in->at(0).Hash, HashOf(6));
    // The listing is limited to the given user's assets, and both linked assets belong to user 1.
    EXPECT_TRUE(ListAssetsInLabel(tx, 2, 47)->empty());
    return Error();
  });
  // A pair that exists already fails the whole call on the unique key.
  Error e = db_->InQuery([](const common::Context& ctx, dbx::Tx& tx) {
    return AddAssetsInLabel(tx, 47, {6, 7});
  });
  EXPECT_THAT(e.Text(), ::testing::HasSubstr("UNIQUE constraint failed"));
  Run([](const common::Context& ctx, dbx::Tx& tx) {
    EXPECT_EQ(ListAssetsInLabel(tx, 1, 47)->size(), 2u);
    // Links of every user count; an unnamed extension is left out of the listing.
    EXPECT_TRUE(AddAssetsInLabel(tx, 80, {5, 7, 8}).IsNone());
    EXPECT_TRUE(AddAssetsInLabel(tx, 12, {5}).IsNone());
    // Position 79 is label 80. The count of 3 takes in asset 8 of user 2 and asset 7, while the
    // listing for user 1 below shows asset 5 alone.
    EXPECT_EQ(ListLabels(tx)->at(79).AssetsCount, 3);
    EXPECT_EQ(names(*ListAssetsInLabel(tx, 1, 80)), std::vector<std::string>{"5.jpg"});
    auto of5 = ListLabelsForAsset(tx, 5);
    EXPECT_EQ(of5->size(), 3u);
    // The links were made in the order 47, 80, 12 but come back as 80, 47, 12, with the highest
    // label id first.
    EXPECT_EQ(of5->at(0).ID, 80);
    EXPECT_EQ(of5->at(2).ID, 12);
    EXPECT_TRUE(AddAssetsInLabel(tx, 47, {}).IsNone());
    EXPECT_TRUE(RemoveLabelForAssets(tx, 47, {}).IsNone());

    EXPECT_TRUE(RemoveLabelForAssets(tx, 47, {5, 6}).IsNone());
    EXPECT_TRUE(ListAssetsInLabel(tx, 1, 47)->empty());
    EXPECT_EQ(ListLabelsForAsset(tx, 5)->size(), 2u);
    // Label -1 stands for any label: asset 5 loses its remaining links to 80 and 12, while asset 8
    // keeps its link to 80.
    EXPECT_TRUE(RemoveLabelForAssets(tx, -1, {5}).IsNone());
    EXPECT_TRUE(ListLabelsForAsset(tx, 5)->empty());
    EXPECT_EQ(ListLabelsForAsset(tx, 8)->size(), 1u);
    return Error();
  });
}

}  // namespace
}  // namespace dirod::asset
