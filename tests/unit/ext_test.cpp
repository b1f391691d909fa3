// File kinds: extension ids, names, media tests and the content test.
#include "common/ext/ext.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/cmd/cmd.h"
#include "common/errors.h"
#include "common/strings.h"
#include "tests/unit/testutil.h"

#ifdef DIROD_HAVE_LIBMAGIC
#include <magic.h>
#endif

namespace dirod::ext {
namespace {

using testutil::TempDir;

namespace fs = std::filesystem;

// Builds a byte string from ints, so call sites can write 0xFF or 'P' without casts. Bytes are
// pushed one at a time, which keeps zero bytes: B({0, 0, 1, 0xBA}) has length 4, whereas a C
// string literal would end at its first zero.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Ids run from 0 to 20 without gaps, but the mapping is many to one: 1 and 2 both give jpg, 6 and
// 7 give mpg, 9 and 10 give heic. Text alone therefore cannot recover the id.
TEST(ExtIDs, Table) {
  const struct {
    int id;
    const char* text;
  } rows[] = {{0, "zip"},   {1, "jpg"},  {2, "jpg"},  {3, "png"},  {4, "mp4"},   {5, "mov"},
              {6, "mpg"},   {7, "mpg"},  {8, "avi"},  {9, "heic"}, {10, "heic"}, {11, "3gp"},
              {12, "webp"}, {13, "dng"}, {14, "bmp"}, {15, "tif"}, {16, "enc"},  {17, "arw"},
              {18, "webm"}, {19, "mkv"}, {20, "gif"}};
  for (const auto& r : rows) {
    auto t = GetExtString(r.id);
    // ASSERT rather than EXPECT, because the next line dereferences the result and must not run on
    // an error.
    ASSERT_TRUE(t) << r.id;
    EXPECT_EQ(*t, r.text) << r.id;
  }
  // -1 and 21 sit just outside the two ends of the table, so an off-by-one in the bounds test
  // shows up here.
  for (int bad : {-1, 21, 1000}) {
    auto t = GetExtString(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_TRUE(t.error().SameAs(common::ErrNotImplementedFormat));
  }
}

// The reverse direction of the table. Where several ids share a text the lowest wins, so 2, 7 and
// 10 are never returned here. The long spellings jpeg, mpeg, heif and tiff are aliases: heif gives
// 9, which GetExtString turns back into heic, not heif.
TEST(ExtIDs, FromText) {
  const struct {
    const char* text;
    int id;  // -1: refused
  } rows[] = {
      {"zip", 0},
      {"jpg", 1},
      {"jpeg", 1},
      {"png", 3},
      {"mp4", 4},
      {"mov", 5},
      {"mpg", 6},
      {"mpeg", 6},
      {"avi", 8},
      {"heic", 9},
      {"heif", 9},
      {"3gp", 11},
      {"webp", 12},
      {"dng", 13},
      {"bmp", 14},
      {"tif", 15},
      {"tiff", 15},
      {"enc", 16},
      {"arw", 17},
      {"webm", 18},
      {"mkv", 19},
      {"gif", 20},
      // exact bytes only: callers lower-case and strip the dot themselves
      {"JPG", -1},
      {".jpg", -1},
      {"", -1},
      {"txt", -1},
      {"jpg ", -1},
  };
  for (const auto& r : rows) {
    auto id = GetExtID(r.text);
    if (r.id < 0) {
      ASSERT_FALSE(id) << r.text;
      EXPECT_TRUE(id.error().SameAs(common::ErrNotImplementedFormat)) << r.text;
    } else {
      ASSERT_TRUE(id) << r.text;
      EXPECT_EQ(*id, r.id) << r.text;
    }
  }
}

TEST(ExtIDs, VideoIDs) {
  std::vector<int> videos;
  // The scan goes one step past each end, so out-of-range ids must answer false as well. Ids are
  // collected in ascending order, which lets one vector comparison catch both a missing and an
  // extra video id.
  for (int id = -1; id <= 21; ++id) {
    if (IsVideoExtID(id)) videos.push_back(id);
  }
  EXPECT_EQ(videos, (std::vector<int>{4, 5, 6, 7, 8, 11, 18, 19}));
}

TEST(ExtNames, AssetName) {
  // The asset id comes first and the extension id second; swapping them would still compile.
  EXPECT_EQ(MkAssetNameByID(12, 0).value(), "12.zip");
  EXPECT_EQ(MkAssetNameByID(7, 10).value(), "7.heic");
  auto bad = MkAssetNameByID(12, 21);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().SameAs(common::ErrNotImplementedFormat));
}

// Values are 64-bit, and error texts are compared in full, so changing their wording breaks this
// test and the others that quote it. Out of range and invalid syntax are separate failures.
TEST(ExtNames, Atoi) {
  EXPECT_EQ(common::Atoi("12").value(), 12);
  EXPECT_EQ(common::Atoi("-12").value(), -12);
  EXPECT_EQ(common::Atoi("+7").value(), 7);
  EXPECT_EQ(common::Atoi("9223372036854775807").value(), INT64_MAX);
  // The minimum's magnitude is one more than INT64_MAX, so a parser that builds the positive value
  // first and negates it afterwards would fail on this input.
  EXPECT_EQ(common::Atoi("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(common::Atoi("9223372036854775808").error().Text(),
            "strconv.Atoi: parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(common::Atoi("").error().Text(), "strconv.Atoi: parsing \"\": invalid syntax");
  EXPECT_EQ(common::Atoi("1x").error().Text(), "strconv.Atoi: parsing \"1x\": invalid syntax");
  EXPECT_EQ(common::Atoi("-").error().Text(), "strconv.Atoi: parsing \"-\": invalid syntax");
}

// One extension is cut off and everything left must parse as a number. Folders are not removed:
// "a/12.jpg" leaves "a/12", which fails. "12.jpg.bak" leaves "12.jpg", which fails too.
TEST(ExtNames, AssetIDByName) {
  EXPECT_EQ(GetAssetIDByName("12.jpg").value(), 12);
  EXPECT_EQ(GetAssetIDByName("12").value(), 12);
  EXPECT_EQ(GetAssetIDByName("a/12.jpg").error().Text(),
            "strconv.Atoi: parsing \"a/12\": invalid syntax");
  EXPECT_EQ(GetAssetIDByName("abc.jpg").error().Text(),
            "strconv.Atoi: parsing \"abc\": invalid syntax");
  // only the last extension goes
  EXPECT_FALSE(GetAssetIDByName("12.jpg.bak"));
}

// The "_image" suffix is looked for after one extension is dropped, so ".jpg.bak" hides it.
// Trimming removes the extension even when there is no suffix: "20200101_5.jpg" still becomes
// "20200101_5".
TEST(ExtNames, LivePhotoStill) {
  EXPECT_TRUE(IsLivePhotoImage("20200101_5_image.jpg"));
  EXPECT_TRUE(IsLivePhotoImage("20200101_5_image"));
  EXPECT_FALSE(IsLivePhotoImage("20200101_5.jpg"));
  EXPECT_FALSE(IsLivePhotoImage("20200101_5_image.jpg.bak"));
  EXPECT_EQ(TrimLivePhotoImage("20200101_5_image.jpg"), "20200101_5");
  EXPECT_EQ(TrimLivePhotoImage("20200101_5.jpg"), "20200101_5");
  EXPECT_EQ(TrimLivePhotoImage("x_image"), "x");
}

TEST(ExtNames, NormalizedName) {
  // The eight digits before the "_" split 4/2/2 into year, month and day. Rest keeps its
  // extension, so it is "12.jpg" and not a bare id.
  auto n = ParseNormalizedAssetName("20200105_12.jpg");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Year, 2020);
  EXPECT_EQ(n->Month, 1);
  EXPECT_EQ(n->Day, 5);
  EXPECT_EQ(n->Rest, "12.jpg");
  auto odd = ParseNormalizedAssetName("20201399_1.jpg");  // no range test
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Month, 13);
  EXPECT_EQ(odd->Day, 99);

  // Each row breaks one rule: seven date characters instead of eight, letters in the month, a
  // second "_", and no "_" at all. A name still carrying "_image" is thus refused. Only the
  // non-digit case passes on the Atoi text; the others quote the whole name.
  const struct {
    const char* name;
    const char* err;
  } bad[] = {
      {"2020015_12.jpg", "invalid datetime: 2020015_12.jpg"},
      {"2020xx05_12.jpg", "strconv.Atoi: parsing \"xx\": invalid syntax"},
      {"20200105_12_image.heic", "non-normalized asset name: 20200105_12_image.heic"},
      {"20200105.jpg", "non-normalized asset name: 20200105.jpg"},
  };
  for (const auto& b : bad) {
    auto r = ParseNormalizedAssetName(b.name);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().Text(), b.err);
  }
}

// The rows pin which option wins. For mov, video gives mp4 even with webp set; without either flag
// it falls back to jpg. For zip the video flag does not lead to mp4. A png stays png unless webp
// is asked for. The "_image" suffix is dropped in the heic row but kept in the png row. A height
// of 0 is written out as "0".
TEST(ExtNames, PreviewName) {
  const struct {
    const char* name;
    const char* ext;
    uint64_t w, h;
    bool video, webp;
    const char* want;
  } rows[] = {
      {"20200105_12_image", "heic", 640, 0, false, true, "20200105_12_640_0.webp"},
      {"20200105_12", "mov", 480, 0, true, true, "20200105_12_480_0.mp4"},
      {"20200105_12", "mov", 640, 0, false, false, "20200105_12_640_0.jpg"},
      {"x_image", "png", 75, 0, false, false, "x_image_75_0.png"},
      {"x", "png", 75, 0, false, true, "x_75_0.webp"},
      {"x", "zip", 75, 0, true, false, "x_75_0.jpg"},
      {"x", "enc", 75, 0, false, false, ""},
      {"x", "JPG", 75, 0, false, false, ""},
  };
  // An empty result is how refusal is reported here, as there is no error object. It covers enc,
  // although that has an extension id, and upper-case JPG, as matching is by exact bytes.
  for (const auto& r : rows) {
    EXPECT_EQ(MkPreviewAssetName(r.name, r.ext, r.w, r.h, {.video = r.video, .webp = r.webp}),
              r.want)
        << r.name << " " << r.ext;
  }
}

// The id is the second "_" field of the base name: 20200105_12_640_0.webp gives 12. The extension
// is not stripped first, so a name with only two fields yields "12.webp" and fails in Atoi. With
// no "_" in the base name there is no field to parse, and the error has no Atoi part.
TEST(ExtNames, PreviewFileID) {
  EXPECT_EQ(
      ExtractAssetIDByPreviewFile("/h/Photos/preview/2020/01/05/20200105_12_640_0.webp").value(),
      12);
  EXPECT_EQ(ExtractAssetIDByPreviewFile("20200105_12.webp").error().Text(),
            "invalid preview filename: 20200105_12.webp: strconv.Atoi: parsing \"12.webp\": "
            "invalid syntax");
  EXPECT_EQ(ExtractAssetIDByPreviewFile("p/abc.webp").error().Text(),
            "invalid preview filename: p/abc.webp");
  EXPECT_EQ(ExtractAssetIDByPreviewFile("20200105_x_640_0.webp").error().Text(),
            "invalid preview filename: 20200105_x_640_0.webp: strconv.Atoi: parsing \"x\": "
            "invalid syntax");
  // an "_" in a folder does not count
  EXPECT_FALSE(ExtractAssetIDByPreviewFile("a_1/b.webp"));
}

// Unlike GetExtID, these tests ignore case and take a whole path. The dot must be in the last path
// component: "a.jpg/b" and a bare "jpg" have no extension. Known ids are not enough either, since
// zip and enc are not media.
TEST(ExtKinds, ByExtension) {
  const struct {
    const char* name;
    bool media, image;
  } rows[] = {
      {"a.jpg", true, true},     {"a.JPEG", true, true},  {"d/a.HeIf", true, true},
      {"a.arw", true, true},     {"a.dng", true, true},   {"a.tiff", true, true},
      {"a.mp4", true, false},    {"a.MOV", true, false},  {"a.mpeg", true, false},
      {"a.webm", true, false},   {"a.3gp", true, false},  {"a.zip", false, false},
      {"a.enc", false, false},   {"a", false, false},     {"jpg", false, false},
      {"a.jpg/b", false, false}, {"a.m4v", false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(IsMediaFile(r.name), r.media) << r.name;
    EXPECT_EQ(IsImageFile(r.name), r.image) << r.name;
  }
}

TEST(ExtDetect, QuickTime) {
  // The box length says 20, but the head stops after 16 bytes (4 length, 4 type, 4 brand, 4 zero).
  // That is enough for a match, and the 15-byte row below shows that one byte less is not.
  const std::string qt20 = B({0, 0, 0, 0x14}) + "ftypqt  " + std::string(4, '\0');
  const std::string qt32 = B({0, 0, 0, 0x20}) + "ftypqt  " + std::string(20, '\0');
  // Same brand as qt20 with only the length byte changed, so this row proves the box length
  // matters. Replacing its last four bytes with "mdat" makes it match again.
  const std::string qt24 = B({0, 0, 0, 0x18}) + "ftypqt  " + std::string(4, '\0');
  const struct {
    std::string head;
    bool mov;
    const char* why;
  } rows[] = {
      {qt20, true, "20-byte ftyp box with a qt brand"},
      {qt32, true, "32-byte ftyp box with a qt brand"},
      {qt24, false, "24-byte ftyp box"},
      {qt24.substr(0, 12) + "mdat", true, "mdat at 12"},
      {qt20.substr(0, 15), false, "15 bytes are never QuickTime"},
      {B({0, 0, 0, 8}) + "moov" + std::string(8, '\0'), true, "moov at 4"},
      {B({0, 0, 0, 8}) + "mdat" + std::string(8, '\0'), true, "mdat at 4"},
      {B({0, 0, 0, 0x14}) + "ftypisom" + std::string(4, '\0'), false, "an MP4 brand"},
      {B({0, 0, 0, 0x14}) + "ftypQT  " + std::string(4, '\0'), false, "brand case matters"},
  };
  for (const auto& r : rows) EXPECT_EQ(IsQuickTime(r.head), r.mov) << r.why;
}

// Header bytes of each kind the asset store cares about, and the near misses around them.
TEST(ExtDetect, SampleHeaders) {
  // Builds length, "ftyp", major brand, four zero bytes, then compatible brands. The length is not
  // computed: the default 0x18 is 16 fixed bytes plus two 4-byte brands, so a row with four brands
  // has to pass 0x20. Brands must be padded to four characters, as in "M4V ".
  auto ftyp = [](const std::string& major, const std::string& compat, int size = 0x18) {
    std::string s = B({0, 0, 0, size}) + "ftyp" + major + B({0, 0, 0, 0}) + compat;
    return s;
  };
  // The DocType length is a single byte with the top bit set as a marker, so "webm" gives 0x84 and
  // "matroska" 0x88. The other bytes are fixed and do not follow the length of doc.
  auto ebml = [](const std::string& doc) {
    return B({0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01, 0x42, 0x82,
              static_cast<int>(0x80 | doc.size())}) +
           doc;
  };
  // Tar has no signature at the start; "ustar" lies at offset 257 of the 512-byte header block, so
  // a detector that looks only at the first few bytes would miss it.
  std::string tar(512, '\0');
  tar.replace(257, 5, "ustar");
  // Order matters where signatures overlap: the cr2 row also starts as a TIFF, so the narrower
  // test has to win. The three RIFF kinds differ only at offset 8. A major brand of mif1 is
  // decided by the compatible brands: with heic it is heif, with avif it stays unknown.
  const struct {
    std::string head;
    const char* kind;
  } rows[] = {
      {"", "unknown"},
      {std::string(100, '\0'), "unknown"},
      {"hello world", "unknown"},
      {B({0xFF, 0xD8, 0xFF, 0xE0}) + "JFIF", "jpg"},
      {B({0xFF, 0xD8}), "unknown"},
      {B({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), "png"},
      {"GIF89a", "gif"},
      {"GIF87a", "gif"},
      {"RIFF" + B({1, 0, 0, 0}) + "WEBPVP8 ", "webp"},
      {"RIFF" + B({1, 0, 0, 0}) + "AVI LIST", "avi"},
      {"RIFF" + B({1, 0, 0, 0}) + "WAVEfmt ", "wav"},
      {B({'I', 'I', 0x2A, 0}) + B({8, 0, 0, 0}), "tif"},
      {B({'M', 'M', 0, 0x2A}) + B({0, 0, 0, 8}), "tif"},
      {B({'I', 'I', 0x2A, 0}) + B({0x10, 0, 0, 0}) + "CR" + B({2, 0}), "cr2"},
      {"BM" + B({0x36, 0, 0, 0}), "bmp"},
      {ftyp("heic", "mif1heic"), "heif"},
      {ftyp("mif1", "mif1heic"), "heif"},
      {ftyp("msf1", "msf1heic"), "heif"},
      {ftyp("mif1", "mif1avif"), "unknown"},
      {ftyp("avif", "mif1avif"), "avif"},
      {ftyp("isom", "isomiso2avc1mp41", 0x20), "mp4"},
      {ftyp("mp42", "mp42isom"), "mp4"},
      {ftyp("M4V ", "M4V mp42isom"), "m4v"},
      {ftyp("M4A ", "M4A mp42isom"), "m4a"},
      {ftyp("3gp4", "isom3gp4"), "3gp"},
      {ftyp("3gp5", "3gp5isom"), "3gp"},
      {B({0, 0, 0, 0x14}) + "ftypqt  " + B({0, 0, 2, 0}) + "qt  ", "mov"},
      {ebml("matroska"), "mkv"},
      {ebml("webm"), "webm"},
      {B({0x1A, 0x45, 0xDF, 0xA3}) + "matroska", "unknown"},  // no DocType element
      {B({0, 0, 1, 0xBA, 0x44}), "mpg"},
      {B({0, 0, 1, 0xB3, 0x14}), "mpg"},
      {B({0, 0, 1, 0xE0}), "unknown"},
      {B({'P', 'K', 3, 4}), "zip"},
      {B({'P', 'K', 5, 6}), "zip"},
      {tar, "tar"},
      {B({0x1F, 0x8B, 0x08}), "gz"},
      {"%PDF-1.7", "pdf"},
      {"ID3" + B({4, 0}), "mp3"},
      {"OggS", "ogg"},
      {"fLaC", "flac"},
      {B({'M', 'Z', 0x90, 0}), "exe"},
  };
  for (const auto& r : rows) {
    // The heads are binary, so the failure message gives size and expected kind instead of the
    // content.
    EXPECT_EQ(DetectKind(r.head), r.kind) << "head of " << r.head.size() << " bytes: " << r.kind;
  }
  // Only the first 8192 bytes count.
  std::string late(kHeadSize, '\0');
  // The marker begins at index kHeadSize, the first byte beyond the examined window.
  late += "%PDF";
  EXPECT_EQ(DetectKind(late), "unknown");
}

// Two gates are checked: the extension must be a media one, then the content must agree with it.
// Errors end with the path, so each expected text is built from the path that was written.
TEST(ExtDetect, MediaFileMatch) {
  TempDir dir;
  const std::string jpeg = B({0xFF, 0xD8, 0xFF, 0xE0}) + "JFIF";
  const std::string mpeg = B({0, 0, 1, 0xBA, 0x44});
  const std::string tiff = B({'I', 'I', 0x2A, 0}) + B({8, 0, 0, 0});

  auto jpegAsMpeg = dir.Write("a.mpeg", jpeg);
  EXPECT_EQ(IsMediaFileMatch(jpegAsMpeg).Text(), "detected extension jpg: " + jpegAsMpeg);
  // Extension and detected kind need not be spelled alike: the detector says mpg, jpg and tif,
  // while these files end in mpeg, JPEG and tiff.
  EXPECT_TRUE(IsMediaFileMatch(dir.Write("b.mpeg", mpeg)).IsNone());
  EXPECT_TRUE(IsMediaFileMatch(dir.Write("c.JPEG", jpeg)).IsNone());
  EXPECT_TRUE(IsMediaFileMatch(dir.Write("d.tiff", tiff)).IsNone());
  // Raw arw files are TIFF inside and are accepted as such; other content is not.
  EXPECT_TRUE(IsMediaFileMatch(dir.Write("e.arw", tiff)).IsNone());
  auto arwJpeg = dir.Write("f.arw", jpeg);
  EXPECT_EQ(IsMediaFileMatch(arwJpeg).Text(), "detected extension jpg: " + arwJpeg);
  // An empty file opens without trouble and then counts as unknown content, not as a read error.
  auto empty = dir.Write("g.png", "");
  EXPECT_EQ(IsMediaFileMatch(empty).Text(), "detected extension unknown: " + empty);
  // dng and enc are not read at all
  EXPECT_TRUE(IsMediaFileMatch(dir.path() + "/missing.DNG").IsNone());
  // The file does not exist, so success here shows that no open was attempted.
  EXPECT_TRUE(IsMediaFileMatch(dir.path() + "/missing.enc").IsNone());
  auto txt = dir.Write("h.txt", "hello");
  EXPECT_EQ(IsMediaFileMatch(txt).Text(), "unknown media file: " + txt);
  // The content really is a zip, and DetectKind would say so. It is refused because of its
  // extension, with the same message as the txt file.
  auto zip = dir.Write("i.zip", B({'P', 'K', 3, 4}));
  EXPECT_EQ(IsMediaFileMatch(zip).Text(), "unknown media file: " + zip);
  const std::string missing = dir.path() + "/missing.jpg";
  EXPECT_EQ(IsMediaFileMatch(missing).Text(), "open " + missing + ": no such file or directory");
  // a symbolic link is not followed
  const std::string link = dir.path() + "/link.jpg";
  // The link points to c.JPEG, which was accepted above, so the failure can only come from the
  // link itself. The expected text is the system's ELOOP message, which open gives for a link when
  // told not to follow it.
  fs::create_symlink(dir.path() + "/c.JPEG", link);
  EXPECT_EQ(IsMediaFileMatch(link).Text(), "open " + link + ": too many levels of symbolic links");
}

// Real files made by ffmpeg and vips: the detector names each by its own kind, and libmagic
// (when built in) agrees on what the file is.
class GeneratedMedia : public ::testing::Test {
 protected:
  static bool Have(const char* program) {
    // Both spellings are tried because ffmpeg expects a single dash and vips a double one; one
    // success is enough.
    return cmd::Exec(program, {"--version"}).IsNone() || cmd::Exec(program, {"-version"}).IsNone();
  }
  TempDir dir_;
};

struct Generated {
  const char* file;
  // What DetectFileKind should return, which can differ from the file's extension: i.heic is
  // detected as heif.
  const char* kind;
  const char* mime;  // libmagic's MIME type
};

#ifdef DIROD_HAVE_LIBMAGIC
// Returns an empty string if libmagic cannot open, load its database or read the file. That
// matches no expected type, so the caller's check fails instead of being passed over.
std::string MagicMime(const std::string& path) {
  magic_t m = magic_open(MAGIC_MIME_TYPE);
  if (m == nullptr) return "";
  std::string out;
  // A null path loads libmagic's default database.
  if (magic_load(m, nullptr) == 0) {
    const char* r = magic_file(m, path.c_str());
    // Copied into out before magic_close, because the returned text belongs to the handle and is
    // gone once that is closed.
    if (r != nullptr) out = r;
  }
  magic_close(m);
  return out;
}
#endif

TEST_F(GeneratedMedia, VideosAndImages) {
  // Both tools are needed, so lacking either skips the whole test rather than failing it.
  if (!Have("ffmpeg") || !Have("vips")) GTEST_SKIP() << "ffmpeg or vips missing";
  // A synthetic pattern, so no sample file is needed; 0.2 seconds at 25 frames per second is 5
  // small frames.
  const std::string src = "testsrc=size=64x48:rate=25:duration=0.2";
  const struct {
    const char* file;
    std::vector<std::string> args;
  } videos[] = {
      {"v.mp4", {"-c:v", "mpeg4"}}, {"v.mov", {"-c:v", "mpeg4"}},
      {"v.mkv", {"-c:v", "mpeg4"}}, {"v.webm", {"-c:v", "libvpx"}},
      {"v.avi", {"-c:v", "mpeg4"}}, {"v.mpg", {"-c:v", "mpeg1video"}},
      {"v.3gp", {"-c:v", "mpeg4"}},
  };
  for (const auto& v : videos) {
    // ffmpeg's arguments depend on position: the input comes first, then the codec options, which
    // apply to the output named after them. -nostdin keeps it from waiting on a terminal.
    std::vector<std::string> args = {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", src};
    args.insert(args.end(), v.args.begin(), v.args.end());
    args.push_back(dir_.path() + "/" + v.file);
    auto e = cmd::Exec("ffmpeg", args);
    ASSERT_TRUE(e.IsNone()) << v.file << ": " << e.Text();
  }
  // One 32x24 image in vips' own format is the source for all the stills; vips chooses the output
  // format from the file suffix.
  const std::string base = dir_.path() + "/base.v";
  ASSERT_TRUE(cmd::Exec("vips", {"black", base, "32", "24", "--bands", "3"}).IsNone());
  for (const char* img : {"i.jpg", "i.png", "i.gif", "i.webp", "i.tif", "i.heic", "i.bmp"}) {
    std::string out = dir_.path() + "/" + img;
    // BMP is written through the ImageMagick-based saver, called by name, while the other formats
    // go through a plain copy.
    if (std::string(img) == "i.bmp") {
      ASSERT_TRUE(cmd::Exec("vips", {"magicksave", base, out}).IsNone()) << img;
    } else {
      ASSERT_TRUE(cmd::Exec("vips", {"copy", base, out}).IsNone()) << img;
    }
  }

  const Generated rows[] = {
      {"v.mp4", "mp4", "video/mp4"},        {"v.mov", "mov", "video/quicktime"},
      {"v.mkv", "mkv", "video/x-matroska"}, {"v.webm", "webm", "video/webm"},
      {"v.avi", "avi", "video/x-msvideo"},  {"v.mpg", "mpg", "video/mpeg"},
      {"v.3gp", "3gp", "video/3gpp"},       {"i.jpg", "jpg", "image/jpeg"},
      {"i.png", "png", "image/png"},        {"i.gif", "gif", "image/gif"},
      {"i.webp", "webp", "image/webp"},     {"i.tif", "tif", "image/tiff"},
      {"i.heic", "heif", "image/heic"},     {"i.bmp", "bmp", "image/bmp"},
  };
  // Each file must pass both detection and the extension match. The heic row thus also shows that
  // a detected heif is accepted under a heic extension.
  for (const auto& r : rows) {
    const std::string p = dir_.path() + "/" + r.file;
    auto kind = DetectFileKind(p);
    ASSERT_TRUE(kind) << r.file << ": " << kind.error().Text();
    EXPECT_EQ(*kind, r.kind) << r.file;
    EXPECT_TRUE(IsMediaFileMatch(p).IsNone()) << r.file;
#ifdef DIROD_HAVE_LIBMAGIC
    const std::string mime = MagicMime(p);
    // libmagic names some kinds in more than one way
    const bool agrees = mime == r.mime ||
                        (std::string(r.kind) == "bmp" && mime == "image/x-ms-bmp") ||
                        (std::string(r.kind) == "heif" && mime == "image/heif") ||
                        (std::string(r.kind) == "mpg" && mime == "video/mpeg") ||
                        (std::string(r.kind) == "3gp" && mime == "video/3gpp2");
    EXPECT_TRUE(agrees) << r.file << ": libmagic says " << mime;
#endif
  }
}

}  // namespace
}  // namespace dirod::ext
