// File kinds of the asset store: extension ids, asset and preview file names, the media-kind
// tests by extension and the content test by magic numbers.
//
// Every asset row carries an extension id (a small integer naming its file kind); this package
// maps ids to extension texts and back, builds and parses the names under which assets and their
// previews are known (12.jpg, 20200105_12.jpg, 20200105_12_640_0.webp), and checks that a file's
// content matches its extension.
//
// Extension ids (GetExtString reads all of them; GetExtID gives only those with texts):
//   id  text  texts of GetExtID   kind           id  text  texts of GetExtID  kind
//    0  zip   zip                 live photo     11  3gp   3gp                video
//    1  jpg   jpg jpeg            image          12  webp  webp               image
//    2  jpg   -                   image          13  dng   dng                image (raw)
//    3  png   png                 image          14  bmp   bmp                image
//    4  mp4   mp4                 video          15  tif   tif tiff           image
//    5  mov   mov                 video          16  enc   enc                neither
//    6  mpg   mpg mpeg            video          17  arw   arw                image (raw)
//    7  mpg   -                   video          18  webm  webm               video
//    8  avi   avi                 video          19  mkv   mkv                video
//    9  heic  heic heif           image          20  gif   gif                image
//   10  heic  -                   image
//
// Every failure is returned; nothing here logs. An id or text outside the table is always
// common::ErrNotImplementedFormat itself (status 400, id 16 of the error table).
//
// Thread safety: pure functions of their arguments (and of a file's content for the content
// test); call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/types/asset.h"

namespace dirod::ext {

// The largest extension id of the table.
inline constexpr int kMaxExtID = 20;
// The extension id of a live photo (a zip archive of a still and a video).
inline constexpr int kLivePhotoExtID = 0;
// The extension id of an encrypted asset (neither image nor video).
inline constexpr int kEncryptedExtID = 16;

// The extension text of `extID` ("jpg" for 1 and 2, "heic" for 9 and 10 ...); an id outside
// 0..20 fails with ErrNotImplementedFormat.
common::Result<std::string> GetExtString(int extID);

// The extension id of the exact text `ext` (no leading dot, compared byte for byte: "JPG" and
// ".jpg" are refused). A text without an id fails with ErrNotImplementedFormat (the design's
// id -1). Never gives 2, 7 or 10.
common::Result<int> GetExtID(std::string_view ext);

// True for the video ids 4, 5, 6, 7, 8, 11, 18 and 19.
bool IsVideoExtID(int extID);

// "%d.%s" of the asset id and GetExtString(extID): (12, 0) gives "12.zip". A failing
// GetExtString is returned.
common::Result<std::string> MkAssetNameByID(int64_t assetID, int extID);

// An asset name "ID.ext" cut at its first dot: the id text before it and the extension after it
// (without the dot). A name without a dot is all id and has no extension: "12.jpg" gives ("12",
// "jpg"), "12" gives ("12", ""), "a.b.c" gives ("a", "b.c"). The views point into `name`; the id
// is read as a number with common::Atoi where one is needed (asset::ParseAssetID).
struct AssetNameParts {
  std::string_view ID;
  std::string_view Ext;
};
AssetNameParts SplitAssetName(std::string_view name);

// `name` without its last extension: the text from the last "." of the last path element on is
// removed ("a/b.c/d" keeps its "." because it lies in a folder name).
std::string_view TrimExt(std::string_view name);

// The extension of the last path element without its dot, in lower case ("" when none):
// "a/IMG.JPG" gives "jpg".
std::string LowerExt(std::string_view name);

// The asset id of a name: the last extension is removed and the rest read with Atoi.
// "12.jpg" and "12" give 12; "abc.jpg" fails with Atoi's failure.
common::Result<int64_t> GetAssetIDByName(std::string_view name);

// True when the name without its last extension ends in "_image" (a live photo's still).
bool IsLivePhotoImage(std::string_view name);

// The name without its last extension and then without a trailing "_image":
// "20200101_5_image.jpg" and "20200101_5.jpg" both give "20200101_5".
std::string TrimLivePhotoImage(std::string_view name);

// A normalised file name "YYYYMMDD_REST" taken apart. No range test is made on the numbers.
struct NormalizedAssetName {
  int Year = 0;
  int Month = 0;
  int Day = 0;
  std::string Rest;  // the part after "_", with its extension ("12.jpg")
};
// Fails with "non-normalized asset name: %s" unless the name has exactly one "_", with
// "invalid datetime: %s" unless the first part has 8 bytes, and with Atoi's failure for a
// date part that is not a number.
common::Result<NormalizedAssetName> ParseNormalizedAssetName(std::string_view name);

// The preview file name "<name>_<w>_<h>.jpg|.webp|.png|.mp4" for a master of extension `ext`
// (lower case, no dot; compared exactly), or "" when that kind has no preview. A live photo
// still's "_image" is dropped except for png. (The one implementation is in common/types.)
std::string MkPreviewAssetName(std::string_view name, std::string_view ext, uint64_t width,
                               uint64_t height, types::PreviewKind kind);

// The asset id in a preview file path ".../20200105_12_640_0.webp" gives 12. Fewer than two
// "_"-separated parts in the last path element fail with "invalid preview filename: %s" and the
// whole path; a second part that is no number gives Atoi's failure wrapped with that text.
common::Result<int64_t> ExtractAssetIDByPreviewFile(std::string_view path);

// Media kinds by the extension of the last path element, in any case:
//   IsMediaFile: 3gp arw avi bmp dng gif jpg mkv mov mp4 mpg png tif heic heif jpeg mpeg tiff
//                webm webp
//   IsImageFile: arw bmp dng gif jpg png tif heic heif jpeg tiff webp
// zip and enc are neither.
bool IsMediaFile(std::string_view name);
bool IsImageFile(std::string_view name);
// True when `ext` (one leading "." dropped) is exactly one of 3gp avi mkv mov mp4 mpg mpeg
// webm; callers lower-case it first.
bool IsVideoFile(std::string_view ext);

// ---- Content test -----------------------------------------------------------------------------

// How many leading bytes of a file the content test looks at.
inline constexpr size_t kHeadSize = 8192;

// The kind of the leading bytes `head` (the first kHeadSize bytes of a file; a shorter text is
// taken as if padded with zeros): a kind name such as "jpg", "png", "gif", "webp", "tif", "bmp",
// "heif", "mp4", "mkv", "webm", "mov", "avi", "mpg", "3gp", "zip", "pdf", "mp3" ..., or
// "unknown" when no kind's test accepts the bytes (so an empty file is "unknown"). Kinds are
// tried category by category (archives, documents, fonts, audio, video, images, other
// applications); the first kind whose test accepts the bytes wins.
std::string DetectKind(std::string_view head);

// DetectKind of the first kHeadSize bytes of the file at `path` (opened read-only without
// following a symbolic link as the last path element). Open and read failures are returned as
// "open PATH: reason" / "read PATH: reason".
common::Result<std::string> DetectFileKind(const std::string& path);

// The QuickTime test of DetectKind ("mov"): at least 16 bytes and either a 20- or 32-byte
// "ftyp" box at 0 whose major brand begins with "qt", or "moov" or "mdat" at offset 4, or
// "mdat" at offset 12.
bool IsQuickTime(std::string_view head);

// No error when the content of the file at `path` agrees with its extension:
//   3gp avi bmp gif jpg mkv mov mp4 mpg png tif webm webp: the kind of the same name
//   jpeg: jpg    heic, heif: heif    mpeg: mpg    tiff: tif    arw: tif (TIFF-structured raw)
// dng and enc pass without the file being read. A failing DetectFileKind is returned as it
// came; another extension fails with "unknown media file: %s" and the path, a kind that the row
// does not accept with "detected extension %s: %s" and the detected kind and the path.
common::Error IsMediaFileMatch(const std::string& path);

}  // namespace dirod::ext
