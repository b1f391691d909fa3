// The album store's rules that a route cannot show alone, and the resolver of import paths.
#include "common/album/album.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "tests/unit/testdb.h"

namespace dirod::album {
namespace {

using common::Error;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

class AlbumTest : public testdb::AssetDBTest {
 protected:
  AlbumTest() : AssetDBTest("album_test") {}

  int64_t NewAlbum(int64_t user, const std::string& title, const std::string& author = "me") {
    int64_t id = 0;
    Run([&](const common::Context& ctx, dbx::Tx& tx) {
      Album a;
      a.Title = title;
      a.Author = author;
      auto r = CreateAlbum(tx, user, a);
      if (!r) return r.error();
      id = *r;
      return Error();
    });
    return id;
  }
  void Fill(int64_t album, std::vector<int64_t> assets) {
    Run([&](const common::Context& ctx, dbx::Tx& tx) {
      std::map<int64_t, std::string> m;
      for (int64_t a : assets) m[a] = "";
      return AddAssets(tx, album, m);
    });
  }
  std::vector<std::string> Page(int64_t album, int64_t page, int64_t limit) {
    std::vector<std::string> out;
    Run([&](const common::Context& ctx, dbx::Tx& tx) {
      auto r = ListAssetIDs(tx, album, page, limit);
      if (!r) return r.error();
      out = *r;
      return Error();
    });
    return out;
  }
};

TEST_F(AlbumTest, UpdateKeepsTheImportersAuthorAndNeverGivesIt) {
  const int64_t imported = NewAlbum(1, "/mnt/disk/pics", "dirod");
  const int64_t own = NewAlbum(1, "trip");
  Run([&](const common::Context& ctx, dbx::Tx& tx) {
    Album a{imported, "renamed", "d", "someone", "", "", "cover"};
    EXPECT_TRUE(UpdateAlbum(tx, 1, a).IsNone());
    auto got = GetAlbum(tx, imported);
    EXPECT_EQ(got->Title, "renamed");
    EXPECT_EQ(got->Author, "dirod");
    EXPECT_EQ(got->CoverImage, "");
    // An ordinary album may not become an import album.
    Album b{own, "trip", "", "dirod", "", "", ""};
    EXPECT_TRUE(UpdateAlbum(tx, 1, b).SameAs(common::ErrBadRequest));
    EXPECT_EQ(GetAlbum(tx, own)->Author, "me");
    // Another user's album: the no-rows error.
    EXPECT_TRUE(common::IsErrNoRows(UpdateAlbum(tx, 2, a)));
    return Error();
  });
}

TEST_F(AlbumTest, PagesAndLongLists) {
  std::vector<int64_t> ids;
  for (int64_t i = 1; i <= 450; ++i) {
    AddAsset(i, 1);
    ids.push_back(i);
  }
  const int64_t album = NewAlbum(1, "big");
  Fill(album, ids);  // more rows than one statement takes
  EXPECT_THAT(Page(album, 0, 2), ElementsAre("450.jpg", "449.jpg"));
  EXPECT_THAT(Page(album, 224, 2), ElementsAre("2.jpg", "1.jpg"));
  EXPECT_TRUE(Page(album, 225, 2).empty());
  EXPECT_THAT(Page(album, -3, 1), ElementsAre("450.jpg"));
  EXPECT_TRUE(Page(album, INT64_MAX / 2, 100).empty());
  Run([&](const common::Context& ctx, dbx::Tx& tx) {
    EXPECT_EQ(*GetCoverPhoto(tx, album), 450);
    // One asset already in it fails the whole call.
    EXPECT_TRUE(AddAssets(tx, album, {{450, ""}}).Is(dbx::ErrConstraint));
    EXPECT_FALSE(AddAssets(tx, album, {}).IsNone());
    std::vector<int64_t> gone(ids.begin(), ids.begin() + 440);
    EXPECT_TRUE(DeleteAssets(tx, -1, gone).IsNone());
    EXPECT_EQ(*GetTotalAssets(tx, album), 10);
    EXPECT_TRUE(DeleteAssets(tx, album, {}).IsNone());
    return Error();
  });
}

TEST_F(AlbumTest, MergeKeepsEachAssetOnce) {
  for (int64_t i = 1; i <= 9; ++i) AddAsset(i, 1);
  const int64_t a = NewAlbum(1, "a"), b = NewAlbum(1, "b"), c = NewAlbum(1, "c");
  Fill(a, {1, 2, 3});
  Fill(b, {3, 4, 5, 6, 7});
  Fill(c, {5, 6, 7, 8, 9});
  Run([&](const common::Context& ctx, dbx::Tx& tx) {
    EXPECT_EQ(*GetTargetAlbumIdToMerge(tx, {a, b, c}), b);
    EXPECT_TRUE(MergeAlbum(tx, "all", 1, {a, b, c}).IsNone());
    EXPECT_EQ(*GetTotalAssets(tx, b), 9);
    EXPECT_EQ(GetAlbum(tx, b)->Title, "all");
    EXPECT_TRUE(common::IsErrNoRows(GetAlbum(tx, a).error()));
    EXPECT_TRUE(common::IsErrNoRows(GetAlbum(tx, c).error()));
    return Error();
  });
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("album_resolve_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"mount/pics", "mount/home/mia", "base", "outside"}) {
      fs::create_directories(root_ / d);
    }
    for (const char* f :
         {"mount/pics/a.jpg", "mount/home/mia/b.jpg", "base/c.jpg", "outside/d.jpg"}) {
      std::ofstream(root_ / f) << "x";
    }
    fs::create_symlink(root_ / "outside/d.jpg", root_ / "mount/pics/link.jpg");
    fs::create_symlink(root_ / "mount/pics/a.jpg", root_ / "outside/back.jpg");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(ResolveTest, OnlyRegularFilesInsideTheMountAndOutsideUserFolders) {
  const std::string mount = (root_ / "mount").string();
  const std::vector<std::string> excluded = {(root_ / "mount/home/mia").string(),
                                             (root_ / "base").string(), ""};
  struct Case {
    const char* why;
    std::string path;
    bool ok;
  } cases[] = {
      {"a file of an imported folder", (root_ / "mount/pics/a.jpg").string(), true},
      {"a link back into the mount", (root_ / "outside/back.jpg").string(), true},
      {"a user's home", (root_ / "mount/home/mia/b.jpg").string(), false},
      {"the base directory", (root_ / "base/c.jpg").string(), false},
      {"outside the mount", (root_ / "outside/d.jpg").string(), false},
      {"a link out of the mount", (root_ / "mount/pics/link.jpg").string(), false},
      {"dot-dot out of the mount", (root_ / "mount/pics/../../outside/d.jpg").string(), false},
      {"a folder", (root_ / "mount/pics").string(), false},
      {"missing", (root_ / "mount/pics/none.jpg").string(), false},
      {"relative", "pics/a.jpg", false},
  };
  for (const Case& c : cases) {
    auto r = ResolveImportPath(c.path, mount, excluded);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.why;
  }
  EXPECT_FALSE(ResolveImportPath((root_ / "mount/pics/a.jpg").string(), "", {}));
}

}  // namespace
}  // namespace dirod::album
