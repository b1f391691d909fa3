// Live-photo bundles: hashes by comment and by content, the still of an upload, broken archives.
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/asset/datetree.h"
#include "common/asset/livephoto.h"
#include "common/errors.h"
#include "tests/unit/testutil.h"

namespace dirod::asset {
namespace {

using dirod::testutil::ReadFile;

namespace fs = std::filesystem;

// The SHA-1 of no bytes. An archive without a video or without an image entry gets this as the
// digest of the absent part, and it goes into the total like any other digest.
constexpr const char* kEmptySHA1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

struct Entry {
  std::string name;
  std::string data;
};

// Writes a zip archive with the entries in order (stored, not compressed, so that tests can
// find and change entry bytes) and the archive comment.
void WriteZip(const std::string& path, const std::vector<Entry>& entries,
              const std::string& comment = "") {
  // Creating replaces a file of the same name, so tests can write c.zip again for each comment in
  // a loop.
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  // A failed ASSERT returns from this helper alone; the calling test goes on, with the failure
  // recorded. It also needs the function to return void.
  ASSERT_NE(zf, nullptr);
  for (const auto& e : entries) {
    zip_fileinfo info{};
    // The zeros after the last null pointer set compression method 0, which stores the bytes as
    // they are. BrokenArchives depends on it to find the image bytes in the finished file.
    ASSERT_EQ(
        zipOpenNewFileInZip64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0),
        ZIP_OK);
    if (!e.data.empty()) {
      ASSERT_EQ(zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size())),
                ZIP_OK);
    }
    ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
  }
  // An empty comment is passed as null, so the archive has none and the hash functions have to go
  // to the content.
  ASSERT_EQ(zipClose(zf, comment.empty() ? nullptr : comment.c_str()), ZIP_OK);
}

// The directory iterator holds a descriptor of its own while it counts, and that one is in each
// result. Two counts can therefore be compared with each other, but a single count is one too
// high.
size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class LivePhoto : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_);
  }
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  testutil::TempDir tmp_;
  fs::path dir_;

  const std::string still_ = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(70000, 's');
  // The explicit length of 12 is needed because the text begins with zero bytes, which would end a
  // plain C string at once. The literal is split after \x14 because the "f" that follows is a hex
  // digit and would be read as part of the escape.
  const std::string video_ = std::string(
                                 "\0\0\0\x14"
                                 "ftypqt  ",
                                 12) +
                             std::string(90000, 'v');
};

TEST(Sha1, Digests) {
  EXPECT_EQ(Sha1Hex(""), kEmptySHA1);
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  Sha1 h;
  h.Update("a");
  // The digest is taken from the running state without closing it, so after "a" and "bc" the
  // second digest is that of "abc".
  EXPECT_EQ(h.HexDigest(), Sha1Hex("a"));
  h.Update("bc");  // a digest does not end the computation
  EXPECT_EQ(h.HexDigest(), Sha1Hex("abc"));
  h.Reset();
  EXPECT_EQ(h.HexDigest(), kEmptySHA1);
  // The total is the SHA-1 of the image text followed by the video text, with no separator.
  EXPECT_EQ(LivePhotoTotalSHA1("ab", "cd"), Sha1Hex("abcd"));
}

TEST_F(LivePhoto, ByContent) {
  const std::string archive = P("a.zip");
  // Just the first and last entries may count. The final extension decides, in either case, so
  // "IMG.jpg.bak" is no image although ".jpg" occurs in its name. A wrongly included entry would
  // change one of the digests below.
  WriteZip(archive, {{"IMG_1.JPG", still_},
                     {"notes.txt", "n"},
                     {"dir/", ""},
                     {"IMG.jpg.bak", "b"},
                     {"IMG_1.MOV", video_}});
  // Counted after the archive is written, so a difference at the end can come only from the hash
  // call.
  const size_t fds = OpenFds();
  auto h = GetLivePhotoFileSHA(archive);  // no comment: by content
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->ImageSHA1, Sha1Hex(still_));
  EXPECT_EQ(h->VideoSHA1, Sha1Hex(video_));
  EXPECT_EQ(h->TotalSHA1, Sha1Hex(Sha1Hex(still_) + Sha1Hex(video_)));
  EXPECT_EQ(OpenFds(), fds);
}

TEST_F(LivePhoto, EntriesInArchiveOrder) {
  const std::string a = "first image", b = "second image";
  WriteZip(P("two.zip"), {{"b.heif", b}, {"clip.mp4", "v1"}, {"a.jpeg", a}, {"c.mov", "v2"}});
  auto h = GetLivePhotoFileSHA(P("two.zip"));
  ASSERT_TRUE(h) << h.error().Text();
  // Several images feed one digest in the order of the archive. Here "b.heif" precedes "a.jpeg",
  // so the input is b followed by a; sorting by name would give another hash.
  EXPECT_EQ(h->ImageSHA1, Sha1Hex(b + a));
  EXPECT_EQ(h->VideoSHA1, Sha1Hex("v1v2"));

  WriteZip(P("still.zip"), {{"IMG.HEIC", a}});
  auto only = GetLivePhotoFileSHA(P("still.zip"));
  ASSERT_TRUE(only);
  EXPECT_EQ(only->VideoSHA1, kEmptySHA1);
  EXPECT_EQ(only->TotalSHA1, Sha1Hex(Sha1Hex(a) + kEmptySHA1));
}

TEST_F(LivePhoto, ByComment) {
  // Keys match in any letter case, unknown keys are ignored and missing ones stay empty. The
  // comments "null" and "{}" are valid too and give a hash with three empty fields, not a fall
  // back to the content.
  const struct {
    std::string comment;
    LivePhotoHash want;
  } rows[] = {
      {R"({"image_sha1":"i","video_sha1":"v","total_sha1":"t"})", {"i", "v", "t"}},
      {R"({"IMAGE_SHA1":"I","Total_Sha1":"T","other":1})", {"I", "", "T"}},
      {"null", {}},
      {"{}", {}},
  };
  for (const auto& r : rows) {
    WriteZip(P("c.zip"), {{"IMG.jpg", still_}}, r.comment);
    auto byComment = GetLivePhotoFileSHAByComments(P("c.zip"));
    ASSERT_TRUE(byComment) << r.comment << ": " << byComment.error().Text();
    EXPECT_EQ(*byComment, r.want) << r.comment;
    auto chosen = GetLivePhotoFileSHA(P("c.zip"));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, r.want) << r.comment;  // the comment wins over the content
  }
}

TEST_F(LivePhoto, CommentWithoutValueFallsBackToContent) {
  // An empty comment, a blank one and JSON that stops inside a text all give the same "unexpected
  // end" error. That error is the one on which GetLivePhotoFileSHA turns to the content.
  for (const std::string comment : {"", "   ", R"({"image_sha1": "ab)"}) {
    WriteZip(P("c.zip"), {{"IMG.jpg", still_}, {"IMG.mov", video_}}, comment);
    auto byComment = GetLivePhotoFileSHAByComments(P("c.zip"));
    ASSERT_FALSE(byComment) << "[" << comment << "]";
    EXPECT_EQ(byComment.error().Text(), "unexpected end of JSON input");
    auto h = GetLivePhotoFileSHA(P("c.zip"));
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(h->TotalSHA1, Sha1Hex(Sha1Hex(still_) + Sha1Hex(video_)));
  }
  // These comments don't simply end too early: one is an array, one is no JSON and one has a
  // number where a text belongs. They fail the call, although the archive's content could have
  // been hashed.
  for (const std::string comment : {"[1, 2]", "not json", R"({"image_sha1": 5})"}) {
    WriteZip(P("c.zip"), {{"IMG.jpg", still_}}, comment);
    auto h = GetLivePhotoFileSHA(P("c.zip"));
    EXPECT_FALSE(h) << comment;
  }
}

TEST_F(LivePhoto, BrokenArchives) {
  WriteZip(P("good.zip"), {{"IMG.jpg", still_}, {"IMG.mov", video_}});
  const std::string bytes = ReadFile(P("good.zip"));
  // A zip file keeps its directory at the end, so the first half has entry data but no directory.
  // The temporary stream closes at the end of the statement, which puts the bytes on disk before
  // the file is read.
  std::ofstream(P("cut.zip"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  std::ofstream(P("plain.zip"), std::ios::binary) << "this is no archive at all";
  // Taken before the failing calls and compared at the end of the test, so a descriptor left open
  // on any of these error paths shows up.
  const size_t fds = OpenFds();
  for (const char* name : {"cut.zip", "plain.zip"}) {
    auto byContent = GetLivePhotoFileSHA(P(name));
    ASSERT_FALSE(byContent) << name;
    EXPECT_EQ(byContent.error().Text(), "zip: not a valid zip file") << name;
    auto byComment = GetLivePhotoFileSHAByComments(P(name));
    ASSERT_FALSE(byComment);
    EXPECT_EQ(byComment.error().Text(), "zip: not a valid zip file");
  }
  auto missing = GetLivePhotoFileSHA(P("none.zip"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + P("none.zip") + ": no such file or directory");

  // A changed byte inside a stored entry breaks its checksum.
  std::string flipped = bytes;
  // The run of 100 letters can be found because the entries are stored uncompressed, and it is too
  // long to match a file name. One byte changes while the sizes stay the same, so the archive
  // opens and the fault shows in the checksum.
  const size_t at = flipped.find(std::string(100, 's'));
  ASSERT_NE(at, std::string::npos);
  flipped[at] = 'X';
  std::ofstream(P("crc.zip"), std::ios::binary) << flipped;
  auto crc = GetLivePhotoFileSHA(P("crc.zip"));
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error().Text(), "zip: checksum error");

  // Archives are not read through symbolic links.
  fs::create_symlink(P("good.zip"), P("link.zip"));
  // The target good.zip is a sound archive, so the error comes from the link itself.
  auto link = GetLivePhotoFileSHA(P("link.zip"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Text(), "open " + P("link.zip") + ": too many levels of symbolic links");
  EXPECT_EQ(OpenFds(), fds);
}

// A writer that records what happens to it and fails on request.
class ProbeWriter : public Writer {
 public:
  // The writer keeps a reference to the hash and a pointer to the counter, so both must outlive
  // it. The counter is outside because the writer's ownership passes to the function under test
  // and the object can't be asked afterwards.
  ProbeWriter(Sha1& hash, bool failWrite, bool failClose, int* closes)
      : hash_(hash), failWrite_(failWrite), failClose_(failClose), closes_(closes) {}
  // A requested failure returns before the data reaches the hash.
  common::Error Write(std::string_view data) override {
    if (failWrite_) return common::Error::New("write failed");
    return hash_.Write(data);
  }
  common::Error Close() override {
    // Counted before the result is chosen, so a Close that fails counts as well.
    ++*closes_;
    return failClose_ ? common::Error::New("close failed") : common::Error();
  }

 private:
  Sha1& hash_;
  bool failWrite_, failClose_;
  int* closes_;
};

TEST_F(LivePhoto, HandlerFailures) {
  WriteZip(P("a.zip"), {{"IMG.jpg", still_}, {"IMG.mov", video_}});
  const struct {
    bool failWrite, failClose;
    const char* err;  // "" = success
  } rows[] = {
      {false, false, ""},
      {true, false, "write failed"},
      {false, true, "close failed"},
      {true, true, "has previous err: write failed: close failed"},
  };
  for (const auto& r : rows) {
    int closes = 0;
    auto h = GetLivePhotoFileSHAByContent(
        P("a.zip"), [&](std::string_view, Sha1& hash) -> common::Result<std::unique_ptr<Writer>> {
          return std::unique_ptr<Writer>(
              std::make_unique<ProbeWriter>(hash, r.failWrite, r.failClose, &closes));
        });
    // The archive has an image and a video, yet one close is seen in the successful case too: the
    // callback is asked for a writer for the image, not for the video.
    EXPECT_EQ(closes, 1) << r.err;  // closed on every way out
    if (*r.err == '\0') {
      ASSERT_TRUE(h) << h.error().Text();
      EXPECT_EQ(h->ImageSHA1, Sha1Hex(still_));
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Text(), r.err);
    }
  }
  // An error from the callback itself ends the call and is passed on with its text unchanged.
  auto refused = GetLivePhotoFileSHAByContent(
      P("a.zip"), [](std::string_view, Sha1&) -> common::Result<std::unique_ptr<Writer>> {
        return common::Error::New("no still wanted");
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "no still wanted");
}

TEST_F(LivePhoto, ExtractStill) {
  const std::string second = "another picture";
  const std::string archive = P("upload");
  WriteZip(archive, {{"IMG_1.jpeg", still_}, {"IMG_1.mov", video_}, {"IMG_2.heic", second}});
  // Both images enter the image digest, although just the first one is written out as the still.
  // The announced total must follow the same rule or the call fails.
  const std::string total = Sha1Hex(Sha1Hex(still_ + second) + Sha1Hex(video_));
  const size_t fds = OpenFds();
  auto s = ExtractLivePhotoImage(archive, total, 0640);
  ASSERT_TRUE(s) << s.error().Text();
  // The still's path is the archive path plus "_image" and an extension set by the kind of image,
  // so a ".jpeg" entry gives ".jpg".
  EXPECT_EQ(s->StillPath, archive + "_image.jpg");
  EXPECT_EQ(ReadFile(s->StillPath), still_);  // the first image entry only
  EXPECT_EQ(s->Hash.TotalSHA1, total);
  EXPECT_FALSE(fs::exists(archive + "_image.jpg.heic"));
  // Mode 0640 means read and write for the owner and read for the group. The mask drops the bits
  // outside the nine access rights and the special bits.
  EXPECT_EQ(fs::status(s->StillPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(OpenFds(), fds);

  // A wrong announced hash is the hash error; archive and still stay.
  auto wrong = ExtractLivePhotoImage(archive, kEmptySHA1, 0640);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().SameAs(common::ErrAssetDiffHash));
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_EQ(ReadFile(archive + "_image.jpg"), still_);
  EXPECT_EQ(OpenFds(), fds);
}

TEST_F(LivePhoto, ExtractStillKinds) {
  // The upper-case ".HEIF" is recognised and the still is written with the extension ".heic".
  WriteZip(P("heif"), {{"IMG_1.HEIF", still_}, {"IMG_1.MOV", video_}});
  auto heic = ExtractLivePhotoImage(P("heif"), Sha1Hex(Sha1Hex(still_) + Sha1Hex(video_)), 0644);
  ASSERT_TRUE(heic) << heic.error().Text();
  EXPECT_EQ(heic->StillPath, P("heif") + "_image.heic");

  // A PNG entry is no image entry: no still, the total hash alone decides.
  WriteZip(P("png"), {{"IMG_1.png", still_}, {"IMG_1.mov", video_}});
  auto none =
      ExtractLivePhotoImage(P("png"), Sha1Hex(std::string(kEmptySHA1) + Sha1Hex(video_)), 0644);
  ASSERT_TRUE(none) << none.error().Text();
  // Without an image the returned path is the bare prefix and no file stands there. A caller can't
  // take a successful result as proof that a still exists.
  EXPECT_EQ(none->StillPath, P("png") + "_image");
  EXPECT_FALSE(fs::exists(none->StillPath));

  // A link planted where the still goes is not followed.
  WriteZip(P("lnk"), {{"IMG_1.jpg", still_}});
  std::ofstream(P("victim"), std::ios::binary) << "keep";
  fs::create_symlink(P("victim"), P("lnk") + "_image.jpg");
  // The announced total is right for this archive, with the empty digest for the absent video. The
  // failure is thus due to the link at the still's path, and the file behind it must keep its
  // content.
  auto planted = ExtractLivePhotoImage(P("lnk"), Sha1Hex(Sha1Hex(still_) + kEmptySHA1), 0644);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().Text(),
            "open " + P("lnk") + "_image.jpg: too many levels of symbolic links");
  EXPECT_EQ(ReadFile(P("victim")), "keep");
}

}  // namespace
}  // namespace dirod::asset
