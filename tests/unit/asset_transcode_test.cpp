// Same-size transcoding with libvips: formats, metadata, kept and broken previews, failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vips/vips8>

#include "common/asset/transcode.h"
#include "common/cmd/cmd.h"
#include "tests/unit/testutil.h"

namespace dirod::asset {
namespace {

using dirod::testutil::ReadFile;

namespace fs = std::filesystem;

// libvips is started once for the whole binary, as the daemon does.
class VipsEnvironment : public ::testing::Environment {
 public:
  // VIPS_INIT returns nonzero on failure. A fatal failure in a global environment's SetUp keeps
  // gtest from running the tests, so no test body meets a library that did not start.
  void SetUp() override { ASSERT_EQ(VIPS_INIT("asset_transcode_test"), 0); }
  void TearDown() override { vips_shutdown(); }
};
// The initializer runs before main, so the environment is registered by the time the tests start.
// gtest takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] const auto* const kVipsEnv =
    ::testing::AddGlobalTestEnvironment(new VipsEnvironment);

// Bytes 4 to 7 hold the RIFF size and are skipped. The length test comes first because compare(8,
// ...) throws std::out_of_range on a string shorter than 8 bytes.
bool IsWebP(const std::string& bytes) {
  return bytes.size() > 12 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WEBP") == 0;
}
// No length test is needed: compare(0, 3) clamps to the end of the string, so an empty or two-byte
// string is simply unequal.
bool IsJpeg(const std::string& bytes) { return bytes.compare(0, 3, "\xFF\xD8\xFF") == 0; }

class Transcode : public ::testing::Test {
 protected:
  // No preview folder is made here: XcodeImage has to create it, and Refusals checks that a
  // refused call does not.
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "master");
  }
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }

  // A 48x32 image saved by libvips in the format of `path`'s extension.
  void MakeImage(const std::string& path) {
    // black() gives zeros and the addition lifts them to mid-grey. The sum is no longer 8-bit,
    // which is why a cast comes before saving.
    vips::VImage img = vips::VImage::black(48, 32, vips::VImage::option()->set("bands", 3)) + 128;
    img.cast(VIPS_FORMAT_UCHAR).write_to_file(path.c_str());
  }
  // A JPEG with every kind of metadata the transcode must drop.
  void MakeJpegWithMetadata(const std::string& path) {
    vips::VImage img = vips::VImage::black(48, 32, vips::VImage::option()->set("bands", 3)) + 100;
    img.cast(VIPS_FORMAT_UCHAR)
        .jpegsave(path.c_str(), vips::VImage::option()->set("profile", "srgb"));
    const std::string thumb = P("thumb.jpg");
    MakeImage(thumb);
    // -overwrite_original stops exiftool from leaving a backup copy in the master folder, and "<="
    // takes the thumbnail bytes from the named file.
    auto e = cmd::Exec("exiftool", {"-q", "-overwrite_original", "-Make=SecretCam",
                                    "-GPSLatitude=12.5", "-GPSLatitudeRef=N", "-XMP:Title=hello",
                                    "-IPTC:Keywords=k", "-ThumbnailImage<=" + thumb, path});
    // A failure here leaves this helper but not the test that called it; the field check there
    // stops the test.
    ASSERT_TRUE(e.IsNone()) << e.Text();
  }

  testutil::TempDir tmp_;
  fs::path dir_;
  const common::Context ctx_ = common::Context::Background();
};

TEST_F(Transcode, JpegWithoutMetadata) {
  const std::string master = P("master/20200105_12.jpg");
  MakeJpegWithMetadata(master);
  {
    vips::VImage in = vips::VImage::new_from_file(master.c_str());
    // get_typeof gives 0 for an absent field. Without this check, a master that lacked metadata
    // would let the later absence checks pass with nothing proved.
    for (const char* f :
         {"exif-data", "xmp-data", "iptc-data", "icc-profile-data", "jpeg-thumbnail-data"}) {
      ASSERT_NE(in.get_typeof(f), 0u) << "fixture lacks " << f;
    }
  }
  const std::string preview = P("preview/2020/01/05/20200105_12.jpg");
  ASSERT_TRUE(XcodeImage(ctx_, master, preview, 0750).IsNone());
  const std::string bytes = ReadFile(preview);
  ASSERT_TRUE(IsJpeg(bytes));
  vips::VImage out = vips::VImage::new_from_file(preview.c_str());
  EXPECT_EQ(out.width(), 48);
  EXPECT_EQ(out.height(), 32);
  for (const char* f : {"xmp-data", "iptc-data", "icc-profile-data", "jpeg-thumbnail-data"}) {
    EXPECT_EQ(out.get_typeof(f), 0u) << f;
  }
  // Whatever small EXIF block libvips writes, none of the master's tags come back.
  EXPECT_EQ(out.get_typeof("exif-ifd0-Make"), 0u);
  EXPECT_EQ(bytes.find("SecretCam"), std::string::npos);
  EXPECT_EQ(out.get_typeof("exif-ifd3-GPSLatitude"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(P("preview/2020/01/05").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // No temporary file is left beside the preview.
  EXPECT_EQ(std::distance(fs::directory_iterator(P("preview/2020/01/05")), {}), 1);
}

TEST_F(Transcode, FormatsByPreviewExtension) {
  const std::string png = P("master/20200105_12.png");
  MakeImage(png);
  const std::string heic = P("master/20200105_13.HEIC");  // found by content, any case
  MakeImage(P("master/tmp.heic"));
  // The saver is chosen by suffix, so the image is written as .heic first and gets its upper-case
  // name by a rename.
  fs::rename(P("master/tmp.heic"), heic);
  const struct {
    std::string master;
    std::string preview;
    // Whether JPEG bytes are expected. The match on .jpg is exact: c.jpeg, d.JPG and b.png must
    // hold WebP whatever their names say.
    bool jpeg;
  } rows[] = {
      {png, "a.webp", false}, {png, "b.png", false}, {png, "c.jpeg", false},  {png, "d.JPG", false},
      {png, "e.jpg", true},   {heic, "f.jpg", true}, {heic, "g.webp", false},
  };
  for (const auto& r : rows) {
    const std::string out = P("preview/" + r.preview);
    common::Error e = XcodeImage(ctx_, r.master, out, 0750);
    ASSERT_TRUE(e.IsNone()) << r.preview << ": " << e.Text();
    const std::string bytes = ReadFile(out);
    EXPECT_EQ(IsJpeg(bytes), r.jpeg) << r.preview;
    EXPECT_EQ(IsWebP(bytes), !r.jpeg) << r.preview;
    // The loader is picked by content, so d.JPG with WebP inside still opens.
    vips::VImage img = vips::VImage::new_from_file(out.c_str());
    EXPECT_EQ(img.width(), 48) << r.preview;
    EXPECT_EQ(img.height(), 32) << r.preview;
  }
}

TEST_F(Transcode, KeepsDoneAndRedoesBrokenPreviews) {
  const std::string master = P("master/20200105_12.png");
  MakeImage(master);
  const std::string preview = P("preview/20200105_12.webp");
  fs::create_directories(P("preview"));
  std::ofstream(preview, std::ios::binary) << "kept";  // any non-empty file counts as done
  ASSERT_TRUE(XcodeImage(ctx_, master, preview, 0750).IsNone());
  EXPECT_EQ(ReadFile(preview), "kept");

  // The temporary stream truncates the file and closes at the end of the statement, so the size is
  // already 0 when XcodeImage looks.
  std::ofstream(preview, std::ios::binary | std::ios::trunc);  // what a broken-off run left
  ASSERT_EQ(fs::file_size(preview), 0u);
  ASSERT_TRUE(XcodeImage(ctx_, master, preview, 0750).IsNone());
  EXPECT_TRUE(IsWebP(ReadFile(preview)));
}

TEST_F(Transcode, Refusals) {
  const std::string archive = P("master/20200105_14.zip");
  std::ofstream(archive) << "PK";
  EXPECT_EQ(XcodeImage(ctx_, archive, P("preview/x.jpg"), 0750).Text(),
            "master asset " + archive + " is not image");
  const std::string png = P("master/20200105_12.png");
  MakeImage(png);
  EXPECT_EQ(XcodeImage(ctx_, png, P("preview/x.txt"), 0750).Text(),
            "preview asset " + P("preview/x.txt") + " is not image");
  // Both refusals have to come before any folder is created.
  EXPECT_FALSE(fs::exists(P("preview")));

  // A master libvips cannot read: its failure, and nothing left in the preview folder.
  const std::string junk = P("master/20200105_15.jpg");
  std::ofstream(junk) << "not an image";
  common::Error e = XcodeImage(ctx_, junk, P("preview/20200105_15.webp"), 0750);
  ASSERT_FALSE(e.IsNone());
  EXPECT_NE(e.Text().find(junk), std::string::npos) << e.Text();
  // is_empty throws if the folder is missing, so this also needs the folder to have been created
  // before the failure.
  EXPECT_TRUE(fs::is_empty(P("preview")));

  // A preview path that cannot be looked up (a file where a folder should be) is left alone.
  std::ofstream(P("file")) << "x";
  EXPECT_TRUE(XcodeImage(ctx_, png, P("file/sub/x.webp"), 0750).IsNone());
  EXPECT_EQ(ReadFile(P("file")), "x");
}

TEST_F(Transcode, PlantedLinkIsReplacedNotFollowed) {
  const std::string master = P("master/20200105_12.png");
  MakeImage(master);
  fs::create_directories(P("preview"));
  const std::string preview = P("preview/20200105_12.webp");
  fs::create_symlink(P("victim.webp"), preview);  // dangling: looks like no preview yet
  ASSERT_TRUE(XcodeImage(ctx_, master, preview, 0750).IsNone());
  // Writing through the link would have created this file.
  EXPECT_FALSE(fs::exists(P("victim.webp")));
  // symlink_status looks at the name itself; a plain is_regular_file(preview) would follow a link
  // that was still there.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(preview)));
  EXPECT_TRUE(IsWebP(ReadFile(preview)));
}

}  // namespace
}  // namespace dirod::asset
