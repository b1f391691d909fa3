// The Handler: the one object that owns the daemon's shared state.
//
// NewHandler builds it once at start-up in a fixed order (preview sizes, semaphores, the home
// folder, the external tools, database, logs, router, settings, bot users, libvips, background
// tasks); Close releases what it holds at shutdown. Nearly every HTTP route of the main router
// is a member function of Handler, one .cpp file per feature.
//
// Shutdown (Close) runs once, in this order: the registered listeners stop accepting and their
// requests end (bounded), the daemon context is cancelled, the background tasks are joined
// (bounded), libvips is shut down, the four log files are closed, the database is closed. A
// second call waits for the first and returns its result.
//
// Members are grouped as: constant after construction (read from any thread without a lock),
// and shared state in services that hold their own lock (state.h, the semaphores and triggers,
// the token table). The data members are private but for the few that the helper functions of
// the feature files read. The router and the tasks only start using the Handler once NewHandler
// has returned it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/accesslog/accesslog.h"
#include "common/auth/auth.h"
#include "common/auth/slots.h"
#include "common/auth/tokens.h"
#include "common/context.h"
#include "common/error.h"
#include "common/httpd/request.h"
#include "common/httpd/websocket.h"
#include "common/httpd/writer.h"
#include "common/logger/logfiles.h"
#include "common/mutex.h"
#include "common/sync/sync.h"
#include "common/timefmt.h"
#include "common/types/types.h"
#include "common/user/admin.h"
#include "common/user/user.h"
#include "handler/asset_delete.h"
#include "handler/cloud.h"
#include "handler/config.h"
#include "handler/routes.h"
#include "handler/scan_state.h"
#include "handler/state.h"
#include "handler/sysholders.h"

namespace dirod::exif {
class Pool;
}

namespace dirod::dbx {
class DB;
class LogTrace;
class Tx;
}  // namespace dirod::dbx
namespace dirod::preview {
class NotifyQueue;
}
namespace dirod::httpd {
class Router;
}
namespace dirod::filebox {
class Box;
}
namespace dirod::asset {
class Memdb;
}
namespace dirod::check {
class Runner;
}

namespace dirod::replica {
class Replicator;
struct Target;
}  // namespace dirod::replica
namespace dirod::scan {
class Runner;
struct File;
template <class T>
class Rendezvous;
using FileQueue = Rendezvous<std::shared_ptr<File>>;
}  // namespace dirod::scan
namespace dirod::mdns {
struct Event;
class Responder;
}  // namespace dirod::mdns
namespace dirod::net {
struct MDNSEntry;
}
namespace dirod::client {
class RizuDevuz;
}
namespace dirod::portmap {
class Gateway;
}

namespace dirod::acme {
class CertManager;
class Manager;
}  // namespace dirod::acme

namespace dirod::handler {

class DebugCollectors;
struct CastFound;

// What a scan task takes in besides photos.
struct ScanTaskOptions {
  bool video = false;     // videos too
  bool exifTime = false;  // the EXIF time of each file is read
};

using httpd::Request;
using httpd::ResponseWriter;

class Handler {
  // The daemon context of this Handler (a child of the one given to NewHandler) and its cancel
  // function; first, so that gCtx can be made from it.
  std::pair<common::Context, common::CancelFunc> daemonCtx_;

 public:
  // Builds the Handler. On failure nothing is left running and everything opened is closed.
  static common::Result<std::unique_ptr<Handler>> NewHandler(const common::Context& gctx,
                                                             Config& conf);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Shutdown (see the top of this file). Idempotent; the result is the database close's.
  common::Error Close();

  // A listener serving this Handler's router: `shutdown` stops it accepting and ends its
  // requests; Close calls it first.
  void RegisterListener(std::function<void()> shutdown);

  // The main router (built by CreateRouter).
  const httpd::Router& Router() const { return *router_; }

  // ---- router (router.cpp)
  // Fails when a file box of the web pages is missing.
  common::Result<std::unique_ptr<httpd::Router>> CreateRouter();
  void installLibrePhotoAPI(httpd::Router& r);
  common::Error loadUIHandler(httpd::Router& r);

  // ---- the browser pages (web.cpp): rows 1-6
  void ConfJsHandler(ResponseWriter& w, Request& r);
  void serveStatic(ResponseWriter& w, Request& r);
  void loginPageHandler(ResponseWriter& w, Request& r);
  void importPageHandler(ResponseWriter& w, Request& r);
  void galleryPageHandler(ResponseWriter& w, Request& r);
  void inboxPageHandler(ResponseWriter& w, Request& r);
  std::string_view changePreferedLanguage(const Request& r);
  // The page `name` of the templates box rendered in `lang` with the footer.
  common::Result<std::string> loadTemplateFile(std::string_view name, std::string_view lang);
  void CORS(ResponseWriter& w, Request& r);
  // The maintenance gate: true while a maintenance run is in progress, for /system/ccheck only.
  bool isMaintenance(std::string_view path);
  void startBackup(ResponseWriter& w, Request& r);
  void startCCheck(ResponseWriter& w, Request& r);
  // The runtime profiling routes: no profiler is built in, so each answers an error.
  void pprof(ResponseWriter& w, Request& r);

  // ---- consistency check (ccheck.cpp)
  // One consistency check over `users` (the maintenance loop passes the non-bot users): a copy
  // of the asset index (under the index lock; without the index, from the asset table), a run of
  // ccheckRunner, then the full report into the check log, one info entry per write. A failed
  // run is logged in the check log ("while scanning file system, got %v") and returned; the
  // runner then holds what that run left. Called by one task at a time.
  common::Error check(const std::vector<user::User>& users);
  // GET /system/ccheck: the last report as text, plain with plain=1 (the first value counts).
  void getCCheckResult(ResponseWriter& w, Request& r);

  // ---- log routes (log.cpp)
  void downloadLogs(ResponseWriter& w, Request& r);
  void downloadAccessLog(ResponseWriter& w, Request& r);
  void uploadLogs(ResponseWriter& w, Request& r);
  void setLogLevel(ResponseWriter& w, Request& r);

  // ---- login and tokens (login.cpp)
  void login(ResponseWriter& w, Request& r);
  void getMe(ResponseWriter& w, Request& r);
  void validateToken(ResponseWriter& w, Request& r);

  // ---- per-user settings (userconf.cpp)
  void getUserConf(ResponseWriter& w, Request& r);
  void putUserConf(ResponseWriter& w, Request& r);

  // ---- user administration (user.cpp) and the keep-alive websocket (keepalive.cpp)
  void createUser(ResponseWriter& w, Request& r);
  void listUsers(ResponseWriter& w, Request& r);
  void updateUser(ResponseWriter& w, Request& r);
  void deleteUser(ResponseWriter& w, Request& r);
  void getSpace(ResponseWriter& w, Request& r);
  void userKeepalive(ResponseWriter& w, Request& r);
  // The user's own folder for a requested home or backup location (user::GetUserDir with the
  // mount directory).
  std::string getUserDir(std::string_view location, std::string_view name) const;
  // The LAN addresses for the same-network rules: listenIPs, or a fresh net::ListIPs while
  // that list is empty.
  std::vector<std::string> lanIPs();

  // ---- asset files: downloads and previews (asset_get.cpp), the date tree (asset_tree.cpp),
  // re-dating (asset_time.cpp), hide and favourite (asset_status.cpp)
  void getAsset(ResponseWriter& w, Request& r);
  void downloadAsset(ResponseWriter& w, Request& r, const auth::Identity& me);
  void getAssetPreview(ResponseWriter& w, Request& r);
  // The preview file of a user's asset named by `assetID` (a hash when `idType` is 1, else a
  // name or bare id), made now when missing, after the database step. An asset kind without
  // previews (enc) gives an empty path.
  common::Result<std::string> getAssetPreviewPath(int64_t userID, int previewExtID,
                                                  std::string_view assetID, uint64_t width,
                                                  uint64_t height, types::AssetIDType idType);
  void listAssetsYearMonth(ResponseWriter& w, Request& r);
  void listAssetsByYear(ResponseWriter& w, Request& r);
  void listAssetsByMonth(ResponseWriter& w, Request& r);
  void listAssetsByDay(ResponseWriter& w, Request& r);
  void updateAssetTime(ResponseWriter& w, Request& r);
  void hideAssets(ResponseWriter& w, Request& r);
  void unhideAssets(ResponseWriter& w, Request& r);
  void setAssetsFavorite(ResponseWriter& w, Request& r);
  void unsetAssetsFavorite(ResponseWriter& w, Request& r);
  // Sets or clears status bit `bit` of the user's assets named in `names`, in the table and then
  // in the index (found by asset id); the index entries changed, in no fixed order.
  common::Result<std::vector<types::Asset>> assetUpdateStatus(int64_t userID, int bit,
                                                              const std::vector<std::string>& names,
                                                              bool set);
  // The stored failure of the user's home disk (the mount state), or none.
  common::Error homeDiskError(const std::string& userName);

  // ---- albums (album.cpp) and labels (label.cpp)
  void getAssetAlbums(ResponseWriter& w, Request& r);
  void listAlbums(ResponseWriter& w, Request& r);
  void createAlbum(ResponseWriter& w, Request& r);
  void updateAlbum(ResponseWriter& w, Request& r);
  void deleteAlbums(ResponseWriter& w, Request& r);
  void mergeAlbum(ResponseWriter& w, Request& r);
  void deleteAlbum(ResponseWriter& w, Request& r);
  void listAlbumAssetsSummary(ResponseWriter& w, Request& r);
  void listAlbumAssets(ResponseWriter& w, Request& r);
  void addAssetsInAlbum(ResponseWriter& w, Request& r);
  void deleteAssetsFromAlbum(ResponseWriter& w, Request& r);
  void listAssetLabels(ResponseWriter& w, Request& r);
  void addAssetLabel(ResponseWriter& w, Request& r);
  void listAssetsInLabel(ResponseWriter& w, Request& r);
  void addAssetsInLabel(ResponseWriter& w, Request& r);
  void deleteAssetsFromLabel(ResponseWriter& w, Request& r);
  void getAssetLabels(ResponseWriter& w, Request& r);

  // ---- groups (group.cpp)
  void listGroup(ResponseWriter& w, Request& r);
  void createGroupByJSON(ResponseWriter& w, Request& r);
  void createGroup(ResponseWriter& w, Request& r);
  void listGroupMembers(ResponseWriter& w, Request& r);
  void deleteMemberFromGroup(ResponseWriter& w, Request& r);
  void addMemberInGroup(ResponseWriter& w, Request& r);

  // ---- sharing (send.cpp) and the inbox (receive.cpp)
  void sendMultiple(ResponseWriter& w, Request& r);
  void unshareAsset(ResponseWriter& w, Request& r);
  void sendToUser(ResponseWriter& w, Request& r);
  void sendToGroup(ResponseWriter& w, Request& r);
  void receiveMetaFromUser(ResponseWriter& w, Request& r);
  void receiveMetaFromGroup(ResponseWriter& w, Request& r);
  void receiveAsset(ResponseWriter& w, Request& r);
  void hideReceivedAsset(ResponseWriter& w, Request& r);
  void receiveAssetPreview(ResponseWriter& w, Request& r);
  void listSharedAssets(ResponseWriter& w, Request& r);
  // What shareToUser made: the share's record and, for a registered Chromecast receiver, that
  // receiver and the LAN address its cast URL names.
  struct SharedToUser {
    types::Record record;
    std::optional<CastUsers::Receiver> cast;
    std::string castIP;
  };
  // Inside a step: shares the sender's asset named by `ref` (a hash with `byHash`) to
  // `receiver` with `type` and an expiry of now + `lifetime` (see send.cpp).
  common::Result<SharedToUser> shareToUser(dbx::Tx& tx, int64_t senderID,
                                           const user::User& receiver, const std::string& ref,
                                           bool byHash, types::ShareType type,
                                           common::Duration lifetime);
  // Hands the cast item of `record` to the receiver's queue without waiting (a full queue
  // drops it with a warning).
  void sendChromecast(const CastUsers::Receiver& receiver, const std::string& ip,
                      const types::Record& record);
  // Start-up: the registry of Chromecast receivers from the users with the Chromecast flag,
  // their tokens kept valid (cast_registry.cpp).
  common::Error loadChromeCastUsers();
  // POST /cast/{userID}/{assetID}: shares the caller's asset to a registered receiver (type
  // cast) and has the receiver show it at once (chromecast.cpp).
  void castToUser(ResponseWriter& w, Request& r);
  // ---- Chromecast discovery (chromecast_discovery.cpp): the task (one pass at once, then one
  // every CastPollDuration until the daemon context ends) and one pass.
  void discoverChromeCastLoop();
  void discoverChromeCast();
  // After a pass's commit: the registry entry of a new or moved receiver, or its renewed token.
  void applyCastFound(CastFound& f);
  // The receiver's token renewed (table, memory and registry) when it is due; the new token,
  // none when it was not due or the renewal failed (logged).
  std::optional<std::string> renewCastToken(int64_t userID, const CastUsers::Receiver& r);

  // ---- asset deletion (asset_delete.cpp)
  void deleteAsset(ResponseWriter& w, Request& r);
  void deleteAssetByJSON(ResponseWriter& w, Request& r);
  // The whole deletion of one asset (asset_delete.h) with this Handler's database, index and
  // folder permission.
  common::Error deleteAsset1(int64_t userID, std::string_view idText, types::AssetIDType idType,
                             DeleteOptions opts);

  // ---- places (places.cpp): GET /assets/metadata/places and PUT /assets/metadata/places/{id},
  // scoped to the places linked to the caller's assets
  void getMetadataPlaces(ResponseWriter& w, Request& r);
  void updateMetadataPlace(ResponseWriter& w, Request& r);

  // ---- metadata (metadata.cpp)
  void getAssetMetadatas(ResponseWriter& w, Request& r);
  void searchAssets(ResponseWriter& w, Request& r);
  void addAssetMetadatas(ResponseWriter& w, Request& r);
  void getAssetsForMetadata(ResponseWriter& w, Request& r);
  void getMetadataByIDs(ResponseWriter& w, Request& r);
  void listAssetMetadataCategories(ResponseWriter& w, Request& r);
  void listAssetMetadataNames(ResponseWriter& w, Request& r);
  void listAssetMetadataValues(ResponseWriter& w, Request& r);
  // Checks a list of records before anything is stored: for each in order, the first failing
  // test ends the check (status 500, id 0): the asset is not the caller's ("%d not exist for the
  // user"; asked of the index under its lock, or of the asset table in a read step when the
  // daemon runs without the index), the name is not one or more ASCII letters, digits, '_', '-'
  // or '.' ("invalid metadata name %s"), the category or source device is unknown ("%d has
  // invalid category or source device").
  common::Error validateAssetMetadatas(int64_t userID, const std::vector<types::Metadata>& list);

  // ---- the LibrePhotos web client's API: tokens and user settings (libre_auth.cpp), media
  // (libre_media.cpp), photo lists, detail, edits and download (libre_photos.cpp), albums of
  // users, things and places (libre_albums.cpp), fixed and sample replies (libre_fixed.cpp)
  void obtainToken(ResponseWriter& w, Request& r);
  void refreshToken(ResponseWriter& w, Request& r);
  void getUserLibre(ResponseWriter& w, Request& r);
  void getThumbnailSmall(ResponseWriter& w, Request& r);
  void getThumbnailMedian(ResponseWriter& w, Request& r);
  void getThumbnailBig(ResponseWriter& w, Request& r);
  void getThumbnail(ResponseWriter& w, Request& r, uint64_t width);
  void getThumbnailLivePhoto(ResponseWriter& w, int64_t userID, int64_t assetID);
  void getAllAssetsByDate(ResponseWriter& w, Request& r);
  void getAssetDetail(ResponseWriter& w, Request& r);
  void assetHide(ResponseWriter& w, Request& r);
  void assetFavorite(ResponseWriter& w, Request& r);
  void assetPublic(ResponseWriter& w, Request& r);
  void assetUpdateStatusLibre(ResponseWriter& w, int64_t userID, int bit,
                              const std::vector<std::string>& names, bool set);
  void downloadAssets(ResponseWriter& w, Request& r);
  void createAlbumLibre(ResponseWriter& w, Request& r);
  void editAlbumLibre(ResponseWriter& w, Request& r);
  void listAlbumUser(ResponseWriter& w, Request& r);
  void listAlbumThing(ResponseWriter& w, Request& r);
  void listAlbumPlace(ResponseWriter& w, Request& r);
  void listAlbumPlaceClusters(ResponseWriter& w, Request& r);
  void searchAssetsInAlbums(ResponseWriter& w, Request& r);
  void listPerson(ResponseWriter& w, Request& r);
  void getPersonFace(ResponseWriter& w, Request& r);
  void getPersonFacePhoto(ResponseWriter& w, Request& r);
  void locationsunburst(ResponseWriter& w, Request& r);
  void wordcloud(ResponseWriter& w, Request& r);
  void photomonthcounts(ResponseWriter& w, Request& r);
  void locationtimeline(ResponseWriter& w, Request& r);
  void socialgraph(ResponseWriter& w, Request& r);
  void clusterfaces(ResponseWriter& w, Request& r);
  void clusterfacesFile(ResponseWriter& w, Request& r);
  void listInferredFace(ResponseWriter& w, Request& r);
  void listLabeledFace(ResponseWriter& w, Request& r);
  void getSiteSettings(ResponseWriter& w, Request& r);
  void getRQAvailable(ResponseWriter& w, Request& r);
  void getStats(ResponseWriter& w, Request& r);
  void getSearchExample(ResponseWriter& w, Request& r);

  // ---- uploads (asset_upload.cpp): POST /asset/{sha1}, POST /asset?sha1=, PATCH and HEAD
  // /asset/{sha1}
  void createAsset(ResponseWriter& w, Request& r);
  void createAssetWithQuery(ResponseWriter& w, Request& r);
  void patchAsset(ResponseWriter& w, Request& r);
  void getAssetHashInfo(ResponseWriter& w, Request& r);
  // The upload road of the three writing routes.
  void saveAsset(ResponseWriter& w, Request& r, types::LastSavedAsset saved);
  // Builds the in-memory index (start-up, with UseMemdb).
  common::Error openMemDB();

  // ---- preview follow-up and asset summary (preview_followup.cpp)
  // Adds `count` and `bytes` to the user's entry for the kind of `extID` (its extension text,
  // "jpg" for 1 and 2; the decimal id, with a warning, for an id without one). Never fails;
  // holds the summaries' lock for the map update only. Any thread.
  // `epoch`: see AssetSummaries (state.h).
  void updateAssetSummary(int64_t userID, int extID, int64_t count, int64_t bytes,
                          uint64_t epoch = AssetSummaries::kNoEpoch);
  // The preview runner's announcements, one at a time, until `ctx` ends or `ch` is closed:
  // for an asset's new WebP preview of `imageWidth` (see parseAnnouncedAssetPreview) the
  // asset row's aspect_ratio := width / height of the tags (the request's master tags, else
  // exiftool on the preview, run outside the database step). A width or height of 0 stores
  // nothing. Failures are logged at warning level; the loop goes on.
  void postPreviewGeneration(const common::Context& ctx, preview::NotifyQueue& ch,
                             uint64_t imageWidth, uint64_t videoWidth);

  // ---- database replication (replicate.cpp): the loop of one owned thread, started when
  // ReplicaDuration is not 0, and POST /system/restore/db/{userName}
  void replicateLoop(const common::Context& ctx, const std::string& dbFile,
                     std::chrono::nanoseconds interval);
  common::Error restoreDBFromReplica(const common::Context& ctx, replica::Replicator& rep,
                                     const std::string& name);
  std::vector<replica::Target> replicaTargets(
      const std::vector<std::pair<std::string, std::string>>& users) const;
  void restoreDBBackup(ResponseWriter& w, Request& r);
  // ---- the WebDAV port (webdav.cpp): the read-only view on ListenPortWebdev, served by a task
  // of its own; a port that cannot be opened is a warning. Close stops it.
  void StartWebdevListener();
  // ---- folder scan and import (scan.cpp, scan_import.cpp)
  void scan(ResponseWriter& w, Request& r);
  void getScanResult(ResponseWriter& w, Request& r);
  void getScanLog(ResponseWriter& w, Request& r);
  void scanImport(ResponseWriter& w, Request& r);
  void getScanImportResult(ResponseWriter& w, Request& r);
  void getScanPreview(ResponseWriter& w, Request& r);
  // ---- LAN presence (mdns.cpp): the advertisement loop (until `ctx` ends), the instance name
  // (a 10-second browse), the responder's event log, and the cloud IP map (one task per cloud
  // host; the interfaces' hardware addresses from getifaddrs).
  void processMDNS(const common::Context& ctx, int port, const std::string& name,
                   const std::string& service, const std::string& domain, bool publish);
  std::string calculateInstanceName(const common::Context& ctx, const std::string& name,
                                    const std::string& service, const std::string& domain);
  void mdnsLog(const mdns::Event& ev);
  common::Error registerCloudIPMap(int port, const std::string& name,
                                   const std::vector<std::string>& ips);

  // ---- relay cloud (rizudevuz.cpp) and the router's port mapping (nat.cpp)
  void setupCloudPortMappingAuto(ResponseWriter& w, Request& r);
  void setupCloudPortMappingIn(ResponseWriter& w, Request& r);
  void removeCloudAccount(ResponseWriter& w, Request& r);
  // Makes the cloud account (`register` of the design: the name is taken by the language).
  common::Error registerCloud(const client::RizuDevuz& rz);
  common::Error loginCloud(const client::RizuDevuz& rz);
  // Called with cloudMappingMu_ held.
  common::Error setupCloudPortMapping(int internalPort, int externalPort);
  void refreshPortMapping(const common::Context& ctx);
  common::Result<int> probeNatPortMapping(int internalPort);
  void refreshNatPortMapping(const common::Context& ctx, std::shared_ptr<portmap::Gateway> gw,
                             int probePort);
  // ---- the HTTPS port (https.cpp): serves the main router with ACME certificates for the
  // cloud sub domain; "no sub domain allocated yet" without one.
  common::Error StartHTTPSListener();
  // The relay-cloud record (the status routes read SubDomain and PublicPort of it).
  RizuDevuzConf rizudevuzConf;
  // The router discovery (tests of the NAT steps put a fake here before any request).
  std::function<common::Result<std::shared_ptr<portmap::Gateway>>(std::chrono::milliseconds)>
      discoverGateway;

  // ---- disks (mount.cpp): GET /mount and /system/mount, DELETE /system/mount, the monitor
  void listMountedDir(ResponseWriter& w, Request& r);
  void umountDir(ResponseWriter& w, Request& r);
  void monitorMount();
  // Fills userMounts from the users and the disks below the mount directory, retrying every
  // mount-retry until the users could be read (or the daemon stops); the disks it used.
  user::MountMap initMonitorMount();

  // ---- backup to a second disk (backup.cpp)
  void setBackup(ResponseWriter& w, Request& r);
  void deleteBackup(ResponseWriter& w, Request& r);
  void backupResult(ResponseWriter& w, Request& r);
  // The database copied into every home and backup folder of `users`; the failures composed.
  common::Error backupDB(const std::vector<user::User>& users);
  // The masters and trash of every user with a backup folder copied into it by rsync.
  common::Error backup(const std::vector<user::User>& users);
  common::Error backupDir(const std::vector<std::pair<std::string, std::string>>& pairs,
                          const std::string& tmpDir, std::string* output);
  common::Result<std::string> rsync(const std::string& src, const std::string& dst,
                                    const std::string& tmpDir);
  void setBackupResult(const std::string& userName, const common::Error& err,
                       const common::Time& begin);

  // ---- the maintenance loop (maintenance.cpp)
  void startMaintenance();
  void maintenance(int hour, int minute, int second, std::chrono::nanoseconds interval,
                   bool skipFirstPass);
  void maintenanceScan(bool backupOnly, bool checkOnly);
  void fixMissMasterPreviewAssets(const std::vector<user::User>& users);
  void generateCCheckMissPreview(const std::vector<user::User>& users);
  // One day of a user's assets for the repair: from the index (copied under its lock) or, with
  // no-memdb, from the asset table.
  struct RepairDay {
    int year = 0, month = 0, day = 0;
    std::vector<std::pair<std::string, int>> assets;  // name, status
  };
  std::vector<RepairDay> repairDays(const user::User& u);

  // ---- settings (handler.cpp)
  common::Error loadConf();
  common::Error resetBotUserState();

  // ---- system status and information (sysinfo.cpp)
  void status(ResponseWriter& w, Request& r);
  void system(ResponseWriter& w, Request& r);
  // 1 when an ordinary (non-bot) user exists, 0 when none does; the failure of the count.
  common::Result<int> getSystemStatus();
  // The system information; with `detail` the figures of a trusted caller. Never fails: each
  // failure is logged and leaves its part empty.
  types::SystemInfo getSystemInfo(bool detail);
  // Fills `st` as far as it gets; the failure that ended the gathering (the memory figures).
  common::Error getOSStatus(types::OSStatus& st);

  // ---- system settings and device actions (settings.cpp)
  void getSystemConf(ResponseWriter& w, Request& r);
  void setSystemConf(ResponseWriter& w, Request& r);
  void enableCloudIPHelper(ResponseWriter& w, Request& r);
  void disableCloudIPHelper(ResponseWriter& w, Request& r);
  void getTimeZone(ResponseWriter& w, Request& r);
  void setTimeZone(ResponseWriter& w, Request& r);
  void setEthNW(ResponseWriter& w, Request& r);
  void setWifiAP(ResponseWriter& w, Request& r);
  void setWifiClient(ResponseWriter& w, Request& r);
  void factoryReset(ResponseWriter& w, Request& r);
  void poweroff(ResponseWriter& w, Request& r);
  void upgrade(ResponseWriter& w, Request& r);
  // Stores cloud_ip_helper ("1" or "0"), then sets the mirror; the step's failure.
  common::Error setCloudIPHelper(bool on);
  // Runs the network script in `mode` ("eth", "ap", else "client" with the SSID and the
  // password) unless an ordinary user exists and `who` carries no valid token.
  common::Error setwifi(const auth::Identity& who, const std::string& mode, const std::string& ssid,
                        const std::string& password);

  // ---- start-up data migrations (migrate.cpp)
  void fixBadAssetSize();
  void fixBadAssetAspectRatio();
  // The background sequence: sizes, summary, ratios, then orphans and scene links. Ends early
  // when the daemon context ends; the next start finishes.
  void migrate();
  void migrateAssetSize();
  void migrateAssetAspectRatio();
  void cleanupOrphanAssetIDs();
  void migrateScenes();

  // ---- debug collection and reports (debug.cpp)
  void startDebugCollect(ResponseWriter& w, Request& r);
  void stopDebugCollect(ResponseWriter& w, Request& r);
  void reportVIPS(ResponseWriter& w, Request& r);

  // ---- what the helper functions of the feature files read (besides the members above)
  // Constant after construction.
  Config& conf;
  const common::Context gCtx;
  std::string exiftool;
  // Replaced only by a database restore.
  std::shared_ptr<dbx::DB> db;
  // The in-memory asset index; null when the daemon runs with no-memdb. Its own lock.
  std::unique_ptr<asset::Memdb> memdb;
  // The consistency check and its last results (own synchronisation).
  std::unique_ptr<check::Runner> ccheckRunner;
  // Open keep-alive connections per user (own lock).
  user::OnlineTracker keepaliveConns;

 private:
  // ---- constant after construction
  std::string uuid;  // the server id
  std::string transcodeApp;
  std::string ffprobe;
  std::atomic<bool> useCloudIPHelper{false};
  // Lifetime of login tokens and of the compatibility API's tokens.
  const std::chrono::nanoseconds tokenDuration{std::chrono::hours(24 * 30)};
  // The preview runner; null until the media processing sets it at start-up.
  std::shared_ptr<types::PreviewRunner> previewRunner;
  std::unique_ptr<dbx::LogTrace> dbtrace;
  std::vector<types::Dimension> previewDims;
  std::vector<types::Dimension> previewVideoDims;
  // The secret that signs the JWT form of tokens (kept in the settings table).
  std::string jwtKey;

  // ---- shared state in services of their own (state.h), each with its own lock
  MaintenanceTimes maintTimes;
  MountStatus userMounts;         // per ordinary user
  CastUsers castUsers;            // the registered Chromecast receivers
  KeepaliveTable keepalives;      // the last keep-alive of each device
  AssetSummaries assetSummaries;  // per user and extension
  LanAddresses lanAddresses;
  BackupResults lastBackup;                           // per user name, the last backup's result
  std::unique_ptr<DebugCollectors> debugCollectors;   // the debug collections (own lock)
  user::ReplicaQueue replicaCh;                       // notices to the replication loop
  httpd::WebSocketLimiter keepaliveSockets{16};       // per user and device, the oldest closes
  user::CastTester* castTester = &CastAgentTester();  // a receiver's test connection

  // ---- semaphores and triggers (own synchronisation)
  // Upload slots shared fairly between users (see sync::MayTakeSlot); a request waits for one
  // at most conf.UploadSlotWait.
  sync::FairSlots uploadCh;
  sync::Semaphore previewCh;
  sync::Trigger backupCh;
  sync::Trigger ccheckCh;

  // ---- the folder scanner (scan.cpp, scan_import.cpp)
  // The one scanner; its reservation is the "scan in progress" guard.
  std::unique_ptr<scan::Runner> scanRunner;
  // The shared state of imports.
  ImportState scanImportResult;
  // Held around SetImported of scanned nodes and around writing a tree to its result file.
  common::Mutex scanMarkMu_;
  // The folders a scan leaves out and an import never reads from: every ordinary user's home
  // and backup folder, and the base directory.
  common::Result<std::vector<std::string>> scanIgnoreFolders();
  common::Result<std::string> getScanPreviewRoot();
  std::string getScanResultFilepath() const;
  std::string getImportFilepath(const std::string& name) const;
  std::string getImportResultFilepath(const std::string& name) const;
  common::Result<std::string> checkScanResult();
  common::Error persistScanResult(const std::string& path, const scan::File& root);
  common::Error scanDirOnly();
  common::Error scanDirImport(int64_t userID, int64_t deviceID, const std::string& root, bool move,
                              bool video, bool exifTime);
  // Starts the scan task: the walk of `root` for `userID` (0: nothing counts as stored), its
  // tree written to `resultFile`; the queue is closed when the task ends.
  void startScanTask(int64_t userID, const std::string& root, const std::string& resultFile,
                     std::shared_ptr<scan::FileQueue> files, ScanTaskOptions opts,
                     std::vector<std::string> ignore,
                     std::function<void(std::string_view)> logWriter);
  void scanPreviewTask(const std::shared_ptr<scan::FileQueue>& files,
                       const std::string& previewRoot);
  common::Result<std::string> importScannedAssets(const ImportJob& job, scan::File& node);
  common::Result<std::string> convertImportedAsset(const ImportJob& job, const scan::File& node,
                                                   int extID);
  common::Error addImportedAssetInAlbum(int64_t userID, const scan::File& node,
                                        const types::Asset& a);
  void copyScanPreview(const scan::File& node, const std::string& currentPath,
                       const std::string& storedName, const std::string& previewDir,
                       const std::string& previewRoot);

  // ---- logs (set by the log set-up; the files are closed by Close)
  std::unique_ptr<accesslog::AccessLogger> accessLogger;

  // ---- authentication (own synchronisation; constant after the start)
  // The login tokens in memory: loaded at start-up, and every write of the `token` table goes
  // through it (tokens.Write), so that requests never read the database to authenticate.
  auth::TokenTable tokens;
  std::unique_ptr<auth::Authenticator> authenticator;
  // The password checks of logins: at most two at a time per client address.
  auth::AddressSlots loginSlots{2};
  std::atomic<int> webdavDirLayout{0};
  // The WebDAV port's server and its state (webdav.cpp), which signs in with loginSlots and
  // writes the access log.
  friend struct webdavListener;
  std::shared_ptr<struct webdavListener> webdav_;

  Handler(const common::Context& gctx, Config& c);

  // NewHandler's steps after the object exists; on failure the caller closes what was opened.
  common::Error build();
  common::Error initLog();
  void startLibvips();
  // The steps of later subsystems, kept in their place in the start-up order.
  void startBackgroundTasks();
  void logCurrStatus();
  // Shutdown steps.
  void closeLogs();
  // Cloud steps (rizudevuz.cpp, nat.cpp, https.cpp).
  bool refuseBotUser(ResponseWriter& w);
  void loadCloudConf();
  void stopNatRefresher();
  void startHTTPSTask();
  // The HTTPS port's certificate manager, for the current sub domain only.
  std::shared_ptr<acme::Manager> newCertManager();

  logger::LogSet logs_;  // the four files and their loggers
  std::unique_ptr<httpd::Router> router_;
  // The static box of the web pages, found while the router is built.
  const filebox::Box* staticBox_ = nullptr;
  common::Error findStaticBox();
  void servePage(ResponseWriter& w, const Request& r, std::string_view name);
  sync::TaskGroup tasks_;
  bool vipsStarted_ = false;
  // The upload road's resident exiftool processes, one per upload slot.
  std::shared_ptr<exif::Pool> exifPool_;

  common::Mutex listenersMu_;
  std::vector<std::function<void()>> listeners_ GUARDED_BY(listenersMu_);

  // The tasks that end the daemon (factory reset, power off): they call Close, which joins
  // tasks_, so they are no tasks_ of their own; joined by the destructor.
  void startEndTask(std::function<void()> fn);
  common::Mutex endMu_;
  std::vector<std::thread> endTasks_ GUARDED_BY(endMu_);
  common::Mutex cloudMappingMu_;  // one mapping flow at a time
  common::Mutex natMu_;
  common::CancelFunc natStop_ GUARDED_BY(natMu_);  // stops the running NAT refresher

  common::Mutex closeMu_;  // held for the whole of Close
  bool closed_ GUARDED_BY(closeMu_) = false;
  common::Error closeErr_ GUARDED_BY(closeMu_);
};

// The instance name for `name` given what a browse found: `name` when no entry counts, else
// "<name>-<index>", the index the first free one among the entries named `name` (0) or
// "<name>-<integer>". Entries whose TXT holds "uuid=<ownUUID>" (our own earlier registration) do
// not count; "<name>-<not a number>" is logged at warning, other names beginning with `name` at
// info, and both are ignored.
std::string pickInstanceName(const std::string& name, const std::vector<net::MDNSEntry>& found,
                             const std::string& ownUUID);

// The tool probes: each takes the tool folder (ExeDir) and gives the tool's path.
common::Result<std::string> probeTranscodeApp(const std::string& dir);
common::Result<std::string> probeFFProbe(const std::string& dir);
common::Result<std::string> probeExiftool(const std::string& dir);
common::Result<std::string> probeLitestream(const std::string& dir);
common::Result<std::string> probeRsync(const std::string& dir);

// The preview size of the preview routes: "width" and "height" as decimal numbers; a value that
// does not parse or is not above 0 gives 200 for the width, 0 for the height; a side above
// 4096 is 4096 (preview::CapRequestedSize).
std::pair<uint64_t, uint64_t> parsePreviewDimension(const Request& r);
// Days of `month` (1-12) in `year` of the Gregorian calendar.
int daysInMonth(int64_t year, int month);
// The date-tree path values: "y" as a 64-bit and "m" as a decimal number (the parse error), m in
// 1-12 (ErrInvalidMonth), d in 1 to the month's length (ErrInvalidDay).
common::Result<std::pair<int64_t, int>> validateMonth(std::string_view y, std::string_view m);
common::Result<std::tuple<int64_t, int, int>> validateDate(std::string_view y, std::string_view m,
                                                           std::string_view d);
// The Content-Type of a file of extension id `extID`; "application/octet-stream" for an id
// without a media type of its own (enc) or outside the table.
std::string_view ContentTypeForExtID(int extID);

// An asset preview named by an announcement of the preview runner.
struct AnnouncedAssetPreview {
  int64_t AssetID = 0;
  int Year = 0;  // the date of the name, which the day folders repeat
  int Month = 0;
  int Day = 0;
  std::string Folder;    // the file's folder, HOME/Photos/preview/YYYY/MM/DD
  std::string BaseName;  // YYYYMMDD_ID
};
// The asset whose preview `previewFile` is, when the path has exactly the form
// HOME/Photos/preview/YYYY/MM/DD/YYYYMMDD_ID_W_H.webp: a non-empty HOME, day folders equal to
// the name's date, numbers as "%d" writes them, ID above 0 and W equal to `imageWidth`.
// Anything else (a scanned file's preview named after its hash, an import's own name, another
// width or format) is none.
std::optional<AnnouncedAssetPreview> parseAnnouncedAssetPreview(std::string_view previewFile,
                                                                uint64_t imageWidth);
// Inside a database step: stores `ratio` as the aspect_ratio of `target`'s asset when that row
// exists and its own preview day folder (its owner's home, its year, month and day) is
// `target.Folder`; true when the row was written, false when no row matched (nothing changed).
// Database failures are returned.
common::Result<bool> storeAspectRatio(dbx::Tx& tx, const AnnouncedAssetPreview& target,
                                      float ratio);

// The paths always put first into the full log archive ("/var/log/system.log").
const std::vector<std::string>& SystemLogFiles();
// Sends `files` as one gzip-compressed tar archive (base names, mode 0600, no modification
// time) with Content-Type "application/octet-stream". Missing files are left out; files that
// cannot be read are left out with a warning. Fails only when the archive cannot be written
// (the client has gone); the body then ends early.
common::Error WriteHTTP(const std::vector<std::string>& files, ResponseWriter& w);

}  // namespace dirod::handler
