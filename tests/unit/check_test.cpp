// The consistency check's rules that need no library: the facts of one master file, the walk's
// order and skips, the text of a finding and the report's fixed parts.
#include "common/check/check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/check/walk.h"
#include "common/timefmt.h"
#include "tests/unit/testutil.h"

namespace dirod::check {
namespace {

TEST(ExtractAssetMeta, PathRules) {
  testutil::TempDir tmp;
  const std::string m = tmp.path() + "/Photos/master";
  std::filesystem::create_directories(m + "/2020/01/05");
  std::filesystem::create_directories(m + "/2020/01/06");
  auto put = [&](const std::string& rel, std::string_view content) {
    testutil::WriteFile(m + "/" + rel, content);
    return m + "/" + rel;
  };
  const struct {
    std::string rel;
    std::string err;  // "" for success
    const char* why;
  } rows[] = {
      {"2020/01/05/20200105_17.jpg", "", "a dated master"},
      {"2020/01/05/20200105_17.JPG", "", "upper-case extension is lowered"},
      {"2020/01/06/20200105_17.jpg",
       "inconsistent timestamp in filename " + m + "/2020/01/06/20200105_17.jpg",
       "name dated another day"},
      {"2020/01/05/IMG_1234.jpg", "invalid timestamp at filename IMG_1234", "no 8-digit stamp"},
      {"2020/01/05/IMG.jpg", "invalid filename IMG", "no \"_\""},
      {"20200105_17.jpg",
       "while convert Day: master, wrong asset Path: " + m +
           "/20200105_17.jpg: strconv.Atoi: parsing \"master\": invalid syntax",
       "directly in the master folder"},
      {"2020/01/05/20200105_17.tar.gz",
       "invalid file extension, wrong asset Path: " + m + "/2020/01/05/20200105_17.tar.gz",
       "extension between the first two dots"},
      {"2020/01/05/20200105_17",
       "no file extension, wrong asset Path: " + m + "/2020/01/05/20200105_17", "no dot"},
      {"2020/01/05/20200105_x7.jpg", "strconv.Atoi: parsing \"x7\": invalid syntax",
       "id not a number: Atoi's own error"},
  };
  for (const auto& row : rows) {
    const std::string path = put(row.rel, "content");
    auto got = extractAssetMeta(path, true, nullptr, nullptr);
    if (row.err.empty()) {
      ASSERT_TRUE(got) << row.why << ": " << got.error().Text();
      EXPECT_EQ(got->Year, 2020) << row.why;
      EXPECT_EQ(got->Month, 1) << row.why;
      EXPECT_EQ(got->Day, 5) << row.why;
      EXPECT_EQ(got->ID, 17) << row.why;
      EXPECT_EQ(got->extension, "jpg") << row.why;
      EXPECT_EQ(got->nameNoExt, "20200105_17") << row.why;
      EXPECT_EQ(got->eid, 1) << row.why;
      EXPECT_EQ(got->Hash, "040f06fd774092478d450774f5ba30c5da78acc8") << row.why;
      EXPECT_TRUE(got->dbExists);
    } else {
      ASSERT_FALSE(got) << row.why;
      EXPECT_EQ(got.error().Text(), row.err) << row.why;
    }
  }
  // Without the hashing flag an ordinary file has no hash; a still is always read as an archive.
  auto bare = extractAssetMeta(m + "/2020/01/05/20200105_17.jpg", false, nullptr, nullptr);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Hash, "");
  const std::string still = put("2020/01/05/20200105_17_image.jpg", "");
  auto s = extractAssetMeta(still, false, nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("while get file sha for asset Path: " + still + ": ", 0), 0u)
      << s.error().Text();
}

// A QuickTime file takes its origin tag; a failed exiftool run is a warning and the content
// hash is used.
TEST(ExtractAssetMeta, QuickTimeOriginTag) {
  testutil::TempDir tmp;
  std::filesystem::create_directories(tmp.path() + "/2020/01/05");
  const std::string mov = tmp.Write("2020/01/05/20200105_3.mov", "content");
  std::vector<std::string> warnings;
  auto failing = [](const std::string&) -> common::Result<exif::Tags> {
    return common::Errorf("exiftool analysis x got : exit status 1");
  };
  auto got = extractAssetMeta(mov, true, failing, &warnings);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Hash, "040f06fd774092478d450774f5ba30c5da78acc8");
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "load QuickTime:ComQuendraxOriginhash got: exiftool analysis x got : "
                          "exit status 1"});
  auto tagged = [](const std::string&) -> common::Result<exif::Tags> {
    exif::Tags t;
    t.rows.emplace_back();
    t.rows.back().ZuviOrigSHA = "1111111111111111111111111111111111111111";
    return t;
  };
  warnings.clear();
  got = extractAssetMeta(mov, true, tagged, &warnings);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Hash, "1111111111111111111111111111111111111111");
  EXPECT_TRUE(warnings.empty());
}

TEST(Walk, GoOrderAndSkips) {
  testutil::TempDir tmp;
  const std::string r = tmp.path();
  std::filesystem::create_directories(r + "/b/.hidden");
  std::filesystem::create_directories(r + "/a");
  testutil::WriteFile(r + "/b/.hidden/x", "1");
  testutil::WriteFile(r + "/b/B", "1");
  testutil::WriteFile(r + "/b/a", "1");
  testutil::WriteFile(r + "/a/z", "1");
  testutil::WriteFile(r + "/Z", "1");
  std::vector<std::string> seen;
  common::Error err =
      Walk(r, [&](const std::string& p, const FileInfo* info, const common::Error&) {
        seen.push_back(p.substr(r.size()));
        if (info->IsDir() && info->name == ".hidden") return SkipDir;
        return common::Error();
      });
  EXPECT_TRUE(err.IsNone());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"", "/Z", "/a", "/a/z", "/b", "/b/.hidden", "/b/B", "/b/a"}));
  // SkipDir from a file skips the rest of its folder.
  seen.clear();
  err = Walk(r, [&](const std::string& p, const FileInfo*, const common::Error&) {
    seen.push_back(p.substr(r.size()));
    return p == r + "/b/.hidden/x" ? SkipDir : common::Error();
  });
  EXPECT_TRUE(err.IsNone());
  EXPECT_EQ(seen, (std::vector<std::string>{"", "/Z", "/a", "/a/z", "/b", "/b/.hidden",
                                            "/b/.hidden/x", "/b/B", "/b/a"}));
  // A missing root: the callback sees the look-up error without facts.
  err = Walk(r + "/none", [&](const std::string&, const FileInfo* info, const common::Error& e) {
    EXPECT_EQ(info, nullptr);
    return e;
  });
  EXPECT_EQ(err.Text(), "lstat " + r + "/none: no such file or directory");
}

TEST(InconsistentAsset, DefaultText) {
  InconsistentAsset f;
  f.UserID = 3;
  f.Asset1Name = "20200105_5";
  f.Asset1Path = "/h/20200105_5.jpg";
  f.Asset1Hash = "abc";
  f.Asset2Name = "20200105_4";
  f.Asset2Path = "/h/20200105_4.jpg";
  f.Asset2Hash = "abc";
  EXPECT_EQ(f.String(),
            "{3 20200105_5 /h/20200105_5.jpg abc  <nil> 20200105_4 /h/20200105_4.jpg abc }");
  EXPECT_EQ(InconsistentAsset{}.String(), "{0     <nil>    }");
}

TEST(Kinds, NamesAndTitles) {
  EXPECT_EQ(KindName(0), "GeneralError");
  EXPECT_EQ(KindName(16), "PreviewDirMiss");
  EXPECT_EQ(KindTitle(14), "Preview files in file system check");
  EXPECT_EQ(KindTitle(17), "unknown check");
  EXPECT_EQ(KindTitle(-1), "unknown check");
}

TEST(TimeString, GoDefaultText) {
  testutil::ZoneGuard zone("Asia/Kolkata");
  EXPECT_EQ(common::TimeString(common::Time().Local()), "0001-01-01 05:53:28 +0553 LMT");
  EXPECT_EQ(common::TimeString(common::Time()), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(common::TimeString(common::Time::FromUnix(1578213189, 120000000)),
            "2020-01-05 14:03:09.12 +0530 IST");
  EXPECT_EQ(common::TimeString(common::Time::FromUnix(0).In(common::Location::Fixed(-3600))),
            "1969-12-31 23:00:00 -0100 -0100");
}

// The report before any run: the header alone in full form, nothing in plain form; a user
// without findings gets 17 "is good" lines.
TEST(Report, FixedParts) {
  testutil::ZoneGuard zone("Asia/Kolkata");
  std::string out;
  int writes = 0;
  TextWriter w = [&](std::string_view s) {
    out += s;
    ++writes;
    return common::Error();
  };
  Results empty;
  Report(empty, w, false);
  EXPECT_EQ(out,
            "Scan start at 0001-01-01 05:53:28 +0553 LMT\nTotal scan time: 0s\nTotal check time: "
            "0s\n");
  out.clear();
  Report(empty, w, true);
  EXPECT_EQ(out, "");

  Results r;
  r.usernames[1] = "guest";
  r.TotalScan[1] = {990, 10, 1000};
  r.BadAssets[1];
  r.BadAssets[1][UserMissInFS].resize(3);
  r.BadAssets[1][GeneralError].emplace_back().UserID = 1;
  out.clear();
  writes = 0;
  Report(r, w, true);
  std::string want = "--------------- guest ---------------\nGeneral check has 1 exception:\n\n";
  for (int k = 1; k < kKinds; ++k) {
    want += k == UserMissInFS ? std::string("!!! no such a user in file system\n")
                              : std::string(KindTitle(k)) + " is good\n";
  }
  EXPECT_EQ(out, want);
  EXPECT_EQ(writes, 19);
  out.clear();
  Report(r, w, false);
  EXPECT_NE(out.find("guest has total 990 assets (10 live photo images) in file system, 1000 in "
                     "DB\n--------------- guest ---------------\n----> General check has 1 "
                     "exception:\n\n----> LivePhoto ZIP file check is good\n"),
            std::string::npos)
      << out;
}

// A listing: entries whose names begin with the prefix, sub-folders (hidden ones too) included;
// a missing folder ends the listing with its error and no "!!! NOT FOUND".
TEST(OutputAsset, Listing) {
  testutil::ZoneGuard zone("Asia/Kolkata");
  testutil::TempDir tmp;
  const std::string day = tmp.path() + "/05";
  std::filesystem::create_directories(day + "/.sub");
  testutil::WriteFile(day + "/20200105_123.jpg", std::string(2048, 'x'));
  testutil::WriteFile(day + "/.sub/20200105_123_x", "");
  testutil::WriteFile(day + "/20200105_124.jpg", "y");
  const timespec times[2] = {{1578213189, 0}, {1578213189, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (day + "/20200105_123.jpg").c_str(), times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (day + "/.sub/20200105_123_x").c_str(), times, 0), 0);
  std::string out;
  TextWriter w = [&](std::string_view s) {
    out += s;
    return common::Error();
  };
  EXPECT_TRUE(outputAsset(w, "20200105_123", day + "/", true).IsNone());
  EXPECT_EQ(out, "\t" + day +
                     "/\n\t\t20200105_123_x 0 2020-01-05T14:03:09Z\n\t\t20200105_123.jpg 2048 "
                     "2020-01-05T14:03:09Z\n");
  out.clear();
  EXPECT_TRUE(outputAsset(w, "20200105_9", day, false).IsNone());
  EXPECT_EQ(out, day + "\n!!! NOT FOUND\n");
  out.clear();
  common::Error err = outputAsset(w, "x", tmp.path() + "/none", false);
  EXPECT_EQ(err.Text(), "lstat " + tmp.path() + "/none: no such file or directory");
  EXPECT_EQ(out, tmp.path() + "/none\n");
}

// A small tree checked by the Runner itself: the walk's skips and counts, a still whose key has
// no "_", users of the index copy that were not given, and a cancelled run.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_->SetStderr(false);
    home_ = tmp_.path() + "/ann";
    day_ = home_ + "/Photos/master/2020/01/05";
    std::filesystem::create_directories(day_ + "/.hidden");
    std::filesystem::create_directories(home_ + "/Photos/preview/2020/01/05");
    testutil::WriteFile(day_ + "/.hidden/20200105_1.jpg", "not seen");
    testutil::WriteFile(day_ + "/.DS_Store", "ignored");
    testutil::WriteFile(day_ + "/20200105_2.jpg", "two");
    testutil::WriteFile(day_ + "/x_image.jpg", "a still without key");
    testutil::WriteFile(day_ + "/20200105_3.jpg", "");
    ann_.ID = 1;
    ann_.Name = "ann";
    ann_.HomeDir = home_;
  }
  std::string report(const Runner& r, bool plain) {
    std::string out;
    r.Report(
        [&out](std::string_view s) {
          out += s;
          return common::Error();
        },
        plain);
    return out;
  }

  testutil::TempDir tmp_;
  std::shared_ptr<logger::Logger> log_ = std::make_shared<logger::Logger>();
  std::string home_, day_;
  user::User ann_;
};

TEST_F(RunnerTest, WalkRulesAndUnlistedUsers) {
  Runner r("exiftool", log_, {.hashThreads = 1});
  IndexCopy index;
  // User 9 is in the index copy but not given.
  auto& months = index[9][2020];
  months.resize(12);
  months[0].resize(31);
  types::Asset a;
  a.Name = "5.jpg";
  a.Hash = "5555555555555555555555555555555555555555";
  months[0][4].push_back(a);
  ASSERT_TRUE(r.Start(common::Context::Background(), {ann_}, index).IsNone());
  auto snap = r.Snapshot();
  // Files: 20200105_2.jpg, 20200105_3.jpg and the still; not the hidden ones.
  EXPECT_EQ(snap->TotalScan.at(1), (std::array<int64_t, 3>{3, 1, 0}));
  EXPECT_EQ(snap->TotalScan.count(9), 0u);
  const auto& ann = snap->BadAssets.at(1);
  ASSERT_EQ(ann[AssetZeroSize].size(), 1u);
  EXPECT_EQ(ann[AssetZeroSize][0].Asset1Name, "20200105_3");
  ASSERT_EQ(ann[LivePhotoZIPNotExist].size(), 1u);
  EXPECT_EQ(ann[LivePhotoZIPNotExist][0].Asset1Name, "x");
  // The key without "_" twice, then the file nobody stores.
  ASSERT_EQ(ann[GeneralError].size(), 2u);
  for (const auto& f : ann[GeneralError]) {
    EXPECT_EQ(f.Asset1Error, "invalid asset filename");
    EXPECT_EQ(f.Asset1Path, day_ + "/x_image.jpg");
  }
  ASSERT_EQ(ann[AssetMissInDB].size(), 1u);
  EXPECT_EQ(ann[AssetMissInDB][0].Asset1Path, day_ + "/20200105_2.jpg");
  // The unlisted user: kinds 12 and 13 under its id, the heading with an empty name.
  const auto& other = snap->BadAssets.at(9);
  EXPECT_EQ(other[UserMissInFS].size(), 1u);
  EXPECT_EQ(other[UserMissInDB].size(), 1u);
  const std::string plain = report(r, true);
  EXPECT_NE(plain.find("---------------  ---------------\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("!!! no such a user in database\n"), std::string::npos);
  // No file was changed and the index copy gained ann's empty entry.
  EXPECT_TRUE(std::filesystem::exists(day_ + "/20200105_3.jpg"));
  EXPECT_EQ(index.count(1), 1u);
}

TEST_F(RunnerTest, CancelledRunPublishesNothing) {
  Runner r("exiftool", log_, {.hashThreads = 2});
  IndexCopy index;
  ASSERT_TRUE(r.Start(common::Context::Background(), {ann_}, index).IsNone());
  auto before = r.Snapshot();
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  cancel();
  IndexCopy again;
  common::Error err = r.Start(ctx, {ann_}, again);
  EXPECT_FALSE(err.IsNone());
  EXPECT_EQ(r.Snapshot(), before);
}

// A master folder that is missing, and one that is a file (the test fails, not the walk).
TEST_F(RunnerTest, MissingTrees) {
  Runner r("exiftool", log_, {.hashThreads = 1});
  user::User bob;
  bob.ID = 2;
  bob.Name = "bob";
  bob.HomeDir = tmp_.path() + "/bob";
  std::filesystem::remove_all(home_ + "/Photos/preview");
  IndexCopy index;
  ASSERT_TRUE(r.Start(common::Context::Background(), {ann_, bob}, index).IsNone());
  auto snap = r.Snapshot();
  EXPECT_EQ(snap->BadAssets.at(1)[PreviewDirMiss].size(), 1u);  // and the walk still ran
  EXPECT_EQ(snap->TotalScan.at(1)[0], 3);
  EXPECT_EQ(snap->BadAssets.at(2)[MasterDirMiss].size(), 1u);
  EXPECT_EQ(snap->BadAssets.at(2)[UserMissInFS].size(), 1u);
  EXPECT_EQ(snap->TotalScan.at(2), (std::array<int64_t, 3>{0, 0, 0}));
}

// A master folder that cannot be listed ends the run: Start returns the listing error and leaves
// the new start time and names, 17 empty lists per given user, the totals of the users walked
// before, and the previous run's end and durations. Run in a child as an ordinary user (root
// lists every folder).
int failedWalkChild() {
  if (::geteuid() == 0 && ::setuid(65534) != 0) return 2;
  char tmpl[] = "/tmp/check_failed_walk.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 3;
  const std::string root = tmpl;
  auto home = [&](const std::string& n) { return root + "/" + n; };
  std::filesystem::create_directories(home("ann") + "/Photos/master/2020/01/05");
  std::filesystem::create_directories(home("ann") + "/Photos/master/2020/02");
  std::filesystem::create_directories(home("ann") + "/Photos/preview");
  testutil::WriteFile(home("ann") + "/Photos/master/2020/01/05/20200105_1.jpg", "one");
  std::vector<user::User> users(3);
  for (int i = 0; i < 3; ++i) {
    users[i].ID = i + 1;
    users[i].Name = std::vector<std::string>{"carl", "ann", "bob"}[i];
    users[i].HomeDir = home(users[i].Name);
  }
  auto log = std::make_shared<logger::Logger>();
  log->SetStderr(false);
  Runner r("exiftool", log);
  IndexCopy first;
  if (!r.Start(common::Context::Background(), users, first).IsNone()) return 4;
  auto prev = r.Snapshot();
  ::chmod((home("ann") + "/Photos/master/2020/02").c_str(), 0);
  IndexCopy second;
  common::Error err = r.Start(common::Context::Background(), users, second);
  const std::string want = "open " + home("ann") + "/Photos/master/2020/02: permission denied";
  if (err.Text() != want) {
    std::fprintf(stderr, "error %s\n", err.Text().c_str());
    return 5;
  }
  auto now = r.Snapshot();
  bool ok = now->Begin > prev->Begin && now->End == prev->End &&
            now->ScanDuration == prev->ScanDuration && now->CheckDuration == prev->CheckDuration &&
            now->usernames == prev->usernames && now->BadAssets.size() == 3 &&
            now->TotalScan.size() == 1 && now->TotalScan.at(1) == std::array<int64_t, 3>{0, 0, 0};
  for (const auto& [id, lists] : now->BadAssets) {
    for (const auto& l : lists) ok = ok && l.empty();
  }
  ::chmod((home("ann") + "/Photos/master/2020/02").c_str(), 0700);
  std::filesystem::remove_all(root);
  return ok ? 0 : 6;
}

TEST(RunnerDeathTest, FailedWalkLeavesThePartialResults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(failedWalkChild()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dirod::check
