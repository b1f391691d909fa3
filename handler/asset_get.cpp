// GET /asset/{assetID} (the file, a preview or conversion of it, or its index record with
// "info") and the preview routes GET /preview/{assetID} and /asset/preview/{assetID}.
//
// A request finds its files in one short database step (the asset must be the caller's and its
// master must exist); a preview or conversion that the request asks for and that is missing is
// made after that step, so the database connection is never held while libvips or ffmpeg work.
// Files go out through the static-file reply (common/httpd/fileserver.h) with the media type of
// their extension id and "X-Content-Type-Options: nosniff", streamed from disk.
#include <optional>
#include <string>

#include "common/asset/lookup.h"
#include "common/asset/memdb.h"
#include "common/asset/paths.h"
#include "common/asset/transcode.h"
#include "common/dbx/dbx.h"
#include "common/dirs.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/files.h"
#include "common/httpd/fileserver.h"
#include "common/logger/logger.h"
#include "common/preview/preview.h"
#include "common/reply.h"
#include "handler/cors.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

namespace {

// What the database step of a download or preview finds.
struct assetFiles {
  int extID = 0;
  std::string master;        // exists
  std::string videoPreview;  // the video clip of the asked size (video kinds, no format)
  asset::AssetPath row;      // preview folder and base name (filled when a preview is asked)
};

// Inside the step: the asset's master (which must exist) and, with `withRow`, its preview
// folder and base name. Nothing is made here.
common::Result<assetFiles> lookupAssetFiles(const common::Context& ctx, dbx::Tx& tx, int64_t userID,
                                            int64_t assetID, int extID, uint64_t width,
                                            uint64_t height, bool withRow, uint32_t dirPerm) {
  auto paths = asset::GetAssetMasterPreviewPath(ctx, tx, userID, assetID, width, height,
                                                std::nullopt, nullptr, dirPerm);
  if (!paths) return paths.error();
  assetFiles out;
  out.extID = extID;
  out.master = std::move(paths->MasterPath);
  out.videoPreview = std::move(paths->PreviewPath);
  if (withRow) {
    auto row = asset::getassetpath(ctx, tx, userID, assetID, dirPerm);
    if (!row) return row.error();
    out.row = std::move(*row);
  }
  return out;
}

// After the step: the preview of `codec` (an extension id) at the given size, made now by the
// preview runner when missing; with no size, the master converted whole into that format.
common::Result<std::string> makePreview(const common::Context& ctx, const assetFiles& f, int codec,
                                        uint64_t width, uint64_t height,
                                        types::PreviewRunner* runner, uint32_t dirPerm) {
  auto codecText = ext::GetExtString(codec);
  if (!codecText) return codecText.error();
  if (width == 0 && height == 0) {
    std::string out = common::PathJoin(f.row.PreviewDir, f.row.BaseName + "." + *codecText);
    if (Error e = asset::XcodeImage(ctx, f.master, out, dirPerm)) return e;
    return out;
  }
  std::string source = f.master;
  if (f.extID == ext::kLivePhotoExtID) {
    auto still = asset::findLivePhotoImageFile(std::string(ext::TrimExt(f.master)));
    if (!still) return still.error();
    source = std::move(*still);
  }
  if (runner == nullptr) return common::Errorf("no preview runner to make %s", f.row.PreviewDir);
  types::PreviewRequest req;
  req.Width = width;
  req.Height = height;
  req.MasterPath = std::move(source);
  req.PreviewPath = f.row.PreviewDir;
  req.GenVideo = *codecText == "mp4";
  req.IsWebp = !req.GenVideo && *codecText == "webp";
  return runner->GeneratePreviewByPath(ctx, dirPerm, req);
}

// The media type of a preview file, by its own extension.
std::string_view previewContentType(const std::string& path) {
  auto id = ext::GetExtID(ext::LowerExt(path));
  return id ? ContentTypeForExtID(*id) : ContentTypeForExtID(-1);
}

// The first value of query key `key` as a number of pixels, or nothing.
std::optional<uint64_t> queryPixels(const Request& r, std::string_view key) {
  auto n = ext::Atoi(r.Query().Get(key));
  if (!n || *n < 0) return std::nullopt;
  return static_cast<uint64_t>(*n);
}

}  // namespace

std::string_view ContentTypeForExtID(int extID) {
  switch (extID) {
    case 0:
      return "application/zip";
    case 1:
    case 2:
      return "image/jpeg";
    case 3:
      return "image/png";
    case 4:
      return "video/mp4";
    case 5:
      return "video/quicktime";
    case 6:
    case 7:
      return "video/mpeg";
    case 8:
      return "video/x-msvideo";
    case 9:
    case 10:
      return "image/heic";
    case 11:
      return "video/3gpp";
    case 12:
      return "image/webp";
    case 13:
      return "image/x-adobe-dng";
    case 14:
      return "image/bmp";
    case 15:
      return "image/tiff";
    case 17:
      return "image/x-sony-arw";
    case 18:
      return "video/webm";
    case 19:
      return "video/x-matroska";
    case 20:
      return "image/gif";
    default:
      return "application/octet-stream";  // enc and ids outside the table
  }
}

std::pair<uint64_t, uint64_t> parsePreviewDimension(const Request& r) {
  auto width = queryPixels(r, "width");
  auto height = queryPixels(r, "height");
  return preview::CapRequestedSize(width && *width > 0 ? *width : 200,
                                   height && *height > 0 ? *height : 0);
}

Error Handler::homeDiskError(const std::string& userName) {
  std::lock_guard lock(userMountLock);
  auto it = userMountStatus.find(userName);
  if (it == userMountStatus.end()) return {};
  return it->second.homeErr;
}

void Handler::getAsset(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const auth::Identity& me = IdentityOf(w);
  if (r.Query().Get("info").empty()) {
    downloadAsset(w, r, me);
    return;
  }
  if (!conf.UseMemdb || !memdb) {
    common::WriteError(w, common::ErrNotImplementedFormat);
    return;
  }
  const std::string& hash = r.Var("assetID");
  std::optional<types::Asset> found;
  {
    auto g = memdb->Lock();
    found = memdb->ExistByHash(g, me.UserID(), hash);
  }
  if (!found) {
    logger::Std().Warnf("asset %s not exist", hash);
    common::WriteError(w, common::ErrNotExistAsset);
    return;
  }
  common::WriteBody(w, *found);
}

void Handler::downloadAsset(ResponseWriter& w, Request& r, const auth::Identity& me) {
  if (Error err = homeDiskError(me.UserName())) {
    common::WriteError(w, err);
    return;
  }
  const auto& q = r.Query();
  const std::string& assetID = r.Var("assetID");
  std::optional<int> codec;
  if (std::string text = q.Get("icodec"); !text.empty()) {
    auto id = ext::GetExtID(text);
    if (!id) {
      common::WriteError(w, common::ErrNotImplementedFormat);
      return;
    }
    codec = *id;
  }
  const bool byHash = !q.Get("byhash").empty() || assetID.size() == 40;
  uint64_t width = 0;
  if (std::string text = q.Get("width"); !text.empty()) {
    // A negative width is no size either (it would ask for an enormous preview).
    if (auto n = queryPixels(r, "width")) {
      width = preview::CapRequestedSize(*n, 0).first;
    } else {
      logger::Std().Warnf("invalid width query parameter %s during download asset %s", text,
                          assetID);
    }
  }
  // The size of the video clip a plain download prefers.
  uint64_t clipW = 0, clipH = 0;
  if (!codec && !previewVideoDims.empty()) {
    clipW = previewVideoDims.front().Width;
    clipH = previewVideoDims.front().Height;
  }

  assetFiles files;
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto id = asset::NormalizeAssetID(ctx, tx, me.UserID(), assetID,
                                      byHash ? types::AssetIDTypeHash : types::AssetIDTypeName);
    if (!id) return id.error();
    auto found = lookupAssetFiles(ctx, tx, me.UserID(), id->ID, id->ExtID, clipW, clipH,
                                  codec.has_value(), conf.FolderPerm);
    if (!found) return found.error();
    files = std::move(*found);
    return Error();
  });
  if (err) {
    common::WriteError(w, err);
    return;
  }
  std::string preview = files.videoPreview;
  if (codec) {
    auto made =
        makePreview(r.Context(), files, *codec, width, 0, previewRunner.get(), conf.FolderPerm);
    if (!made) {
      common::WriteError(w, made.error());
      return;
    }
    preview = std::move(*made);
  }
  if (q.Get("orig").empty() && !preview.empty()) {
    auto exists = common::IsFileExist(preview);
    if (exists && *exists) {
      httpd::ServeFile(w, r, preview, previewContentType(preview), httpd::FollowLinks::kNo);
      return;
    }
  }
  // Imported masters may be links into the imported folder: follow them.
  httpd::ServeFile(w, r, files.master, ContentTypeForExtID(files.extID));
}

void Handler::getAssetPreview(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const auth::Identity& me = IdentityOf(w);
  if (Error err = homeDiskError(me.UserName())) {
    common::WriteError(w, err);
    return;
  }
  const auto [width, height] = parsePreviewDimension(r);
  // One slot of previewCh while the preview is found or made and sent.
  if (!previewCh.Acquire(r.Context())) return;  // the request ended while it waited
  struct release {
    sync::Semaphore& s;
    ~release() { s.Release(); }
  } slot{previewCh};

  int previewExt = 1;
  if (std::string text = r.Query().Get("icodec"); !text.empty()) {
    auto id = ext::GetExtID(text);
    if (!id) {
      common::WriteError(w, common::ErrNotImplementedFormat);
      return;
    }
    previewExt = *id;
  }
  std::string_view idText = r.Var("assetID");
  types::AssetIDType idType = types::AssetIDTypeHash;
  if (idText.size() != 40) {
    idType = types::AssetIDTypeName;
    idText = idText.substr(0, idText.find('.'));
  }
  auto path = getAssetPreviewPath(me.UserID(), previewExt, idText, width, height, idType);
  if (!path) {
    common::WriteError(w, path.error());
    return;
  }
  if (path->empty()) {
    httpd::ServeNotFound(w);  // a kind without previews (enc)
    return;
  }
  httpd::ServeFile(w, r, *path, previewContentType(*path), httpd::FollowLinks::kNo);
}

common::Result<std::string> Handler::getAssetPreviewPath(int64_t userID, int previewExtID,
                                                         std::string_view assetID, uint64_t width,
                                                         uint64_t height,
                                                         types::AssetIDType idType) {
  std::optional<assetFiles> files;
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    files.reset();
    auto id = asset::NormalizeAssetID(ctx, tx, userID, assetID, idType);
    if (!id) return id.error();
    if (id->ExtID == ext::kEncryptedExtID) return Error();  // no previews for this kind
    auto found = lookupAssetFiles(ctx, tx, userID, id->ID, id->ExtID, 0, 0, true, conf.FolderPerm);
    if (!found) return found.error();
    files = std::move(*found);
    return Error();
  });
  if (err) return err;
  if (!files) return std::string();
  return makePreview(gCtx, *files, previewExtID, width, height, previewRunner.get(),
                     conf.FolderPerm);
}

}  // namespace dirod::handler
