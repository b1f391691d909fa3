// The preview follow-up: which announced preview files name an asset, and the aspect-ratio row.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "common/dbx/dbx.h"
#include "handler/handler.h"
#include "migrations/schema.h"
#include "tests/unit/testutil.h"

namespace dirod::handler {
namespace {

using common::Error;

// An accepted name has four parts, date_id_width_height.webp, and lies in
// Photos/preview/year/month/day below a home folder, with the same date in name and folders. The
// rows mostly change one thing from a good path, so a failure points to the rule that broke.
TEST(AnnouncedAssetPreview, FileNameRule) {
  const std::string day = "/base/home/ann/Photos/preview/2020/01/05/";
  // In the rows for month 13 and day 0 the name agrees with its folders, so only a check of the
  // date itself can refuse them. The id must be a plain positive number that fits in 64 bits: 012,
  // 0, -1 and 1x are all refused.
  const struct {
    std::string path;
    bool asset;
    const char* why;
  } rows[] = {
      {day + "20200105_12_640_0.webp", true, "an asset's 640-pixel WebP preview"},
      {day + "20200105_12_640_480.webp", true, "with a height"},
      {"rel/Photos/preview/2020/01/05/20200105_12_640_0.webp", true, "a relative home"},
      {day + "20200105_12_320_0.webp", false, "another width"},
      {day + "20200105_12_6400_0.webp", false, "width with an extra digit"},
      {day + "20200105_12_0640_0.webp", false, "width with a leading zero"},
      {day + "20200105_12_640_0.jpg", false, "a JPEG preview"},
      {day + "20200105_12_640_0.mp4", false, "a clip"},
      {day + "20200105_12_640_0.webp.tmp", false, "another extension"},
      {day + ".20200105_12_640_0.webp", false, "a hidden name"},
      {day + "20200105_12_image_640_0.webp", false, "five parts"},
      {day + "20200105_12_640.webp", false, "three parts"},
      {day + "20200105_012_640_0.webp", false, "id with a leading zero"},
      {day + "20200105_0_640_0.webp", false, "id 0"},
      {day + "20200105_-1_640_0.webp", false, "a negative id"},
      {day + "20200105_1x_640_0.webp", false, "id not a number"},
      {day + "20200105_99999999999999999999_640_0.webp", false, "id beyond 64 bits"},
      {day + "20200106_12_640_0.webp", false, "name dated another day than its folder"},
      {"/base/home/ann/Photos/preview/2020/02/05/20200105_12_640_0.webp", false, "other month"},
      {"/base/home/ann/Photos/preview/2021/01/05/20200105_12_640_0.webp", false, "other year"},
      {"/base/home/ann/Photos/preview/2020/13/05/20201305_12_640_0.webp", false, "month 13"},
      {"/base/home/ann/Photos/preview/2020/01/00/20200100_12_640_0.webp", false, "day 0"},
      {"/base/home/ann/Photos/master/2020/01/05/20200105_12_640_0.webp", false, "master tree"},
      {"/base/home/ann/photos/preview/2020/01/05/20200105_12_640_0.webp", false, "lower case"},
      {"/Photos/preview/2020/01/05/20200105_12_640_0.webp", false, "no home above"},
      {"Photos/preview/2020/01/05/20200105_12_640_0.webp", false, "no home at all"},
      {"/base/home/ann/Photos/preview/20200105_12_640_0.webp", false, "no day folders"},
      {"/scan/.preview/da39a3ee5e6b4b0d3255bfef95601890afd80709_640_0.webp", false,
       "a scanned file's preview, named after its hash"},
      {"/import/trip/IMG_0001_640_0.webp", false, "an import's own name"},
      {"20200105_12_640_0.webp", false, "a bare name"},
      {"", false, "empty"},
  };
  for (const auto& row : rows) {
    auto got = parseAnnouncedAssetPreview(row.path, 640);
    EXPECT_EQ(got.has_value(), row.asset) << row.why << ": " << row.path;
  }

  // The parts that storeAspectRatio gets: the numbers are parsed without their leading zeros,
  // Folder has no trailing slash, and BaseName stops before width and height.
  auto got = parseAnnouncedAssetPreview(day + "20200105_12_640_0.webp", 640);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AssetID, 12);
  EXPECT_EQ(got->Year, 2020);
  EXPECT_EQ(got->Month, 1);
  EXPECT_EQ(got->Day, 5);
  EXPECT_EQ(got->Folder, "/base/home/ann/Photos/preview/2020/01/05");
  EXPECT_EQ(got->BaseName, "20200105_12");
  // The width is the caller's: the same file at another configured width is not a match.
  EXPECT_FALSE(parseAnnouncedAssetPreview(day + "20200105_12_640_0.webp", 320));
  // Accepted here although the table refuses it, because the table asks for 640.
  EXPECT_TRUE(parseAnnouncedAssetPreview(day + "20200105_12_320_0.webp", 320));
}

// Users 3 and 7 with their homes, and the asset rows of each.
class AspectRatioDB : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    std::filesystem::create_directories(dir_);
    auto db = dbx::OpenDB((dir_ / "assets.db").string(), nullptr);
    // Must hold before the result is moved from: on failure there is no database to take.
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // The tables are created first, then the users, then the assets that refer to them. The first
    // error is returned from the step, and Must reports it.
    Must([&](const common::Context&, dbx::Tx& tx) {
      for (const std::string& s : migrations::SchemaStatements()) {
        if (Error e = tx.Exec(s).error(); e.Failed()) return e;
      }
      // home_dir is the column that matters here: it ties a preview path to its user.
      for (int id : {3, 7}) {
        auto r = tx.Exec(
            "INSERT INTO user (id, user_name, password, phone, email, nick_name, home_dir, admin, "
            "status, create_time, last_modified_time, last_login_time) "
            "VALUES (?, ?, '', '', '', '', ?, 0, 0, 0, 0, 0)",
            id, "user" + std::to_string(id), Home(id));
        if (!r) return r.error();
      }
      // Both assets have the same date, so only the id and the home folder tell them apart.
      // aspect_ratio is left out of the insert, and the tests expect it to start as 0.
      for (auto [asset, user, day] : {std::tuple{12, 3, 5}, std::tuple{13, 7, 5}}) {
        auto r = tx.Exec(
            "INSERT INTO asset (id, user_id, year, month, day, ext_id, hash, device_id, "
            "create_time, upload_time, status) VALUES (?, ?, 2020, 1, ?, 1, ?, 1, '', '', 0)",
            asset, user, day, "h" + std::to_string(asset));
        if (!r) return r.error();
      }
      return Error();
    });
  }
  // Drops the database before the members are destroyed, the temporary folder that holds its file
  // among them.
  void TearDown() override { db_.reset(); }
  std::string Home(int user) const { return (dir_ / ("home" + std::to_string(user))).string(); }
  void Must(const dbx::Step& step) {
    Error e = db_->InQuery(step);
    // A fatal failure ends only this helper, not the test that called it, so callers carry on with
    // what they have.
    ASSERT_TRUE(e.IsNone()) << e.Text();
  }
  // storeAspectRatio of the file in one step: (written, error text).
  std::pair<bool, std::string> Store(const std::string& file, float ratio) {
    // A refused path gives an error text of its own, so a test that expects no error also proves
    // that the path was parsed and the database asked.
    auto target = parseAnnouncedAssetPreview(file, 640);
    if (!target) return {false, "not an asset preview"};
    // Kept outside the step, which can only return an Error. It stays false when storeAspectRatio
    // fails.
    bool stored = false;
    Error e = db_->InQuery([&](const common::Context& ctx, dbx::Tx& tx) {
      auto r = storeAspectRatio(tx, *target, ratio);
      if (!r) return r.error();
      stored = *r;
      return Error();
    });
    return {stored, e.Failed() ? e.Text() : ""};
  }
  double Ratio(int64_t asset) {
    // A failed read leaves -1, which cannot be mistaken for the 0 of an untouched row.
    double v = -1;
    Must([&](const common::Context&, dbx::Tx& tx) {
      return tx.QueryRow("SELECT aspect_ratio FROM asset WHERE id = ?", asset).Scan(v);
    });
    return v;
  }
  // The day folder and the name are given separately, so a caller has to keep their dates in step,
  // as in 2020/01/06 with 20200106, or the path is refused before the database is asked.
  std::string Preview(int user, const std::string& dayFolder, const std::string& name) const {
    return Home(user) + "/Photos/preview/" + dayFolder + "/" + name;
  }

  testutil::TempDir tmp_;
  std::filesystem::path dir_;
  std::unique_ptr<dbx::DB> db_;
};

TEST_F(AspectRatioDB, StoresTheFloat32QuotientForTheAssetsOwnPreview) {
  // Divided as float, so the value is already rounded to 32 bits before it is stored.
  const float ratio = 4000.0f / 3000.0f;
  auto [stored, err] = Store(Preview(3, "2020/01/05", "20200105_12_640_0.webp"), ratio);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(stored);
  // The float widened to double, exact to the last digit. A quotient worked out in double would be
  // 1.3333333333333333 and fail.
  EXPECT_EQ(Ratio(12), 1.3333333730697632);
  EXPECT_EQ(Ratio(13), 0.0);  // the other asset is untouched
}

// The paths all pass the name rule, so it is the match with the rows that refuses them. Finding no
// match is a normal outcome: no error, and false for not stored. In the first row user 7 exists
// and asset 12 exists, but the asset belongs to user 3.
TEST_F(AspectRatioDB, ChangesNoAssetWhenTheFileIsNotThatAssetsPreview) {
  const struct {
    std::string file;
    const char* why;
  } rows[] = {
      {Preview(7, "2020/01/05", "20200105_12_640_0.webp"), "asset 12 under another user's home"},
      {Preview(3, "2020/01/06", "20200106_12_640_0.webp"), "a day the row does not have"},
      {Preview(3, "2020/01/05", "20200105_99_640_0.webp"), "no such asset"},
      {"/elsewhere/Photos/preview/2020/01/05/20200105_12_640_0.webp", "a folder of no user"},
  };
  for (const auto& row : rows) {
    auto [stored, err] = Store(row.file, 1.5f);
    EXPECT_EQ(err, "") << row.why;
    EXPECT_FALSE(stored) << row.why;
  }
  // Read back after all four tries, so a write to the wrong row shows even if the call reported
  // false.
  EXPECT_EQ(Ratio(12), 0.0);
  EXPECT_EQ(Ratio(13), 0.0);
}

}  // namespace
}  // namespace dirod::handler
