// GET /asset/{assetID} (the file, a preview or conversion of it, or its index record with
// "info") and the preview routes GET /preview/{assetID} and /asset/preview/{assetID}.
//
// A request finds its files in one short read step (dbx::DB::InRead: the asset must be the
// caller's) that reads the database only; every file-system call comes after it, so a
// connection is never held while a file is looked up, let alone while libvips or ffmpeg make
// a missing preview. After the step the master must exist; a preview that is there already is
// opened once and sent from that descriptor (a cached preview costs one stat of the master,
// one open and one fstat), anything else takes the way that makes or finds it. Files go out
// through the static-file reply (common/httpd/fileserver.h) with the media type of their
// extension id and "X-Content-Type-Options: nosniff", streamed from disk.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/asset/lookup.h"
#include "common/asset/memdb.h"
#include "common/asset/paths.h"
#include "common/dbx/dbx.h"
#include "common/dirs.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/files.h"
#include "common/httpd/fileserver.h"
#include "common/logger/logger.h"
#include "common/preview/preview.h"
#include "common/reply.h"
#include "common/strings.h"
#include "handler/cors.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

namespace {

// What the read step of a download or preview finds: the asset's id and the paths of its row.
struct assetFiles {
  int64_t id = 0;
  asset::AssetPath row;  // master path, preview folder, base name, extension id
};

// Inside a read step: the user's asset named by `ref` and its paths, from the database only.
common::Result<assetFiles> findAssetFiles(dbx::Tx& tx, int64_t userID, std::string_view ref,
                                          types::AssetIDType idType, bool* encrypted) {
  auto id = asset::NormalizeAssetID(tx, userID, ref, idType);
  if (!id) return id.error();
  if (encrypted != nullptr) {
    *encrypted = id->ExtID == ext::kEncryptedExtID;
    if (*encrypted) return assetFiles{id->ID, {}};  // no previews for this kind
  }
  auto row = asset::FindAssetPath(tx, userID, id->ID);
  if (!row) return row.error();
  return assetFiles{id->ID, std::move(*row)};
}

// A file opened for sending.
struct openFile {
  common::File file;
  struct stat st {};
};

// `path` opened for sending when it is a non-empty regular file, not following a link as its
// last element: the one look-up of a preview that is there already. Anything else gives
// nothing, and the caller goes its ordinary way, which decides what that file's state means.
std::optional<openFile> openCached(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  openFile out{common::File(fd, path)};
  if (::fstat(fd, &out.st) != 0 || !S_ISREG(out.st.st_mode) || out.st.st_size == 0) {
    return std::nullopt;
  }
  return out;
}

// Replies an opened file the way httpd::ServeFile replies one it opened itself.
void serveOpen(ResponseWriter& w, const Request& r, const openFile& f,
               std::string_view contentType) {
  using Clock = std::chrono::system_clock;
  const auto modTime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(f.st.st_mtim.tv_sec) + std::chrono::nanoseconds(f.st.st_mtim.tv_nsec)));
  httpd::ServeContent(w, r, contentType, f.file.Fd(), static_cast<std::int64_t>(f.st.st_size),
                      modTime);
}

// The preview of a preview route or of getAssetPreviewPath: its path (empty for a kind without
// previews) and, when asked for with `openIt` and it was there already, the file opened.
struct foundPreview {
  std::string path;
  std::optional<openFile> open;
};

common::Result<foundPreview> findPreview(dbx::DB& db, const common::Context& ctx, int64_t userID,
                                         int previewExtID, std::string_view assetID, uint64_t width,
                                         uint64_t height, types::AssetIDType idType,
                                         types::PreviewRunner* runner, uint32_t dirPerm,
                                         bool openIt) {
  assetFiles files;
  bool encrypted = false;
  Error err = db.InRead(ctx, [&](const common::Context& c, dbx::Tx& tx) {
    auto found = findAssetFiles(tx, userID, assetID, idType, &encrypted);
    if (!found) return found.error();
    files = std::move(*found);
    return Error();
  });
  if (err.Failed()) return err;
  if (encrypted) return foundPreview{};
  if (Error e = asset::CheckMasterExists(files.id, files.row.MasterPath); e.Failed()) return e;
  foundPreview out;
  // A sized preview that is there already is opened once here and sent from that descriptor.
  asset::ExistingPreview openExisting;
  if (openIt) {
    openExisting = [&out](const std::string& path) {
      out.open = openCached(path);
      return out.open.has_value();
    };
  }
  auto path = asset::MakeAssetPreview(ctx, files.row, width, height, previewExtID, runner, dirPerm,
                                      openExisting);
  if (!path) return path.error();
  out.path = std::move(*path);
  return out;
}

// The media type of a preview file, by its own extension.
std::string_view previewContentType(const std::string& path) {
  auto id = ext::GetExtID(ext::LowerExt(path));
  return id ? ContentTypeForExtID(*id) : ContentTypeForExtID(-1);
}

// The first value of query key `key` as a number of pixels, or nothing.
std::optional<uint64_t> queryPixels(const Request& r, std::string_view key) {
  auto n = common::Atoi(r.Query().Get(key));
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

Error Handler::homeDiskError(const std::string& userName) { return userMounts.HomeError(userName); }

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
  if (Error err = homeDiskError(me.UserName()); err.Failed()) {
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
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto found = findAssetFiles(tx, me.UserID(), assetID,
                                byHash ? types::AssetIDTypeHash : types::AssetIDTypeName, nullptr);
    if (!found) return found.error();
    files = std::move(*found);
    return Error();
  });
  if (err.IsNone()) err = asset::CheckMasterExists(files.id, files.row.MasterPath);
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  // With a codec the preview of that width, made now when missing; without one the name of a
  // video's clip, sent when it is there.
  auto made = codec ? asset::MakeAssetPreview(r.Context(), files.row, width, 0, codec,
                                              previewRunner.get(), conf.FolderPerm)
                    : asset::MakeAssetPreview(r.Context(), files.row, clipW, clipH, std::nullopt,
                                              nullptr, conf.FolderPerm);
  if (!made) {
    common::WriteError(w, made.error());
    return;
  }
  const std::string& preview = *made;
  if (q.Get("orig").empty() && !preview.empty()) {
    if (auto f = openCached(preview)) {
      serveOpen(w, r, *f, previewContentType(preview));
      return;
    }
    auto exists = common::IsFileExist(preview);
    if (exists && *exists) {
      httpd::ServeFile(w, r, preview, previewContentType(preview), httpd::FollowLinks::kNo);
      return;
    }
  }
  // Imported masters may be links into the imported folder: follow them.
  httpd::ServeFile(w, r, files.row.MasterPath, ContentTypeForExtID(files.row.ExtID));
}

void Handler::getAssetPreview(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const auth::Identity& me = IdentityOf(w);
  if (Error err = homeDiskError(me.UserName()); err.Failed()) {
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
    idText = ext::SplitAssetName(idText).ID;
  }
  auto found = findPreview(*db, gCtx, me.UserID(), previewExt, idText, width, height, idType,
                           previewRunner.get(), conf.FolderPerm, true);
  if (!found) {
    common::WriteError(w, found.error());
    return;
  }
  if (found->path.empty()) {
    httpd::ServeNotFound(w);  // a kind without previews (enc)
    return;
  }
  if (found->open) {
    serveOpen(w, r, *found->open, previewContentType(found->path));
    return;
  }
  httpd::ServeFile(w, r, found->path, previewContentType(found->path), httpd::FollowLinks::kNo);
}

common::Result<std::string> Handler::getAssetPreviewPath(int64_t userID, int previewExtID,
                                                         std::string_view assetID, uint64_t width,
                                                         uint64_t height,
                                                         types::AssetIDType idType) {
  auto found = findPreview(*db, gCtx, userID, previewExtID, assetID, width, height, idType,
                           previewRunner.get(), conf.FolderPerm, false);
  if (!found) return found.error();
  return std::move(found->path);
}

}  // namespace dirod::handler
