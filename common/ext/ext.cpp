// Extension ids, asset and preview names, media kinds by extension and the content match.
#include "common/ext/ext.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

#include "common/errors.h"
#include "common/strings.h"
#include "common/types/asset.h"

namespace dirod::ext {

namespace {

// The extension text of each id, by id.
constexpr std::array<std::string_view, kMaxExtID + 1> kExtTexts = {
    "zip", "jpg",  "jpg", "png", "mp4", "mov", "mpg", "mpg",  "avi", "heic", "heic",
    "3gp", "webp", "dng", "bmp", "tif", "enc", "arw", "webm", "mkv", "gif"};

// One row per accepted text, so several texts can share an id and the way back isn't symmetric:
// "jpeg" gives id 1, and id 1 gives "jpg" in kExtTexts.
struct ExtAlias {
  std::string_view text;
  int id;
};
// The texts GetExtID takes; ids 2, 7 and 10 have none.
constexpr ExtAlias kExtIDs[] = {{"zip", 0},  {"jpg", 1},   {"jpeg", 1},  {"png", 3},  {"mp4", 4},
                                {"mov", 5},  {"mpg", 6},   {"mpeg", 6},  {"avi", 8},  {"heic", 9},
                                {"heif", 9}, {"3gp", 11},  {"webp", 12}, {"dng", 13}, {"bmp", 14},
                                {"tif", 15}, {"tiff", 15}, {"enc", 16},  {"arw", 17}, {"webm", 18},
                                {"mkv", 19}, {"gif", 20}};

// Entries must be lower case, since they are compared with LowerExt's result. The eight texts here
// that kImageExts lacks are the ones IsVideoFile lists, so a new video kind has to be added in
// both places.
constexpr std::string_view kMediaExts[] = {"3gp",  "arw",  "avi",  "bmp",  "dng",  "gif", "jpg",
                                           "mkv",  "mov",  "mp4",  "mpg",  "png",  "tif", "heic",
                                           "heif", "jpeg", "mpeg", "tiff", "webm", "webp"};
constexpr std::string_view kImageExts[] = {"arw", "bmp",  "dng",  "gif",  "jpg",  "png",
                                           "tif", "heic", "heif", "jpeg", "tiff", "webp"};

// Which detected kinds an extension accepts. Same-name rows first; arw files are TIFF inside.
struct MatchRow {
  std::string_view ext;
  std::string_view kind;
};
// The second text must be spelled exactly as DetectKind returns it, or the row can never match. An
// extension may have several rows, one for each kind it accepts. dng and enc have none because
// IsMediaFileMatch returns before it gets here.
constexpr MatchRow kMatchRows[] = {
    {"3gp", "3gp"},   {"avi", "avi"},   {"bmp", "bmp"},   {"gif", "gif"},  {"jpg", "jpg"},
    {"mkv", "mkv"},   {"mov", "mov"},   {"mp4", "mp4"},   {"mpg", "mpg"},  {"png", "png"},
    {"tif", "tif"},   {"webm", "webm"}, {"webp", "webp"}, {"jpeg", "jpg"}, {"heic", "heif"},
    {"heif", "heif"}, {"mpeg", "mpg"},  {"tiff", "tif"},  {"arw", "tif"}};

template <class Range>
bool contains(const Range& set, std::string_view v) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

// The result is a view into `path`, and is empty when the path ends in a slash.
std::string_view lastElem(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

}  // namespace

common::Result<std::string> GetExtString(int extID) {
  // The range test must come before the cast: a negative id would turn into a huge index.
  if (extID < 0 || extID > kMaxExtID) return common::ErrNotImplementedFormat;
  return std::string(kExtTexts[static_cast<size_t>(extID)]);
}

common::Result<int> GetExtID(std::string_view ext) {
  for (const auto& a : kExtIDs) {
    if (a.text == ext) return a.id;
  }
  return common::ErrNotImplementedFormat;
}

// Id 7 counts although GetExtID never yields it, since stored ids may still carry it. Ids outside
// the table give false, not an error.
bool IsVideoExtID(int extID) {
  switch (extID) {
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 11:
    case 18:
    case 19:
      return true;
    default:
      return false;
  }
}

common::Result<std::string> MkAssetNameByID(int64_t assetID, int extID) {
  auto text = GetExtString(extID);
  if (!text) return text.error();
  return fmt::format("{}.{}", assetID, *text);
}

AssetNameParts SplitAssetName(std::string_view name) {
  // The first dot of the whole text counts, folders included, whereas TrimExt cuts at the last dot
  // of the last path element.
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string_view TrimExt(std::string_view name) {
  const std::string_view last = lastElem(name);
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) {
    // `last` is the tail of `name`, so its length from the dot on is also what `name` must lose:
    // for "a/IMG.JPG", 7 - 3 = 4 bytes go and "a/IMG" stays.
    name.remove_suffix(last.size() - dot);
  }
  return name;
}

std::string LowerExt(std::string_view name) {
  const std::string_view last = lastElem(name);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return common::AsciiLower(last.substr(dot + 1));
}

common::Result<int64_t> GetAssetIDByName(std::string_view name) {
  // TrimExt keeps folders, so a bare file name is expected: "a/12.jpg" would hand "a/12" to Atoi.
  return common::Atoi(TrimExt(name));
}

bool IsVideoFile(std::string_view ext) {
  if (ext.starts_with('.')) ext.remove_prefix(1);
  for (std::string_view v : {"3gp", "avi", "mkv", "mov", "mp4", "mpg", "mpeg", "webm"}) {
    if (ext == v) return true;
  }
  return false;
}

bool IsLivePhotoImage(std::string_view name) { return TrimExt(name).ends_with("_image"); }

std::string TrimLivePhotoImage(std::string_view name) {
  std::string_view s = TrimExt(name);
  // 6 is the length of "_image". Only one such ending is dropped: "5_image_image.jpg" gives
  // "5_image".
  if (s.ends_with("_image")) s.remove_suffix(6);
  return std::string(s);
}

common::Result<NormalizedAssetName> ParseNormalizedAssetName(std::string_view name) {
  const auto sep = name.find('_');
  // A second "_" is refused, which keeps preview names such as "20200105_12_640_0.webp" out.
  if (sep == std::string_view::npos || name.find('_', sep + 1) != std::string_view::npos) {
    return common::Errorf("non-normalized asset name: %s", std::string(name));
  }
  const std::string_view date = name.substr(0, sep);
  // With exactly 8 bytes, the three fixed cuts below stay in range: "20200105" gives "2020", "01"
  // and "05".
  if (date.size() != 8) return common::Errorf("invalid datetime: %s", std::string(name));
  NormalizedAssetName out;
  const std::pair<std::string_view, int*> parts[] = {{date.substr(0, 4), &out.Year},
                                                     {date.substr(4, 2), &out.Month},
                                                     {date.substr(6, 2), &out.Day}};
  for (const auto& [text, dst] : parts) {
    auto v = common::Atoi(text);
    if (!v) return v.error();
    *dst = static_cast<int>(*v);
  }
  out.Rest = std::string(name.substr(sep + 1));
  return out;
}

std::string MkPreviewAssetName(std::string_view name, std::string_view ext, uint64_t width,
                               uint64_t height, types::PreviewKind kind) {
  return types::MkPreviewAssetName(name, ext, width, height, kind);
}

common::Result<int64_t> ExtractAssetIDByPreviewFile(std::string_view path) {
  const std::string_view last = lastElem(path);
  const auto first = last.find('_');
  if (first == std::string_view::npos) {
    return common::Errorf("invalid preview filename: %s", std::string(path));
  }
  std::string_view second = last.substr(first + 1);
  // In "20200105_12_640_0.webp" this cuts "12_640_0.webp" to "12". Without a further "_", the
  // extension stays in the text given to Atoi.
  if (auto next = second.find('_'); next != std::string_view::npos) second = second.substr(0, next);
  auto id = common::Atoi(second);
  if (!id) return common::Wrapf(id.error(), "invalid preview filename: %s", std::string(path));
  return id;
}

bool IsMediaFile(std::string_view name) { return contains(kMediaExts, LowerExt(name)); }

bool IsImageFile(std::string_view name) { return contains(kImageExts, LowerExt(name)); }

common::Error IsMediaFileMatch(const std::string& path) {
  const std::string ext = LowerExt(path);
  if (ext == "dng" || ext == "enc") return {};
  // The content is read before the extension is looked up, so an unreadable file reports its open
  // or read failure even when its extension is unknown.
  auto kind = DetectFileKind(path);
  if (!kind) return kind.error();
  bool known = false;
  for (const auto& row : kMatchRows) {
    if (row.ext != ext) continue;
    // Tells an extension without rows from one whose rows all refused the kind. A .mov file with
    // major brand "isom" is detected as "mp4" and ends in the second failure.
    known = true;
    if (row.kind == *kind) return {};
  }
  if (!known) return common::Errorf("unknown media file: %s", path);
  return common::Errorf("detected extension %s: %s", *kind, path);
}

}  // namespace dirod::ext
