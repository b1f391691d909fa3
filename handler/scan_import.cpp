// The import of scanned files: by request (the files a user picked from the last scan result)
// and at once (every file of a folder as the walk finds it, with an import log); one file at a
// time moved into the dated master tree, or left where it lies and found through its import
// album; and the later move of such a file into the store.
//
// What may be imported: an import at once walks only a root that resolves inside the mount
// directory and outside every home, backup folder and the base directory; an import by request
// names files of the last scan result with their SHA-1, and each is imported only when it is
// still a regular file whose real folder lies in those bounds.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>

#include "common/album/album.h"
#include "common/asset/journal.h"
#include "common/asset/memdb.h"
#include "common/asset/paths.h"
#include "common/asset/store.h"
#include "common/dbx/dbx.h"
#include "common/dirs.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/files.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/scan/scan.h"
#include "common/scope.h"
#include "common/user/user.h"
#include "handler/handler.h"
#include "handler/scan_internal.h"

namespace dirod::handler {

using common::Error;
using common::Result;

namespace {

constexpr std::string_view kImportAlbumDescription = "auto generated during import";
constexpr std::string_view kSelectImportedAsset =
    "SELECT id, year, month, day, ext_id, status FROM asset WHERE user_id = ? AND hash = ?";
constexpr std::string_view kClearOutsideBit =
    "UPDATE asset SET status = status & ~1 WHERE id = ? AND user_id = ? AND status & 1 = 1";

std::string dirName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The node with its field names, for the import log.
std::string nodeText(const scan::File& f) {
  return fmt::format("&{{Name:{} Flag:{} SHA1:{} CreateTime:{}}}", f.Name, f.Flag,
                     f.SHA1 ? *f.SHA1 : std::string("<nil>"),
                     common::FormatRFC3339Nano(f.CreateTime));
}

// The import log of an import at once: written by the walk's reporting thread and the import
// task, a line at a time.
class ImportLog {
 public:
  explicit ImportLog(common::File f) : f_(std::move(f)) {}
  void Write(std::string_view text) EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    if (f_.IsOpen()) (void)f_.Write(text);
  }
  void Close() EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    (void)f_.Close();
  }

 private:
  common::Mutex mu_;
  common::File f_ GUARDED_BY(mu_);
};

// The path of every file node of a scanned tree (the root's Name joined with each name below
// it) with its SHA-1.
void collectScanned(const scan::File& n, const std::string& path,
                    std::map<std::string, std::string>& out) {
  if (!n.IsDir()) {
    if (n.SHA1) out[path] = *n.SHA1;
    return;
  }
  for (const auto& c : n.Children) collectScanned(*c, common::PathJoin(path, c->Name), out);
}

// Every file node of the request names a file of the scan result with its SHA-1.
bool requestMatches(const scan::File& n, const std::map<std::string, std::string>& scanned) {
  if (n.IsDir()) {
    for (const auto& c : n.Children) {
      if (!requestMatches(*c, scanned)) return false;
    }
    return true;
  }
  auto it = scanned.find(n.Path());
  return it != scanned.end() && n.SHA1 && *n.SHA1 == it->second;
}

Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return common::SysError("open", path, errno);
  common::File file(fd, path);
  std::string text;
  char buf[65536];
  for (;;) {
    auto n = file.Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    text.append(buf, *n);
  }
  return text;
}

}  // namespace

// ---- one node -------------------------------------------------------------------------------

Result<std::string> Handler::importScannedAssets(const ImportJob& job, scan::File& node) {
  // 1. A folder: each child in order; a folder never fails.
  if (node.IsDir()) {
    for (auto& c : node.Children) {
      auto r = importScannedAssets(job, *c);
      if (!r) logger::Std().Warnf("import directory %s: %s", c->Path(), r.error().Text());
    }
    return std::string();
  }
  const std::string path = node.Path();
  // 2.-5. The hash, the kind, the extension id.
  if (!node.SHA1 || node.SHA1->empty()) return common::Errorf("%s has empty SHA", path);
  const std::string extText = ext::LowerExt(node.Name);
  if (!job.video && ext::IsVideoFile(extText)) return std::string();
  auto extID = ext::GetExtID(extText);
  if (!extID) return common::Wrapf(extID.error(), "while import %s", path);
  // 6. An earlier import.
  std::optional<bool> imported;
  {
    common::MutexLock lock(scanMarkMu_);
    imported = node.IsImported();
  }
  if (imported) {
    if (*imported == job.move) return std::string();
    if (job.move) return convertImportedAsset(job, node, *extID);
    logger::Std().Infof("require link %s, but already moved", path);
    return std::string();
  }
  // 7. Already stored.
  if (memdb) {
    auto g = memdb->Lock();
    if (memdb->ExistByHash(g, job.userID, *node.SHA1)) return std::string();
  }
  // A requested file must still be a regular file inside the allowed folders.
  if (job.checkFiles) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return common::ErrBadRequest;
    if (Error e = checkAllowedFolder(dirName(path), job.mountDir, job.excluded); e.Failed())
      return e;
  }
  // 8. The asset.
  types::Asset a;
  asset::CreatedAsset created;
  Error err = asset::InQueryWithFiles(
      *db, gCtx, [&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
        a = types::Asset();
        a.Hash = *node.SHA1;
        a.Date = node.CreateTime;
        auto c = asset::CreateAsset(tx, files, job.userID, job.deviceID, *extID, path, "", a,
                                    conf.FolderPerm, job.move);
        if (!c) return c.error();
        created = std::move(*c);
        return Error();
      });
  if (err.Failed()) {
    if (err.Text().find(common::ErrDuplicate.Text()) != std::string::npos) return std::string();
    return err;
  }
  // 9.-10. Marked, and in the index.
  {
    common::MutexLock lock(scanMarkMu_);
    node.SetImported(job.move);
  }
  if (memdb) {
    const common::Time& t = node.CreateTime;
    auto g = memdb->Lock();
    if (memdb->Insert(g, a, job.userID, t.Year(), t.Month(), t.Day()).IsNone() && !job.move) {
      (void)memdb->UpdateStatus(g, job.userID, t.Year(), t.Month(), t.Day(), a.Name,
                                types::AssetStatusValue(types::AssetStatusExternal));
    }
  }
  // 11. The import album.
  if (Error e = addImportedAssetInAlbum(job.userID, node, a); e.Failed()) {
    logger::Std().Warnf("unable add into import album %s: %s", nodeText(node), e.Text());
  }
  // 12.-14. Where the file is now, and its previews.
  const std::string current = job.move ? created.StoredPath : path;
  const std::string storedName = baseName(created.StoredPath);
  if (!job.previewRoot.empty()) {
    copyScanPreview(node, current, storedName, created.PreviewDir, job.previewRoot);
  } else {
    const std::string prefix = job.move ? std::string() : std::string(ext::TrimExt(storedName));
    previewRunner->Generate(current, created.PreviewDir, prefix, "." + extText,
                            {.webp = !conf.UseJpg});
  }
  return current;
}

// A file imported where it lies, asked again with moving: it moves into the master tree, and
// its row leaves the "outside the store" state in the same step. Only while the row still has
// that state, and never over a file at the master path: a symbolic link there is the source (as
// older imports left it), else the import album gives the source.
Result<std::string> Handler::convertImportedAsset(const ImportJob& job, const scan::File& node,
                                                  int) {
  const std::string& sha = *node.SHA1;
  int64_t id = 0;
  int y = 0, m = 0, d = 0, extID = 0;
  int64_t status = 0;
  std::string name;
  bool moved = false;
  Error err = asset::InQueryWithFiles(
      *db, gCtx, [&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) -> Error {
        moved = false;
        auto home = user::GetHomedir(tx, job.userID);
        if (!home) return home.error();
        if (Error e =
                tx.QueryRow(kSelectImportedAsset, job.userID, sha).Scan(id, y, m, d, extID, status);
            e.Failed()) {
          return e;
        }
        if ((status & types::AssetStatusValue(types::AssetStatusExternal)) == 0) return Error();
        auto assetName = ext::MkAssetNameByID(id, extID);
        if (!assetName) return assetName.error();
        name = *assetName;
        const std::string dir =
            common::NormalDatedDirName(common::GetUserPhotoDir(*home).first, y, m, d);
        const std::string master =
            common::PathJoin(dir, fmt::format("{}{:02}{:02}_{}", y, m, d, name));
        struct stat st {};
        if (::lstat(master.c_str(), &st) == 0) {
          if (!S_ISLNK(st.st_mode)) return common::Errorf("%s already exists", master);
          if (Error e =
                  asset::MoveAsset(tx, files, job.userID, sha, node.CreateTime, conf.FolderPerm);
              e.Failed()) {
            return e;
          }
        } else if (errno != ENOENT) {
          return common::SysError("lstat", master, errno);
        } else {
          auto src = album::GetImportMasterPath(tx, job.userID, id);
          if (!src) return src.error();
          if (Error e = common::MkdirAll(dir, conf.FolderPerm); e.Failed()) return e;
          files.BelongsTo(asset::RowCheck::Holds(id, job.userID, sha, y, m, d));
          if (Error e = asset::moveAsset(files, *src, master, node.CreateTime); e.Failed())
            return e;
        }
        auto res = tx.Exec(kClearOutsideBit, id, job.userID);
        if (!res) return res.error();
        moved = true;
        return Error();
      });
  if (err.Failed()) return err;
  if (moved && memdb) {
    auto g = memdb->Lock();
    (void)memdb->UpdateStatus(
        g, job.userID, y, m, d, name,
        static_cast<int>(status) & ~types::AssetStatusValue(types::AssetStatusExternal));
  }
  return node.Path();
}

Error Handler::addImportedAssetInAlbum(int64_t userID, const scan::File& node,
                                       const types::Asset& a) {
  const std::string path = node.Path();
  const std::string title = dirName(path);
  auto assetID = asset::ParseAssetID(a.Name);
  if (!assetID) return assetID.error();
  return db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    int64_t albumID = 0;
    auto found = album::IsUserAlbumExist(tx, userID, title);
    if (found) {
      albumID = *found;
    } else if (common::IsErrNoRows(found.error())) {
      album::Album al;
      al.Title = title;
      al.Description = std::string(kImportAlbumDescription);
      al.Author = std::string(album::kImportAuthor);
      auto created = album::CreateAlbum(tx, userID, al);
      if (!created) return created.error();
      albumID = *created;
    } else {
      return found.error();
    }
    Error in = album::IsAssetInAlbum(tx, albumID, *assetID);
    if (in.IsNone()) return Error();
    if (!common::IsErrNoRows(in)) return in;
    return album::AddAssets(tx, albumID, {{*assetID, baseName(path)}});
  });
}

void Handler::copyScanPreview(const scan::File& node, const std::string& currentPath,
                              const std::string& storedName, const std::string& previewDir,
                              const std::string& previewRoot) {
  const common::Time& t = node.CreateTime;
  const std::string srcDir = common::NormalDatedDirName(previewRoot, t.Year(), t.Month(), t.Day());
  const std::string dstPrefix(ext::TrimExt(storedName));
  // The extension in lower case, as the scan's preview task named them.
  const std::string e = lowerDotExt(currentPath);
  if (Error err = previewRunner->Copy(currentPath, srcDir, *node.SHA1, previewDir, dstPrefix, e,
                                      false, conf.FolderPerm);
      err.Failed()) {
    logger::Std().Warnf("copy jpg preview got: %s", err.Text());
  }
  if (Error err = previewRunner->Copy(currentPath, srcDir, *node.SHA1, previewDir, dstPrefix, e,
                                      true, conf.FolderPerm);
      err.Failed()) {
    logger::Std().Warnf("copy webp preview got: %s", err.Text());
  }
}

// ---- import by request ----------------------------------------------------------------------

void Handler::scanImport(ResponseWriter& w, Request& r) {
  // 2. The name, decoded once more; never the scan result's own file.
  auto name = httpd::UnescapePath(r.Var("name"));
  if (!name) {
    common::WriteError(w, name.error());
    return;
  }
  const std::string stored = scanFileName(*name);
  if (name->find('\0') != std::string::npos || stored == "scan_result" || stored == "scan") {
    common::WriteError(w, common::ErrBadRequest);
    return;
  }
  // 3. The last scan.
  auto resultPath = checkScanResult();
  if (!resultPath) {
    common::WriteError(w, resultPath.error());
    return;
  }
  // 4.-6. The body, kept as received, then read as a tree.
  auto body = httpd::ReadAll(r);
  if (!body) {
    common::WriteError(w, body.error());
    return;
  }
  if (Error e = writeFileNoFollow(getImportFilepath(*name), *body, conf.FilePerm, O_WRONLY);
      e.Failed()) {
    common::WriteError(w, e);
    return;
  }
  auto req = scan::ParseTree(*body, json::kMaxDepth);
  if (!req) {
    common::WriteError(w, req.error());
    return;
  }
  // 7. Every file of the request is a file of the last scan result, with its SHA-1.
  {
    auto text = readWhole(*resultPath);
    auto scanned = text ? scan::ParseTree(*text, scan::kResultFileMaxDepth)
                        : Result<std::unique_ptr<scan::File>>(text.error());
    if (!scanned) {
      common::WriteError(w, common::ErrBadRequest);
      return;
    }
    std::map<std::string, std::string> files;
    collectScanned(**scanned, (*scanned)->Name, files);
    if (!requestMatches(**req, files)) {
      common::WriteError(w, common::ErrBadRequest);
      return;
    }
  }
  // 8.-9. The caller's home and its temporary folder.
  const auth::Identity& me = IdentityOf(w);
  std::string home;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto h = user::GetHomedir(tx, me.UserID());
    if (!h) return h.error();
    home = std::move(*h);
    return Error();
  });
  if (err.IsNone()) err = common::MkdirAll(common::PathJoin(home, ".dirodTemp"), conf.FolderPerm);
  auto excluded = scanIgnoreFolders();
  if (err.IsNone() && !excluded) err = excluded.error();
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  // 10. The scan previews to copy from.
  auto previewRoot = getScanPreviewRoot();
  if (!previewRoot) {
    logger::Std().Errorf("get scan preview root director: %s", previewRoot.error().Text());
  }
  ImportJob job;
  job.userID = me.UserID();
  job.deviceID = me.DeviceID();
  job.previewRoot = common::PathJoin(conf.BaseDir, "var", "scan_preview");
  job.move = r.Query().Get("move") == "1";
  job.video = r.Query().Get("scan-video") == "1";
  job.checkFiles = true;
  job.mountDir = conf.MountDir;
  job.excluded = std::move(*excluded);
  // 11.-12. The import task.
  scanImportResult.Accept();
  std::shared_ptr<scan::File> tree(std::move(*req));
  tasks_.Go("scanImport", [this, tree, job = std::move(job), n = *name] {
    auto res = importScannedAssets(job, *tree);
    if (!res) {
      logger::Std().Errorf("import files: %s", res.error().Text());
      scanImportResult.Finish(res.error());
      return;
    }
    if (Error e = persistScanResult(getImportResultFilepath(n), *tree); e.Failed()) {
      logger::Std().Warnf("persist scan result: %s", e.Text());
    }
    scanImportResult.Finish(Error());
  });
  common::WriteBodyEmpty(w);
}

// ---- import at once -------------------------------------------------------------------------

Error Handler::scanDirImport(int64_t userID, int64_t deviceID, const std::string& root, bool move,
                             bool video, bool exifTime) {
  // 1. The root exists, and lies where imports may come from.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return common::SysError("stat", root, errno);
  auto ignore = scanIgnoreFolders();
  if (!ignore) return ignore.error();
  if (Error e = checkAllowedFolder(root, conf.MountDir, *ignore); e.Failed()) return e;
  // 2.-3. The home and its temporary folder.
  std::string home;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto h = user::GetHomedir(tx, userID);
    if (!h) return h.error();
    home = std::move(*h);
    return Error();
  });
  if (err.Failed()) return err;
  if (Error e = common::MkdirAll(common::PathJoin(home, ".dirodTemp"), conf.FolderPerm); e.Failed())
    return e;
  // 7. var (before any task starts).
  if (Error e = common::MkdirAll(common::PathJoin(conf.BaseDir, "var"), conf.FolderPerm);
      e.Failed())
    return e;
  // 4. The import log; an older one is kept under its date.
  auto logFile = common::BackupAndCreate(common::GetScanImportLogFilename(conf.LogDir, root), true);
  if (!logFile) return logFile.error();
  auto log = std::make_shared<ImportLog>(std::move(*logFile));
  // 5. The import state.
  scanImportResult.Accept();
  // 6. The import task, then 8. the scan task.
  ImportJob job;
  job.userID = userID;
  job.deviceID = deviceID;
  job.move = move;
  job.video = video;
  auto files = std::make_shared<scan::FileQueue>();
  tasks_.Go("scanDirImport", [this, files, log, job = std::move(job)] {
    common::ScopeExit closeLog([&] { log->Close(); });
    auto write = [&](const std::string& line) { log->Write(line + "\n"); };
    int64_t images = 0, videos = 0;
    auto next = std::chrono::steady_clock::now() + kScanProgressEvery;
    for (;;) {
      std::shared_ptr<scan::File> f;
      auto got = files->Recv(&f, next);
      if (got == scan::FileQueue::Got::kTimeout) {
        const scan::Stats s = scanRunner->Snapshot();
        const auto elapsed = common::Time::Now().Sub(scanRunner->Begin());
        const std::string line = fmt::format(
            "IN PROGRESS [elapsed: {} | dir: {}({}), files: {}({})",
            common::DurationString(std::chrono::duration_cast<std::chrono::seconds>(elapsed)),
            s.InProgressMediaDirs() + (images + videos > 0 ? 1 : 0), s.TotalDirs(), images + videos,
            s.TotalFiles());
        logger::Std().Infof("%s", line);
        write(line);
        next = std::chrono::steady_clock::now() + kScanProgressEvery;
        continue;
      }
      if (got == scan::FileQueue::Got::kClosed) {
        scanImportResult.Finish(Error());
        logger::Std().Infof("finish scan from %s to %s", scanTimeText(scanRunner->Begin()),
                            scanTimeText(scanRunner->End()));
        const scan::Stats s = scanRunner->Snapshot();
        const std::string line = fmt::format(
            "FINISH: scanned {} directories, imported {}/{} image/video files, ignore "
            "{} video and {} duplicated files",
            s.TotalDirs(), images, videos, s.TotalIgnoreVideoFiles(), s.TotalDuplicateFiles());
        logger::Std().Infof("%s", line);
        write(line);
        return;
      }
      if (!f) {
        logger::Std().Warnf("received empty scan notification");
        continue;
      }
      const std::string path = f->Path();
      write("start import " + path);
      auto res = importScannedAssets(job, *f);
      if (!res) {
        const std::string line = fmt::format("failed to import scanned asset ({}) : {}",
                                             nodeText(*f), res.error().Text());
        logger::Std().Warnf("%s", line);
        write(line);
      } else if (!res->empty()) {
        write("finish import " + path + " to " + *res);
        if (ext::IsImageFile(path)) {
          ++images;
        } else {
          ++videos;
        }
      } else {
        write(job.video ? "skip because it is existed" : "ignore video");
      }
    }
  });
  startScanTask(userID, root, getImportResultFilepath(root), files,
                {.video = video, .exifTime = exifTime}, std::move(*ignore),
                [log](std::string_view text) { log->Write(text); });
  return {};
}

}  // namespace dirod::handler
