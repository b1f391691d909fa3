// The folder scan routes: the scan request, the scan result, the import log, the stored import
// request, the scan previews; the scan-only run with its preview task, and the scan task that
// every scan runs.
//
// Every set-up step of a scan (folders, the user list, the import log) runs on the request's
// thread before any task starts, so a failed set-up leaves no task behind; the scan task closes
// the file queue on every way out, so its consumer always ends. The tasks belong to the
// Handler's task group and stop with the daemon: the walk stops between files.
#include "common/scan/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/asset/memdb.h"
#include "common/dbx/dbx.h"
#include "common/dirs.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/files.h"
#include "common/httpd/fileserver.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/scope.h"
#include "common/strings.h"
#include "common/user/user.h"
#include "handler/handler.h"
#include "handler/scan_internal.h"

namespace dirod::handler {

using common::Error;
using common::Result;

// ---- the import state -----------------------------------------------------------------------

void ImportState::Accept() {
  common::MutexLock lock(mu_);
  // A zero End marks the import as still running: getScanImportResult answers ErrScanInProgress
  // until Finish sets it. The error of the previous import is cleared in the same step.
  v_ = View{Error(), common::Time::Now(), common::Time()};
}

// End and Err change under one lock, so a reader that finds End set also finds the error belonging
// to that import.
void ImportState::Finish(Error err) {
  common::MutexLock lock(mu_);
  v_.End = common::Time::Now();
  v_.Err = std::move(err);
}

// Returns a copy taken under the lock, so the caller can test End and Err without holding it.
ImportState::View ImportState::Get() {
  common::MutexLock lock(mu_);
  return v_;
}

// ---- shared helpers -------------------------------------------------------------------------

std::string scanTimeText(const common::Time& t) {
  // Fields are zero-padded to a fixed width: 5 March 2024, 7:08:09 gives 2024-03-05T07:08:09Z.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.Year(), t.Month(), t.Day(), t.Hour(),
                     t.Minute(), t.Second());
}

// Turns a path into a single file name, so that a scan root can name a file directly in var:
// "/mnt/photos" becomes "_mnt_photos".
std::string scanFileName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/') c = '_';
  }
  return out;
}

// "CLIP.MOV" gives ".mov". A name without an extension gives an empty string rather than a lone
// dot.
std::string lowerDotExt(std::string_view name) {
  std::string e = ext::LowerExt(name);
  return e.empty() ? std::string() : "." + e;
}

// Resolves symbolic links and ".." through the file system, so the path must exist; a missing one
// is an error.
Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return common::SysError("realpath", path, errno);
  return std::string(buf);
}

bool isInside(const std::string& path, const std::string& folder) {
  // Without this test an empty folder would match any absolute path, because the character after
  // the zero-length prefix is '/'.
  if (folder.empty()) return false;
  // The root needs its own case: for "/home" the character after the prefix "/" is 'h', so the
  // test below would say no.
  if (folder == "/") return true;
  // The character after the prefix must be a slash: "/mnt/ab" starts with "/mnt/a" but is not
  // inside it, while "/mnt/a/b" is.
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// Compares resolved paths on both sides, so a link inside the mount that leads elsewhere is judged
// by its target. A path that contains an excluded folder still passes; scanDirImport therefore
// hands the same list to the walk as folders to ignore.
Error checkAllowedFolder(const std::string& path, const std::string& mountDir,
                         const std::vector<std::string>& excluded) {
  auto real = realPath(path);
  if (!real) return common::ErrBadRequest;
  auto mount = realPath(mountDir);
  // A mount directory that cannot be resolved refuses the request instead of lifting the bound.
  if (!mount || !isInside(*real, *mount)) return common::ErrBadRequest;
  for (const std::string& e : excluded) {
    if (e.empty()) continue;
    auto ex = realPath(e);
    // An excluded folder that does not resolve is passed over, so a user's missing backup folder
    // does not block imports.
    if (ex && isInside(*real, *ex)) return common::ErrBadRequest;
  }
  return {};
}

// The caller's flags supply the access mode. O_NOFOLLOW makes the open fail when the last
// component is a symbolic link, so the write cannot land on a link's target; links in the parent
// folders are still followed.
Error writeFileNoFollow(const std::string& path, std::string_view data, mode_t perm, int flags) {
  int fd = ::open(path.c_str(), flags | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return common::SysError("open", path, errno);
  common::File f(fd, path);
  if (Error e = f.Write(data); e.Failed()) return e;
  (void)f.Close();
  return {};
}

namespace {

// The content type of a file served by the scan routes.
std::string_view scanContentType(std::string_view path) {
  const std::string e = ext::LowerExt(path);
  if (e == "json") return "application/json";
  if (e == "log") return "text/plain; charset=utf-8";
  if (e == "jpg") return "image/jpeg";
  if (e == "png") return "image/png";
  if (e == "webp") return "image/webp";
  if (e == "mp4") return "video/mp4";
  return "application/octet-stream";
}

// A path handed to the system as a C string ends at its first NUL, so the file opened would differ
// from the name that was checked.
bool hasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Accepts exactly 40 hex digits in either case. That leaves no room for a slash or a dot, so the
// text can be used as one path component.
bool isHex40(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- files in var ---------------------------------------------------------------------------

Result<std::string> Handler::getScanPreviewRoot() {
  // Creates the folder when it is missing, so readers and writers of previews can both start here.
  std::string root = common::PathJoin(conf.BaseDir, "var", "scan_preview");
  if (Error e = common::MkdirAll(root, 0750); e.Failed()) return e;
  return root;
}

std::string Handler::getScanResultFilepath() const {
  return common::PathJoin(conf.BaseDir, "var", "scan_result.json");
}

std::string Handler::getImportFilepath(const std::string& name) const {
  return common::PathJoin(conf.BaseDir, "var", scanFileName(name) + ".json");
}

// The name "scan" would give scan_result.json, the scan's own result file; scanImport refuses that
// name for this reason.
std::string Handler::getImportResultFilepath(const std::string& name) const {
  return common::PathJoin(conf.BaseDir, "var", scanFileName(name) + "_result.json");
}

// The order matters: a scan's error is looked at after its end is known, so a running scan is
// reported as in progress.
Result<std::string> Handler::checkScanResult() {
  if (scanRunner->End().IsZero()) return common::ErrScanInProgress;
  if (Error e = scanRunner->Err(); e.Failed()) return e;
  return getScanResultFilepath();
}

Error Handler::persistScanResult(const std::string& path, const scan::File& root) {
  std::string text;
  {
    // The import task sets import marks on nodes under this same mutex, possibly in the tree being
    // written here. Holding it while marshalling keeps the marks from changing midway; the file is
    // written after it is released.
    common::MutexLock lock(scanMarkMu_);
    auto compact = json::Marshal(root);
    if (!compact) return compact.error();
    text = json::Indent(*compact, "", " ");
  }
  text.push_back('\n');
  return writeFileNoFollow(path, text, 0666, O_RDWR);
}

// Collects the home and backup folders of users other than bots, plus the base directory. Walks
// use the list to skip folders, and the import checks use it to refuse paths.
Result<std::vector<std::string>> Handler::scanIgnoreFolders() {
  std::vector<std::string> out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto users = user::ListUsers(tx);
    if (!users) return users.error();
    for (const auto& u : users->Users) {
      if (u.IsBotUser()) continue;
      out.push_back(u.HomeDir);
      if (!u.BackupDir.empty()) out.push_back(u.BackupDir);
    }
    return Error();
  });
  if (err.Failed()) return err;
  // The base directory holds var with the scan previews, which a walk would otherwise pick up as
  // new pictures.
  out.push_back(conf.BaseDir);
  return out;
}

// ---- the scan task --------------------------------------------------------------------------

void Handler::startScanTask(int64_t userID, const std::string& root, const std::string& resultFile,
                            std::shared_ptr<scan::FileQueue> files, ScanTaskOptions opts,
                            std::vector<std::string> ignore,
                            std::function<void(std::string_view)> logWriter) {
  scan::Config cfg;
  cfg.RootFolderName = root;
  cfg.NoExifAnalysis = !opts.exifTime;
  cfg.IgnoreVideo = !opts.video;
  cfg.IgnoreFolders = std::move(ignore);
  cfg.Logger = std::move(logWriter);
  // scanDirOnly passes 0 and gets no duplicate test, so its scan is not tied to one user's stored
  // assets. An import passes its user and asks by hash, first in the in-memory index when there is
  // one, else in the database.
  if (userID != 0) {
    cfg.HashExist = [this, userID](const std::string& sha) {
      if (memdb) {
        auto g = memdb->Lock();
        return memdb->ExistByHash(g, userID, sha).has_value();
      }
      bool found = false;
      Error err = db->InRead(gCtx, [&](const common::Context&, dbx::Tx& tx) {
        int64_t id = 0;
        Error e = tx.QueryRow("SELECT id FROM asset WHERE user_id = ? AND hash = ?", userID, sha)
                      .Scan(id);
        // A missing row is an ordinary answer, so the query's error goes into found and the read
        // itself succeeds. Failures count as "not stored"; an import still meets the duplicate
        // check when the asset is created.
        found = e.IsNone();
        return Error();
      });
      return err.IsNone() && found;
    };
  }
  tasks_.Go("scan", [this, cfg = std::move(cfg), files, resultFile, root] {
    // Runs when the lambda ends, after the result is persisted or the error is set. A consumer
    // that sees the queue closed can therefore rely on that step being over.
    common::ScopeExit closeQueue([&] { files->Close(); });
    auto tree = scanRunner->Start(gCtx, cfg, files.get());
    if (!tree) {
      // Recorded before the queue closes, so that checkScanResult returns this error instead of a
      // result path.
      scanRunner->SetErr(tree.error());
      logger::Std().Errorf("failed to scan %s staring from %s: %s", root,
                           scanTimeText(scanRunner->Begin()), tree.error().Text());
      return;
    }
    if (Error e = persistScanResult(resultFile, **tree); e.Failed()) {
      logger::Std().Warnf("persist scan result: %s", e.Text());
    }
  });
}

// ---- scan only ------------------------------------------------------------------------------

void Handler::scanPreviewTask(const std::shared_ptr<scan::FileQueue>& files,
                              const std::string& previewRoot) {
  for (;;) {
    std::shared_ptr<scan::File> f;
    // The deadline restarts with each receive, so a progress line appears after a full interval
    // without a file, not at a fixed rate.
    auto got = files->Recv(&f, std::chrono::steady_clock::now() + kScanProgressEvery);
    if (got == scan::FileQueue::Got::kTimeout) {
      logger::Std().Infof("IN PROGRESS: scanned %d directories",
                          scanRunner->Snapshot().TotalDirs());
      continue;
    }
    if (got == scan::FileQueue::Got::kClosed) {
      logger::Std().Infof("FINISH: scanned %d directories", scanRunner->Snapshot().TotalDirs());
      return;
    }
    // SHA1 is optional and names the preview, so a node without it cannot be processed and is
    // skipped.
    if (!f || !f->SHA1) {
      logger::Std().Warnf("received empty scan notification");
      continue;
    }
    const common::Time& t = f->CreateTime;
    // The day folder and the SHA-1 form the preview's location. getScanPreview and copyScanPreview
    // rebuild it from the same parts, so a change here must be made there too.
    const std::string day = common::NormalDatedDirName(previewRoot, t.Year(), t.Month(), t.Day());
    // The extension in lower case, so that CLIP.MOV gets its clip too.
    previewRunner->Generate(f->Path(), day, *f->SHA1, lowerDotExt(f->Name), {.webp = !conf.UseJpg});
  }
}

Error Handler::scanDirOnly() {
  // 1. The preview root.
  auto previewRoot = getScanPreviewRoot();
  if (!previewRoot) {
    logger::Std().Errorf("failed to get scan preview root dir: %s", previewRoot.error().Text());
    return previewRoot.error();
  }
  // 3. var; then the ignored folders, before any task starts.
  if (Error e = common::MkdirAll(common::PathJoin(conf.BaseDir, "var"), conf.FolderPerm);
      e.Failed())
    return e;
  auto ignore = scanIgnoreFolders();
  if (!ignore) return ignore.error();
  // 2. The preview task, then the scan task.
  auto files = std::make_shared<scan::FileQueue>();
  // Both tasks share ownership of the queue, so it outlives this call and whichever task ends
  // first.
  tasks_.Go("scanPreview", [this, files, root = *previewRoot] { scanPreviewTask(files, root); });
  startScanTask(0, conf.MountDir, getScanResultFilepath(), files, {.video = true},
                std::move(*ignore), nullptr);
  return {};
}

// ---- routes ---------------------------------------------------------------------------------

void Handler::scan(ResponseWriter& w, Request& r) {
  // 2. One scan at a time: the test and the reservation are one step.
  if (!scanRunner->TryReserve()) {
    common::WriteError(w, common::ErrScanInProgress);
    return;
  }
  // Every early return below gives the reservation back; without this a refused request would
  // block later scans.
  common::ScopeExit release([&] { scanRunner->CancelReservation(); });
  const httpd::Values& q = r.Query();
  // 3. The root folder.
  std::string root = conf.MountDir;
  if (std::string p = q.Get("path"); !p.empty()) {
    auto decoded = httpd::QueryUnescape(p);
    if (!decoded) {
      common::WriteError(w, decoded.error());
      return;
    }
    root = std::move(*decoded);
  }
  const bool importAtOnce = q.Get("import") == "1";
  // The root matters to the import alone: scanDirOnly walks the mount directory whatever path was
  // given.
  if (importAtOnce && hasNUL(root)) {
    common::WriteError(w, common::ErrBadRequest);
    return;
  }
  // Cleaning gives one spelling per folder: "/mnt/a/" and "/mnt/a" lead to the same log and result
  // names, and getScanLog cleans its path likewise to find the log.
  root = common::PathClean(root);
  // 4.-5. An import at once or a scan only.
  Error err;
  if (importAtOnce) {
    const auth::Identity& me = IdentityOf(w);
    err = scanDirImport(me.UserID(), me.DeviceID(), root, q.Get("move") == "1",
                        q.Get("scan-video") == "1", q.Get("exif-time") == "1");
  } else {
    err = scanDirOnly();
  }
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  release.Release();  // the scan task holds it now
  common::WriteBodyEmpty(w);
}

void Handler::getScanResult(ResponseWriter& w, Request& r) {
  auto path = checkScanResult();
  if (!path) {
    common::WriteError(w, path.error());
    return;
  }
  httpd::ServeFile(w, r, *path, scanContentType(*path), httpd::FollowLinks::kNo);
}

void Handler::getScanLog(ResponseWriter& w, Request& r) {
  auto decoded = httpd::QueryUnescape(r.Query().Get("path"));
  if (!decoded) {
    common::WriteError(w, decoded.error());
    return;
  }
  if (hasNUL(*decoded)) {
    common::WriteError(w, common::ErrBadRequest);
    return;
  }
  // Built from the cleaned root just as scanDirImport builds it, so the caller asks with the
  // folder that was imported.
  const std::string file =
      common::GetScanImportLogFilename(conf.LogDir, common::PathClean(*decoded));
  httpd::ServeFile(w, r, file, scanContentType(file), httpd::FollowLinks::kNo);
}

void Handler::getScanImportResult(ResponseWriter& w, Request& r) {
  const std::string name(r.Var("name"));
  if (hasNUL(name)) {
    common::WriteError(w, common::ErrBadRequest);
    return;
  }
  // One snapshot serves both tests, so an import accepted in between cannot mix its state with the
  // older one.
  ImportState::View st = scanImportResult.Get();
  if (st.End.IsZero()) {
    common::WriteError(w, common::ErrScanInProgress);
    return;
  }
  if (st.Err.Failed()) {
    common::WriteError(w, st.Err);
    return;
  }
  // This is the request body as scanImport stored it; the marked tree goes to the separate _result
  // file.
  const std::string file = getImportFilepath(name);
  httpd::ServeFile(w, r, file, scanContentType(file), httpd::FollowLinks::kNo);
}

void Handler::getScanPreview(ResponseWriter& w, Request& r) {
  // 2.-3. The size and the preview root.
  auto [width, height] = parsePreviewDimension(r);
  auto root = getScanPreviewRoot();
  if (!root) {
    common::WriteError(w, root.error());
    return;
  }
  // 4. The day.
  auto year = common::Atoi(r.Var("year"));
  if (!year) return common::WriteError(w, year.error());
  auto month = common::Atoi(r.Var("month"));
  if (!month) return common::WriteError(w, month.error());
  auto day = common::Atoi(r.Var("day"));
  if (!day) return common::WriteError(w, day.error());
  // 5. The file name: a SHA-1 and at most one extension.
  const std::string sha1(r.Var("sha1"));
  std::vector<std::string_view> parts = common::Split(sha1, '.');
  if (parts.size() > 2) {
    common::WriteError(w, common::Errorf("wrong filename: %s", sha1));
    return;
  }
  // Checked before the text joins a path, so it cannot climb out of the day folder.
  if (!isHex40(parts[0])) {
    common::WriteError(w, common::ErrBadRequest);
    return;
  }
  // The extension is that of the scanned file, in lower case as the preview task passed it:
  // "<sha1>.MOV" gives "mov" and is treated as a video, while a bare SHA-1 counts as "jpg".
  const std::string ext = parts.size() == 2 ? common::AsciiLower(parts[1]) : std::string("jpg");
  // 6.-7. The preview the preview task made for it.
  const std::string base =
      common::PathJoin(common::NormalDatedDirName(*root, static_cast<int>(*year),
                                                  static_cast<int>(*month), static_cast<int>(*day)),
                       parts[0]);
  // The webp choice must match the one scanPreviewTask generates with, or the name would point to
  // a file that was not made.
  const std::string name = types::MkPreviewAssetName(
      base, ext, width, height, {.video = ext::IsVideoFile(ext), .webp = !conf.UseJpg});
  if (name.empty()) {
    httpd::ServeNotFound(w);
    return;
  }
  httpd::ServeFile(w, r, name, scanContentType(name), httpd::FollowLinks::kNo);
}

}  // namespace dirod::handler
