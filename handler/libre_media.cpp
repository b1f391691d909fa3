// The LibrePhotos web client's media routes: /media/square_thumbnails_small/, /square_thumbnails/
// and /thumbnails_big/ (WebP previews 75, 320 and 640 pixels wide, or the 480-pixel MP4 preview
// for a video extension) and /media/video/ (the same, or the movie of a live-photo bundle for
// "ID_video.EXT").
//
// They act for the request's user without refusing a request that has none: without a valid
// token the user is -1, whose assets never exist. One slot of previewCh (shared with the native
// preview route) is held from the look-up until the reply has been written.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <minizip/unzip.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asset/lookup.h"
#include "common/asset/paths.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/files.h"
#include "common/httpd/fileserver.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/strings.h"
#include "handler/cors.h"
#include "handler/handler.h"
#include "handler/libre.h"

namespace dirod::handler {

using common::Error;

namespace {

constexpr int kWebpExtID = 12;
constexpr int kMp4ExtID = 4;
constexpr uint64_t kVideoPreviewWidth = 480;
constexpr std::string_view kLiveVideoSuffix = "_video";

// Gives a previewCh slot back when the request is done with it.
struct slotRelease {
  sync::Semaphore& s;
  ~slotRelease() { s.Release(); }
};

Error zipError(int rc) {
  if (rc == UNZ_BADZIPFILE || rc == UNZ_END_OF_LIST_OF_FILE) {
    return Error::New("zip: not a valid zip file");
  }
  if (rc == UNZ_CRCERROR) return Error::New("zip: checksum error");
  return common::Errorf("zip: read error %d", rc);
}

// An open archive, closed on every way out.
struct zipFile {
  unzFile z = nullptr;
  ~zipFile() {
    if (z != nullptr) unzClose(z);
  }
};

std::string_view lastExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// A file opened for sending: a preview that was there already.
struct openPreview {
  common::File file;
  struct stat st {};
};

// `path` opened when it is a non-empty regular file (not following a link as its last element).
std::optional<openPreview> openExisting(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  openPreview out{common::File(fd, path)};
  if (::fstat(fd, &out.st) != 0 || !S_ISREG(out.st.st_mode) || out.st.st_size == 0) {
    return std::nullopt;
  }
  return out;
}

// The preview of the user's asset named by `ref` (getAssetPreviewPath's look-up: one read step,
// the master checked, the preview made when missing), served as a static file. A preview that
// is there already is opened once and sent from that descriptor.
void servePreview(dbx::DB& db, const common::Context& gctx, types::PreviewRunner* runner,
                  uint32_t dirPerm, ResponseWriter& w, const Request& r, int64_t userID, int kind,
                  std::string_view ref, uint64_t width, types::AssetIDType idType) {
  asset::AssetPath files;
  int64_t id = 0;
  bool encrypted = false;
  Error err = db.InRead(gctx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto found = asset::NormalizeAssetID(tx, userID, ref, idType);
    if (!found) return found.error();
    id = found->ID;
    encrypted = found->ExtID == ext::kEncryptedExtID;
    if (encrypted) return Error();
    auto row = asset::FindAssetPath(tx, userID, found->ID);
    if (!row) return row.error();
    files = std::move(*row);
    return Error();
  });
  if (err.IsNone() && encrypted) err = common::ErrNotImplementedFormat;  // no previews of this kind
  if (err.IsNone()) err = asset::CheckMasterExists(id, files.MasterPath);
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  std::optional<openPreview> cached;
  auto path = asset::MakeAssetPreview(gctx, files, width, 0, kind, runner, dirPerm,
                                      [&cached](const std::string& p) {
                                        cached = openExisting(p);
                                        return cached.has_value();
                                      });
  if (!path) {
    common::WriteError(w, path.error());
    return;
  }
  auto extID = ext::GetExtID(ext::LowerExt(*path));
  const std::string_view type = ContentTypeForExtID(extID ? *extID : -1);
  if (!cached) {
    httpd::ServeFile(w, r, *path, type, httpd::FollowLinks::kNo);
    return;
  }
  using Clock = std::chrono::system_clock;
  const auto modTime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(cached->st.st_mtim.tv_sec) +
      std::chrono::nanoseconds(cached->st.st_mtim.tv_nsec)));
  httpd::ServeContent(w, r, type, cached->file.Fd(), static_cast<int64_t>(cached->st.st_size),
                      modTime);
}

}  // namespace

void Handler::getThumbnailSmall(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  getThumbnail(w, r, 75);
}

void Handler::getThumbnailMedian(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  getThumbnail(w, r, 320);
}

void Handler::getThumbnailBig(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  getThumbnail(w, r, 640);
}

void Handler::getThumbnail(ResponseWriter& w, Request& r, uint64_t width) {
  const auth::Identity& me = IdentityOf(w);
  const int64_t userID = me.IsUser() ? me.UserID() : -1;
  if (me.IsUser()) {
    if (Error err = homeDiskError(me.UserName()); err.Failed()) {
      common::WriteError(w, err);
      return;
    }
  }
  if (!previewCh.Acquire(r.Context())) return;  // the request ended while it waited
  slotRelease slot{previewCh};
  // A reader that stops reading gives its slot back within this wait.
  w.SetWriteTimeout(
      std::chrono::duration_cast<std::chrono::milliseconds>(conf.Waits.MediaWriteIdle));

  const std::string& assetID = r.Var("assetID");
  const std::vector<std::string_view> parts = common::Split(assetID, '.');
  int kind = kWebpExtID;
  if (parts.size() >= 2) {
    if (std::string_view first = parts[0]; first.ends_with(kLiveVideoSuffix)) {
      auto id = common::Atoi(first.substr(0, first.size() - kLiveVideoSuffix.size()));
      if (!id) {
        common::WriteError(w, id.error());
        return;
      }
      getThumbnailLivePhoto(w, userID, *id);
      return;
    }
    if (isLibreVideoExt(parts[1])) {
      kind = kMp4ExtID;
      width = kVideoPreviewWidth;
    }
  }
  const bool byHash = assetID.size() == 40;
  servePreview(*db, gCtx, previewRunner.get(), conf.FolderPerm, w, r, userID, kind,
               byHash || parts.empty() ? std::string_view(assetID) : parts[0], width,
               byHash ? types::AssetIDTypeHash : types::AssetIDTypeName);
}

void Handler::getThumbnailLivePhoto(ResponseWriter& w, int64_t userID, int64_t assetID) {
  auto paths = asset::GetAssetMasterPreviewPath(gCtx, *db, userID, assetID, 0, 0, std::nullopt,
                                                previewRunner.get(), conf.FolderPerm);
  if (!paths) {
    common::WriteError(w, paths.error());
    return;
  }
  zipFile zip;
  zip.z = unzOpen64(paths->MasterPath.c_str());
  if (zip.z == nullptr) {
    common::WriteError(w, Error::New("zip: not a valid zip file"));
    return;
  }
  // The first member whose name ends in ".mov" or ".mp4", in archive order.
  std::vector<std::string> names;
  bool found = false;
  for (int rc = unzGoToFirstFile(zip.z); rc == UNZ_OK; rc = unzGoToNextFile(zip.z)) {
    unz_file_info64 info{};
    char name[4096];
    if (int e = unzGetCurrentFileInfo64(zip.z, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        e != UNZ_OK) {
      common::WriteError(w, zipError(e));
      return;
    }
    names.emplace_back(name);
    const std::string_view e = lastExt(names.back());
    if (e == ".mov" || e == ".mp4") {
      found = true;
      break;
    }
  }
  if (!found) {
    common::WriteError(w, common::Errorf("invalid live photo, no video file found: [%s]",
                                         fmt::format("{}", fmt::join(names, " "))));
    return;
  }
  if (int rc = unzOpenCurrentFile(zip.z); rc != UNZ_OK) {
    common::WriteError(w, zipError(rc));
    return;
  }
  std::vector<char> buf(64 * 1024);
  bool sent = false;
  for (;;) {
    const int n = unzReadCurrentFile(zip.z, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      unzCloseCurrentFile(zip.z);
      if (!sent) {
        common::WriteError(w, zipError(n));
        return;
      }
      // Part of the movie is out: the connection is closed so that the client never takes a
      // cut movie for a whole one.
      logger::Std().Warnf("live photo movie of asset %d: %s", assetID, zipError(n).Text());
      w.Abort();
      return;
    }
    if (n == 0) break;
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;  // client gone
    sent = true;
  }
  if (int rc = unzCloseCurrentFile(zip.z); rc != UNZ_OK) {
    if (!sent) {
      common::WriteError(w, zipError(rc));
      return;
    }
    logger::Std().Warnf("live photo movie of asset %d: %s", assetID, zipError(rc).Text());
    w.Abort();
  }
}

}  // namespace dirod::handler
