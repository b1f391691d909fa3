/*
 * Exercises the preview runner in two ways: with real ffmpeg, exiftool and libvips on media
 * generated once for the suite, and with a fake video engine that writes tiny files and counts its
 * calls. A test either calls the runner directly or with wait set and looks at the output folder
 * at once, or it starts the worker, queues jobs and polls until the folder or the pending count
 * has the expected value. Whole folder listings are compared, so a leftover temporary file fails a
 * test just as a missing preview does. The libvips environment must be up before an image is read
 * or written. The last tests cover the announcement queue, copying previews under a new name, and
 * the cap on requested sizes.
 */
#include "common/preview/preview.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vips/vips8>

#include "common/cmd/cmd.h"
#include "tests/unit/testutil.h"

using namespace dirod;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using types::Dimension;

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

using testutil::TempDir;

// libvips, once for the whole binary. Its operation cache is off so that a file read back
// after it was made again is really read again.
class VipsEnvironment : public ::testing::Environment {
 public:
  // Runs before the first test. A fatal failure here keeps GoogleTest from running the tests,
  // which could not read an image anyway.
  void SetUp() override {
    ASSERT_EQ(VIPS_INIT("preview_test"), 0) << vips_error_buffer();
    vips_cache_set_max(0);
  }
  void TearDown() override { vips_shutdown(); }
};
// Registered during static initialisation, so it is in place before the tests are run. GoogleTest
// takes ownership of the environment and deletes it; deleting it here too would be a double free.
[[maybe_unused]] auto* const kVipsEnv = ::testing::AddGlobalTestEnvironment(new VipsEnvironment());

// umask can only be read by setting it, so the mask is set to 0 and put back at once. It belongs
// to the whole process: a file created by another thread between the two calls would get no mask,
// so call this while no worker is writing.
mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Gives -1 for a path that cannot be looked at, so a test for "> 0" is false for a missing file as
// well as for an empty one.
std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The regular files under `dir`, relative to it. A runner may still be writing there: a file
// that goes between listing and looking is left out, never an error.
std::set<std::string> listTree(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // The error_code forms do not throw. A folder that does not exist gives the end iterator and so
  // an empty set, and a failed step also ends the walk. The type check below has an error code of
  // its own, so a vanished file does not mix with the state of the walk.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_regular_file(typeEc)) out.insert(it->path().lexically_relative(dir).string());
  }
  return out;
}

// Built on listTree, so it looks into subfolders too, and a name counts as hidden by its last path
// component alone.
std::vector<std::string> hiddenFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& f : listTree(dir)) {
    if (fs::path(f).filename().string().front() == '.') out.push_back(f);
  }
  return out;
}

// Polls every 20 ms on the steady clock, which a change of the system time does not move. A
// failing condition costs the full limit, a passing one hardly more than it needs.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, so that a condition that came true during the final sleep
  // still counts.
  return cond();
}

// Waits for the program and drops its output; success comes back as an Error for which IsNone() is
// true.
common::Error run(const std::string& program, const std::vector<std::string>& args) {
  return cmd::RunContext(common::Context::Background(), program, args).error();
}

// An image file as libvips reads it back.
struct ImageInfo {
  // Set last, after the pixels were decoded. When it is false the size and the loader may still be
  // filled in from the header, so check it before the other fields.
  bool ok = false;
  int width = 0, height = 0;
  std::string loader;
  std::vector<std::string> metadata;  // the metadata fields that are present
};
ImageInfo readImage(const std::string& path) {
  ImageInfo info;
  try {
    // Opening reads little more than the header, as libvips loads pixels on demand. That is why
    // the average is computed further down.
    auto img = vips::VImage::new_from_file(path.c_str());
    info.width = img.width();
    info.height = img.height();
    info.loader = img.get_string("vips-loader");
    for (const char* f :
         {"exif-data", "xmp-data", "iptc-data", "icc-profile-data", "jpeg-thumbnail-data"}) {
      // get_typeof gives 0 for a field the image does not have, so absent metadata is no error.
      if (img.get_typeof(f) != 0) info.metadata.push_back(f);
    }
    (void)img.avg();  // decodes every pixel: a truncated file fails here
    info.ok = true;
  } catch (const vips::VError& e) {
    // libvips appends to one error buffer; without clearing it, the text of this failure would
    // turn up in the message of a later one.
    vips_error_clear();
  }
  return info;
}

// (width, height) of the first video stream, by ffprobe.
std::pair<int, int> videoSize(const std::string& path) {
  auto out = cmd::RunContext(common::Context::Background(), "ffprobe",
                             {"-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=width,height", "-of", "csv=p=0", path});
  // No real video has the size (-1, -1), so a failed probe can never equal an expected size.
  if (!out) return {-1, -1};
  int w = -1, h = -1;
  // The csv form without a section name prints a line such as "480,270". A number that cannot be
  // parsed leaves its -1 in place.
  std::sscanf(out->c_str(), "%d,%d", &w, &h);
  return {w, h};
}

// A height of 0 leaves that side free. For images the given number then bounds the longer side:
// 800x600 at 75 becomes 75x56, while a portrait picture becomes 75 high.
const std::vector<Dimension> kImageDims = {{75, 0}, {320, 0}, {640, 0}};
const std::vector<Dimension> kVideoDims = {{480, 0}};

// Asks the program's own naming function for the path, which is the first part of its result.
// Tests that must pin down the name itself spell it out as text instead.
std::string previewName(const std::string& master, const std::string& dir, Dimension d, bool clip,
                        bool webp, const std::string& prefix = "") {
  return types::MkPreviewFileName(master, dir, prefix, d.Width, d.Height,
                                  {.video = clip, .webp = webp})
      .first;
}

// The fallback is relative, so without the variable the tests must be started from the folder that
// contains tests/fakes.
std::string fakesDir() {
  const char* d = std::getenv("DIROD_FAKES_DIR");
  return d ? d : "tests/fakes";
}

// Generated media shared by the tests of this file.
class PreviewMedia : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, and the files are only read afterwards. The
  // order matters: thumb.jpg must exist before exiftool embeds it, and the colour profile is added
  // before the other metadata is written into photo.jpg.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const TempDir& d = *dir_;
    auto ff = [](std::vector<std::string> args) {
      args.insert(args.begin(), {"-v", "error", "-y"});
      return run("ffmpeg", args);
    };
    // A 12 MP camera photo: sRGB profile, EXIF orientation 6 (turned a quarter to the right),
    // an embedded 160x120 thumbnail, a GPS position, XMP and IPTC.
    ASSERT_TRUE(
        ff({"-f", "lavfi", "-i", "testsrc2=size=4032x3024", "-frames:v", "1", d / "base.jpg"})
            .IsNone());
    // The save option in brackets embeds an sRGB profile, one of the five kinds of metadata
    // counted below.
    ASSERT_TRUE(run("vips", {"copy", d / "base.jpg", d / "photo.jpg[profile=srgb]"}).IsNone());
    ASSERT_TRUE(
        ff({"-f", "lavfi", "-i", "testsrc2=size=160x120", "-frames:v", "1", d / "thumb.jpg"})
            .IsNone());
    // With -n exiftool takes the orientation as the plain number 6, not as descriptive text, and
    // "<=" reads the value of the thumbnail tag from a file.
    ASSERT_TRUE(
        run("exiftool", {"-q", "-overwrite_original", "-n", "-Orientation=6",
                         "-ThumbnailImage<=" + d / "thumb.jpg", "-XMP:Title=t", "-IPTC:Keywords=k",
                         "-Make=Acme", "-GPSLatitude=12.5", "-GPSLatitudeRef=N",
                         "-GPSLongitude=77.5", "-GPSLongitudeRef=E", d / "photo.jpg"})
            .IsNone());
    // The five are the fields readImage looks for. Without this check the later "no metadata"
    // expectations would also pass for a master that never had any.
    ImageInfo photo = readImage(d / "photo.jpg");
    ASSERT_EQ(photo.metadata.size(), 5u) << "the master must carry every kind of metadata";
    // A photo without EXIF, a PNG with XMP, a HEIC with EXIF orientation 6.
    ASSERT_TRUE(
        ff({"-f", "lavfi", "-i", "testsrc2=size=800x600", "-frames:v", "1", d / "plain.jpg"})
            .IsNone());
    ASSERT_TRUE(
        ff({"-f", "lavfi", "-i", "testsrc2=size=800x600", "-frames:v", "1", d / "photo.png"})
            .IsNone());
    ASSERT_TRUE(
        run("exiftool", {"-q", "-overwrite_original", "-XMP:Title=t", d / "photo.png"}).IsNone());
    ASSERT_TRUE(
        ff({"-f", "lavfi", "-i", "testsrc2=size=1200x900", "-frames:v", "1", d / "heic-src.jpg"})
            .IsNone());
    // Stays empty when photo.heic could be made and tagged. Otherwise it holds the reason, and the
    // test that needs the file skips that master instead of failing the whole suite, since HEIC
    // support depends on how libvips was built.
    heicError_ = new std::string;
    if (common::Error e = run("vips", {"copy", d / "heic-src.jpg", d / "photo.heic"}); e.Failed()) {
      *heicError_ = e.Text();
    } else if (common::Error e2 = run("exiftool", {"-q", "-overwrite_original", "-n",
                                                   "-Orientation=6", d / "photo.heic"});
               e2.Failed()) {
      *heicError_ = e2.Text();
    }
    // Two short videos with sound, MP4 and MOV.
    for (const char* name : {"clip.mp4", "clip.mov"}) {
      // 640x360 gives whole numbers at the clip width under test: 480 wide means 270 high.
      ASSERT_TRUE(
          ff({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=24", "-f", "lavfi", "-i", "sine=d=2",
              "-t", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", d / name})
              .IsNone());
    }
    std::string junk;
    // The same bytes on each run: i = 0 gives 13, i = 1 gives 7932 % 251 = 151. The remainder is
    // at most 250, so the byte 0xFF, with which each JPEG marker starts, never occurs.
    for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919 + 13) % 251);
    WriteFile(d / "corrupt.jpg", junk);
  }
  // Also correct when the setup stopped early, since both pointers start as null and deleting null
  // does nothing.
  static void TearDownTestSuite() {
    delete dir_;
    delete heicError_;
  }

  static std::string media(const std::string& name) { return *dir_ / name; }
  static std::shared_ptr<avutil::Engine> engine() {
    return avutil::DefaultEngine("ffmpeg", "ffprobe");
  }

  static TempDir* dir_;
  static std::string* heicError_;
};
TempDir* PreviewMedia::dir_ = nullptr;
std::string* PreviewMedia::heicError_ = nullptr;

// Video tools that write small files and count what they were asked.
class FakeEngine : public avutil::Engine {
 public:
  // Counts the call before it may fail, so failed probes are counted too. The rotation of "90" is
  // a value the job list test can recognise in the jobs.
  std::pair<avutil::VideoProbeInfo, common::Error> ProbeVideoInfo(const std::string&) override {
    ++probes;
    if (failProbe) return {{}, common::Error::New("probe failed")};
    return {avutil::VideoProbeInfo{{avutil::MediaStream{1920, 1080, {"90"}}}}, {}};
  }
  // Ignores the requested size. The text must not be empty, because the runner treats an empty
  // preview as missing.
  common::Error XcodeVideoToImage(const std::string&, const std::string& preview, std::uint64_t,
                                  std::uint64_t, const avutil::MediaStream*) override {
    WriteFile(preview, "still");
    return {};
  }
  common::Error XcodeVideoToVideo(const common::Context& ctx, const std::string& master,
                                  const std::string& preview, std::uint64_t width, std::uint64_t,
                                  const avutil::MediaStream* stream) override {
    // Checked before writing, so a cancelled job leaves neither a file nor an entry in the list.
    if (ctx.Done()) return ctx.Err();
    WriteFile(preview, "clip");
    // The worker thread adds entries while the test thread reads them. The file is written first,
    // so a clip seen through madeClips() has its file on disk.
    std::lock_guard lk(mu);
    clips.push_back({master, width, stream != nullptr});
    return {};
  }
  struct Clip {
    std::string master;
    std::uint64_t width;
    bool withStream;
  };
  // Returns a copy made under the lock, which the caller can go through while the worker adds
  // more.
  std::vector<Clip> madeClips() {
    std::lock_guard lk(mu);
    return clips;
  }

  std::atomic<int> probes{0};
  // Not atomic, unlike the counter: set it only while no worker is running.
  bool failProbe = false;
  std::mutex mu;
  std::vector<Clip> clips;
};

// Leaves the announced width at its default. The tests below rely on this being 640.
std::shared_ptr<preview::NotifyConfig> notifyConfig() {
  auto n = std::make_shared<preview::NotifyConfig>();
  n->Chan = std::make_shared<preview::NotifyQueue>();
  return n;
}

}  // namespace

// ---- previews of real media ----

TEST_F(PreviewMedia, DefaultPreviewsOfEveryKind) {
  struct Master {
    const char* name;
    const char* ext;
    // The sizes expected for 75, 320 and 640 (after the EXIF orientation of a JPEG; a HEIC's
    // EXIF orientation is not applied again on top of what libheif did).
    std::pair<int, int> sizes[3];
    bool video;
  };
  // The JPEG is stored as 4032x3024 and is turned to 3024x4032, so at 75 it is 75 high and 3024 *
  // 75 / 4032 = 56 wide. The HEIC comes from a 1200x900 picture and stays landscape: 75x56. The
  // 640x360 clips give 75x42.
  const Master masters[] = {
      {"photo.jpg", "jpg", {{56, 75}, {240, 320}, {480, 640}}, false},
      {"photo.png", "png", {{75, 56}, {320, 240}, {640, 480}}, false},
      {"photo.heic", "heic", {{75, 56}, {320, 240}, {640, 480}}, false},
      {"clip.mp4", "mp4", {{75, 42}, {320, 180}, {640, 360}}, true},
      {"clip.mov", "mov", {{75, 42}, {320, 180}, {640, 360}}, true},
  };
  for (bool webp : {true, false}) {
    for (const auto& m : masters) {
      SCOPED_TRACE(std::string(m.name) + (webp ? " as webp" : " with use-jpg"));
      if (std::string(m.ext) == "heic" && !heicError_->empty()) {
        std::cerr << "SKIPPED the HEIC master: libvips cannot write HEIC here: " << *heicError_
                  << "\n";
        continue;
      }
      TempDir out;
      const std::string previewDir = out / "2021/03/07";  // made on the way
      // The runner is never started. With wait set, Generate has made the previews by the time it
      // returns, so the folder can be checked without polling.
      preview::Runner r(common::Context::Background(), 0750, engine(), "exiftool", kImageDims,
                        kVideoDims, nullptr);
      r.Generate(media(m.name), previewDir, "", m.ext, {.wait = true, .webp = webp});

      // Collects the expected paths relative to the output folder, so that they can be compared
      // with listTree, including the dated subfolders.
      std::set<std::string> want;
      for (int i = 0; i < 3; ++i) {
        const std::string file = previewName(media(m.name), previewDir, kImageDims[i], false, webp);
        want.insert(fs::relative(file, out.path()).string());
        // Without WebP only a PNG master keeps its kind; HEIC and video masters get JPEG stills.
        const std::string suffix = webp ? ".webp" : std::string(m.ext) == "png" ? ".png" : ".jpg";
        EXPECT_TRUE(file.ends_with(suffix)) << file;
        ImageInfo info = readImage(file);
        ASSERT_TRUE(info.ok) << file;
        EXPECT_EQ(std::make_pair(info.width, info.height), m.sizes[i]) << file;
        // The loader is chosen by the file's content, so this catches a preview whose bytes do not
        // match its extension.
        EXPECT_EQ(info.loader, webp                          ? "webpload"
                               : std::string(m.ext) == "png" ? "pngload"
                                                             : "jpegload");
        // GoogleTest evaluates the streamed message only on failure, so front() is not called on
        // an empty list.
        EXPECT_TRUE(info.metadata.empty()) << file << " keeps " << info.metadata.front();
      }
      if (m.video) {
        const std::string clip = previewName(media(m.name), previewDir, kVideoDims[0], true, webp);
        want.insert(fs::relative(clip, out.path()).string());
        EXPECT_TRUE(clip.ends_with("_480_0.mp4")) << clip;
        EXPECT_EQ(videoSize(clip), std::make_pair(480, 270));
      }
      EXPECT_EQ(listTree(out.path()), want);  // nothing else, no hidden file
      struct stat st {};
      ASSERT_EQ(::stat(previewDir.c_str(), &st), 0);
      // The mode asked for is 0750 less the umask: a umask of 022 leaves 0750, one of 077 leaves
      // 0700.
      EXPECT_EQ(st.st_mode & 0777, 0750u & ~currentUmask());
    }
  }
}

TEST_F(PreviewMedia, EmbeddedThumbnailAndForcedSize) {
  TempDir out;
  // A size of 0 by 0 asks for the embedded thumbnail, and 320 by 240 fixes both sides.
  preview::Runner r(common::Context::Background(), 0750, engine(), "exiftool", {{0, 0}, {320, 240}},
                    {}, nullptr);
  r.Generate(media("photo.jpg"), out.path(), "", "jpg", {.wait = true});

  // Width 0: the thumbnail's bytes, unchanged.
  const std::string thumb = out / "photo_0_0.jpg";
  // Comparing bytes, not pixels, shows that the thumbnail was taken out and not encoded again.
  EXPECT_EQ(ReadFile(thumb), ReadFile(media("thumb.jpg")));
  struct stat st {};
  ASSERT_EQ(::stat(thumb.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~currentUmask());

  ImageInfo forced = readImage(out / "photo_320_240.jpg");
  ASSERT_TRUE(forced.ok);
  // The turned photo is 3:4 and still comes out as exactly 320x240, so with both sides given the
  // proportions of the master do not decide the size.
  EXPECT_EQ(forced.width, 320);
  EXPECT_EQ(forced.height, 240);
  EXPECT_TRUE(forced.metadata.empty());

  // A photo without EXIF falls back to a 200-pixel thumbnail.
  r.Generate(media("plain.jpg"), out.path(), "", "jpg", {.wait = true});
  ImageInfo fallback = readImage(out / "plain_0_0.jpg");
  ASSERT_TRUE(fallback.ok);
  // 800x600 with the longer side at 200 gives 200x150.
  EXPECT_EQ(std::make_pair(fallback.width, fallback.height), std::make_pair(200, 150));
  EXPECT_TRUE(hiddenFiles(out.path()).empty());
}

TEST_F(PreviewMedia, ExistingEmptyAndAnnouncedPreviews) {
  TempDir out;
  auto notify = notifyConfig();
  preview::Runner r(common::Context::Background(), 0750, engine(), "exiftool", kImageDims,
                    kVideoDims, notify);
  // Jobs differ only in width and format; the master and the folder stay the same, so the same
  // arguments always mean the same preview file.
  auto job = [&](std::uint64_t width, bool webp) {
    types::PreviewRequest req;
    req.Width = width;
    req.MasterPath = media("plain.jpg");
    req.PreviewPath = out.path();
    req.IsWebp = webp;
    return req;
  };
  const auto ctx = common::Context::Background();

  auto made = r.GeneratePreviewByPath(ctx, 0750, job(640, true));
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(*made, out / "plain_640_0.webp");
  // The announcement is already queued when the call returns, so the Pop below does not have to
  // wait.
  ASSERT_EQ(notify->Chan->Size(), 1u);
  auto a = notify->Chan->Pop(ctx);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->PreviewFile, *made);
  EXPECT_EQ(a->Request.Width, 640u);
  EXPECT_TRUE(a->Request.IsWebp);

  // Present and not empty: the path, nothing written, nothing announced.
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(made->c_str(), &before), 0);
  auto again = r.GeneratePreviewByPath(ctx, 0750, job(640, true));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
  ASSERT_EQ(::stat(made->c_str(), &after), 0);
  // A preview written elsewhere and renamed into place would have a new inode number.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(notify->Chan->Size(), 0u);

  // Empty: made again (and announced again).
  ASSERT_EQ(::truncate(made->c_str(), 0), 0);
  ASSERT_TRUE(r.GeneratePreviewByPath(ctx, 0750, job(640, true)));
  EXPECT_GT(fileSize(*made), 0);
  EXPECT_EQ(notify->Chan->Size(), 1u);

  // Only WebP previews of the announced width are announced.
  ASSERT_TRUE(r.GeneratePreviewByPath(ctx, 0750, job(640, false)));
  ASSERT_TRUE(r.GeneratePreviewByPath(ctx, 0750, job(320, true)));
  // Still the one announcement of the remade preview, which was not popped; the JPEG and the 320
  // wide WebP added none.
  EXPECT_EQ(notify->Chan->Size(), 1u);
}

TEST_F(PreviewMedia, FailuresWriteNothing) {
  TempDir out;
  preview::Runner r(common::Context::Background(), 0750, engine(), "exiftool", kImageDims,
                    kVideoDims, nullptr);
  const auto ctx = common::Context::Background();
  types::PreviewRequest req;
  req.Width = 320;
  req.IsWebp = true;

  // A master of 0 bytes: "%s size 0"; the folder made by the file test stays.
  WriteFile(out / "empty.jpg", "");
  req.MasterPath = out / "empty.jpg";
  req.PreviewPath = out / "p1";
  // Calls the runner directly, as Generate gives no error to look at.
  auto r1 = r.GeneratePreviewByPath(ctx, 0750, req);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().Text(), out / "empty.jpg size 0");
  EXPECT_TRUE(fs::is_directory(out / "p1"));
  EXPECT_TRUE(listTree(out / "p1").empty());

  // A missing master.
  req.MasterPath = out / "missing.jpg";
  auto r2 = r.GeneratePreviewByPath(ctx, 0750, req);
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().Text().find("no such file or directory"), std::string::npos)
      << r2.error().Text();

  // Not an image: libvips' failure, wrapped; nothing left behind.
  req.MasterPath = media("corrupt.jpg");
  req.PreviewPath = out / "p2";
  auto r3 = r.GeneratePreviewByPath(ctx, 0750, req);
  ASSERT_FALSE(r3);
  // The text says jpg although a WebP was requested: it follows the master's kind, not the
  // preview's.
  EXPECT_TRUE(r3.error().Text().starts_with("while generating jpg thumbnail: "))
      << r3.error().Text();
  EXPECT_TRUE(listTree(out / "p2").empty());

  // A video tool that writes half a file and fails: what it wrote goes, for stills and clips.
  const std::string halfTool = out / "ffmpeg-half";
  // The loop runs through the arguments and leaves the last one in $last. That is the output path,
  // so the script writes a partial file there and then fails.
  WriteFile(halfTool, "#!/bin/sh\nfor last; do :; done\necho half > \"$last\"\nexit 1\n");
  ::chmod(halfTool.c_str(), 0755);
  // Only the transcoding tool is replaced. The real ffprobe still answers, so the failure comes
  // from making the preview and not from the probe.
  preview::Runner broken(common::Context::Background(), 0750,
                         avutil::DefaultEngine(halfTool, "ffprobe"), "exiftool", kImageDims,
                         kVideoDims, nullptr);
  broken.Generate(media("clip.mp4"), out / "p3", "", "mp4", {.wait = true, .webp = true});
  EXPECT_TRUE(fs::is_directory(out / "p3"));
  EXPECT_TRUE(listTree(out / "p3").empty());
}

TEST_F(PreviewMedia, CorruptImageFailsOnlyItsOwnJob) {
  TempDir out;
  preview::Runner r(common::Context::Background(), 0750, engine(), "exiftool", kImageDims,
                    kVideoDims, nullptr);
  r.Start();
  // The corrupt master is queued first, so the previews of the second one can only appear if the
  // worker survives the failure.
  r.Generate(media("corrupt.jpg"), out.path(), "", "jpg", {.webp = true});
  r.Generate(media("plain.jpg"), out.path(), "", "jpg", {.webp = true});
  const std::set<std::string> want = {"plain_75_0.webp", "plain_320_0.webp", "plain_640_0.webp"};
  // Compares the full set, so the wait goes on while a temporary file is still there.
  EXPECT_TRUE(eventually([&] { return listTree(out.path()) == want; }));
  r.Stop();
  // Looks again after Stop, in case something was written between the last poll and the end of the
  // worker.
  EXPECT_EQ(listTree(out.path()), want);
}

TEST_F(PreviewMedia, HangingFfmpegIsKilledAndTheQueueGoesOn) {
  const std::string hang = fakesDir() + "/ffmpeg_hang";
  ASSERT_TRUE(fs::exists(hang)) << hang;
  TempDir out;
  // The copy has a name of its own, so a preview made from it would be hang_320_0.webp or
  // hang_480_0.mp4 and would break the comparison with the expected set.
  fs::copy_file(media("clip.mp4"), out / "hang.mp4");
  avutil::EngineLimits limits;
  // Short enough to see the hanging tool killed, long enough for the real clip after it on a
  // loaded machine.
  limits.still = 4s;
  limits.clipBase = 8s;
  limits.clipPerSecond = 0ms;
  const std::string previews = out / "previews";
  preview::Runner r(common::Context::Background(), 0750,
                    avutil::DefaultEngine(hang, "ffprobe", limits), "exiftool", {{320, 0}},
                    kVideoDims, nullptr);
  r.Start();
  auto t0 = std::chrono::steady_clock::now();
  r.Generate(out / "hang.mp4", previews, "", "mp4", {.webp = true});
  r.Generate(media("clip.mp4"), previews, "", "mp4", {.webp = true});
  const std::set<std::string> want = {"clip_320_0.webp", "clip_480_0.mp4"};
  EXPECT_TRUE(eventually([&] { return listTree(previews) == want; }));
  // Stricter than the 60 s that the wait allows. Two hanging jobs ended at their limits take about
  // 4 s + 8 s, and the real still and clip have at most as long again.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50s);
  r.Stop();
  EXPECT_EQ(listTree(previews), want);
  EXPECT_EQ(videoSize(previews + "/clip_480_0.mp4"), std::make_pair(480, 270));
}

TEST_F(PreviewMedia, ConcurrentMakingsLeaveOneValidFile) {
  TempDir out;
  preview::Runner r(common::Context::Background(), 0750, engine(), "exiftool", kImageDims,
                    kVideoDims, nullptr);
  struct Case {
    const char* master;
    Dimension size;
    bool clip;
  };
  for (const Case& c : {Case{"photo.jpg", {640, 0}, false}, Case{"photo.jpg", {320, 0}, false},
                        Case{"clip.mp4", {480, 0}, true}}) {
    SCOPED_TRACE(std::string(c.master) + " " + std::to_string(c.size.Width));
    types::PreviewRequest req;
    req.Width = c.size.Width;
    req.MasterPath = media(c.master);
    req.PreviewPath = out.path();
    req.GenVideo = c.clip;
    req.IsWebp = true;
    // Releases both threads together, so that the two makings overlap as far as possible.
    std::barrier start(2);
    // Both start as errors, so a thread that never stored its result fails the checks below. Each
    // thread writes only its own element and they are read after the joins, so no lock is needed.
    common::Result<std::string> results[2] = {common::Error::New("not run"),
                                              common::Error::New("not run")};
    auto make = [&](int i) {
      start.arrive_and_wait();
      results[i] = r.GeneratePreviewByPath(common::Context::Background(), 0750, req);
    };
    std::thread t1(make, 0), t2(make, 1);
    t1.join();
    t2.join();
    ASSERT_TRUE(results[0]) << results[0].error().Text();
    ASSERT_TRUE(results[1]) << results[1].error().Text();
    EXPECT_EQ(*results[0], *results[1]);
    // Exactly one file in the whole folder: no second copy and no temporary file from the call
    // that finished last.
    EXPECT_EQ(listTree(out.path()),
              std::set<std::string>{fs::path(*results[0]).filename().string()});
    if (c.clip) {
      EXPECT_EQ(videoSize(*results[0]), std::make_pair(480, 270));
    } else {
      ImageInfo info = readImage(*results[0]);
      EXPECT_TRUE(info.ok);
      EXPECT_EQ(info.height, static_cast<int>(c.size.Width));  // portrait after the orientation
    }
    // Empties the folder for the next case, whose listing must again hold a single file.
    fs::remove(*results[0]);
  }
}

// ---- the queue, the pause and the job lists, with fake video tools ----

class RunnerLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake engine never opens its master, so text will do, but it must not be empty because a
    // master of 0 bytes is refused.
    WriteFile(dir_ / "v.mp4", "video");
    // A small real image for the image jobs.
    vips::VImage::black(16, 12).pngsave((dir_ / "i.png").c_str());
  }
  // The runner is returned without being started. A test that wants the worker calls Start itself;
  // otherwise queued jobs stay queued and can be counted.
  std::unique_ptr<preview::Runner> runner(std::vector<Dimension> images,
                                          std::vector<Dimension> videos,
                                          std::shared_ptr<preview::NotifyConfig> n = nullptr) {
    return std::make_unique<preview::Runner>(common::Context::Background(), 0750, engine_,
                                             "exiftool", std::move(images), std::move(videos), n);
  }
  TempDir dir_;
  // Shared by the runners a test creates, so counters and clips add up across them until the test
  // resets them.
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
};

TEST_F(RunnerLogic, GenerateQueuesOnlyMissingPreviewsAndProbesOnce) {
  const std::vector<Dimension> videos = {{480, 0}, {240, 0}};
  const std::string out = dir_ / "p";
  {
    auto r = runner(kImageDims, videos);  // not started: the queue only fills
    r->Generate(dir_ / "v.mp4", out, "", "mp4", {.webp = true});
    // Three stills and two clips; both clips share the one probe.
    EXPECT_EQ(r->PendingJobCount(), 5);
    EXPECT_EQ(engine_->probes.load(), 1);
  }
  {
    // Made at once: only the first missing clip carries the probed stream.
    auto r = runner(kImageDims, videos);
    // The extension is also accepted with its leading dot. The earlier runner was never started,
    // so all five previews are still missing here.
    r->Generate(dir_ / "v.mp4", out, "", ".mp4", {.wait = true, .webp = true});
    auto clips = engine_->madeClips();
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].width, 480u);
    EXPECT_TRUE(clips[0].withStream);
    EXPECT_EQ(clips[1].width, 240u);
    EXPECT_FALSE(clips[1].withStream);
    EXPECT_EQ(listTree(out).size(), 5u);
  }
  // The two blocks above probed once each; starting again from 0 lets the next ones count their
  // own probes.
  engine_->probes = 0;
  {
    // Everything present: nothing queued, no probe.
    auto r = runner(kImageDims, videos);
    r->Generate(dir_ / "v.mp4", out, "", "mp4", {.webp = true});
    EXPECT_EQ(r->PendingJobCount(), 0);
    EXPECT_EQ(engine_->probes.load(), 0);
  }
  {
    // An empty preview counts as missing; the probe is only for a missing clip.
    ASSERT_EQ(::truncate((out + "/v_320_0.webp").c_str(), 0), 0);
    auto r = runner(kImageDims, videos);
    r->Generate(dir_ / "v.mp4", out, "", "mp4", {.webp = true});
    EXPECT_EQ(r->PendingJobCount(), 1);
    EXPECT_EQ(engine_->probes.load(), 0);
    ASSERT_EQ(::truncate((out + "/v_240_0.mp4").c_str(), 0), 0);
    r->Generate(dir_ / "v.mp4", out, "", "mp4", {.webp = true});
    // The first job is still queued and its preview still empty, so the second call adds that
    // still again along with the missing clip: 1 + 2 = 3. The queue does not merge equal jobs.
    EXPECT_EQ(r->PendingJobCount(), 3);
    EXPECT_EQ(engine_->probes.load(), 1);
  }
  {
    // Upper case is no video kind here: image jobs only.
    auto r = runner(kImageDims, videos);
    r->Generate(dir_ / "v.mp4", dir_ / "q", "", "MP4", {.webp = true});
    EXPECT_EQ(r->PendingJobCount(), 3);
  }
}

TEST_F(RunnerLogic, MkPreviewRequestJobList) {
  auto r = runner({}, {});
  auto tags = std::make_shared<exif::Tags>();
  // The paths do not exist: building the list does not depend on the master or on previews already
  // there. Stills come first, then clips, each in the order of the given sizes.
  auto jobs =
      r->MkPreviewRequest("/m/a.mov", "/p", "mov", true, tags, kImageDims, {{480, 0}, {240, 0}});
  ASSERT_EQ(jobs.size(), 5u);
  EXPECT_EQ(engine_->probes.load(), 1);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(jobs[i].Width, kImageDims[i].Width);
    EXPECT_FALSE(jobs[i].GenVideo);
    EXPECT_TRUE(jobs[i].IsWebp);
    EXPECT_EQ(jobs[i].Stream, nullptr);
    EXPECT_EQ(jobs[i].MasterTags, tags);
  }
  for (std::size_t i = 3; i < 5; ++i) {
    EXPECT_TRUE(jobs[i].GenVideo);
    // WebP was asked for, but the flag is set on stills only.
    EXPECT_FALSE(jobs[i].IsWebp);
    ASSERT_NE(jobs[i].Stream, nullptr);
    EXPECT_EQ(jobs[i].Stream->Tags.Rotate, "90");
    EXPECT_EQ(jobs[i].MasterPath, "/m/a.mov");
    EXPECT_EQ(jobs[i].PreviewPath, "/p");
    EXPECT_TRUE(jobs[i].PreviewPrefix.empty());
  }
  EXPECT_EQ(jobs[3].Stream, jobs[4].Stream);  // one probe, one stream

  engine_->failProbe = true;
  jobs = r->MkPreviewRequest("/m/a.mov", "/p", "mov", false, nullptr, {}, {{480, 0}});
  ASSERT_EQ(jobs.size(), 1u);
  // A failed probe does not drop the clip; the job just goes without a stream.
  EXPECT_EQ(jobs[0].Stream, nullptr);
  EXPECT_EQ(
      r->MkPreviewRequest("/m/a.jpg", "/p", "jpg", false, nullptr, kImageDims, {{480, 0}}).size(),
      3u);
}

TEST_F(RunnerLogic, CountedPauseHoldsOnlyClips) {
  auto r = runner({{8, 0}}, {{480, 0}});
  r->Start();
  const std::string out = dir_ / "p";
  // Held in an optional so that the test can end this pause early with reset(), while the second
  // guard lives on.
  std::optional<preview::PauseGuard> first(std::in_place, *r);
  preview::PauseGuard second(*r);
  EXPECT_EQ(r->PauseCount(), 2);

  // A clip waits in the worker; the worker holds it, so later jobs are counted as pending.
  r->Generate(dir_ / "v.mp4", out, "", "mp4", {.webp = true});  // an image still and a clip
  ASSERT_TRUE(eventually([&] { return fileSize(out + "/v_8_0.webp") > 0; }));
  // Waiting for 0 pending makes sure that the worker has taken the clip. Otherwise it might still
  // be counted in the 6 below.
  ASSERT_TRUE(eventually([&] { return r->PendingJobCount() == 0; }));
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
    fs::copy_file(dir_ / "v.mp4", dir_ / name);
    r->Generate(dir_ / name, out, "", "mp4", {.webp = true});
  }
  // The pause itself holds only clips, but the single worker is stuck with one, so the stills
  // behind it wait as well.
  EXPECT_EQ(r->PendingJobCount(), 6);  // three stills, three clips

  // One of two uploads finished: still paused.
  first.reset();
  EXPECT_EQ(r->PauseCount(), 1);
  // Nothing can be polled for when nothing should happen, so the worker gets time in which it
  // could wrongly go on.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(engine_->madeClips().empty());
  EXPECT_EQ(r->PendingJobCount(), 6);

  second.Release();
  EXPECT_EQ(r->PauseCount(), 0);
  // The clip the worker was holding and the three queued behind it.
  EXPECT_TRUE(eventually([&] { return engine_->madeClips().size() == 4; }));
  EXPECT_TRUE(eventually([&] { return r->PendingJobCount() == 0; }));
  second.Release();  // a second release does nothing
  EXPECT_EQ(r->PauseCount(), 0);
  r->Resume();  // a Resume without Pause is ignored
  EXPECT_EQ(r->PauseCount(), 0);
  r->Pause();
  EXPECT_EQ(r->PauseCount(), 1);
  r->Resume();

  // A guard moved out of a scope keeps its one pause.
  {
    preview::PauseGuard a(*r);
    preview::PauseGuard b = std::move(a);
    // Both guards are still alive here, so the count of 1 shows that the move handed the pause
    // over and did not add one.
    EXPECT_EQ(r->PauseCount(), 1);
  }
  EXPECT_EQ(r->PauseCount(), 0);
}

TEST_F(RunnerLogic, StopDropsJobsEndsAPausedWaitAndJoins) {
  auto notify = notifyConfig();
  // Without image sizes each Generate call queues exactly one clip.
  auto r = runner({}, {{480, 0}}, notify);
  r->Start();
  r->Pause();
  r->Generate(dir_ / "v.mp4", dir_ / "p", "", "mp4", {});
  ASSERT_TRUE(eventually([&] { return r->PendingJobCount() == 0; }));  // taken, waiting
  fs::copy_file(dir_ / "v.mp4", dir_ / "w.mp4");
  r->Generate(dir_ / "w.mp4", dir_ / "p", "", "mp4", {});
  EXPECT_EQ(r->PendingJobCount(), 1);

  auto t0 = std::chrono::steady_clock::now();
  r->Stop();
  // The pause is still in force, so Stop has to wake the waiting worker; a Stop that waited for
  // Resume would never return.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(r->PendingJobCount(), 0);
  // The clip the worker was holding is given up too, not made on the way out.
  EXPECT_TRUE(engine_->madeClips().empty());

  // After Stop queued jobs are dropped; blocking ones still run.
  r->Generate(dir_ / "v.mp4", dir_ / "p", "", "mp4", {});
  EXPECT_EQ(r->PendingJobCount(), 0);
  // Runs without the worker, and although Resume was never called the pause does not hold it back.
  r->Generate(dir_ / "v.mp4", dir_ / "p", "", "mp4", {.wait = true});
  EXPECT_EQ(engine_->madeClips().size(), 1u);
  r->Stop();  // a second Stop does nothing
  // The announcement queue is closed with the runner.
  EXPECT_FALSE(notify->Chan->Push({}));
}

TEST_F(RunnerLogic, WorkerEndsWithTheDaemonContext) {
  auto [ctx, cancelCtx] = common::Context::WithCancel(common::Context::Background());
  common::CancelFunc cancel = cancelCtx;
  preview::Runner r(ctx, 0750, engine_, "exiftool", {{8, 0}}, {}, nullptr);
  r.Start();
  cancel();
  // The worker is gone: queued jobs stay queued.
  std::this_thread::sleep_for(200ms);
  r.Generate(dir_ / "i.png", dir_ / "p", "", "png", {});
  // A worker that was still alive would take the job within this time and write the preview.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.PendingJobCount(), 1);
  EXPECT_FALSE(fs::exists(dir_ / "p/i_8_0.png"));
}

TEST(NotifyQueue, PopEndsWithTheContextOrClose) {
  preview::NotifyQueue q;
  auto [ctx, cancelCtx] = common::Context::WithCancel(common::Context::Background());
  common::CancelFunc cancel = cancelCtx;
  std::thread canceller([&] {
    // The delay makes it likely that Pop is already waiting when the context ends, which is the
    // case under test.
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  EXPECT_FALSE(q.Pop(ctx));  // returns once the reader's context ends
  canceller.join();

  const auto bg = common::Context::Background();
  preview::Announcement a;
  a.PreviewFile = "/h/Photos/preview/2021/03/07/20210307_12_640_0.webp";
  EXPECT_TRUE(q.Push(a));
  q.Close();
  EXPECT_FALSE(q.Push(a));
  auto got = q.Pop(bg);  // what was pushed before Close is still handed out
  ASSERT_TRUE(got);
  EXPECT_EQ(got->PreviewFile, a.PreviewFile);
  // The queue is closed and drained, so Pop comes back empty at once. The background context never
  // ends, so otherwise this would hang.
  EXPECT_FALSE(q.Pop(bg));
}

TEST_F(RunnerLogic, CopyPreviews) {
  auto r = runner(kImageDims, {{480, 0}});
  const std::string src = dir_ / "scan", dst = dir_ / "asset";
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  fs::create_directories(src);
  // Each source file contains its own suffix, so the copy's content shows which file it came from.
  for (const char* n : {"_75_0.webp", "_320_0.webp", "_640_0.webp", "_480_0.mp4"}) {
    WriteFile(src + "/" + sha + n, n);
  }
  // In the new names the stem of the master, 20210307_12, takes the place of the hash; the size
  // suffix stays. As the kind is mp4, the clip is copied along with the stills.
  ASSERT_TRUE(r->Copy("/x/20210307_12.mp4", src, sha, dst, "", "mp4", true, 0750).IsNone());
  EXPECT_EQ(ReadFile(dst + "/20210307_12_640_0.webp"), "_640_0.webp");
  EXPECT_EQ(ReadFile(dst + "/20210307_12_480_0.mp4"), "_480_0.mp4");
  EXPECT_TRUE(hiddenFiles(dst).empty());

  // Existing destinations are left alone, even when the source is gone.
  WriteFile(dst + "/20210307_12_75_0.webp", "kept");
  fs::remove_all(src);
  // With jpg only the three stills are looked for. All three exist at the destination, so the
  // missing source folder does not matter.
  common::Error e = r->Copy("/x/20210307_12.jpg", src, sha, dst, "", "jpg", true, 0750);
  EXPECT_TRUE(e.IsNone()) << e.Text();
  EXPECT_EQ(ReadFile(dst + "/20210307_12_75_0.webp"), "kept");

  // Two failures: the newest first, every entry tried.
  const std::string dst2 = dir_ / "asset2";
  fs::create_directories(src);
  WriteFile(src + "/" + sha + "_75_0.webp", "x");
  e = r->Copy("/x/7.jpg", src, sha, dst2, "", "jpg", true, 0750);
  const std::string s320 = src + "/" + sha + "_320_0.webp", s640 = src + "/" + sha + "_640_0.webp";
  // Only the 75 source exists. The failure at 320 does not stop the copy, so 640 is tried as well,
  // and its error stands in front of the earlier one.
  EXPECT_EQ(e.Text(), "[640,0]: source file " + s640 + " is not exist: " + s320 + " -> " + dst2 +
                          "/7_320_0.webp [320,0]: source file " + s320 + " is not exist");
  EXPECT_EQ(ReadFile(dst2 + "/7_75_0.webp"), "x");
}

// Requested sizes above the largest preview side are capped side by side; a free side (0) and
// sizes up to the cap are left alone.
TEST(CapRequestedSize, Table) {
  // The cap is 4096 for each side. As the sides are capped separately, 30000x100 becomes 4096x100
  // and does not keep its proportions. The largest 64-bit value checks that nothing overflows on
  // the way.
  struct Case {
    std::uint64_t w, h, wantW, wantH;
  } cases[] = {
      {200, 0, 200, 0},
      {4095, 4096, 4095, 4096},
      {4097, 0, 4096, 0},
      {0, 4097, 0, 4096},
      {30000, 30000, 4096, 4096},
      {30000, 100, 4096, 100},
      {UINT64_MAX, UINT64_MAX, 4096, 4096},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preview::CapRequestedSize(c.w, c.h), std::make_pair(c.wantW, c.wantH))
        << c.w << "x" << c.h;
  }
}
