// Labels: the built-in rows, new labels, links and their listings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/asset/labels.h"
#include "common/dbx/dbx.h"
#include "migrations/schema.h"

namespace dirod::asset {
namespace {

namespace fs = std::filesystem;
using common::Error;
constexpr const char* kName = "asset_labels_test";

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           (std::string(kName) + "_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = dbx::OpenDB((dir_ / "assets.db").string(), nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    ASSERT_FALSE(db_->ExecDirect("PRAGMA synchronous = OFF;"));
    Run([](const common::Context&, dbx::Tx& tx) {
      for (const std::string& s : migrations::SchemaStatements()) {
        if (Error e = tx.Exec(s).error()) return e;
      }
      return tx.Exec("INSERT INTO device (id, user_id, device_name) VALUES (1, 1, 'phone'), "
                     "(2, 2, 'tablet')")
          .error();
    });
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }
  // Runs a step that must succeed.
  void Run(const dbx::Step& step) {
    Error e = db_->InQuery(step);
    ASSERT_FALSE(e) << e.Text();
  }
  void Exec(const std::string& sql) {
    Run([&](const common::Context&, dbx::Tx& tx) { return tx.Exec(sql).error(); });
  }
  // Asset `id` of `user` (device = user) with extension id `ext` and the hash "h<id>" padded
  // to 40 characters.
  static std::string HashOf(int64_t id) {
    std::string h = "h" + std::to_string(id);
    return h + std::string(40 - h.size(), 'x');
  }
  void AddAsset(int64_t id, int64_t user, int ext = 1) {
    Exec("INSERT INTO asset (id, user_id, year, month, day, ext_id, hash, device_id, create_time, "
         "upload_time) VALUES (" + std::to_string(id) + ", " + std::to_string(user) +
         ", 2021, 3, 4, " + std::to_string(ext) + ", '" + HashOf(id) + "', " +
         std::to_string(user) + ", '2021-03-04 10:00:00+05:30', '2021-03-04 04:30:00+00:00')");
  }

  fs::path dir_;
  std::unique_ptr<dbx::DB> db_;
};

std::vector<std::string> names(const std::vector<types::AssetNameConfidence>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.Name);
  return out;
}

TEST_F(DBTest, BuiltInLabelsAndNewOnes) {
  Run([](const common::Context& ctx, dbx::Tx& tx) {
    auto labels = ListLabels(ctx, tx);
    EXPECT_TRUE(labels);
    EXPECT_EQ(labels->size(), 399u);
    EXPECT_EQ(labels->front().ID, 1);
    EXPECT_EQ(labels->front().Label, "abacus");
    EXPECT_EQ(labels->front().LabelCN, "算盘");
    EXPECT_EQ(labels->back().ID, 399);
    EXPECT_EQ(labels->back().Label, "zebra");
    EXPECT_EQ(labels->at(120).Label, "dog");
    for (size_t i = 0; i < labels->size(); ++i) {
      EXPECT_EQ(labels->at(i).ID, static_cast<int64_t>(i + 1));
      EXPECT_EQ(labels->at(i).AssetsCount, 0);
    }
    types::AssetLabel dog;
    dog.ID = 7;  // ignored
    dog.Label = "dog";
    dog.LabelCN = "狗";
    EXPECT_EQ(*CreateLabel(ctx, tx, dog), 400);
    EXPECT_EQ(*CreateLabel(ctx, tx, dog), 401);
    int dogs = 0;
    const auto after = ListLabels(ctx, tx);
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
    EXPECT_FALSE(AddAssetsInLabel(ctx, tx, 47, {5, 6}));
    auto in = ListAssetsInLabel(ctx, tx, 1, 47);
    EXPECT_EQ(names(*in), (std::vector<std::string>{"6.png", "5.jpg"}));
    EXPECT_FLOAT_EQ(in->at(0).Confidence, 100);
    EXPECT_EQ(in->at(0).Hash, HashOf(6));
    EXPECT_TRUE(ListAssetsInLabel(ctx, tx, 2, 47)->empty());
    return Error();
  });
  // A pair that exists already fails the whole call on the unique key.
  Error e = db_->InQuery([](const common::Context& ctx, dbx::Tx& tx) {
    return AddAssetsInLabel(ctx, tx, 47, {6, 7});
  });
  EXPECT_THAT(e.Text(), ::testing::HasSubstr("UNIQUE constraint failed"));
  Run([](const common::Context& ctx, dbx::Tx& tx) {
    EXPECT_EQ(ListAssetsInLabel(ctx, tx, 1, 47)->size(), 2u);
    // Links of every user count; an unnamed extension is left out of the listing.
    EXPECT_FALSE(AddAssetsInLabel(ctx, tx, 80, {5, 7, 8}));
    EXPECT_FALSE(AddAssetsInLabel(ctx, tx, 12, {5}));
    EXPECT_EQ(ListLabels(ctx, tx)->at(79).AssetsCount, 3);
    EXPECT_EQ(names(*ListAssetsInLabel(ctx, tx, 1, 80)), std::vector<std::string>{"5.jpg"});
    auto of5 = ListLabelsForAsset(ctx, tx, 5);
    EXPECT_EQ(of5->size(), 3u);
    EXPECT_EQ(of5->at(0).ID, 80);
    EXPECT_EQ(of5->at(2).ID, 12);
    EXPECT_FALSE(AddAssetsInLabel(ctx, tx, 47, {}));
    EXPECT_FALSE(RemoveLabelForAssets(ctx, tx, 47, {}));

    EXPECT_FALSE(RemoveLabelForAssets(ctx, tx, 47, {5, 6}));
    EXPECT_TRUE(ListAssetsInLabel(ctx, tx, 1, 47)->empty());
    EXPECT_EQ(ListLabelsForAsset(ctx, tx, 5)->size(), 2u);
    EXPECT_FALSE(RemoveLabelForAssets(ctx, tx, -1, {5}));
    EXPECT_TRUE(ListLabelsForAsset(ctx, tx, 5)->empty());
    EXPECT_EQ(ListLabelsForAsset(ctx, tx, 8)->size(), 1u);
    return Error();
  });
}

}  // namespace
}  // namespace dirod::asset
