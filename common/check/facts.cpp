// The facts of one master file, read from its path and content.
#include <string>
#include <string_view>
#include <vector>

#include "common/asset/livephoto.h"
#include "common/check/check.h"
#include "common/check/walk.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/files.h"
#include "common/strings.h"

namespace dirod::check {

namespace {

// Go's filepath.Dir for the slash-separated paths of the walk ("." when there is no folder).
std::string_view dirOf(std::string_view path) {
  // "/a/b.jpg" gives "/a" and "/b.jpg" gives "/". The result is a view into the path, or a
  // literal.
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

common::Error shaError(const std::string& path, const common::Error& cause) {
  return common::Wrap(cause, fmt::sprintf("while get file sha for asset Path: %s", path));
}

}  // namespace

// Stops at the first failing step, so the caller gets either complete facts or one error. Without
// hashing, Hash stays empty except for live photo images and zips, which are read regardless.
// Hashing comes before the checks of the name's date, so an unreadable file is reported as such
// even if its name is wrong as well.
common::Result<AssetFileInfo> extractAssetMeta(const std::string& path, bool hashing,
                                               const TagReader& readTags,
                                               std::vector<std::string>* warnings) {
  // 1. The file name and the day, month and year folders above it.
  const std::string_view fileName = BaseName(path);
  // For "/u/2024/03/07/20240307_15.jpg" the three folders end in "07", "03" and "2024". They are
  // views into path, so nothing is copied.
  const std::string_view dayDir = dirOf(path);
  const std::string_view monthDir = dirOf(dayDir);
  const std::string_view yearDir = dirOf(monthDir);
  // 2.-3. Name and extension.
  const auto parts = common::Split(fileName, '.');
  if (parts.size() < 2) return common::Errorf("no file extension, wrong asset Path: %s", path);
  AssetFileInfo info;
  info.nameNoExt = std::string(parts[0]);
  info.extension = common::AsciiLower(parts[1]);
  // 4. The dated folders.
  const struct {
    std::string_view label;
    std::string_view folder;
    int64_t* field;
  } folders[] = {{"Day", BaseName(dayDir), &info.Day},
                 {"Month", BaseName(monthDir), &info.Month},
                 {"Year", BaseName(yearDir), &info.Year}};
  // Each number goes straight into info through the field pointer. The day is tried first, so a
  // file outside the dated tree usually fails on its nearest folder.
  for (const auto& f : folders) {
    auto n = common::Atoi(f.folder);
    if (!n) {
      return common::Wrap(n.error(), fmt::sprintf("while convert %s: %s, wrong asset Path: %s",
                                                  f.label, f.folder, path));
    }
    *f.field = *n;
  }
  // 5. The extension id.
  auto eid = ext::GetExtID(info.extension);
  if (!eid) return common::Errorf("invalid file extension, wrong asset Path: %s", path);
  info.eid = *eid;
  // 6. The content hash.
  if (ext::IsLivePhotoImage(fileName)) {
    // This test has to come before the others, because it looks at the whole name and not at the
    // extension. An image takes ImageSHA1 and a zip takes TotalSHA1 from the same helper, and the
    // trimmed name replaces the cut at the dot, so the checks from step 8 on work on it.
    auto h = asset::GetLivePhotoFileSHA(path);
    if (!h) return shaError(path, h.error());
    info.Hash = std::move(h->ImageSHA1);
    info.nameNoExt = ext::TrimLivePhotoImage(fileName);
  } else if (info.extension == "zip") {
    auto h = asset::GetLivePhotoFileSHA(path);
    if (!h) return shaError(path, h.error());
    info.Hash = std::move(h->TotalSHA1);
  } else if (info.eid == 5 && hashing) {
    std::string origin;
    if (readTags) {
      auto tags = readTags(path);
      // A hash stored in the tags wins over one computed from the file. A failed tag read is only
      // a warning: origin stays empty and the content is hashed below, as it also is when there is
      // no reader or the tag is empty.
      if (tags) {
        origin = tags->GetZuviOriginSHA();
      } else if (warnings != nullptr) {
        warnings->push_back(
            fmt::sprintf("load QuickTime:ComQuendraxOriginhash got: %s", tags.error().Text()));
      }
    }
    if (origin.empty()) {
      auto h = common::GetFileSHA(path);
      if (!h) return shaError(path, h.error());
      origin = std::move(*h);
    }
    info.Hash = std::move(origin);
  } else if (hashing) {
    auto h = common::GetFileSHA(path);
    if (!h) return shaError(path, h.error());
    info.Hash = std::move(*h);
  }
  // 7.
  info.Path = path;
  info.dbMatches = false;
  info.dbExists = true;
  // 8. The name's date and id.
  const auto nameParts = common::Split(info.nameNoExt, '_');
  // Further parts are allowed and ignored: "20240307_15_x" still gives the date and 15.
  if (nameParts.size() < 2) return common::Errorf("invalid filename %s", info.nameNoExt);
  const std::string_view stamp = nameParts[0];
  // The fixed length keeps the substr calls below in range; a shorter stamp could make them throw.
  // "20240307" splits into "2024", "03" and "07".
  if (stamp.size() != 8) return common::Errorf("invalid timestamp at filename %s", info.nameNoExt);
  // 9.
  const struct {
    std::string_view label;
    std::string_view digits;
  } dateParts[] = {
      {"Day", stamp.substr(6, 2)}, {"Month", stamp.substr(4, 2)}, {"Year", stamp.substr(0, 4)}};
  int64_t date[3] = {0, 0, 0};
  // date follows the order of dateParts: day, month, year. The comparison below relies on it.
  for (int i = 0; i < 3; ++i) {
    auto n = common::Atoi(dateParts[i].digits);
    if (!n) {
      return common::Wrap(
          n.error(), fmt::sprintf("while convert %s from filename %s", dateParts[i].label, path));
    }
    date[i] = *n;
  }
  // 10.
  if (date[0] != info.Day || date[1] != info.Month || date[2] != info.Year) {
    return common::Errorf("inconsistent timestamp in filename %s", path);
  }
  // 11.
  auto id = common::Atoi(nameParts[1]);
  // The id has to be a number, so "20240307_ab" fails here. This error is passed on as it is,
  // without the path.
  if (!id) return id.error();
  info.ID = *id;
  return info;
}

}  // namespace dirod::check
