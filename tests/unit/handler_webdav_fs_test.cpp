// The WebDAV view's tree over a real schema, an index and a home folder on disk: what each path
// opens in each layout, and that Stat answers for exactly what OpenFile opens.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/album/album.h"
#include "common/asset/memdb.h"
#include "handler/webdav_fs.h"
#include "tests/unit/testdb.h"

namespace dirod::handler {
namespace {

namespace fs = std::filesystem;

// Opens virtual paths through a myFS and compares each outcome, written as a short string, with
// the expected one. SetUp fills the database, the index and a home folder so that they disagree on
// purpose: an asset may be indexed without a file, and a name may be on disk without an asset.
// view() builds the file system over that state for user 1, and open() runs OpenFile and Stat on
// one path and checks that they agree. ids_ carries the album ids from SetUp to the tests.
class WebdavFSTest : public testdb::AssetDBTest {
 protected:
  WebdavFSTest() : AssetDBTest("webdavfs") {}

  void SetUp() override {
    AssetDBTest::SetUp();
    home_ = dir_ / "home" / "mia";
    AddAsset(1, 1);
    AddAsset(2, 1);
    AddAsset(4, 2);  // bob's
    auto g = memdb_.Lock();
    for (auto [name, user] : {std::pair{"1.jpg", 1}, {"2.jpg", 1}, {"4.jpg", 2}}) {
      types::Asset a;
      a.Name = name;
      // The leading digit ties the index entry to the asset of that number: '4' - '0' gives
      // HashOf(4) for "4.jpg".
      a.Hash = HashOf(name[0] - '0');
      a.Date = common::Time::Date(2021, 3, 4, 5, 6, 7, 0, common::Location::UTC());
      ASSERT_TRUE(memdb_.Insert(g, a, user, 2021, 3, 4).IsNone());
    }
    g.Unlock();
    // Asset 1 has its master on disk, asset 2 has lost it.
    const fs::path day = home_ / "Photos" / "master" / "2021" / "03" / "04";
    fs::create_directories(day);
    // The temporary stream closes at the end of the statement, so the three bytes are written
    // before a test opens the file. The name is the asset's date followed by its index name.
    std::ofstream(day / "20210304_1.jpg") << "one";
    // A link in the day folder and a linked day folder lead out of the home.
    std::ofstream(dir_ / "secret") << "secret";
    fs::create_symlink(dir_ / "secret", day / "20210304_9.jpg");
    // dir_ holds the file "secret", so following this link would make 2021/03/05/secret a real
    // file.
    fs::create_symlink(dir_, home_ / "Photos" / "master" / "2021" / "03" / "05");
    Run([&](const common::Context& ctx, dbx::Tx& tx) -> common::Error {
      // "Trips" starts with "Trip" but is no child of it, which catches matching by bare prefix.
      // ids_ is keyed by the spelling used here, slashes included.
      for (const char* title : {"Trip", "Trip/Paris", "Trips", "/Work/"}) {
        album::Album a;
        a.Title = title;
        auto id = album::CreateAlbum(tx, 1, a);
        if (!id) return id.error();
        ids_[title] = *id;
      }
      album::Album other;
      other.Title = "Secret";
      if (auto id = album::CreateAlbum(tx, 2, other); !id) return id.error();
      if (auto e = album::AddAssets(tx, ids_["Trip"], {{1, ""}}); e.Failed()) return e;
      return album::AddAssets(tx, ids_["Trip/Paris"], {{2, ""}});
    });
  }

  myFS view(int layout, asset::Memdb* memdb) {
    return myFS(*db_, memdb, webdavUser{1, "mia", home_.string()}, layout);
  }

  // "404", "file", or the folder's entries joined with ",".
  std::string open(myFS& v, const std::string& path) {
    auto f = v.OpenFile(ctx_, path);
    auto st = v.Stat(ctx_, path);
    EXPECT_EQ(bool(f), bool(st)) << path;
    if (!f) {
      // A failure of another kind still returns "404", but this check fails the test.
      EXPECT_TRUE(f.error().Is(webdav::ErrNotExist)) << path << ": " << f.error().Text();
      return "404";
    }
    EXPECT_EQ((*f)->Stat().isDir, st->isDir) << path;
    if (!(*f)->Stat().isDir) return "file";
    std::string out;
    // Entries are joined in the order Readdir gives them, so the expected strings pin the order
    // too.
    for (const std::string& e : (*f)->Readdir()) out += (out.empty() ? "" : ",") + e;
    return "[" + out + "]";
  }

  common::Context ctx_ = common::Context::Background();
  fs::path home_;
  asset::Memdb memdb_;
  std::map<std::string, int64_t> ids_;
};

TEST_F(WebdavFSTest, PathsByLayout) {
  struct Case {
    int layout;
    std::string path;
    std::string want;
  };
  // Layout 0 nests year, month and day, layout 1 stops at the month and layout 2 at the year. A
  // month may lack its zero ("3"), but month 13 and February 30 are refused.
  const Case cases[] = {
      {0, "/", "[mia]"},
      {0, "/mia", "[Photos,Albums]"},
      {0, "/bob", "404"},
      {0, "/bob/Photos", "404"},
      {0, "/mia/Anything", "404"},
      {0, "/mia/Photos", "[2021]"},
      {0, "/mia/Photos/2021", "[03]"},
      {0, "/mia/Photos/2021/3", "[04]"},
      {0, "/mia/Photos/2021/13", "404"},
      {0, "/mia/Photos/2021/02/30", "404"},
      {0, "/mia/Photos/2021/x", "404"},
      {0, "/mia/Photos/2021/03/04", "[20210304_1.jpg]"},
      {0, "/mia/Photos/2021/03/04/20210304_1.jpg", "file"},
      {0, "/mia/Photos/2021/03/04/20210304_2.jpg", "404"},
      {0, "/mia/Photos/2021/03/04/20210304_9.jpg", "404"},
      {0, "/mia/Photos/2021/03/05", "404"},
      {0, "/mia/Photos/2021/03/05/secret", "404"},
      {0, "/mia/Photos/2021/03/04/.DS_Store", "404"},
      {0, "/mia/Photos/2021/03/04/Thumbs.db", "404"},
      {0, "/mia/Photos/2021/03/04/20210304_1.jpg/x", "404"},
      {1, "/mia/Photos/2021", "[03]"},
      {1, "/mia/Photos/2021/03", "[20210304_1.jpg]"},
      {1, "/mia/Photos/2021/03/20210304_1.jpg", "file"},
      {1, "/mia/Photos/2021/03/04", "404"},
      {2, "/mia/Photos/2021", "[20210304_1.jpg]"},
      {2, "/mia/Photos/2021/20210304_1.jpg", "file"},
      {2, "/mia/Photos/2021/anything.txt", "404"},
      {0, "/mia/Albums", "[Work,Trip,Trips]"},  // in title order: "/Work/" first
      {0, "/mia/Albums/Trip", "[20210304_1.jpg]"},
      {0, "/mia/Albums/Trip/Paris", "[]"},  // its one file has no master on disk
      {0, "/mia/Albums/Trip/20210304_1.jpg", "file"},
      {0, "/mia/Albums/Work", "[]"},
      {0, "/mia/Albums/Secret", "404"},
      {0, "/mia/Albums/Trip/Rome", "404"},
      {0, "/mia/Albums/Nope/20210304_1.jpg", "404"},
  };
  for (const Case& c : cases) {
    myFS v = view(c.layout, &memdb_);
    EXPECT_EQ(open(v, c.path), c.want) << "layout " << c.layout << " " << c.path;
  }
  // Nothing was created on the way.
  EXPECT_FALSE(fs::exists(home_ / "Photos" / "preview"));
  // The February 30 case must not leave a month folder behind.
  EXPECT_FALSE(fs::exists(home_ / "Photos" / "master" / "2021" / "02"));
}

TEST_F(WebdavFSTest, NestedAlbumsWithoutTheParentAlbum) {
  Run([&](const common::Context& ctx, dbx::Tx& tx) -> common::Error {
    return album::DeleteAlbum(tx, 1, ids_["Trip"]);
  });
  myFS v = view(0, &memdb_);
  // Trip/Paris outlives its parent, so "Trip" still opens as a folder, derived from the remaining
  // title.
  EXPECT_EQ(open(v, "/mia/Albums/Trip"), "[Paris]");
  EXPECT_EQ(open(v, "/mia/Albums/Trip/20210304_1.jpg"), "404");
}

TEST_F(WebdavFSTest, WithoutTheIndex) {
  myFS v = view(0, nullptr);
  // Without an index the top folder is empty rather than absent, and years on disk stay hidden;
  // albums still list their files.
  EXPECT_EQ(open(v, "/mia/Photos"), "[]");
  EXPECT_EQ(open(v, "/mia/Photos/2021"), "404");
  EXPECT_EQ(open(v, "/mia/Albums/Trip"), "[20210304_1.jpg]");
}

TEST_F(WebdavFSTest, MasterFileReadsAndSeeks) {
  myFS v = view(0, &memdb_);
  auto f = v.OpenFile(ctx_, "/mia/Photos/2021/03/04/20210304_1.jpg");
  ASSERT_TRUE(f);
  EXPECT_GE((*f)->Fd(), 0);
  EXPECT_EQ((*f)->Stat().size, 3);
  auto end = (*f)->Seek(0, SEEK_END);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 3);
  // The earlier seek left the position at the end, so this one is needed before reading: offset 1
  // of "one" leaves "ne".
  ASSERT_TRUE((*f)->Seek(1, SEEK_SET));
  char buf[8];
  auto n = (*f)->Read(std::span<char>(buf, sizeof(buf)));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ne");
}

}  // namespace
}  // namespace dirod::handler
