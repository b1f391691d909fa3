// The LibrePhotos web client's timeline and photo views: the day list and one day
// (GET /api/albums/date/{date}/, also /assets/date), the detail of a photo and the hidden,
// favourite and public lists (GET /api/photos/{assetID}/), the three status edits
// (POST /api/photosedit/hide/, /favorite/, /makepublic/) and the download of originals as one
// zip archive (POST /api/photos/download).
//
// The lists come from the in-memory index under its lock, released before the reply is
// written; a detail reads its position in a short read step after that. The download finds
// every master path first (nothing is sent when one fails) and then streams a Deflate archive
// to the reply through libarchive's writer, without seeking and without a temporary file.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/asset/memdb.h"
#include "common/asset/paths.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/strings.h"
#include "common/types/records.h"
#include "handler/cors.h"
#include "handler/handler.h"
#include "handler/libre.h"
#include "handler/request_body.h"

namespace dirod::handler {

using common::Error;

namespace {

// Entries from this size on are written with ZIP64 sizes (4 GiB less a margin for Deflate's
// growth of incompressible input).
constexpr int64_t kZip64From = (int64_t{4} << 30) - (int64_t{64} << 20);

constexpr const char* kAssetPositionSQL = "SELECT latitude, longitude FROM asset WHERE id = ?";

// The index's empty lists are written as [] for the client (see libre.h).
void listItems(types::AssetsByDay& d) {
  if (!d.Assets) d.Assets.emplace();
}

// The detail of an index entry with its position read from the asset row (0 when it cannot be
// read).
assetDetail newAssetDetail(dbx::DB& db, const common::Context& gctx, types::Asset a) {
  assetDetail d{std::move(a), 0, 0};
  auto id = asset::ParseAssetID(d.A.Name);
  Error err = id ? Error() : id.error();
  if (err.IsNone()) {
    double lat = 0, lon = 0;
    err = db.InRead(gctx, [&](const common::Context&, dbx::Tx& tx) {
      return tx.QueryRow(kAssetPositionSQL, *id).Scan(lat, lon);
    });
    if (err.IsNone()) {
      d.Lat = lat;
      d.Lon = lon;
    }
  }
  if (err.Failed()) logger::Std().Warnf("read %s from DB: %s", d.A.Name, err.Text());
  return d;
}

// The archive's way to the reply: a 4096-byte buffer in front of the writer.
struct zipSink {
  ResponseWriter& w;
  std::string buf;
  bool failed = false;

  bool flush() {
    if (!buf.empty() && !w.Write(buf)) failed = true;
    buf.clear();
    return !failed;
  }
  static la_ssize_t write(struct archive*, void* self, const void* data, size_t n) {
    auto* s = static_cast<zipSink*>(self);
    if (s->failed) return -1;  // the reply is cut or gone: nothing more goes out
    const char* p = static_cast<const char*>(data);
    size_t left = n;
    while (left > 0) {
      const size_t take = std::min(left, kBuffer - s->buf.size());
      s->buf.append(p, take);
      p += take;
      left -= take;
      if (s->buf.size() == kBuffer && !s->flush()) return -1;
    }
    return static_cast<la_ssize_t>(n);
  }
  static constexpr size_t kBuffer = 4096;
};

// The archive writer, freed on every way out.
struct zipWriter {
  struct archive* a = archive_write_new();
  ~zipWriter() { archive_write_free(a); }
};

Error archiveError(struct archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return common::Errorf("%s: %s", what, msg != nullptr ? msg : "unknown archive error");
}

// Adds the file at `path` to the archive as an entry named by its last path element (Deflate,
// no modification time). A file that does not exist (any more) is left out without a failure;
// other open failures and a failing entry header are returned. A failure while the file's bytes
// are copied is returned with *partial set: part of the entry may be out already.
Error writeZip(const std::string& path, struct archive* a, bool* partial) {
  logger::Std().Infof("Downloading asset file: %s", path);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return Error();
    return common::Errorf("open %s: %s", path, std::strerror(errno));
  }
  common::File file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::Errorf("stat %s: %s", path, std::strerror(errno));
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_size(entry, st.st_size);
  const int rc = archive_write_header(a, entry);
  archive_entry_free(entry);
  if (rc != ARCHIVE_OK) return archiveError(a, "zip entry header");
  std::vector<char> buf(256 * 1024);
  int64_t copied = 0;
  while (copied < st.st_size) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *partial = true;
      return n < 0 ? common::Errorf("read %s: %s", path, std::strerror(errno))
                   : common::Errorf("read %s: file shrank while copied", path);
    }
    if (archive_write_data(a, buf.data(), static_cast<size_t>(n)) != n) {
      *partial = true;
      return archiveError(a, "zip data");
    }
    copied += n;
  }
  if (archive_write_finish_entry(a) != ARCHIVE_OK) {
    *partial = true;
    return archiveError(a, "zip entry");
  }
  return Error();
}

}  // namespace

void Handler::getAllAssetsByDate(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  if (!conf.UseMemdb || !memdb) {
    common::WriteError(w, common::ErrNotImplementedFormat);
    return;
  }
  const int64_t userID = IdentityOf(w).UserID();
  const std::string& date = r.Var("date");
  if (date == "list") {
    dayPhoto reply;
    {
      auto g = memdb->Lock();
      reply.Results = memdb->ListAssetsCountByDate(g, userID);
    }
    for (auto& d : reply.Results) listItems(d);
    common::WriteBody(w, reply);
    return;
  }
  if (date == "notimestamp") {
    common::WriteBody(w, dayPhoto{});
    return;
  }
  auto day = types::ParseAlbumDateID(date);
  if (!day) {
    common::WriteError(w, day.error());
    return;
  }
  types::AssetsByDay reply;
  {
    auto g = memdb->Lock();
    reply = memdb->ListAssetsByDate(g, userID, day->Year, day->Month, day->Day);
  }
  reply.Incomplete = false;
  listItems(reply);
  common::WriteBody(w, reply);
}

void Handler::getAssetDetail(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  if (!conf.UseMemdb || !memdb) {
    common::WriteError(w, common::ErrNotImplementedFormat);
    return;
  }
  const int64_t userID = IdentityOf(w).UserID();
  const std::string& assetID = r.Var("assetID");
  if (assetID == "notimestamp") {
    common::WriteBody(w, dayPhoto{});
    return;
  }
  int bit = -1;
  if (assetID == "hidden") bit = types::AssetStatusHidden;
  if (assetID == "favorites") bit = types::AssetStatusFavorite;
  if (assetID == "public") bit = types::AssetStatusPublic;
  if (bit >= 0) {
    dayPhoto reply;
    {
      auto g = memdb->Lock();
      reply.Results = memdb->ListAllAssetsByStatus(g, userID, bit);
    }
    for (auto& d : reply.Results) listItems(d);
    common::WriteBody(w, reply);
    return;
  }
  std::string_view idText = std::string_view(assetID).substr(0, assetID.find('.'));
  if (idText.ends_with("_video")) idText.remove_suffix(6);
  auto id = common::Atoi(idText);
  if (!id) {
    common::WriteError(w, id.error());
    return;
  }
  std::optional<types::Asset> found;
  {
    auto g = memdb->Lock();
    found = memdb->ExistByID(g, userID, *id);
  }
  if (!found) {
    common::WriteError(w, common::ErrAssetNotExistForUser);
    return;
  }
  common::WriteBody(w, newAssetDetail(*db, gCtx, std::move(*found)));
}

void Handler::assetUpdateStatusLibre(ResponseWriter& w, int64_t userID, int bit,
                                     const std::vector<std::string>& names, bool set) {
  auto changed = assetUpdateStatus(userID, bit, names, set);
  if (!changed) {
    common::WriteError(w, changed.error());
    return;
  }
  assetUpdateReply reply;
  reply.Results.reserve(changed->size());
  for (types::Asset& a : *changed) reply.Results.push_back(newAssetDetail(*db, gCtx, std::move(a)));
  common::WriteBody(w, reply);
}

void Handler::assetHide(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  if (!conf.UseMemdb || !memdb) {
    common::WriteError(w, common::ErrNotImplementedFormat);
    return;
  }
  types::AssetsEditHidden req;
  if (!DecodeBody(w, r, &req)) return;
  assetUpdateStatusLibre(w, IdentityOf(w).UserID(), types::AssetStatusHidden, req.AssetIDs,
                         req.Hidden);
}

void Handler::assetFavorite(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  if (!conf.UseMemdb || !memdb) {
    common::WriteError(w, common::ErrNotImplementedFormat);
    return;
  }
  types::AssetsEditFavorite req;
  if (!DecodeBody(w, r, &req)) return;
  assetUpdateStatusLibre(w, IdentityOf(w).UserID(), types::AssetStatusFavorite, req.AssetIDs,
                         req.Favorite);
}

void Handler::assetPublic(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  if (!conf.UseMemdb || !memdb) {
    common::WriteError(w, common::ErrNotImplementedFormat);
    return;
  }
  types::AssetsEditPublic req;
  if (!DecodeBody(w, r, &req)) return;
  assetUpdateStatusLibre(w, IdentityOf(w).UserID(), types::AssetStatusPublic, req.AssetIDs,
                         req.Public);
}

void Handler::downloadAssets(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const int64_t userID = IdentityOf(w).UserID();
  types::AssetsDownload req;
  if (!DecodeBody(w, r, &req)) return;

  // 1. Every master path, before any byte of the archive.
  std::vector<std::string> paths;
  paths.reserve(req.AssetIDs.size());
  for (const std::string& name : req.AssetIDs) {
    auto id = asset::ParseAssetID(name);
    Error err = id ? Error() : id.error();
    if (err.IsNone()) {
      auto found = asset::GetAssetMasterPreviewPath(gCtx, *db, userID, *id, 0, 0, std::nullopt,
                                                    previewRunner.get(), conf.FolderPerm);
      if (found) {
        paths.push_back(std::move(found->MasterPath));
        continue;
      }
      err = found.error();
    }
    logger::Std().Warnf("read master paths {[%s]} from DB: %s",
                        fmt::format("{}", fmt::join(req.AssetIDs, " ")), err.Text());
    common::WriteError(w, err);
    return;
  }

  // 2. The archive, streamed.
  w.Header().Set("Content-Type", "application/octet-stream");
  // The sink outlives the writer: freeing an unfinished archive still writes into it.
  zipSink sink{w, {}};
  sink.buf.reserve(zipSink::kBuffer);
  zipWriter zip;
  if (archive_write_set_format_zip(zip.a) != ARCHIVE_OK ||
      archive_write_set_format_option(zip.a, "zip", "compression", "deflate") != ARCHIVE_OK) {
    common::WriteError(w, archiveError(zip.a, "zip writer"));
    return;
  }
  // Deflate may grow incompressible bytes a little: with an entry near 4 GiB, every entry takes
  // ZIP64 sizes from the start, so that no size can overflow its 32-bit field. (Archives past
  // 4 GiB get their ZIP64 end records either way.)
  if (std::any_of(paths.begin(), paths.end(), [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && st.st_size >= kZip64From;
      })) {
    (void)archive_write_set_format_option(zip.a, "zip", "zip64", "1");
  }
  archive_write_set_bytes_per_block(zip.a, 0);
  archive_write_set_bytes_in_last_block(zip.a, 1);
  if (archive_write_open2(zip.a, &sink, nullptr, zipSink::write, nullptr, nullptr) != ARCHIVE_OK) {
    common::WriteError(w, archiveError(zip.a, "zip writer"));
    return;
  }
  for (const std::string& path : paths) {
    bool partial = false;
    if (Error err = writeZip(path, zip.a, &partial); err.Failed()) {
      if (sink.failed) return;  // the client has gone
      logger::Std().Warnf("compress master file %s: %s", path, err.Text());
      if (partial) {
        // A cut entry: the connection is closed so that the archive never looks complete.
        sink.failed = true;
        w.Abort();
        return;
      }
    }
  }
  if (archive_write_close(zip.a) != ARCHIVE_OK) {
    logger::Std().Warnf("finish zip archive: %s", archiveError(zip.a, "zip close").Text());
    sink.failed = true;
    w.Abort();
    return;
  }
  if (!sink.flush()) return;
  w.Flush();
}

}  // namespace dirod::handler
