// The asset table with its files: create, import, move, delete, re-date and status, the rule
// that a step which fails (or is run again) after its file work leaves row and files in
// agreement, and the file journal on disk that puts right a step cut short by a killed process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>

#include "common/asset/datetree.h"
#include "common/asset/journal.h"
#include "common/asset/livephoto.h"
#include "common/asset/store.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/timefmt.h"
#include "migrations/schema.h"
#include "tests/unit/testutil.h"

namespace fs = std::filesystem;
namespace asset = dirod::asset;
namespace common = dirod::common;
namespace dbx = dirod::dbx;
namespace types = dirod::types;
using common::Error;
using common::Location;
using common::Time;

namespace {

using dirod::testutil::ReadFile;

constexpr uint32_t kDirPerm = 0750;
constexpr int kJpg = 1, kLive = 0;

void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}
// Every regular file and link below `dir`, relative to it.
std::set<std::string> Tree(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() || e.is_symlink()) out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

const Error kForced = Error::New("forced failure after the file work");

// Users 1 and 2 with homes in a temporary folder, device 1 of user 1.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace();
    dir_ = tmp_->path();
    fs::create_directories(dir_);
    auto db = dbx::OpenDB((dir_ / "assets.db").string(), nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    Must([&](const common::Context&, dbx::Tx& tx, asset::FileJournal&) -> Error {
      for (const std::string& s : dirod::migrations::SchemaStatements()) {
        if (Error e = tx.Exec(s).error(); e.Failed()) return e;
      }
      for (int id : {1, 2}) {
        auto r = tx.Exec(
            "INSERT INTO user (id, user_name, password, phone, email, nick_name, home_dir, admin, "
            "status, create_time, last_modified_time, last_login_time) "
            "VALUES (?, ?, '', '', '', '', ?, 0, 0, 0, 0, 0)",
            id, "user" + std::to_string(id), Home(id).string());
        if (!r) return r.error();
      }
      return tx.Exec("INSERT INTO device (id, user_id, device_name) VALUES (1, 1, 'phone')")
          .error();
    });
  }
  void TearDown() override {
    db_.reset();
    tmp_.reset();
  }

  fs::path Home(int user) const { return dir_ / ("home" + std::to_string(user)); }
  fs::path Photos(int user = 1) const { return Home(user) / "Photos"; }

  Error Run(const asset::FileStep& step) {
    return asset::InQueryWithFiles(*db_, common::Context::Background(), step);
  }
  void Must(const asset::FileStep& step) {
    Error e = Run(step);
    ASSERT_TRUE(e.IsNone()) << e.Text();
  }
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    Must([&](const common::Context&, dbx::Tx& tx, asset::FileJournal&) {
      return tx.QueryRow(sql).Scan(n);
    });
    return n;
  }

  // A source file in the upload folder with its asset record.
  fs::path Source(const std::string& content, const std::string& name = "src.jpg") {
    const fs::path p = Home(1) / ".dirodTemp" / name;
    WriteFile(p, content);
    return p;
  }
  static types::Asset Record(const std::string& content, Time date) {
    types::Asset a;
    a.Hash = asset::Sha1Hex(content);
    a.Latitude = 1.5;
    a.Longitude = -2.25;
    a.Date = date;
    return a;
  }
  // Creates a moved JPEG asset of user 1; its id.
  int64_t CreateJpeg(const std::string& content, Time date) {
    const fs::path src = Source(content);
    types::Asset a = Record(content, date);
    Must([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
      return asset::CreateAsset(tx, files, 1, 1, kJpg, src.string(), "", a, kDirPerm, true).error();
    });
    return std::stoll(a.Name);
  }

  std::optional<dirod::testutil::TempDir> tmp_;  // made anew by every SetUp
  fs::path dir_;
  std::unique_ptr<dbx::DB> db_;
};

const Time kJan5 = Time::Date(2020, 1, 5, 10, 0, 0, 0, Location::UTC());

TEST_F(StoreTest, CreateMovesMasterAndWritesRow) {
  const fs::path src = Source("jpeg bytes");
  types::Asset a = Record("jpeg bytes", kJan5);
  asset::CreatedAsset out;
  Must([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
    auto r = asset::CreateAsset(tx, files, 1, 1, kJpg, src.string(), "", a, kDirPerm, true);
    if (r) out = *r;
    return r.error();
  });
  EXPECT_EQ(a.Name, "1.jpg");
  const fs::path master = Photos() / "master/2020/01/05/20200105_1.jpg";
  EXPECT_EQ(out.StoredPath, master.string());
  EXPECT_EQ(out.PreviewDir, (Photos() / "preview/2020/01/05").string());
  EXPECT_EQ(ReadFile(master), "jpeg bytes");
  EXPECT_FALSE(fs::exists(src));
  struct stat st {};
  ASSERT_EQ(::stat(master.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, kJan5.Unix());
  int64_t user = 0, y = 0, m = 0, d = 0, extID = -1, device = 0, size = 0, status = -1;
  double lat = 0, lon = 0;
  std::string hash, created;
  Must([&](const common::Context&, dbx::Tx& tx, asset::FileJournal&) {
    return tx
        .QueryRow(
            "SELECT user_id, hash, year, month, day, ext_id, device_id, latitude, "
            "longitude, size, status, create_time FROM asset WHERE id = 1")
        .Scan(user, hash, y, m, d, extID, device, lat, lon, size, status, created);
  });
  EXPECT_EQ(std::tie(user, y, m, d, extID, device, size, status),
            std::make_tuple(1, 2020, 1, 5, 1, 1, 10, 0));
  EXPECT_EQ(hash, asset::Sha1Hex("jpeg bytes"));
  EXPECT_EQ(std::make_pair(lat, lon), std::make_pair(1.5, -2.25));
  EXPECT_EQ(created, common::FormatDBTime(kJan5));
  // The same content again breaks the unique key and moves nothing.
  const fs::path again = Source("jpeg bytes", "again.jpg");
  types::Asset b = Record("jpeg bytes", kJan5);
  EXPECT_FALSE(Run([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
                 return asset::CreateAsset(tx, files, 1, 1, kJpg, again.string(), "", b, kDirPerm,
                                           true)
                     .error();
               }).IsNone());
  EXPECT_TRUE(fs::exists(again));
}

// The day folders follow the creation time's own zone, not UTC.
TEST_F(StoreTest, CreateFilesUnderLocalDate) {
  CreateJpeg("x", Time::Date(2020, 1, 1, 1, 0, 0, 0, Location::Fixed(8 * 3600)));
  EXPECT_TRUE(fs::exists(Photos() / "master/2020/01/01/20200101_1.jpg"));
}

TEST_F(StoreTest, ImportWithoutMoveKeepsFileWhereItIs) {
  const fs::path src = dir_ / "scanned" / "IMG_1.jpg";
  WriteFile(src, "scanned");
  types::Asset a = Record("scanned", kJan5);
  asset::CreatedAsset out;
  Must([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
    auto r = asset::CreateAsset(tx, files, 1, 1, kJpg, src.string(), "", a, kDirPerm, false);
    if (r) out = *r;
    return r.error();
  });
  EXPECT_EQ(out.StoredPath, (Photos() / "master/2020/01/05/20200105_1.jpg").string());
  EXPECT_FALSE(fs::exists(out.StoredPath));
  EXPECT_EQ(ReadFile(src), "scanned");
  EXPECT_EQ(Count("SELECT status FROM asset WHERE id = 1"), 1);
}

TEST_F(StoreTest, LivePhotoCreateMovesArchiveAndStill) {
  const fs::path src = Source("archive", "a.zip");
  const fs::path still = Source("still", "a.zip_image.heic");
  types::Asset a = Record("archive", kJan5);
  asset::CreatedAsset out;
  Must([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
    auto r =
        asset::CreateAsset(tx, files, 1, 1, kLive, src.string(), still.string(), a, kDirPerm, true);
    if (r) out = *r;
    return r.error();
  });
  EXPECT_EQ(a.Name, "1.zip");
  EXPECT_EQ(out.StoredPath, (Photos() / "master/2020/01/05/20200105_1_image.heic").string());
  EXPECT_EQ(Tree(Photos() / "master"), (std::set<std::string>{"2020/01/05/20200105_1.zip",
                                                              "2020/01/05/20200105_1_image.heic"}));
}

// A step that fails after CreateAsset moved the files leaves no row and puts master and still
// back; a step run again after a busy database creates the asset once, from the same source.
TEST_F(StoreTest, CreateUndoneOnFailureAndRerun) {
  const fs::path src = Source("archive", "a.zip");
  const fs::path still = Source("still", "a.zip_image.jpg");
  types::Asset a = Record("archive", kJan5);
  Error e = Run([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
    auto r =
        asset::CreateAsset(tx, files, 1, 1, kLive, src.string(), still.string(), a, kDirPerm, true);
    return r ? kForced : r.error();
  });
  EXPECT_TRUE(e.SameAs(kForced));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset"), 0);
  EXPECT_EQ(ReadFile(src), "archive");
  EXPECT_EQ(ReadFile(still), "still");
  EXPECT_EQ(Tree(Photos() / "master"), std::set<std::string>{});

  int runs = 0;
  Must([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) -> Error {
    auto r =
        asset::CreateAsset(tx, files, 1, 1, kLive, src.string(), still.string(), a, kDirPerm, true);
    if (!r) return r.error();
    if (++runs == 1) return Error::New("database is locked");  // InQuery runs the step again
    return Error();
  });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset"), 1);
  const std::string base = "2020/01/05/20200105_" + a.Name.substr(0, a.Name.find('.'));
  EXPECT_EQ(Tree(Photos() / "master"), (std::set<std::string>{base + ".zip", base + "_image.jpg"}));
  EXPECT_FALSE(fs::exists(src));
}

// A move that an earlier attempt could not put back is found where it lies.
TEST_F(StoreTest, JournalLocatesEarlierMove) {
  const fs::path src = Source("bytes");
  const fs::path elsewhere = Home(1) / ".dirodTemp" / "moved.jpg";
  types::Asset a = Record("bytes", kJan5);
  Must([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) -> Error {
    if (Error e = files.Move(src.string(), elsewhere.string()); e.Failed()) return e;
    EXPECT_EQ(files.Locate(src.string()), elsewhere.string());
    return asset::CreateAsset(tx, files, 1, 1, kJpg, src.string(), "", a, kDirPerm, true).error();
  });
  EXPECT_EQ(ReadFile(Photos() / "master/2020/01/05/20200105_1.jpg"), "bytes");
  // And a failing step takes it back to the original place, not to the intermediate one.
  const fs::path src2 = Source("more", "s2.jpg");
  types::Asset b = Record("more", kJan5);
  Error e = Run([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) -> Error {
    if (Error e = files.Move(src2.string(), elsewhere.string()); e.Failed()) return e;
    auto r = asset::CreateAsset(tx, files, 1, 1, kJpg, src2.string(), "", b, kDirPerm, true);
    return r ? kForced : r.error();
  });
  EXPECT_TRUE(e.SameAs(kForced));
  EXPECT_EQ(ReadFile(src2), "more");
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(StoreTest, MoveAssetReplacesZeroLengthDestination) {
  const fs::path src = Source("data");
  const fs::path dst = Photos() / "master/x.jpg";
  WriteFile(dst, "");
  asset::FileJournal files;
  ASSERT_TRUE(asset::moveAsset(files, src.string(), dst.string(), kJan5).IsNone());
  EXPECT_EQ(ReadFile(dst), "data");
  ASSERT_TRUE(files.Commit().IsNone());
}

// An import without moving left a link at the master path; MoveAsset turns it into the file,
// and a failing step restores link and target.
TEST_F(StoreTest, MoveAssetReplacesLink) {
  const fs::path outside = dir_ / "scanned" / "IMG_1.jpg";
  WriteFile(outside, "scanned");
  types::Asset a = Record("scanned", kJan5);
  Must([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
    return asset::CreateAsset(tx, files, 1, 1, kJpg, outside.string(), "", a, kDirPerm, false)
        .error();
  });
  const fs::path master = Photos() / "master/2020/01/05/20200105_1.jpg";
  fs::create_symlink(outside, master);
  auto move = [&](bool fail) {
    return Run([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) -> Error {
      if (Error e = asset::MoveAsset(tx, files, 1, a.Hash, kJan5, kDirPerm); e.Failed()) return e;
      return fail ? kForced : Error();
    });
  };
  EXPECT_TRUE(move(true).SameAs(kForced));
  EXPECT_TRUE(fs::is_symlink(master));
  EXPECT_EQ(fs::read_symlink(master), outside);
  EXPECT_EQ(ReadFile(outside), "scanned");
  ASSERT_TRUE(move(false).IsNone());
  EXPECT_FALSE(fs::is_symlink(master));
  EXPECT_EQ(ReadFile(master), "scanned");
  EXPECT_FALSE(fs::exists(outside));
  // Another user holds no such hash.
  EXPECT_TRUE(common::IsErrNoRows(
      Run([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
        return asset::MoveAsset(tx, files, 2, a.Hash, kJan5, kDirPerm);
      })));
}

// ---- delete ---------------------------------------------------------------------------------

// How DeleteTest::Delete runs the deletion.
struct DeleteCase {
  bool force = false;      // the master is removed rather than trashed
  bool failAfter = false;  // the step fails after the deletion (kForced)
};

class DeleteTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    id_ = CreateJpeg("master", kJan5);
    ASSERT_EQ(id_, 1);
    for (const char* p : {"20200105_1_640_0.webp", "20200105_1_75_0.webp", "20200105_1.webp",
                          "20200105_12_640_0.webp"}) {
      WriteFile(Photos() / "preview/2020/01/05" / p, "preview");
    }
  }
  Error Delete(int64_t user, DeleteCase c) {
    return Run([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) -> Error {
      if (Error e = asset::DeleteAsset(tx, files, user, id_, c.force, kDirPerm); e.Failed())
        return e;
      return c.failAfter ? kForced : Error();
    });
  }
  int64_t id_ = 0;
};

TEST_F(DeleteTest, TrashOrForce) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    if (force) {
      TearDown();
      SetUp();
    }
    ASSERT_TRUE(Delete(1, {.force = force}).IsNone());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM asset"), 0);
    EXPECT_EQ(Tree(Photos() / "preview"),
              std::set<std::string>{"2020/01/05/20200105_12_640_0.webp"});
    EXPECT_EQ(Tree(Photos() / "master"), std::set<std::string>{});
    EXPECT_EQ(Tree(Photos() / "dirodTrash"),
              force ? std::set<std::string>{} : std::set<std::string>{"2020/01/05/20200105_1.jpg"});
  }
}

// Whatever the force flag, a step that fails after DeleteAsset leaves row, master and previews.
TEST_F(DeleteTest, FailedStepKeepsEverything) {
  const auto previews = Tree(Photos() / "preview");
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    EXPECT_TRUE(Delete(1, {.force = force, .failAfter = true}).SameAs(kForced));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM asset"), 1);
    EXPECT_EQ(ReadFile(Photos() / "master/2020/01/05/20200105_1.jpg"), "master");
    EXPECT_EQ(Tree(Photos() / "preview"), previews);
    EXPECT_EQ(Tree(Photos() / "dirodTrash"), std::set<std::string>{});
  }
}

TEST_F(DeleteTest, AnotherUsersAssetIsNotFound) {
  Error e = Delete(2, {.force = true});
  EXPECT_TRUE(e.SameAs(common::ErrAssetNotExistForUser)) << e.Text();
  EXPECT_THAT(e.Text(), ::testing::Not(::testing::HasSubstr("1")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset"), 1);
  id_ = 99;
  EXPECT_TRUE(common::IsErrNoRows(Delete(1, {.force = true})));
}

TEST_F(DeleteTest, MissingMasterAndExternalMaster) {
  fs::remove(Photos() / "master/2020/01/05/20200105_1.jpg");
  ASSERT_TRUE(Delete(1, {}).IsNone());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset"), 0);
  // An import left where it was found keeps its file.
  const fs::path outside = dir_ / "scanned" / "b.jpg";
  WriteFile(outside, "outside");
  types::Asset a = Record("outside", kJan5);
  Must([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
    return asset::CreateAsset(tx, files, 1, 1, kJpg, outside.string(), "", a, kDirPerm, false)
        .error();
  });
  id_ = std::stoll(a.Name);
  ASSERT_TRUE(Delete(1, {.force = true}).IsNone());
  EXPECT_EQ(ReadFile(outside), "outside");
}

TEST_F(DeleteTest, LivePhotoStillIsRemovedNotTrashed) {
  const fs::path src = Source("archive", "a.zip");
  const fs::path still = Source("still", "a.zip_image.jpg");
  types::Asset a = Record("archive", kJan5);
  Must([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
    return asset::CreateAsset(tx, files, 1, 1, kLive, src.string(), still.string(), a, kDirPerm,
                              true)
        .error();
  });
  id_ = std::stoll(a.Name);
  ASSERT_TRUE(Delete(1, {}).IsNone());
  EXPECT_EQ(Tree(Photos() / "master"), std::set<std::string>{"2020/01/05/20200105_1.jpg"});
  EXPECT_EQ(Tree(Photos() / "dirodTrash"), std::set<std::string>{"2020/01/05/20200105_2.zip"});
}

// ---- re-date ----------------------------------------------------------------------------------

class RedateTest : public StoreTest {
 protected:
  common::Result<types::Asset> Redate(int64_t user, int64_t id, int y, int m, int d,
                                      bool failAfter = false) {
    common::Result<types::Asset> out = Error::New("not run");
    Error e = Run([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) -> Error {
      out = asset::UpdateAssetTime(tx, files, user, id, y, m, d, kDirPerm);
      if (!out) return out.error();
      return failAfter ? kForced : Error();
    });
    if (e.Failed()) return e;
    return out;
  }
  std::tuple<int64_t, int64_t, int64_t, std::string> Row(int64_t id) {
    int64_t y = 0, m = 0, d = 0;
    std::string t;
    Must([&](const common::Context&, dbx::Tx& tx, asset::FileJournal&) {
      return tx.QueryRow("SELECT year, month, day, create_time FROM asset WHERE id = ?", id)
          .Scan(y, m, d, t);
    });
    return {y, m, d, t};
  }
};

TEST_F(RedateTest, MovesRowMasterAndPreviews) {
  const int64_t id = CreateJpeg("master", kJan5);
  for (const char* p : {"20200105_1_640_0.webp", "20200105_1.webp", "20200105_12_640_0.webp"}) {
    WriteFile(Photos() / "preview/2020/01/05" / p, "preview");
  }
  auto r = Redate(1, id, 2021, 2, 3);
  ASSERT_TRUE(r) << r.error().Text();
  const Time want = Time::Date(2021, 2, 3, 10, 0, 0, 0, Location::UTC());
  EXPECT_EQ(common::FormatZuvi(r->Date), "2021-02-03T10:00:00Z");
  EXPECT_EQ(r->Name, "1.jpg");
  EXPECT_EQ(r->Device, "phone");
  EXPECT_EQ(Row(id), std::make_tuple(2021, 2, 3, common::FormatDBTime(want)));
  EXPECT_EQ(Tree(Photos() / "master"), std::set<std::string>{"2021/02/03/20210203_1.jpg"});
  EXPECT_EQ(Tree(Photos() / "preview"),
            (std::set<std::string>{"2021/02/03/20210203_1_640_0.webp", "2021/02/03/20210203_1.webp",
                                   "2020/01/05/20200105_12_640_0.webp"}));
  // The 29th of February of a common year is the 1st of March.
  ASSERT_TRUE(Redate(1, id, 2021, 2, 29));
  EXPECT_EQ(std::get<2>(Row(id)), 1);
  EXPECT_TRUE(fs::exists(Photos() / "master/2021/03/01/20210301_1.jpg"));
}

// An asset whose local date differs from its UTC date is found from its row's date.
TEST_F(RedateTest, FindsFilesFromRowDate) {
  const int64_t id = CreateJpeg("m", Time::Date(2020, 1, 1, 1, 0, 0, 0, Location::Fixed(8 * 3600)));
  auto r = Redate(1, id, 2021, 2, 3);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Tree(Photos() / "master"), std::set<std::string>{"2021/02/03/20210203_1.jpg"});
  EXPECT_EQ(std::get<2>(Row(id)), 3);
}

TEST_F(RedateTest, LivePhotoStillMovesAlong) {
  const fs::path src = Source("archive", "a.zip");
  const fs::path still = Source("still", "a.zip_image.jpg");
  types::Asset a = Record("archive", kJan5);
  Must([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
    return asset::CreateAsset(tx, files, 1, 1, kLive, src.string(), still.string(), a, kDirPerm,
                              true)
        .error();
  });
  ASSERT_TRUE(Redate(1, 1, 2021, 2, 3));
  EXPECT_EQ(Tree(Photos() / "master"), (std::set<std::string>{"2021/02/03/20210203_1.zip",
                                                              "2021/02/03/20210203_1_image.jpg"}));
}

TEST_F(RedateTest, FailedStepPutsFilesBack) {
  const int64_t id = CreateJpeg("master", kJan5);
  WriteFile(Photos() / "preview/2020/01/05/20200105_1_640_0.webp", "p");
  const auto before = Row(id);
  auto r = Redate(1, id, 2021, 2, 3, /*failAfter=*/true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(kForced));
  EXPECT_EQ(Row(id), before);
  EXPECT_EQ(Tree(Photos() / "master"), std::set<std::string>{"2020/01/05/20200105_1.jpg"});
  EXPECT_EQ(Tree(Photos() / "preview"), std::set<std::string>{"2020/01/05/20200105_1_640_0.webp"});
}

TEST_F(RedateTest, Refusals) {
  const int64_t id = CreateJpeg("master", kJan5);
  auto other = Redate(2, id, 2021, 2, 3);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().SameAs(common::ErrAssetNotExistForUser));
  EXPECT_TRUE(common::IsErrNoRows(Redate(1, 42, 2021, 2, 3).error()));
  fs::remove(Photos() / "master/2020/01/05/20200105_1.jpg");
  auto missing = Redate(1, id, 2021, 2, 3);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), ::testing::HasSubstr("no such file or directory"));
  EXPECT_EQ(std::get<0>(Row(id)), 2020);
}

// ---- the file journal on disk and recovery at start-up ---------------------------------------

class JournalTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(Journal());
    asset::SetJournalDir(Journal().string());
  }
  void TearDown() override {
    asset::SetJournalDir("");
    StoreTest::TearDown();
  }
  fs::path Journal() const { return dir_ / "journal"; }

  // Runs `step` as a killed process leaves it: its file work done up to where it stopped, its
  // database step committed or not, and its journal on disk neither undone nor completed.
  void Killed(const asset::FileStep& step, bool commit) {
    auto files = std::make_unique<asset::FileJournal>(Journal().string());
    Error e = db_->InQuery(common::Context::Background(),
                           [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
                             if (Error err = step(ctx, tx, *files); err.Failed()) return err;
                             return commit ? Error() : kForced;
                           });
    ASSERT_EQ(e.IsNone(), commit) << e.Text();
    files.reset();  // as the process ends: nothing undone, nothing done after the commit
    ASSERT_FALSE(fs::is_empty(Journal()));
  }
  asset::RecoveryReport Recover() {
    auto r = asset::RecoverFileJournal(common::Context::Background(), *db_, Journal().string());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : asset::RecoveryReport{};
  }
  asset::FileStep Create(const fs::path& src, const fs::path& still, types::Asset& a) {
    return [&, src, still](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
      return asset::CreateAsset(tx, files, 1, 1, still.empty() ? kJpg : kLive, src.string(),
                                still.string(), a, kDirPerm, true)
          .error();
    };
  }
};

// An upload whose step did not commit: master and still go back to their partial-upload files
// (where a resume finds them), and the id that the row would have had names no file; the same
// step that did commit keeps its files.
TEST_F(JournalTest, UncommittedCreateIsUndoneCommittedKept) {
  const fs::path src = Source("archive", "a.zip");
  const fs::path still = Source("still", "a.zip_image.jpg");
  types::Asset a = Record("archive", kJan5);
  Killed(Create(src, still, a), /*commit=*/false);
  EXPECT_EQ(Tree(Photos() / "master"), (std::set<std::string>{"2020/01/05/20200105_1.zip",
                                                              "2020/01/05/20200105_1_image.jpg"}));
  auto r = Recover();
  EXPECT_EQ(std::tie(r.Steps, r.Undone, r.Completed, r.Kept, r.Torn),
            std::make_tuple(1, 2, 0, 0, 0));
  EXPECT_EQ(ReadFile(src), "archive");
  EXPECT_EQ(ReadFile(still), "still");
  EXPECT_EQ(Tree(Photos() / "master"), std::set<std::string>{});
  EXPECT_TRUE(fs::is_empty(Journal()));

  types::Asset b = Record("archive", kJan5);
  Killed(Create(src, still, b), /*commit=*/true);
  r = Recover();
  EXPECT_EQ(std::tie(r.Steps, r.Undone, r.Kept), std::make_tuple(1, 0, 0));
  EXPECT_EQ(Tree(Photos() / "master"), (std::set<std::string>{"2020/01/05/20200105_1.zip",
                                                              "2020/01/05/20200105_1_image.jpg"}));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_TRUE(fs::is_empty(Journal()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset"), 1);
}

// A re-date cut short: not committed, master and previews go back to the old day; committed,
// they stay in the new one.
TEST_F(JournalTest, RedateUndoneOrKept) {
  const int64_t id = CreateJpeg("master", kJan5);
  WriteFile(Photos() / "preview/2020/01/05/20200105_1_640_0.webp", "p");
  auto redate = [&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
    return asset::UpdateAssetTime(tx, files, 1, id, 2021, 2, 3, kDirPerm).error();
  };
  Killed(redate, /*commit=*/false);
  EXPECT_EQ(Tree(Photos() / "master"), std::set<std::string>{"2021/02/03/20210203_1.jpg"});
  auto r = Recover();
  EXPECT_EQ(std::tie(r.Undone, r.Kept), std::make_tuple(2, 0));
  EXPECT_EQ(Tree(Photos() / "master"), std::set<std::string>{"2020/01/05/20200105_1.jpg"});
  EXPECT_EQ(Tree(Photos() / "preview"), std::set<std::string>{"2020/01/05/20200105_1_640_0.webp"});
  Killed(redate, /*commit=*/true);
  r = Recover();
  EXPECT_EQ(std::tie(r.Undone, r.Kept), std::make_tuple(0, 0));
  EXPECT_EQ(Tree(Photos() / "master"), std::set<std::string>{"2021/02/03/20210203_1.jpg"});
  EXPECT_EQ(Tree(Photos() / "preview"), std::set<std::string>{"2021/02/03/20210203_1_640_0.webp"});
  EXPECT_TRUE(fs::is_empty(Journal()));
}

// A deletion moves and removes files only after its commit: cut short before the commit nothing
// was touched and nothing is done; cut short after it, start-up puts the master into the trash
// and removes previews and still.
TEST_F(JournalTest, DeletionCompletedOnlyWhenCommitted) {
  const fs::path src = Source("archive", "a.zip");
  const fs::path still = Source("still", "a.zip_image.jpg");
  types::Asset a = Record("archive", kJan5);
  Must(Create(src, still, a));
  WriteFile(Photos() / "preview/2020/01/05/20200105_1_640_0.webp", "p");
  const auto master = Tree(Photos() / "master");
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    auto del = [&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
      return asset::DeleteAsset(tx, files, 1, 1, force, kDirPerm);
    };
    Killed(del, /*commit=*/false);
    EXPECT_EQ(Tree(Photos() / "master"), master);
    auto r = Recover();
    EXPECT_EQ(std::tie(r.Undone, r.Completed, r.Kept), std::make_tuple(0, 0, 0));
    EXPECT_EQ(Tree(Photos() / "master"), master);
    EXPECT_EQ(Tree(Photos() / "preview").size(), 1u);
    EXPECT_TRUE(fs::is_empty(Journal()));
  }
  Killed(
      [&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
        return asset::DeleteAsset(tx, files, 1, 1, false, kDirPerm);
      },
      /*commit=*/true);
  EXPECT_EQ(Tree(Photos() / "master"), master);  // nothing done after the commit yet
  auto r = Recover();
  EXPECT_EQ(std::tie(r.Undone, r.Completed, r.Kept), std::make_tuple(0, 3, 0));
  EXPECT_EQ(Tree(Photos() / "master"), std::set<std::string>{});
  EXPECT_EQ(Tree(Photos() / "preview"), std::set<std::string>{});
  EXPECT_EQ(Tree(Photos() / "dirodTrash"), std::set<std::string>{"2020/01/05/20200105_1.zip"});
  EXPECT_TRUE(fs::is_empty(Journal()));
  // Recovery again finds nothing to do.
  EXPECT_EQ(Recover().Steps, 0);
}

// The import of a linked master cut short: its row is the same before and after, so a move
// that was done stands; cut short between removing the link and moving the file, the link
// comes back.
TEST_F(JournalTest, LinkedMasterMoveStandsOrLinkComesBack) {
  const fs::path outside = dir_ / "scanned" / "IMG_1.jpg";
  WriteFile(outside, "scanned");
  types::Asset a = Record("scanned", kJan5);
  Must([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
    return asset::CreateAsset(tx, files, 1, 1, kJpg, outside.string(), "", a, kDirPerm, false)
        .error();
  });
  const fs::path master = Photos() / "master/2020/01/05/20200105_1.jpg";
  fs::create_symlink(outside, master);
  const fs::path saved = dir_ / "saved.intent";
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    Killed(
        [&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
          return asset::MoveAsset(tx, files, 1, a.Hash, kJan5, kDirPerm);
        },
        commit);
    const fs::path left = fs::directory_iterator(Journal())->path();
    fs::copy_file(left, saved, fs::copy_options::overwrite_existing);
    auto r = Recover();
    EXPECT_EQ(std::tie(r.Undone, r.Kept), std::make_tuple(0, 0));
    EXPECT_FALSE(fs::is_symlink(master));
    EXPECT_EQ(ReadFile(master), "scanned");
    EXPECT_TRUE(fs::is_empty(Journal()));
    // The same intents, the file not moved yet when the process ended.
    fs::rename(master, outside);
    fs::rename(saved, left);
    r = Recover();
    EXPECT_EQ(std::tie(r.Undone, r.Kept), std::make_tuple(1, 0));
    EXPECT_TRUE(fs::is_symlink(master));
    EXPECT_EQ(ReadFile(outside), "scanned");
  }
}

// A line cut short (a write the kill interrupted) ends the file: the intents before it are
// carried out, it and whatever follows are ignored. A file moved on by someone else, or put back
// already, is left alone; an occupied place is never overwritten.
TEST_F(JournalTest, TornEntriesAndForeignFilesAreLeftAlone) {
  const fs::path src = Source("bytes");
  types::Asset a = Record("bytes", kJan5);
  Killed(Create(src, "", a), /*commit=*/false);
  ASSERT_EQ(std::distance(fs::directory_iterator(Journal()), fs::directory_iterator()), 1);
  const fs::path intent = fs::directory_iterator(Journal())->path();
  const std::string whole = ReadFile(intent);
  ASSERT_EQ(std::count(whole.begin(), whole.end(), '\n'), 1);
  std::string garbled = whole;
  garbled.replace(garbled.find("move"), 4, "mave");
  for (const std::string& text :
       {whole + whole.substr(0, whole.size() / 2) + "\n" + whole, whole + garbled + whole,
        whole + whole.substr(0, whole.size() - 1)}) {
    SCOPED_TRACE(text);
    WriteFile(intent, text);
    auto r = Recover();
    EXPECT_EQ(std::tie(r.Undone, r.Kept, r.Torn), std::make_tuple(1, 0, 1));
    EXPECT_EQ(ReadFile(src), "bytes");
    EXPECT_TRUE(fs::is_empty(Journal()));
    // Again, with the file already back: nothing to undo.
    WriteFile(intent, whole);
    r = Recover();
    EXPECT_EQ(std::tie(r.Undone, r.Kept), std::make_tuple(0, 0));
    // Put forward again for the next round.
    fs::create_directories(Photos() / "master/2020/01/05");
    fs::rename(src, Photos() / "master/2020/01/05/20200105_1.jpg");
  }
  // Another file at the master path (another inode) is not taken for the moved one.
  const fs::path master = Photos() / "master/2020/01/05/20200105_1.jpg";
  fs::remove(master);
  WriteFile(master, "other");
  WriteFile(intent, whole);
  auto r = Recover();
  EXPECT_EQ(std::tie(r.Undone, r.Kept), std::make_tuple(0, 0));
  EXPECT_EQ(ReadFile(master), "other");
  EXPECT_FALSE(fs::exists(src));
  // The moved file, but its partial place taken meanwhile: kept for the next start.
  fs::remove(master);
  types::Asset c = Record("again", kJan5);
  Killed(Create(Source("again"), "", c), /*commit=*/false);
  WriteFile(src, "newer upload");
  r = Recover();
  EXPECT_EQ(std::tie(r.Undone, r.Kept), std::make_tuple(0, 1));
  EXPECT_EQ(ReadFile(src), "newer upload");
  EXPECT_EQ(ReadFile(master), "again");
  EXPECT_FALSE(fs::is_empty(Journal()));
}

// A part of a step given up while the rest goes on (a list deletion's failed item): UndoTo puts
// back its moves and forgets its work after the commit, on disk too; the earlier part stays and
// is done at the commit.
TEST_F(JournalTest, UndoToGivesUpOnlyTheLaterPart) {
  const fs::path a = dir_ / "work/a", b = dir_ / "work/b", c = dir_ / "work/c";
  const fs::path moved = dir_ / "work/c2";
  for (const fs::path& p : {a, b, c}) WriteFile(p, p.filename().string());
  asset::FileJournal files(Journal().string());
  files.BelongsTo(asset::RowCheck::Gone(7));
  ASSERT_TRUE(files.RemoveAfterCommit(a.string()).IsNone());
  const size_t mark = files.Mark();
  files.BelongsTo(asset::RowCheck::Gone(8));
  ASSERT_TRUE(files.RemoveAfterCommit(b.string()).IsNone());
  ASSERT_TRUE(files.Move(c.string(), moved.string()).IsNone());
  EXPECT_TRUE(files.UndoTo(mark).IsNone());
  EXPECT_EQ(files.Mark(), mark);
  EXPECT_EQ(ReadFile(c), "c");  // moved back
  EXPECT_FALSE(fs::exists(moved));
  // What a start after a kill now would find: only the first part.
  const fs::path intent = fs::directory_iterator(Journal())->path();
  EXPECT_NE(ReadFile(intent).find("/work/a"), std::string::npos);
  EXPECT_EQ(ReadFile(intent).find("/work/b"), std::string::npos);
  EXPECT_TRUE(files.UndoTo(files.Mark()).IsNone());  // nothing after the mark: nothing changes
  EXPECT_TRUE(files.Commit().IsNone());
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(ReadFile(b), "b");
  EXPECT_TRUE(fs::is_empty(Journal()));
}

// Kill -9 at random points of creations, re-dates and deletions running in a child process:
// after each recovery no master file without its row, no row without its master, no id on two
// files, no preview of a row that is gone, and the journal folder empty.
TEST_F(JournalTest, KilledAtRandomPoints) {
  std::mt19937 rng(12345);
  db_.reset();
  const std::regex masterName(R"((\d{4})(\d\d)(\d\d)_(\d+)\.jpg)");
  const std::regex previewName(R"((\d{4})(\d\d)(\d\d)_(\d+)_.*)");
  int hits = 0;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("DIROD_TEST_FILE_STEP_PAUSE_MS", "3", 1);
      auto db = dbx::OpenDB((dir_ / "assets.db").string(), nullptr);
      if (!db) ::_exit(2);
      std::mt19937 crng(round);
      for (int n = 0;; ++n) {
        const int op = static_cast<int>(crng() % 3);
        int64_t id = 0;
        fs::path preview;
        Error e = (*db)->InQuery(common::Context::Background(), [&](auto&, dbx::Tx& tx) {
          Error q = tx.QueryRow("SELECT id FROM asset ORDER BY random() LIMIT 1").Scan(id);
          return common::IsErrNoRows(q) ? Error() : q;
        });
        if (e.Failed()) ::_exit(3);
        e = asset::InQueryWithFiles(
            **db, common::Context::Background(),
            [&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) -> Error {
              if (op == 0 || id == 0) {
                const std::string content = std::to_string(round) + "/" + std::to_string(n);
                const fs::path src = Source(content, "up" + std::to_string(n));
                types::Asset a =
                    Record(content, Time::Date(2020, 1, 1 + static_cast<int>(crng() % 5), 9, 0, 0,
                                               0, Location::UTC()));
                auto r =
                    asset::CreateAsset(tx, files, 1, 1, kJpg, src.string(), "", a, kDirPerm, true);
                if (!r) return r.error();
                preview = fs::path(r->PreviewDir) /
                          (fs::path(r->StoredPath).stem().string() + "_75_0.webp");
                return Error();
              }
              if (op == 1) {
                return asset::UpdateAssetTime(tx, files, 1, id, 2021,
                                              1 + static_cast<int>(crng() % 3), 7, kDirPerm)
                    .error();
              }
              return asset::DeleteAsset(tx, files, 1, id, false, kDirPerm);
            });
        // The previews come after the commit, as the preview runner makes them.
        if (e.IsNone() && !preview.empty()) WriteFile(preview, "p");
      }
    }
    ::usleep(static_cast<useconds_t>(20000 + rng() % 60000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;
    auto db = dbx::OpenDB((dir_ / "assets.db").string(), nullptr);
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    if (!fs::is_empty(Journal())) ++hits;
    auto r = Recover();
    EXPECT_EQ(r.Kept, 0);
    EXPECT_TRUE(fs::is_empty(Journal()));
    std::map<int64_t, std::string> rows;  // id -> YYYYMMDD
    Must([&](const common::Context&, dbx::Tx& tx, asset::FileJournal&) -> Error {
      auto q = tx.QueryValues("SELECT id, year, month, day FROM asset", {});
      if (!q) return q.error();
      while (q->Next()) {
        int64_t id = 0, y = 0, m = 0, d = 0;
        if (Error e = q->Scan(id, y, m, d); e.Failed()) return e;
        rows[id] = fmt::format("{}{:02}{:02}", y, m, d);
      }
      return q->Err();
    });
    std::map<int64_t, int> seen;
    for (const std::string& f : Tree(Photos() / "master")) {
      std::smatch m;
      const std::string name = fs::path(f).filename().string();
      ASSERT_TRUE(std::regex_match(name, m, masterName)) << f;
      const int64_t id = std::stoll(m[4]);
      EXPECT_EQ(++seen[id], 1) << "id on two files: " << f;
      ASSERT_TRUE(rows.count(id)) << "stray master " << f;
      EXPECT_EQ(rows[id], m[1].str() + m[2].str() + m[3].str()) << f;
    }
    for (const auto& [id, day] : rows) EXPECT_EQ(seen[id], 1) << "missing master of " << id;
    for (const std::string& f : Tree(Photos() / "preview")) {
      std::smatch m;
      const std::string name = fs::path(f).filename().string();
      ASSERT_TRUE(std::regex_match(name, m, previewName)) << f;
      EXPECT_TRUE(rows.count(std::stoll(m[4]))) << "stray preview " << f;
    }
    for (const std::string& f : Tree(Photos() / "dirodTrash")) {
      std::smatch m;
      const std::string name = fs::path(f).filename().string();
      ASSERT_TRUE(std::regex_match(name, m, masterName)) << f;
      EXPECT_FALSE(rows.count(std::stoll(m[4]))) << "trashed master of a row " << f;
    }
    db_.reset();
  }
  auto db = dbx::OpenDB((dir_ / "assets.db").string(), nullptr);
  ASSERT_TRUE(db);
  db_ = std::move(*db);
  EXPECT_GT(hits, 5) << "the kills should land inside steps";
}

// ---- columns and status -------------------------------------------------------------------------

TEST_F(StoreTest, StatusBits) {
  CreateJpeg("a", kJan5);
  Must([&](const common::Context&, dbx::Tx& tx, asset::FileJournal&) {
    return tx.Exec("UPDATE asset SET status = 8 WHERE id = 1").error();
  });
  auto status = [&](int bit, std::vector<std::string> names, bool set) {
    std::map<std::string, asset::SetAssetStatusReply> out;
    Must([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal&) {
      auto r = asset::UpdateAssetsStatus(tx, 1, bit, names, set);
      if (r) out = *r;
      return r.error();
    });
    return out;
  };
  auto r = status(1, {"1.jpg", "99.jpg"}, true);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r["1.jpg"].Status, 10);
  EXPECT_EQ(r["1.jpg"].AssetCreateDate, kJan5);
  EXPECT_EQ(status(3, {"1.jpg"}, false)["1.jpg"].Status, 2);
  // Another spelling of the id updates the row without a reply entry.
  EXPECT_TRUE(status(3, {"01.jpg"}, true).empty());
  EXPECT_EQ(Count("SELECT status FROM asset WHERE id = 1"), 10);
  EXPECT_TRUE(status(64, {"1.jpg"}, true).size() == 1);
  EXPECT_EQ(Count("SELECT status FROM asset WHERE id = 1"), 10);
  // Another user's asset: nothing changes.
  std::map<std::string, asset::SetAssetStatusReply> none;
  Must([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal&) {
    auto res = asset::UpdateAssetsStatus(tx, 2, 1, {"1.jpg"}, false);
    if (res) none = *res;
    return res.error();
  });
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(Count("SELECT status FROM asset WHERE id = 1"), 10);
}

TEST_F(StoreTest, GeoAndCreateTimeOnlyForOwner) {
  CreateJpeg("a", kJan5);
  const Time t = Time::Date(2019, 12, 31, 23, 0, 0, 0, Location::Fixed(-3600));
  Must([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal&) -> Error {
    if (Error e = asset::UpdateGeo(tx, 2, 1, 9.0, 9.0); e.Failed()) return e;
    if (Error e = asset::UpdateGeo(tx, 1, 1, 3.5, 4.5); e.Failed()) return e;
    return asset::UpdateCreateTime(tx, 1, 1, t);
  });
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset WHERE latitude = 3.5 AND longitude = 4.5"), 1);
  EXPECT_EQ(Count("SELECT year * 10000 + month * 100 + day FROM asset WHERE id = 1"), 20191231);
}

TEST_F(StoreTest, AssetsNotInAlbums) {
  for (int i = 0; i < 5; ++i) CreateJpeg("c" + std::to_string(i), kJan5);
  Must([&](const common::Context&, dbx::Tx& tx, asset::FileJournal&) {
    return tx.Exec("INSERT INTO asset_album (asset_id, album_id, create_time) VALUES (4, 1, 0)")
        .error();
  });
  asset::AssetNamePage page;
  Must([&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal&) {
    auto r = asset::GetAssetsNotInAlbums(tx, 1, 1, 2);
    if (r) page = *r;
    return r.error();
  });
  EXPECT_EQ(page.Total, 4);
  ASSERT_EQ(page.Assets.size(), 2u);
  EXPECT_EQ(page.Assets[0].Name, "2.jpg");
  EXPECT_EQ(page.Assets[1].Name, "1.jpg");
}

}  // namespace
