// Asset paths: names, validation, no-follow opening and the look-ups from the asset row.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/album/album.h"
#include "common/asset/paths.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "migrations/schema.h"
#include "tests/unit/testutil.h"

namespace dirod::asset {
namespace {

namespace fs = std::filesystem;
using common::Error;

// Exercises asset file names, hash and id checks, opening without following links, and the
// look-ups that turn an asset row into master, preview and trash paths. The name tests need no
// set-up; AssetFiles adds a temporary folder, and AssetPathsDB adds a database with two users
// whose homes lie in it. Database tests insert rows, put master files in place with Touch, call
// the look-up and compare paths. FakeRunner takes the place of preview making, so its requests can
// be inspected. Touch creates the parent folders first, because an ofstream does not.
void Touch(const std::string& path, const std::string& content = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(AssetNames, SHA1Validation) {
  // A valid hash is 40 hex digits in either case. The row with the zero byte has 39 digits plus
  // that byte, so its length is right and only the character check can refuse it. It is built by
  // adding to a std::string, since a literal converted from a char pointer would end at the zero.
  const struct {
    std::string text;
    bool ok;
  } rows[] = {
      {"da39a3ee5e6b4b0d3255bfef95601890afd80709", true},
      {"DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", true},
      {"da39a3ee5e6b4b0d3255bfef95601890afd8070", false},    // 39
      {"da39a3ee5e6b4b0d3255bfef95601890afd807090", false},  // 41
      {"da39a3ee5e6b4b0d3255bfef95601890afd8070g", false},
      {"../../../../../../../../../../etc/passwd", false},
      {std::string("da39a3ee5e6b4b0d3255bfef95601890afd8070") + '\0', false},
      {"", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(IsValidSHA1(r.text), r.ok) << r.text;
    // Both validators must agree on each row: where one says false, the other returns
    // ErrBadRequest.
    EXPECT_EQ(ValidateSHA1(r.text).SameAs(common::ErrBadRequest), !r.ok) << r.text;
  }
  EXPECT_EQ(getCachedFilename("/h/u", "da39a3ee5e6b4b0d3255bfef95601890afd80709").value(),
            "/h/u/.dirodTemp/da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // The hash becomes a file name, so a text that is no hash is refused before it can lead out of
  // the upload folder.
  auto bad = getCachedFilename("/h/u", "../x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().SameAs(common::ErrBadRequest));
  // A trailing slash on the home folder does not double up in the result.
  EXPECT_EQ(GetUploadDir("/h/u/"), "/h/u/.dirodTemp");
}

TEST(AssetNames, BaseAndPreviewNames) {
  // The name is the date, an underscore and the asset id; month and day are padded to two digits,
  // so 1 and 5 become 0105.
  EXPECT_EQ(MkAssetBaseName(2020, 1, 5, 12), "20200105_12");
  // The year is not padded: 999 stays three digits long.
  EXPECT_EQ(MkAssetBaseName(999, 12, 31, 7), "9991231_7");
  EXPECT_EQ(MkImageNameFromLivePhoto("/m/2020/01/05", "20200105_12"),
            "/m/2020/01/05/20200105_12_image");
  // Starting with the base name is not enough: 20200105_123_640_0.webp starts with 20200105_12 but
  // belongs to asset 123. The bare base name without an extension is not a preview either.
  const struct {
    const char* file;
    bool mine;
  } rows[] = {
      {"20200105_12_640_0.webp", true}, {"20200105_12_75_0.webp", true},
      {"20200105_12.webp", true},       {"20200105_123_640_0.webp", false},
      {"20200105_12", false},           {"20200105_1_640_0.webp", false},
      {"x20200105_12.webp", false},
  };
  for (const auto& r : rows) EXPECT_EQ(IsAssetPreviewFile(r.file, "20200105_12"), r.mine) << r.file;
}

TEST(AssetNames, ParseAssetID) {
  EXPECT_EQ(ParseAssetID("12.jpg").value(), 12);
  EXPECT_EQ(ParseAssetID("12").value(), 12);
  // The text is cut at the first dot, not the last, so 12.jpg.zip gives 12.
  EXPECT_EQ(ParseAssetID("12.jpg.zip").value(), 12);
  // The error quotes the part before the dot, not the whole file name.
  EXPECT_EQ(ParseAssetID("abc.jpg").error().Text(),
            "strconv.Atoi: parsing \"abc\": invalid syntax");
  EXPECT_EQ(ParseAssetID("").error().Text(), "strconv.Atoi: parsing \"\": invalid syntax");
}

class AssetFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_);
  }
  // The argument must be relative: joining an absolute path with fs::path drops dir_ and would
  // leave the temporary folder.
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  testutil::TempDir tmp_;
  fs::path dir_;
};

TEST_F(AssetFiles, FindLivePhotoStill) {
  const std::string base = P("m/20200105_12");
  auto none = findLivePhotoImageFile(base);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "live photo " + base + " hasn't master image file");
  // The heic file is tried alone first, so that the later check with both files shows a preference
  // and not just the only match.
  Touch(base + "_image.heic");
  EXPECT_EQ(findLivePhotoImageFile(base).value(), base + "_image.heic");
  Touch(base + "_image.jpg");
  EXPECT_EQ(findLivePhotoImageFile(base).value(), base + "_image.jpg");  // jpg first
}

TEST_F(AssetFiles, OpenNoFollowRefusesLinks) {
  Touch(P("real"), "secret");
  fs::create_symlink(P("real"), P("link"));
  auto viaLink = OpenNoFollow(P("link"), O_RDONLY);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().Text(), "open " + P("link") + ": too many levels of symbolic links");
  // Creating through a planted link is refused too, and the target stays untouched.
  auto create = OpenNoFollow(P("link"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_FALSE(create);
  // "secret" is 6 bytes long; had O_TRUNC reached the target through the link, the size would be
  // 0.
  EXPECT_EQ(fs::file_size(P("real")), 6u);
  auto direct = OpenNoFollow(P("real"), O_RDONLY);
  ASSERT_TRUE(direct) << direct.error().Text();
  char buf[8];
  // The buffer is larger than the file, so the count shows that the read ends at the file's 6
  // bytes.
  EXPECT_EQ(direct->Read(buf, sizeof buf).value(), 6u);
  // O_EXCL makes the open fail if the file exists, so success means that this call created it.
  auto fresh = OpenNoFollow(P("new"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fresh);
  struct stat st {};
  ASSERT_EQ(::stat(P("new").c_str(), &st), 0);
  // Mode 0600 has no group or other bits, so a usual umask such as 022 does not change it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto missing = OpenNoFollow(P("none"), O_RDONLY);
  EXPECT_EQ(missing.error().Text(), "open " + P("none") + ": no such file or directory");
}

// A preview runner that records its requests and answers a fixed path.
class FakeRunner : public types::PreviewRunner {
 public:
  common::Error Copy(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, const std::string&, bool, std::uint32_t) override {
    return {};
  }
  void Generate(const std::string&, const std::string&, const std::string&, const std::string&,
                types::GenerateOptions) override {}
  common::Result<std::string> GeneratePreviewByPath(const common::Context&, std::uint32_t perm,
                                                    const types::PreviewRequest& req) override {
    // Recorded before the failure switch is looked at, so a test can also inspect the request that
    // failed.
    requests.push_back(req);
    perms.push_back(perm);
    if (fail) return common::Error::New("runner failed");
    // The name comes from the request itself and no file is written, so tests compare paths and
    // must not expect a preview on disk.
    return req.MkPreviewFileName().first;
  }
  std::vector<types::PreviewRequest> MkPreviewRequest(
      const std::string&, const std::string&, const std::string&, bool,
      std::shared_ptr<const exif::Tags>, const std::vector<types::Dimension>&,
      const std::vector<types::Dimension>&) override {
    return {};
  }
  void Pause() override {}
  int PendingJobCount() override { return 0; }
  void Resume() override {}
  void Start() override {}
  void Stop() override {}

  std::vector<types::PreviewRequest> requests;
  // Filled in step with requests: the same index belongs to the same call.
  std::vector<std::uint32_t> perms;
  // While true, GeneratePreviewByPath returns an error after recording; it stays set until a test
  // clears it.
  bool fail = false;
};

// Users 3 and 7 with homes in a temporary folder, and their asset rows.
class AssetPathsDB : public AssetFiles {
 protected:
  void SetUp() override {
    // Must come first, because P needs dir_ for the database path below.
    AssetFiles::SetUp();
    auto db = dbx::OpenDB(P("assets.db"), nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    Must([&](const common::Context&, dbx::Tx& tx) {
      // The schema has to exist before the user rows go in; the first failing statement ends the
      // step with its error.
      for (const std::string& s : migrations::SchemaStatements()) {
        if (Error e = tx.Exec(s).error(); e.Failed()) return e;
      }
      // Only the rows are made here. The home folders appear later, through Touch or through a
      // look-up that creates folders.
      for (int id : {3, 7}) {
        auto r = tx.Exec(
            "INSERT INTO user (id, user_name, password, phone, email, nick_name, home_dir, admin, "
            "status, create_time, last_modified_time, last_login_time) "
            "VALUES (?, ?, '', '', '', '', ?, 0, 0, 0, 0, 0)",
            id, "user" + std::to_string(id), Home(id));
        if (!r) return r.error();
      }
      return Error();
    });
  }
  void TearDown() override {
    // The database file lies in the temporary folder, so the database is closed before the base
    // class tears down.
    db_.reset();
    AssetFiles::TearDown();
  }
  std::string Home(int user) const { return P("home" + std::to_string(user)); }
  void Must(const dbx::Step& step) {
    // An ASSERT in a helper leaves only the helper: the failure is recorded, but the calling test
    // runs on.
    Error e = db_->InQuery(step);
    ASSERT_TRUE(e.IsNone()) << e.Text();
  }
  // The hash is made from the id, for example h12, so assets with different ids never share one.
  // Status defaults to 0; the tests pass 1 for an imported asset.
  void AddAsset(int64_t id, int user, int y, int m, int d, int extID, int status = 0) {
    Must([&](const common::Context&, dbx::Tx& tx) {
      return tx
          .Exec(
              "INSERT INTO asset (id, user_id, year, month, day, ext_id, hash, device_id, "
              "create_time, upload_time, status) VALUES (?, ?, ?, ?, ?, ?, ?, 1, '', '', ?)",
              id, user, y, m, d, extID, "h" + std::to_string(id), status)
          .error();
    });
  }
  // The asset's import album: folder `title` holding `file`.
  void AddImportAlbum(int64_t assetID, int user, const std::string& title, const std::string& file,
                      const std::string& author = "dirod") {
    // Both inserts share one step, because the link row needs the id that the album insert
    // returned.
    Must([&](const common::Context&, dbx::Tx& tx) {
      auto a = tx.Exec(
          "INSERT INTO album (user_id, title, description, author, create_time, "
          "last_modified_time) VALUES (?, ?, '', ?, 0, 0)",
          user, title, author);
      if (!a) return a.error();
      return tx
          .Exec(
              "INSERT INTO asset_album (asset_id, album_id, create_time, orig_filename) "
              "VALUES (?, ?, 0, ?)",
              assetID, a->lastInsertId, file)
          .error();
    });
  }
  // The callback returns nothing, so ASSERT can be used inside it. A failed ASSERT leaves the
  // callback only; the step still ends without an error and gtest keeps the failure.
  template <class F>
  void InStep(F&& f) {
    Must([&](const common::Context& ctx, dbx::Tx& tx) {
      f(ctx, tx);
      return Error();
    });
  }
  std::unique_ptr<dbx::DB> db_;
  const common::Context ctx_ = common::Context::Background();
};

TEST_F(AssetPathsDB, GetAssetPath) {
  AddAsset(12, 3, 2020, 1, 5, 1);
  AddAsset(13, 3, 2020, 1, 5, 99);      // an extension id without a text
  AddAsset(14, 3, 2019, 12, 31, 4, 1);  // imported, kept outside the store
  AddAsset(15, 3, 2019, 12, 31, 4, 1);  // imported, album removed
  // The import album points into the mount directory.
  fs::create_directories(P("mnt/DCIM"));
  std::ofstream(P("mnt/DCIM/clip.mp4")) << "x";
  // The mount root is the parent of the album folder of asset 14, which is looked up below.
  album::SetImportRoots(P("mnt"), P("base"));
  AddImportAlbum(14, 3, P("mnt/DCIM"), "clip.mp4");
  AddImportAlbum(15, 3, "/mnt/disk/other", "x.mp4", "someone");  // not an import album
  InStep([&](const common::Context& ctx, dbx::Tx& tx) {
    const std::string masterDir = Home(3) + "/Photos/master/2020/01/05";
    const std::string previewDir = Home(3) + "/Photos/preview/2020/01/05";
    // Asker 0 stands for no particular user and skips the owner check; 3 is the owner. Both must
    // get the same paths.
    for (int64_t asker : {0, 3}) {
      auto p = getassetpath(tx, asker, 12, 0750);
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(p->MasterPath, masterDir + "/20200105_12.jpg");
      EXPECT_EQ(p->PreviewDir, previewDir);
      EXPECT_EQ(p->BaseName, "20200105_12");
      EXPECT_EQ(p->ExtID, 1);
    }
    // The look-up created these folders itself because it was given permission 0750.
    EXPECT_TRUE(fs::is_directory(masterDir));
    EXPECT_TRUE(fs::is_directory(previewDir));

    auto foreign = getassetpath(tx, 7, 12, 0750);
    ASSERT_FALSE(foreign);
    // This text names the owner, so it is for internal use; GetAssetMasterPreviewPath answers the
    // same case with a fixed error.
    EXPECT_EQ(foreign.error().Text(), "Asset user belongs to 3, but request user is 7");

    auto missing = getassetpath(tx, 3, 99, 0750);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(common::IsErrNoRows(missing.error()));

    auto badExt = getassetpath(tx, 3, 13, 0750);
    ASSERT_FALSE(badExt);
    EXPECT_TRUE(badExt.error().SameAs(common::ErrNotImplementedFormat));

    auto outside = getassetpath(tx, 3, 14, 0);
    ASSERT_TRUE(outside) << outside.error().Text();
    EXPECT_EQ(outside->MasterPath, P("mnt/DCIM/clip.mp4"));
    // Only the master lies outside the store; the preview folder is still built from the owner's
    // home and the asset's date.
    EXPECT_EQ(outside->PreviewDir, Home(3) + "/Photos/preview/2019/12/31");
    EXPECT_FALSE(fs::exists(Home(3) + "/Photos/master/2019"));  // permission 0 creates nothing

    auto noAlbum = getassetpath(tx, 3, 15, 0);
    ASSERT_FALSE(noAlbum);
    // An imported asset without an import album gives the same no-rows error as a missing asset,
    // so callers cannot tell the two apart by it.
    EXPECT_TRUE(common::IsErrNoRows(noAlbum.error()));
  });
}

TEST_F(AssetPathsDB, TrashPath) {
  // Extension id 0 and status 8 are both passed on unchanged in the result below.
  AddAsset(12, 3, 2020, 1, 5, 0, 8);
  InStep([&](const common::Context& ctx, dbx::Tx& tx) {
    // Unlike getassetpath, this returns the master folder and not the file, together with the
    // trash folder for the same date.
    auto t = getassetpathAndTrashPath(tx, 3, 12, 0750);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->MasterDir, Home(3) + "/Photos/master/2020/01/05");
    EXPECT_EQ(t->PreviewDir, Home(3) + "/Photos/preview/2020/01/05");
    EXPECT_EQ(t->TrashDir, Home(3) + "/Photos/dirodTrash/2020/01/05");
    EXPECT_EQ(t->BaseName, "20200105_12");
    EXPECT_EQ(t->ExtID, 0);
    EXPECT_EQ(t->Status, 8);
    // With a permission given, the trash folder is created by the look-up as well.
    EXPECT_TRUE(fs::is_directory(t->TrashDir));
    auto missing = getassetpathAndTrashPath(tx, 3, 77, 0750);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(common::IsErrNoRows(missing.error()));
  });
}

TEST_F(AssetPathsDB, MasterPreviewPathFailures) {
  AddAsset(12, 3, 2020, 1, 5, 1);
  AddAsset(15, 3, 2019, 12, 31, 4, 1);  // imported, no album row
  auto none = GetAssetMasterPreviewPath(ctx_, *db_, 3, 99, 0, 0, std::nullopt, nullptr, 0750);
  ASSERT_FALSE(none);
  // The no-rows error of the inner look-up is turned into ErrNotExistAsset for callers.
  EXPECT_TRUE(none.error().SameAs(common::ErrNotExistAsset));

  // The master file is not there yet.
  auto noMaster = GetAssetMasterPreviewPath(ctx_, *db_, 3, 12, 0, 0, std::nullopt, nullptr, 0750);
  ASSERT_FALSE(noMaster);
  // The row is found but its file is not, which has an error of its own, apart from a missing
  // asset.
  EXPECT_TRUE(noMaster.error().SameAs(common::ErrNotExistMaster));

  // Another user's asset looks like a missing one; the owner is not in the reply.
  Touch(Home(3) + "/Photos/master/2020/01/05/20200105_12.jpg");
  auto foreign = GetAssetMasterPreviewPath(ctx_, *db_, 7, 12, 0, 0, std::nullopt, nullptr, 0750);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().SameAs(common::ErrAssetNotExistForUser));

  auto outside = GetAssetMasterPreviewPath(ctx_, *db_, 3, 15, 0, 0, std::nullopt, nullptr, 0750);
  ASSERT_FALSE(outside);
  // Asset 15 has a row but no album to locate its file, and is reported just like an asset that
  // does not exist.
  EXPECT_TRUE(outside.error().SameAs(common::ErrNotExistAsset));

  // The master file is in place by now, so the codec number is what fails here, and it does so
  // even though there is no runner.
  auto badCodec = GetAssetMasterPreviewPath(ctx_, *db_, 3, 12, 640, 0, 21, nullptr, 0750);
  ASSERT_FALSE(badCodec);
  EXPECT_TRUE(badCodec.error().SameAs(common::ErrNotImplementedFormat));
}

TEST_F(AssetPathsDB, MasterPreviewPathWithoutCodec) {
  AddAsset(12, 3, 2020, 1, 5, 1);  // jpg
  AddAsset(13, 3, 2020, 1, 5, 5);  // mov
  Touch(Home(3) + "/Photos/master/2020/01/05/20200105_12.jpg");
  Touch(Home(3) + "/Photos/master/2020/01/05/20200105_13.mov");
  // The runner may be null here, because without a codec no preview is made.
  auto photo = GetAssetMasterPreviewPath(ctx_, *db_, 3, 12, 640, 0, std::nullopt, nullptr, 0750);
  ASSERT_TRUE(photo) << photo.error().Text();
  EXPECT_EQ(photo->MasterPath, Home(3) + "/Photos/master/2020/01/05/20200105_12.jpg");
  // For a photo the preview path stays empty, although a width was asked for.
  EXPECT_EQ(photo->PreviewPath, "");
  // Asker 0 skips the owner check here too. A video gets the name of its mp4 clip even without a
  // codec, with width 480 and height 0 in it.
  auto video = GetAssetMasterPreviewPath(ctx_, *db_, 0, 13, 480, 0, std::nullopt, nullptr, 0750);
  ASSERT_TRUE(video) << video.error().Text();
  EXPECT_EQ(video->PreviewPath, Home(3) + "/Photos/preview/2020/01/05/20200105_13_480_0.mp4");
  EXPECT_FALSE(fs::exists(video->PreviewPath));  // only a name
}

TEST_F(AssetPathsDB, MasterPreviewPathWithRunner) {
  AddAsset(12, 3, 2020, 1, 5, 1);  // jpg
  AddAsset(13, 3, 2020, 1, 5, 5);  // mov
  // Extension id 0 is a live photo, whose master is a zip archive.
  AddAsset(14, 3, 2020, 1, 5, 0);  // live photo
  const std::string masterDir = Home(3) + "/Photos/master/2020/01/05";
  const std::string previewDir = Home(3) + "/Photos/preview/2020/01/05";
  Touch(masterDir + "/20200105_12.jpg");
  Touch(masterDir + "/20200105_13.mov");
  Touch(masterDir + "/20200105_14.zip");
  FakeRunner runner;
  // Outside any step: the call runs its read step itself and makes the preview after it.
  // 12 = webp
  auto webp = GetAssetMasterPreviewPath(ctx_, *db_, 3, 12, 640, 0, 12, &runner, 0750);
  ASSERT_TRUE(webp) << webp.error().Text();
  // The name is base name, width, height and extension: 640 and 0 give 20200105_12_640_0.webp.
  EXPECT_EQ(webp->PreviewPath, previewDir + "/20200105_12_640_0.webp");
  // Stops the test unless there is exactly one request, since the lines below index into the
  // vector.
  ASSERT_EQ(runner.requests.size(), 1u);
  EXPECT_EQ(runner.requests[0].MasterPath, masterDir + "/20200105_12.jpg");
  // The request carries the folder; the file name is added when the runner builds the full path.
  EXPECT_EQ(runner.requests[0].PreviewPath, previewDir);
  EXPECT_EQ(runner.requests[0].PreviewPrefix, "");
  EXPECT_TRUE(runner.requests[0].IsWebp);
  EXPECT_FALSE(runner.requests[0].GenVideo);
  EXPECT_EQ(runner.perms[0], 0750u);

  // 4 = mp4: a video clip, never WebP
  auto clip = GetAssetMasterPreviewPath(ctx_, *db_, 3, 13, 480, 0, 4, &runner, 0750);
  ASSERT_TRUE(clip) << clip.error().Text();
  EXPECT_EQ(clip->PreviewPath, previewDir + "/20200105_13_480_0.mp4");
  // Index 1 relies on the WebP call above having made exactly one request.
  EXPECT_TRUE(runner.requests[1].GenVideo);
  EXPECT_FALSE(runner.requests[1].IsWebp);

  // A live photo's preview comes from its still; without one the look-up fails.
  auto noStill = GetAssetMasterPreviewPath(ctx_, *db_, 3, 14, 640, 0, 12, &runner, 0750);
  ASSERT_FALSE(noStill);
  EXPECT_EQ(noStill.error().Text(),
            "live photo " + masterDir + "/20200105_14 hasn't master image file");
  // The same call now succeeds, because the still is searched for on each look-up.
  Touch(masterDir + "/20200105_14_image.heic");
  auto live = GetAssetMasterPreviewPath(ctx_, *db_, 3, 14, 640, 0, 12, &runner, 0750);
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(runner.requests.back().MasterPath, masterDir + "/20200105_14_image.heic");
  EXPECT_EQ(live->PreviewPath, previewDir + "/20200105_14_640_0.webp");
  // The still is used only as the source of the preview; the caller is still given the archive as
  // the master.
  EXPECT_EQ(live->MasterPath, masterDir + "/20200105_14.zip");

  // 1 = jpg
  runner.fail = true;
  auto failed = GetAssetMasterPreviewPath(ctx_, *db_, 3, 12, 75, 0, 1, &runner, 0750);
  ASSERT_FALSE(failed);
  // The runner's error reaches the caller unchanged.
  EXPECT_EQ(failed.error().Text(), "runner failed");
  // The failed request is the last one recorded, and codec 1 must not ask for WebP.
  EXPECT_FALSE(runner.requests.back().IsWebp);

  // Same size: the archive is no image to transcode.
  auto archive = GetAssetMasterPreviewPath(ctx_, *db_, 3, 14, 0, 0, 1, &runner, 0750);
  ASSERT_FALSE(archive);
  // The runner is still set to fail, so this text shows that the archive is refused before the
  // runner is asked. At size 0 by 0 the archive itself is the source, even though its still exists
  // by now.
  EXPECT_EQ(archive.error().Text(), "master asset " + masterDir + "/20200105_14.zip is not image");
}

// The hook of a caller that sends a preview that is there already: asked with the preview's
// path before the runner; a yes skips the runner, a no goes on to it.
TEST_F(AssetPathsDB, MakeAssetPreviewExisting) {
  // Filled by position: master path, preview folder, base name, extension id. No row and no file
  // stands behind it, as MakeAssetPreview works from these values alone.
  AssetPath files{Home(3) + "/m/20200105_12.jpg", Home(3) + "/p", "20200105_12", 1};
  FakeRunner runner;
  std::vector<std::string> asked;
  // The hook captures this by reference, so changing it later changes the hook's answer.
  bool have = true;
  auto hook = [&](const std::string& path) {
    asked.push_back(path);
    return have;
  };
  auto kept = MakeAssetPreview(ctx_, files, 320, 0, 12, &runner, 0750, hook);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(*kept, Home(3) + "/p/20200105_12_320_0.webp");
  // Asked exactly once, with the same path that is then returned.
  EXPECT_EQ(asked, std::vector<std::string>{*kept});
  EXPECT_TRUE(runner.requests.empty());

  have = false;
  auto made = MakeAssetPreview(ctx_, files, 320, 0, 12, &runner, 0750, hook);
  ASSERT_TRUE(made) << made.error().Text();
  // An existing preview and a newly made one must have the same path, or the hook would look in
  // the wrong place.
  EXPECT_EQ(*made, *kept);
  EXPECT_EQ(runner.requests.size(), 1u);

  // Without a codec nothing is asked or made.
  auto none = MakeAssetPreview(ctx_, files, 320, 0, std::nullopt, &runner, 0750, hook);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  // The count stays at the two questions from the calls above.
  EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
}  // namespace dirod::asset
