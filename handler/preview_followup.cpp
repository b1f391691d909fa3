// What follows a new preview and an upload: the aspect ratio of an asset, recorded when its
// 640-pixel WebP preview is written, and the per-user count and byte total of assets by kind.
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "common/dbx/dbx.h"
#include "common/dirs.h"
#include "common/exif/exiftool.h"
#include "common/ext/ext.h"
#include "common/logger/logger.h"
#include "common/preview/preview.h"
#include "common/user/user.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

namespace {

// The asset row an announced preview must belong to.
constexpr std::string_view kSelectAssetPlace =
    "SELECT user_id, year, month, day FROM asset WHERE id = ?";
constexpr std::string_view kUpdateAspectRatio = "UPDATE asset SET aspect_ratio = ? WHERE id = ?";

// A decimal number written as "%d" writes it: digits only, no sign, no leading zero (a lone "0"
// excepted), within 63 bits.
bool parseCanonicalDecimal(std::string_view text, int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits off the last "/"-separated element of `path`: (the rest, the element).
std::pair<std::string_view, std::string_view> cutLast(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// The preview file of an asset is HOME/Photos/preview/YYYY/MM/DD/YYYYMMDD_ID_W_H.webp (see
// common/asset/paths.h). Every part is checked here; that the folder is the one of the asset's
// own row and owner is checked by storeAspectRatio inside the database step.
std::optional<AnnouncedAssetPreview> parseAnnouncedAssetPreview(std::string_view previewFile,
                                                                uint64_t imageWidth) {
  auto [folder, name] = cutLast(previewFile);
  constexpr std::string_view kWebp = ".webp";
  if (name.size() <= kWebp.size() || name.substr(name.size() - kWebp.size()) != kWebp) {
    return std::nullopt;
  }
  std::string_view stem = name.substr(0, name.size() - kWebp.size());
  // YYYYMMDD _ ID _ W _ H
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    const size_t us = stem.find('_');
    if (i == 3) {
      if (us != std::string_view::npos) return std::nullopt;
      parts[i] = stem;
    } else {
      if (us == std::string_view::npos) return std::nullopt;
      parts[i] = stem.substr(0, us);
      stem.remove_prefix(us + 1);
    }
  }
  const std::string_view date = parts[0];
  if (date.size() != 8 || date.front() == '0') return std::nullopt;
  for (char c : date) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  AnnouncedAssetPreview out;
  out.Year = std::stoi(std::string(date.substr(0, 4)));
  out.Month = std::stoi(std::string(date.substr(4, 2)));
  out.Day = std::stoi(std::string(date.substr(6, 2)));
  if (out.Month < 1 || out.Month > 12 || out.Day < 1 || out.Day > 31) return std::nullopt;
  int64_t width = 0;
  int64_t height = 0;
  if (!parseCanonicalDecimal(parts[1], out.AssetID) || out.AssetID <= 0) return std::nullopt;
  if (!parseCanonicalDecimal(parts[2], width) || static_cast<uint64_t>(width) != imageWidth) {
    return std::nullopt;
  }
  if (!parseCanonicalDecimal(parts[3], height)) return std::nullopt;

  // .../Photos/preview/YYYY/MM/DD, the day folders matching the name's date.
  auto [up1, dd] = cutLast(folder);
  auto [up2, mm] = cutLast(up1);
  auto [up3, yyyy] = cutLast(up2);
  auto [up4, previewDir] = cutLast(up3);
  auto [home, photosDir] = cutLast(up4);
  if (dd != date.substr(6, 2) || mm != date.substr(4, 2) || yyyy != date.substr(0, 4) ||
      previewDir != "preview" || photosDir != "Photos" || home.empty()) {
    return std::nullopt;
  }
  out.Folder = std::string(folder);
  out.BaseName = std::string(parts[0]) + "_" + std::string(parts[1]);
  return out;
}

common::Result<bool> storeAspectRatio(dbx::Tx& tx, const AnnouncedAssetPreview& target,
                                      float ratio) {
  int64_t userID = 0;
  int year = 0;
  int month = 0;
  int day = 0;
  if (Error e = tx.QueryRow(kSelectAssetPlace, target.AssetID).Scan(userID, year, month, day);
      e.Failed()) {
    if (e.Is(dbx::ErrNoRows)) return false;
    return e;
  }
  auto home = user::GetHomedir(tx, userID);
  if (!home) {
    if (home.error().Is(dbx::ErrNoRows)) return false;
    return home.error();
  }
  const std::string dayFolder =
      common::NormalDatedDirName(common::GetUserPhotoDir(*home).second, year, month, day);
  if (dayFolder != target.Folder || year != target.Year || month != target.Month ||
      day != target.Day) {
    return false;
  }
  auto r = tx.Exec(kUpdateAspectRatio, static_cast<double>(ratio), target.AssetID);
  if (!r) return r.error();
  return true;
}

// One announcement at a time, in arrival order, until the daemon context ends or the runner
// closes the queue at its Stop. Each failure is logged at warning level and the next one follows.
void Handler::postPreviewGeneration(const common::Context& ctx, preview::NotifyQueue& ch,
                                    uint64_t imageWidth, uint64_t videoWidth) {
  while (auto a = ch.Pop(ctx)) {
    const types::PreviewRequest& req = a->Request;
    // 1. Only a WebP preview of the image width and a clip of the video width.
    if (!req.IsWebp && !req.GenVideo) continue;
    if (req.IsWebp && req.Width != imageWidth) continue;
    if (req.GenVideo && req.Width != videoWidth) continue;
    // 2. The file written.
    const std::string path =
        a->PreviewFile.empty() ? req.MkPreviewFileName().first : a->PreviewFile;
    // 3. The asset it belongs to, from its name; exiftool is run only for an asset's preview.
    if (auto id = ext::ExtractAssetIDByPreviewFile(path); !id) {
      logger::Std().Warnf("during post preview analysis, extract asset ID: %s", id.error().Text());
      continue;
    }
    auto target = parseAnnouncedAssetPreview(path, imageWidth);
    if (!target) {
      logger::Std().Debugf("post preview analysis skips %s: not an asset preview", path);
      continue;
    }
    // 4. The tags, outside the database step.
    int64_t width = 0;
    int64_t height = 0;
    if (req.MasterTags) {
      width = req.MasterTags->GetWidth();
      height = req.MasterTags->GetHeight();
    } else {
      logger::Std().Debugf("post preview analysis parse exif %s", path);
      auto tags = exif::NewTags(ctx, path, exiftool, "");
      if (!tags) {
        logger::Std().Warnf("during post preview analysis, probe exif %s: %s", path,
                            tags.error().Text());
        continue;
      }
      width = tags->GetWidth();
      height = tags->GetHeight();
    }
    if (width <= 0 || height <= 0) {
      logger::Std().Warnf(
          "during post preview analysis, %s has width %d and height %d: "
          "aspect ratio not stored",
          path, width, height);
      continue;
    }
    const float ratio = static_cast<float>(width) / static_cast<float>(height);
    // 5. The row, if the file is the preview of that asset's own day folder. The step is short
    // and runs to its end even when the daemon stops meanwhile (Close closes the database only
    // after this task has ended).
    bool stored = false;
    Error err =
        db->InQuery(common::Context::Background(), [&](const common::Context& c, dbx::Tx& tx) {
          auto r = storeAspectRatio(tx, *target, ratio);
          if (!r) return r.error();
          stored = *r;
          return Error();
        });
    if (err.Failed()) {
      logger::Std().Warnf("during post preview analysis, update %s aspect ration: %s", path,
                          err.Text());
    } else if (!stored) {
      logger::Std().Debugf("post preview analysis skips %s: no asset of that preview", path);
    }
  }
}

void Handler::updateAssetSummary(int64_t userID, int extID, int64_t count, int64_t bytes,
                                 uint64_t epoch) {
  std::string key;
  if (auto text = ext::GetExtString(extID)) {
    key = std::move(*text);
  } else {
    logger::Std().Warnf("unable to find extension %d: %s\n", extID, text.error().Text());
    key = std::to_string(extID);
  }
  assetSummaries.Add(userID, key, count, bytes, epoch);
}

}  // namespace dirod::handler
