// Building the Handler at start-up and taking it down at shutdown.
#include "handler/handler.h"

#include <sys/stat.h>
#include <vips/vips.h>

#include <cerrno>
#include <utility>

#include "common/album/album.h"
#include "common/asset/journal.h"
#include "common/asset/memdb.h"
#include "common/avutil/avutil.h"
#include "common/check/check.h"
#include "common/conf/conf.h"
#include "common/dbx/dbx.h"
#include "common/dbx/trace.h"
#include "common/dirs.h"
#include "common/errors.h"
#include "common/exif/pool.h"
#include "common/files.h"
#include "common/httpd/router.h"
#include "common/jwt/jwt.h"
#include "common/logger/logger.h"
#include "common/net/net.h"
#include "common/portmap/portmap.h"
#include "common/preview/preview.h"
#include "common/scan/scan.h"
#include "common/user/user.h"
#include "handler/debug.h"

namespace dirod::handler {

using common::Error;

namespace {

// How long Close waits for the background tasks to end once the daemon context is cancelled.
constexpr std::chrono::seconds kTaskStopBound{10};

}  // namespace

// ---- construction ------------------------------------------------------------------------------

Handler::Handler(const common::Context& gctx, Config& c)
    : daemonCtx_(common::Context::WithCancel(gctx)),
      conf(c),
      gCtx(daemonCtx_.first),
      uploadCh(c.MaxUpload),
      previewCh(c.MaxGetPreview) {}

Handler::~Handler() {
  (void)Close();
  std::vector<std::thread> ending;
  {
    common::MutexLock lock(endMu_);
    ending.swap(endTasks_);
  }
  for (std::thread& t : ending) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the task itself ends the process
    } else if (t.joinable()) {
      t.join();
    }
  }
}

common::Result<std::unique_ptr<Handler>> Handler::NewHandler(const common::Context& gctx,
                                                             Config& conf) {
  // 1. The preview sizes.
  auto dims = types::NewDimensions(conf.PreviewSizes);
  if (!dims) return dims.error();
  auto videoDims = types::NewDimensions(conf.PreviewVideoSizes);
  if (!videoDims) return videoDims.error();
  // 2.-3. The semaphores, triggers, locks and maps come with the object.
  std::unique_ptr<Handler> h(new Handler(gctx, conf));
  h->previewDims = std::move(*dims);
  h->previewVideoDims = std::move(*videoDims);
  if (Error err = h->build(); err.Failed()) {
    (void)h->Close();
    return err;
  }
  return h;
}

// The steps of NewHandler from the home folder on. Where a step fails start-up ends; where it
// warns, it logs and goes on.
Error Handler::build() {
  // 4. The users' home folder (one level).
  const std::string home = common::PathJoin(conf.BaseDir, "home");
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0) {
    if (errno != ENOENT) return common::SysError("stat", home, errno);
    if (::mkdir(home.c_str(), conf.FolderPerm) != 0 && errno != EEXIST) {
      return common::SysError("mkdir", home, errno);
    }
  }
  // Masters kept outside the store are served only from inside the mount directory.
  album::SetImportRoots(conf.MountDir, conf.BaseDir);
  // 5. The LAN addresses; the network presence that keeps them current is not built yet.
  if (auto ips = net::ListIPs()) {
    lanAddresses.Set(std::move(*ips));
  } else {
    logger::Std().Warnf("while listing listening ips: %s", ips.error().Text());
  }
  rizudevuzConf.Update([&](RizuDevuzConf::Fields& f) { f.host = conf.DirodCloudDomain; });
  discoverGateway = portmap::DiscoverGateway;
  // 6. The external tools.
  auto app = probeTranscodeApp(conf.ExeDir);
  if (!app) return app.error();
  transcodeApp = std::move(*app);
  auto probe = probeFFProbe(conf.ExeDir);
  if (!probe) return probe.error();
  ffprobe = std::move(*probe);
  auto exif = probeExiftool(conf.ExeDir);
  if (!exif) return exif.error();
  exiftool = std::move(*exif);
  exifPool_ = std::make_shared<exif::Pool>(exiftool, conf.MaxUpload);
  exif::SetDefaultPool(exifPool_);
  // 7. The database.
  dbtrace = std::make_unique<dbx::LogTrace>(&logger::Std());
  auto opened = dbx::OpenDaemonDB(conf.DbFilename, dbtrace.get());
  if (!opened) return opened.error();
  db = std::shared_ptr<dbx::DB>(std::move(*opened));
  // The file holds every account's password hash and token: for the daemon's user alone (its
  // WAL and shared memory, and litestream's replicas, take its mode).
  if (::chmod(conf.DbFilename.c_str(), 0600) != 0) {
    logger::Std().Warnf("restrict %s: %s", conf.DbFilename, common::ErrnoText(errno));
  }
  // The login tokens, before any request can arrive: without them no request would
  // authenticate, so a failure ends start-up.
  if (Error err = tokens.Load(gCtx, *db); err.Failed())
    return common::Wrap(err, "load login tokens");
  // 8. The four logs and the access logger.
  if (Error err = initLog(); err.Failed()) return err;
  // The file work of steps that a killed daemon left half done, put right before the store is
  // used; every later step keeps its intents in the same folder.
  const std::string journal = common::PathJoin(conf.BaseDir, "var", "journal");
  if (Error err = asset::OpenFileJournal(gCtx, *db, journal, conf.FolderPerm); err.Failed())
    return err;
  // 9. The consistency checker, with the exiftool found above and the check log.
  ccheckRunner = std::make_unique<check::Runner>(exiftool, logs_.checkLogger);
  // 10. The folder scanner.
  scanRunner = std::make_unique<scan::Runner>(std::chrono::seconds(1));
  // 11. The router.
  auto router = CreateRouter();
  if (!router) return router.error();
  router_ = std::move(*router);
  // 12. The stored settings and the server id.
  if (Error err = loadConf(); err.Failed()) return err;
  // 13. Bot users are offline until they connect again.
  if (Error err = resetBotUserState(); err.Failed()) {
    logger::Std().Warnf("reset bot user offline status got: %s", err.Text());
  }
  // The registered Chromecast receivers.
  castUsers.SetContext(gCtx);
  if (Error err = loadChromeCastUsers(); err.Failed()) {
    logger::Std().Warnf("load chromecast users get: %s", err.Text());
  }
  // 14. libvips, once for the whole process.
  startLibvips();
  debugCollectors = std::make_unique<DebugCollectors>();
  // The NULL repairs of old rows, before the index reads them.
  fixBadAssetSize();
  fixBadAssetAspectRatio();
  // 17. The in-memory index, before any task that could use it starts.
  if (conf.UseMemdb) {
    if (Error err = openMemDB(); err.Failed()) return err;
  }
  // 15.-30. The background tasks.
  startBackgroundTasks();
  return {};
}

Error Handler::initLog() {
  if (Error err = logger::InitLogs(logs_, conf.LogDir, conf.FilePerm,
                                   {.debug = conf.Debug.load(), .hasStdout = conf.HasStdout});
      err.Failed()) {
    return err;
  }
  auth::Authenticator::Options authOpts;
  authOpts.tokens = &tokens;
  authOpts.adminToken = conf.AdminToken;
  authOpts.main = &logger::Std();
  authOpts.isMaintenance = [this](std::string_view path) { return isMaintenance(path); };
  // The signing key is loaded with the settings, before the first request arrives.
  authOpts.readJWT = [this](std::string_view text) -> common::Result<std::string> {
    auto claim = jwt::DecodeJWTClaim(jwtKey, text);
    if (!claim) return claim.error();
    return std::move(claim->Token);
  };
  authenticator = std::make_unique<auth::Authenticator>(std::move(authOpts));
  accesslog::AccessLogger::Options opts;
  opts.log = logs_.accessLogger;
  opts.auth = authenticator.get();
  accessLogger = std::make_unique<accesslog::AccessLogger>(std::move(opts));
  dbtrace->SetAccess(logs_.accessLogger.get());
  return {};
}

// The stored switches (a failure is a warning), then the server id and the JWT signing key:
// the daemon does not run without them, so their failure ends start-up.
Error Handler::loadConf() {
  conf::Switches sw;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    sw = conf::ReadSwitches(tx, !conf.DirodCloudDomain.empty());
    return Error();
  });
  if (err.Failed()) {
    logger::Std().Warnf("load conf get: %s", err.Text());
  } else {
    if (sw.useCloudIPHelper) useCloudIPHelper.store(*sw.useCloudIPHelper);
    if (sw.webdavDirLayout) webdavDirLayout.store(*sw.webdavDirLayout);
  }

  auto id = conf::GetOrCreateServerID(gCtx, *db);
  if (!id) id = conf::GetOrCreateServerID(gCtx, *db);
  if (!id) return common::Wrap(id.error(), "load server id");
  uuid = std::move(*id);

  std::string key;
  err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto k = jwt::LoadOrCreateJWTKey(tx);
    if (!k) return k.error();
    key = std::move(*k);
    return Error();
  });
  if (err.Failed()) return common::Wrap(err, "load jwt signing key");
  jwtKey = std::move(key);
  return {};
}

Error Handler::openMemDB() {
  memdb = std::make_unique<asset::Memdb>();
  return memdb->Build(*db);
}

Error Handler::resetBotUserState() {
  return db->InQuery(
      gCtx, [](const common::Context& ctx, dbx::Tx& tx) { return user::ResetBotUserStates(tx); });
}

void Handler::startLibvips() {
  // libvips may be started only once per process, and not again after vips_shutdown.
  static std::once_flag once;
  std::call_once(once, [this] {
    if (VIPS_INIT("dirod") != 0) {
      logger::Std().Errorf("vips init: %s", vips_error_buffer());
      return;
    }
    vips_leak_set(TRUE);
    vips_concurrency_set(0);
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    vipsStarted_ = true;
  });
}

// Steps 15 to 29 of the start-up order. The tasks of the network presence (mDNS, port mapping,
// Chromecast), of the media processing (preview runner and its post-processing), of the
// maintenance loop, the replication and the start-up data migration, and the WebDAV listener
// are started by their subsystems, each in its place here. No diagnostics agent is started: the
// profiling routes answer an error instead.
void Handler::startBackgroundTasks() {
  // 21. The announcement queue of new previews and its reader, which records the aspect ratio
  // of each asset's new 640-pixel WebP preview. The runner closes the queue at its Stop.
  auto notify = std::make_shared<preview::NotifyConfig>(
      preview::NotifyConfig{640, 480, std::make_shared<preview::NotifyQueue>()});
  tasks_.Go("postPreviewGeneration", [this, notify] {
    postPreviewGeneration(gCtx, *notify->Chan, notify->ImageWidth, notify->VideoWidth);
  });
  // 23. The preview runner and its worker.
  auto runner = std::make_shared<preview::Runner>(gCtx, conf.FolderPerm,
                                                  avutil::DefaultEngine(transcodeApp, ffprobe),
                                                  exiftool, previewDims, previewVideoDims, notify);
  runner->Start();
  previewRunner = std::move(runner);
  // The back-fills of old rows, beside the requests.
  tasks_.Go("migrate", [this] { migrate(); });
  tasks_.Go("logCurrStatus", [this] { logCurrStatus(); });
  // 25. The network presence: the advertisement loop with its address monitor, then the cloud
  // refresher.
  tasks_.Go("processMDNS", [this] {
    processMDNS(gCtx, static_cast<int>(conf.ListenPort), conf.MdnsName, conf.MdnsService,
                conf.MdnsDomain, conf.UseMdns);
  });
  tasks_.Go("refreshPortMapping", [this] { refreshPortMapping(gCtx); });
  // The Chromecast discovery, after the receivers were loaded; off without mDNS or with a poll
  // duration of 0.
  if (conf.UseMdns && conf.CastPollDuration.count() > 0) {
    tasks_.Go("discoverChromeCastLoop", [this] { discoverChromeCastLoop(); });
  }
  // The replication loop; its inbox listens before any route can post to it.
  if (conf.ReplicaDuration.count() != 0) {
    replicaCh.Listen(true);
    tasks_.Go("replicateLoop", [this] {
      replicateLoop(gCtx, conf.DbFilename, conf.ReplicaDuration);
      replicaCh.Listen(false);
    });
  }
  // The maintenance loop and its start-up check.
  startMaintenance();
  if (conf.DisableMountMon) {
    logger::Std().Infof("mount monitor disabled!");
  } else {
    logger::Std().Infof("mount monitor enabled!");
    tasks_.Go("monitorMount", [this] { monitorMount(); });
  }
  // 29. The WebDAV port, last.
  StartWebdevListener();
}

// ---- shutdown ----------------------------------------------------------------------------------

void Handler::RegisterListener(std::function<void()> shutdown) {
  common::MutexLock lock(listenersMu_);
  listeners_.push_back(std::move(shutdown));
}

void Handler::closeLogs() {
  auto closeOne = [](std::shared_ptr<logger::RotateFileHook>& hook, logger::Logger* owner) {
    if (!hook) return;
    logger::Std().Infof("closing log file %s", hook->Config.Filename);
    if (owner != nullptr) owner->RemoveHook(hook);
    if (Error err = hook->Close(); err.Failed()) {
      logger::Std().Warnf("while closing log file, got error: %s", err.Text());
    }
    hook.reset();
  };
  if (logs_.accessLogger) {
    logger::Std().Debugf("access log queue: %d of %d lines waited for room",
                         logs_.accessLogger->QueueWaits(), logs_.accessLogger->QueuedEntries());
  }
  closeOne(logs_.accessFile, logs_.accessLogger.get());
  closeOne(logs_.logFile, &logger::Std());
  closeOne(logs_.backupFile, logs_.backupLogger.get());
  closeOne(logs_.checkFile, logs_.checkLogger.get());
}

Error Handler::Close() {
  common::MutexLock lock(closeMu_);
  if (closed_) return closeErr_;
  closed_ = true;

  // 1. The listeners stop accepting; their requests end.
  std::vector<std::function<void()>> listeners;
  {
    common::MutexLock l(listenersMu_);
    listeners.swap(listeners_);
  }
  for (auto& stop : listeners) stop();
  // 2. The daemon context.
  if (daemonCtx_.second) daemonCtx_.second();
  // 3. The background tasks, the preview worker among them (before libvips goes away).
  for (const std::string& name : tasks_.Stop(kTaskStopBound)) {
    logger::Std().Warnf("task %s did not stop in time", name);
  }
  if (previewRunner) previewRunner->Stop();
  if (exifPool_) {
    exif::SetDefaultPool(nullptr);
    exifPool_->Stop();
  }
  // 4. libvips.
  if (vipsStarted_) {
    vips_shutdown();
    vipsStarted_ = false;
  }
  // 5. The log files.
  closeLogs();
  // 6. The database.
  if (db) closeErr_ = db->Close();
  return closeErr_;
}

}  // namespace dirod::handler
