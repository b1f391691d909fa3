// The main router: every route of the main port in its registration order, the CORS route, the
// request middleware and the maintenance gate.
//
// The route tables below are the registration order. Each row carries its authentication rule
// (routes.h): kUser and kUserOrAdmin rows are refused by the router before their handler runs
// when the request has no caller they admit, so their handlers never check; kHandler rows name
// the check their handler makes first. A row whose handler is null belongs to a feature that
// is not built yet: it is registered in its place and answers "Not implemented"
// (ErrNotImplementedFormat) once its rule lets the request through, with the CORS headers first
// when its CORS column is set. Building the feature means putting its member function into the
// row.
#include "common/httpd/router.h"

#include <initializer_list>
#include <span>
#include <string_view>

#include "common/accesslog/response_logger.h"
#include "common/errors.h"
#include "common/reply.h"
#include "handler/cors.h"
#include "handler/handler.h"
#include "handler/routes.h"

namespace dirod::handler {

namespace {

using Member = void (Handler::*)(ResponseWriter&, Request&);

// Named so that the trailing true in a row can be read; rows without the headers simply leave the
// argument out.
constexpr bool kCORS = true;
// Used in rows written out as Route{...}, because R has no prefix argument.
constexpr bool kPrefix = true;

// The authentication column: a rule and, for kHandler, what the handler checks first.
struct Auth {
  // The part that GuardRoute acts on. Only kUser and kUserOrAdmin lead to a check in front of the
  // handler; changing a row to another rule leaves every check to the handler itself.
  AuthRule rule;
  // Plain text for the route listing. It enforces nothing, so it must be kept in step by hand with
  // what the handler really checks. As a view it does not own its characters, and the rows pass
  // string literals, which live as long as the program.
  std::string_view note;
};
// No caller is required and GuardRoute adds no wrapper, so the handler runs for each request that
// reaches the row.
constexpr Auth kOpen{AuthRule::kOpen, {}};
// Needs an identity that has no error and is a user. An identity without an error that is not a
// user is refused with ErrInvalidAdminToken.
constexpr Auth kUser{AuthRule::kUser, {}};
// Needs only an identity without an error, user or not, so its handlers cannot assume that there
// is a user behind the request.
constexpr Auth kUserOrAdmin{AuthRule::kUserOrAdmin, {}};
// Builds a kHandler value together with its reason. As with kOpen, the router lets the request
// through unchecked, so a row may use this only when its member function makes the check
// described.
constexpr Auth Decides(std::string_view why) { return Auth{AuthRule::kHandler, why}; }

// One route: up to two methods (none: any method), the path template (a prefix when `prefix`),
// the handler (null: not built yet), its authentication and whether its replies carry the CORS
// headers.
struct Route {
  // Empty means that the route is registered for any method, in which case method2 is not looked
  // at.
  std::string_view method;
  // Counts only when method is set too: registerRoutes tests method first and would register a row
  // with just this one for any method.
  std::string_view method2;
  std::string_view path;
  Member handler;
  Auth auth;
  // For a row with a member function, bind and GuardRoute use this only on a refusal. The handler
  // adds the headers to its own replies, so setting the flag alone does not give a successful
  // reply any.
  bool cors;
  // Selects HandlePrefix over HandleFunc. Only the /static/ row sets it; a trailing slash in a
  // path, as in /system/nw/, does not turn a row into a prefix by itself.
  bool prefix;
};

// Shorthand for the common row: at most one method, an exact template, and no CORS headers unless
// asked for. The /static/ and /import rows are spelled out as Route{...} because they need a
// prefix or a second method.
constexpr Route R(std::string_view m, std::string_view path, Member h, Auth auth,
                  bool cors = false) {
  return Route{m, {}, path, h, auth, cors, false};
}

// Rows 1-6: the web pages.
constexpr Route kUIRoutes[] = {
    R("", "/static/zuvi/js/conf.js", &Handler::ConfJsHandler, kOpen),
    Route{"", "", "/static/", &Handler::serveStatic, kOpen, false, kPrefix},
    R("GET", "/", &Handler::loginPageHandler, kOpen),
    Route{"GET", "HEAD", "/import", &Handler::importPageHandler, kOpen, false, false},
    R("GET", "/gallery", &Handler::galleryPageHandler, kOpen),
    R("GET", "/inbox", &Handler::inboxPageHandler, kOpen),
};

// Rows 7-130: the native API.
constexpr Route kNativeRoutes[] = {
    R("GET", "/login", &Handler::login, kOpen, kCORS),
    R("GET", "/category", &Handler::listAssetsYearMonth, kUser, kCORS),
    R("GET", "/category/{y}", &Handler::listAssetsByYear, kUser, kCORS),
    R("GET", "/category/{y}/{m}", &Handler::listAssetsByMonth, kUser, kCORS),
    R("GET", "/category/{y}/{m}/{d}", &Handler::listAssetsByDay, kUser, kCORS),
    R("GET", "/preview/{assetID}", &Handler::getAssetPreview, kUser, kCORS),
    R("GET", "/status", &Handler::status, kOpen),
    R("GET", "/mount", &Handler::listMountedDir, Decides("open while no ordinary user exists")),
    R("POST", "/nw/", &Handler::setEthNW,
      Decides("checked in its background task, only while ordinary users exist")),
    R("POST", "/wifi", &Handler::setWifiAP,
      Decides("checked in its background task, only while ordinary users exist")),
    R("POST", "/wifi/{auth}/{ssid}/{password}", &Handler::setWifiClient,
      Decides("checked in its background task, only while ordinary users exist")),
    R("GET", "/log", &Handler::downloadLogs, Decides("open while no ordinary user exists")),
    R("POST", "/log", &Handler::uploadLogs, kUser),
    R("GET", "/log/access", &Handler::downloadAccessLog,
      Decides("open while no ordinary user exists")),
    R("POST", "/log/{level}", &Handler::setLogLevel,
      Decides("open while no ordinary user exists, before the level is parsed")),
    R("POST", "/asset", &Handler::createAssetWithQuery,
      Decides("the upload's hashes are checked first"), kCORS),
    R("DELETE", "/asset", &Handler::deleteAssetByJSON, kUser, kCORS),
    R("POST", "/asset/{sha1}", &Handler::createAsset,
      Decides("the upload's hashes are checked first"), kCORS),
    R("PATCH", "/asset/{sha1}", &Handler::patchAsset,
      Decides("the If-Match header, then the upload's hashes are checked first"), kCORS),
    R("HEAD", "/asset/{sha1}", &Handler::getAssetHashInfo, kUser),
    R("PUT", "/asset/{sha1}/{year}/{month}/{day}", &Handler::updateAssetTime, kUser, kCORS),
    R("GET", "/asset/{assetID}", &Handler::getAsset, kUser, kCORS),
    R("DELETE", "/asset/{assetID}", &Handler::deleteAsset, kUser, kCORS),
    R("GET", "/asset/preview/{assetID}", &Handler::getAssetPreview, kUser, kCORS),
    R("GET", "/asset/metadata/{assetID}", &Handler::getAssetMetadatas, kUser, kCORS),
    R("GET", "/asset/album/{assetID}", &Handler::getAssetAlbums, kUser),
    R("GET", "/asset/label/{assetID}", &Handler::getAssetLabels, kUser),
    R("GET", "/assets", &Handler::searchAssets, kUser),
    R("POST", "/assets/hide", &Handler::hideAssets, kUser, kCORS),
    R("DELETE", "/assets/hide", &Handler::unhideAssets, kUser, kCORS),
    R("POST", "/assets/favorite", &Handler::setAssetsFavorite, kUser, kCORS),
    R("DELETE", "/assets/favorite", &Handler::unsetAssetsFavorite, kUser, kCORS),
    R("GET", "/assets/merkletree", &Handler::listAssetsYearMonth, kUser, kCORS),
    R("GET", "/assets/merkletree/{y}", &Handler::listAssetsByYear, kUser, kCORS),
    R("GET", "/assets/merkletree/{y}/{m}", &Handler::listAssetsByMonth, kUser, kCORS),
    R("GET", "/assets/merkletree/{y}/{m}/{d}", &Handler::listAssetsByDay, kUser, kCORS),
    R("POST", "/assets/metadata", &Handler::addAssetMetadatas, kUser, kCORS),
    R("GET", "/assets/metadata", &Handler::getAssetsForMetadata, kUser),
    R("POST", "/assets/metadata/byid", &Handler::getMetadataByIDs, kUser),
    R("GET", "/assets/metadata/places", &Handler::getMetadataPlaces, kUser),
    R("PUT", "/assets/metadata/places/{id}", &Handler::updateMetadataPlace, kUser),
    R("GET", "/assets/metadata/category", &Handler::listAssetMetadataCategories, kUser),
    R("GET", "/assets/metadata/{category}/names", &Handler::listAssetMetadataNames, kUser),
    R("GET", "/assets/metadata/{category}/{name}/values", &Handler::listAssetMetadataValues, kUser),
    R("GET", "/assets/label", &Handler::listAssetLabels, kUser),
    R("POST", "/assets/label", &Handler::addAssetLabel, kUser),
    R("GET", "/assets/label/{id}", &Handler::listAssetsInLabel, kUser),
    R("POST", "/assets/label/{id}", &Handler::addAssetsInLabel, kUser),
    R("DELETE", "/assets/label/{id}", &Handler::deleteAssetsFromLabel, kUser),
    R("POST", "/assets/scan", &Handler::scan, kUser),
    R("GET", "/assets/scan", &Handler::getScanResult, kUser),
    R("GET", "/assets/scan/log", &Handler::getScanLog, kUser),
    R("POST", "/assets/scan/import/{name}", &Handler::scanImport, kUser),
    R("GET", "/assets/scan/import/{name}", &Handler::getScanImportResult, kUser),
    R("GET", "/assets/scan/preview/{year}/{month}/{day}/{sha1}", &Handler::getScanPreview, kUser),
    R("GET", "/album", &Handler::listAlbums, kUser),
    R("POST", "/album", &Handler::createAlbum, kUser),
    R("PUT", "/album", &Handler::updateAlbum, kUser),
    R("DELETE", "/album", &Handler::deleteAlbums, kUser),
    R("POST", "/album/merge", &Handler::mergeAlbum, kUser),
    R("DELETE", "/album/{id}", &Handler::deleteAlbum, kUser),
    R("HEAD", "/album/{id}/assets", &Handler::listAlbumAssetsSummary, kUser),
    R("GET", "/album/{id}/assets", &Handler::listAlbumAssets, kUser),
    R("POST", "/album/{id}/assets", &Handler::addAssetsInAlbum, kUser),
    R("DELETE", "/album/{id}/assets", &Handler::deleteAssetsFromAlbum, kUser),
    R("GET", "/user", &Handler::listUsers, kUserOrAdmin),
    R("POST", "/user", &Handler::createUser,
      Decides("the body and the name first; open while no ordinary user exists, then a token or a "
              "caller inside a /16 of the daemon's LAN addresses")),
    R("PUT", "/user", &Handler::updateUser, Decides("the body and its fields first")),
    R("DELETE", "/user/{userName}", &Handler::deleteUser, kUserOrAdmin),
    R("HEAD", "/user/token", &Handler::validateToken, kUser),
    R("GET", "/user/space", &Handler::getSpace, kUser),
    R("GET", "/user/conf", &Handler::getUserConf, kUser),
    R("POST", "/user/conf", &Handler::putUserConf, kUser),
    R("GET", "/user/ping/{interval}", &Handler::userKeepalive, kUser),
    R("GET", "/group", &Handler::listGroup, kUser),
    R("POST", "/group", &Handler::createGroupByJSON, kUser),
    R("POST", "/group/{groupID}", &Handler::createGroup, kUser),
    R("GET", "/group/{groupID}", &Handler::listGroupMembers, kUser),
    R("DELETE", "/group/{groupID}/{userID}", &Handler::deleteMemberFromGroup,
      Decides("the path values are parsed first")),
    R("POST", "/group/{groupID}/{userID}", &Handler::addMemberInGroup, kUser),
    R("POST", "/send", &Handler::sendMultiple, kUser, kCORS),
    R("DELETE", "/send/{shareID}", &Handler::unshareAsset, kUser, kCORS),
    R("POST", "/send/user/{userID}/{assetID}", &Handler::sendToUser, kUser, kCORS),
    R("POST", "/send/group/{groupID}/{assetID}", &Handler::sendToGroup, kUser, kCORS),
    R("GET", "/receive/user/{userID}", &Handler::receiveMetaFromUser, kUser, kCORS),
    R("GET", "/receive/group/{groupID}", &Handler::receiveMetaFromGroup, kUser, kCORS),
    R("GET", "/receive/asset/{shareID}", &Handler::receiveAsset, kUser, kCORS),
    R("DELETE", "/receive/{shareID}", &Handler::hideReceivedAsset, kUser, kCORS),
    R("GET", "/receive/preview/{shareID}", &Handler::receiveAssetPreview, kUser, kCORS),
    R("GET", "/receive", &Handler::listSharedAssets, kUser, kCORS),
    R("POST", "/cast/{userID}/{assetID}", &Handler::castToUser, kUser),
    R("POST", "/cloud/portmap", &Handler::setupCloudPortMappingAuto, kUser),
    R("POST", "/cloud/portmap/{eport}", &Handler::setupCloudPortMappingIn, kUser),
    R("DELETE", "/cloud", &Handler::removeCloudAccount, kUser),
    R("GET", "/system", &Handler::system,
      Decides("open; detail only for a token, the admin token or a caller on the daemon's LAN")),
    R("GET", "/system/conf", &Handler::getSystemConf, kUserOrAdmin),
    R("POST", "/system/conf/{key}/{value}", &Handler::setSystemConf, kUserOrAdmin),
    R("POST", "/system/timezone", &Handler::setTimeZone, kUserOrAdmin),
    R("GET", "/system/timezone", &Handler::getTimeZone, kUserOrAdmin),
    R("GET", "/system/status", &Handler::status, kOpen),
    R("POST", "/system/factoryreset", &Handler::factoryReset, kUserOrAdmin),
    R("POST", "/system/poweroff", &Handler::poweroff, kUserOrAdmin),
    R("POST", "/system/iphelper", &Handler::enableCloudIPHelper, kUserOrAdmin),
    R("DELETE", "/system/iphelper", &Handler::disableCloudIPHelper, kUserOrAdmin),
    R("GET", "/system/mount", &Handler::listMountedDir,
      Decides("open while no ordinary user exists")),
    R("DELETE", "/system/mount", &Handler::umountDir, kUserOrAdmin),
    R("POST", "/system/nw/", &Handler::setEthNW,
      Decides("checked in its background task, only while ordinary users exist")),
    R("POST", "/system/wifi", &Handler::setWifiAP,
      Decides("checked in its background task, only while ordinary users exist")),
    R("POST", "/system/wifi/{auth}/{ssid}/{password}", &Handler::setWifiClient,
      Decides("checked in its background task, only while ordinary users exist")),
    R("GET", "/system/log", &Handler::downloadLogs, Decides("open while no ordinary user exists")),
    R("POST", "/system/log", &Handler::uploadLogs, kUser),
    R("GET", "/system/log/access", &Handler::downloadAccessLog,
      Decides("open while no ordinary user exists")),
    R("POST", "/system/log/{level}", &Handler::setLogLevel,
      Decides("open while no ordinary user exists, before the level is parsed")),
    R("POST", "/system/upgrade", &Handler::upgrade, kOpen),
    R("POST", "/system/backup/{typ}/{user}/{code}", &Handler::backupResult,
      Decides("requests from 127.0.0.1 only")),
    R("POST", "/system/backup", &Handler::setBackup,
      Decides("requests from 127.0.0.1 pass without a token")),
    R("PUT", "/system/backup", &Handler::startBackup, kUserOrAdmin),
    R("DELETE", "/system/backup", &Handler::deleteBackup, kUserOrAdmin),
    R("POST", "/system/restore/db/{userName}", &Handler::restoreDBBackup, kUserOrAdmin),
    R("POST", "/system/ccheck", &Handler::startCCheck, kUserOrAdmin),
    R("GET", "/system/ccheck", &Handler::getCCheckResult, kUserOrAdmin),
    R("POST", "/debug/collect/start", &Handler::startDebugCollect, kUserOrAdmin),
    R("POST", "/debug/collect/stop", &Handler::stopDebugCollect, kUserOrAdmin),
    R("POST", "/debug/report/vips", &Handler::reportVIPS, kUserOrAdmin),
};

// Rows 131-141: runtime profiling, any method.
constexpr Route kProfilingRoutes[] = {
    R("", "/debug/pprof/", &Handler::pprof, kOpen),
    R("", "/debug/pprof/cmdline", &Handler::pprof, kOpen),
    R("", "/debug/pprof/profile", &Handler::pprof, kOpen),
    R("", "/debug/pprof/symbol", &Handler::pprof, kOpen),
    R("", "/debug/pprof/trace", &Handler::pprof, kOpen),
    R("", "/debug/pprof/allocs", &Handler::pprof, kOpen),
    R("", "/debug/pprof/block", &Handler::pprof, kOpen),
    R("", "/debug/pprof/goroutine", &Handler::pprof, kOpen),
    R("", "/debug/pprof/heap", &Handler::pprof, kOpen),
    R("", "/debug/pprof/mutex", &Handler::pprof, kOpen),
    R("", "/debug/pprof/threadcreate", &Handler::pprof, kOpen),
};

// Rows 143-180: the compatibility API of the LibrePhotos web client.
constexpr Route kLibrePhotoRoutes[] = {
    R("GET", "/me", &Handler::getMe, kUser, kCORS),
    R("GET", "/assets/searchlist", &Handler::searchAssetsInAlbums, kOpen, kCORS),
    R("GET", "/assets/date", &Handler::getAllAssetsByDate, kUser, kCORS),
    R("POST", "/api/auth/token/obtain/", &Handler::obtainToken, kOpen, kCORS),
    R("POST", "/api/auth/token/refresh/", &Handler::refreshToken, kOpen, kCORS),
    R("GET", "/api/user/{userID}/", &Handler::getUserLibre, kUser, kCORS),
    R("POST", "/api/albums/user/edit/", &Handler::createAlbumLibre, kUser, kCORS),
    R("PATCH", "/api/albums/user/edit/{id}/", &Handler::editAlbumLibre, kUser, kCORS),
    R("GET", "/api/albums/user/{id}/", &Handler::listAlbumUser, kUser, kCORS),
    R("GET", "/api/albums/thing/{id}/", &Handler::listAlbumThing, kUser, kCORS),
    R("GET", "/api/albums/place/{id}/", &Handler::listAlbumPlace, kUser, kCORS),
    R("GET", "/api/locclust/", &Handler::listAlbumPlaceClusters, kUser, kCORS),
    R("GET", "/api/albums/date/{date}/", &Handler::getAllAssetsByDate, kUser, kCORS),
    R("GET", "/api/persons", &Handler::listPerson, kOpen, kCORS),
    R("GET", "/api/persons/face/{person_id}", &Handler::getPersonFace, kOpen, kCORS),
    R("GET", "/api/persons/face_photo/{person_id}", &Handler::getPersonFacePhoto, kOpen, kCORS),
    R("GET", "/api/photos/{assetID}/", &Handler::getAssetDetail, kUser, kCORS),
    R("POST", "/api/photos/download", &Handler::downloadAssets, kUser, kCORS),
    R("POST", "/api/photosedit/hide/", &Handler::assetHide, kUser, kCORS),
    R("POST", "/api/photosedit/favorite/", &Handler::assetFavorite, kUser, kCORS),
    R("POST", "/api/photosedit/makepublic/", &Handler::assetPublic, kUser, kCORS),
    R("GET", "/media/square_thumbnails/{assetID}", &Handler::getThumbnailMedian,
      Decides("serves the request's user; without one no asset is found"), kCORS),
    R("GET", "/media/square_thumbnails_small/{assetID}", &Handler::getThumbnailSmall,
      Decides("serves the request's user; without one no asset is found"), kCORS),
    R("GET", "/media/thumbnails_big/{assetID}", &Handler::getThumbnailBig,
      Decides("serves the request's user; without one no asset is found"), kCORS),
    R("GET", "/media/video/{assetID}", &Handler::getThumbnailBig,
      Decides("serves the request's user; without one no asset is found"), kCORS),
    R("GET", "/api/sitesettings/", &Handler::getSiteSettings, kOpen, kCORS),
    R("GET", "/api/rqavailable/", &Handler::getRQAvailable, kOpen, kCORS),
    R("GET", "/api/stats/", &Handler::getStats, kOpen, kCORS),
    R("GET", "/api/searchtermexamples/", &Handler::getSearchExample, kOpen, kCORS),
    R("GET", "/api/locationsunburst", &Handler::locationsunburst, kOpen, kCORS),
    R("GET", "/api/wordcloud", &Handler::wordcloud, kOpen, kCORS),
    R("GET", "/api/photomonthcounts", &Handler::photomonthcounts, kOpen, kCORS),
    R("GET", "/api/locationtimeline", &Handler::locationtimeline, kOpen, kCORS),
    R("GET", "/api/socialgraph", &Handler::socialgraph, kOpen, kCORS),
    R("GET", "/api/clusterfaces", &Handler::clusterfaces, kOpen, kCORS),
    R("GET", "/api/clusterfaces/{id}", &Handler::clusterfacesFile, kOpen, kCORS),
    R("GET", "/api/faces/inferred", &Handler::listInferredFace, kOpen, kCORS),
    R("GET", "/api/faces/labeled", &Handler::listLabeledFace, kOpen, kCORS),
};

// Turns a row into the function the router calls. The closures copy the flag and the member
// pointer but keep the Handler as a raw pointer, so that object must outlive each router built
// from it.
httpd::Handler bind(Handler* h, const Route& row) {
  httpd::Handler fn;
  if (row.handler == nullptr) {
    fn = [cors = row.cors](ResponseWriter& w, Request&) {
      // The headers go in before WriteError, as they belong to the head of the reply and have to
      // be there when it is sent.
      if (cors) AddCORS(w.Header());
      common::WriteError(w, common::ErrNotImplementedFormat);
    };
  } else {
    fn = [h, member = row.handler](ResponseWriter& w, Request& r) { (h->*member)(w, r); };
  }
  // The guard goes around both kinds of function, so even a row that is not built yet first
  // refuses a caller its rule does not admit, and only then answers that it is not implemented.
  return GuardRoute(row.auth.rule, row.cors, std::move(fn));
}

// Registers the rows in table order, one call to the router per row. A row with two methods is
// still a single registration with one handler.
void registerRoutes(Handler* h, httpd::Router& router, std::span<const Route> rows) {
  for (const Route& row : rows) {
    httpd::Handler fn = bind(h, row);
    // Moves fn into the router, so it may run only once per row. The three branches below see to
    // that: exactly one of them is taken, and the next row binds a new function.
    auto add = [&](std::initializer_list<std::string_view> methods) {
      if (row.prefix) {
        router.HandlePrefix(row.path, std::move(fn), methods);
      } else {
        router.HandleFunc(row.path, std::move(fn), methods);
      }
    };
    if (row.method.empty()) {
      // The empty list stands for any method. The conf.js, /static/ and profiling rows come this
      // way.
      add({});
    } else if (row.method2.empty()) {
      add({row.method});
    } else {
      // /import is the row that gets here, registered for GET and HEAD together.
      add({row.method, row.method2});
    }
  }
}

// Copies a table into the listing without touching a router. The values are given by position, so
// their order must follow the fields of RouteInfo; two neighbouring flags swapped by mistake would
// still compile.
void appendInfo(std::vector<RouteInfo>& out, std::span<const Route> rows) {
  for (const Route& row : rows) {
    out.push_back(RouteInfo{row.method, row.method2, row.path, row.prefix, row.cors,
                            row.handler != nullptr, row.auth.rule, row.auth.note});
  }
}

}  // namespace

// Lists the same four tables that CreateRouter registers, in the same order. The OPTIONS route is
// registered by hand there, between the profiling and the LibrePhotos rows, and does not appear
// here. A new table has to be added in both places.
std::vector<RouteInfo> RouteTable() {
  std::vector<RouteInfo> out;
  appendInfo(out, kUIRoutes);
  appendInfo(out, kNativeRoutes);
  appendInfo(out, kProfilingRoutes);
  appendInfo(out, kLibrePhotoRoutes);
  return out;
}

// Finds the caller through the response writer, not the request: the identity is kept by the
// access log's ResponseLogger. Handlers and guards therefore have to pass on the writer they were
// given.
const auth::Identity& IdentityOf(ResponseWriter& w) {
  // Static because a reference is returned: a local value would be gone by the time the caller
  // reads it. It is built once, on the first call, and shared by all later ones.
  static const auth::Identity kNone = auth::Identity::Anonymous();
  const accesslog::ResponseLogger* rl = accesslog::AsResponseLogger(w);
  // A writer that is not a ResponseLogger carries no identity, so the request counts as anonymous
  // instead of dereferencing null.
  return rl == nullptr ? kNone : rl->Identity();
}

namespace {

// What a kUser row answers for `id`, or none when it lets the request through.
common::Error userRefusal(const auth::Identity& id) {
  // The identity's own error comes first, so a caller whose credentials failed is told why, not
  // merely that it is not a user.
  if (id.Err().Failed()) return id.Err();
  return id.IsUser() ? common::Error() : common::ErrInvalidAdminToken;
}

}  // namespace

// For handlers that decide for themselves when a user is needed; kUser rows get the same test from
// GuardRoute. On null the refusal has been written and the handler must return without writing
// more. Unlike the guard, it adds no CORS headers, so a handler that wants them on a refusal sets
// them before the call.
const auth::Identity* RequireUser(ResponseWriter& w) {
  const auth::Identity& id = IdentityOf(w);
  if (common::Error refused = userRefusal(id); refused.Failed()) {
    common::WriteError(w, refused);
    return nullptr;
  }
  // Points at the identity that IdentityOf refers to, not at a copy, so it should not be kept
  // beyond the request.
  return &id;
}

// Puts the check of a row's rule in front of its handler. The identity is read on each request,
// inside the closure; only the rule and the CORS flag are fixed at registration.
httpd::Handler GuardRoute(AuthRule rule, bool cors, httpd::Handler next) {
  // kOpen and kHandler rows get their function back unwrapped. A rule added to AuthRule later
  // would also pass through here without a check until it is named in this condition.
  if (rule != AuthRule::kUser && rule != AuthRule::kUserOrAdmin) return next;
  // The closure outlives this call, so it owns what it needs: the two flags by copy and the
  // handler by move. Capturing by reference would leave it with dangling parameters.
  return [rule, cors, next = std::move(next)](ResponseWriter& w, Request& r) {
    const auth::Identity& id = IdentityOf(w);
    // The two rules differ for an identity that has no error but is not a user: kUser refuses it,
    // kUserOrAdmin lets it in. With an error set, both refuse with that same error.
    const common::Error refused = rule == AuthRule::kUser ? userRefusal(id) : id.Err();
    if (refused.Failed()) {
      // A browser keeps a cross-origin reply from the page's script when these headers are absent,
      // so the web client could not read the reason for the refusal.
      if (cors) AddCORS(w.Header());
      common::WriteError(w, refused);
      // The handler must not run after a refusal: it relies on the check having passed and would
      // write a second reply.
      return;
    }
    next(w, r);
  };
}

// Builds the router in the order of the row numbers: UI, native, profiling, the OPTIONS route,
// then LibrePhotos. On failure the half-built router is dropped and only the error is returned.
// The routes keep a pointer to this Handler, which must stay alive as long as the router does.
common::Result<std::unique_ptr<httpd::Router>> Handler::CreateRouter() {
  auto router = std::make_unique<httpd::Router>();
  if (common::Error err = loadUIHandler(*router); err.Failed()) return err;
  registerRoutes(this, *router, kNativeRoutes);
  registerRoutes(this, *router, kProfilingRoutes);
  // One prefix route answers OPTIONS for all paths below "/", so the tables need no OPTIONS rows.
  // It goes around GuardRoute on purpose: browsers send a CORS preflight without credentials, and
  // a check here would make the real request fail before it is sent.
  router->HandlePrefix("/", [this](ResponseWriter& w, Request& r) { CORS(w, r); }, {"OPTIONS"});
  // accessLogger is dereferenced here, so it has to be set before the router is created.
  router->Use(accessLogger->AsMiddleware());
  installLibrePhotoAPI(*router);
  return router;
}

common::Error Handler::loadUIHandler(httpd::Router& r) {
  // The static files are located before any UI row is registered. If they cannot be found,
  // CreateRouter fails as a whole rather than serving an API without its pages.
  if (common::Error err = findStaticBox(); err.Failed()) return err;
  registerRoutes(this, r, kUIRoutes);
  return {};
}

void Handler::installLibrePhotoAPI(httpd::Router& r) { registerRoutes(this, r, kLibrePhotoRoutes); }

// Only sets the headers; no body is written, since a preflight is answered by its headers alone.
void Handler::CORS(ResponseWriter& w, Request&) { AddCORS(w.Header()); }

// Compares the whole path, so /system/ccheck is the one path that can be reported as under
// maintenance, and only while maintTimes says that a run is in progress. /system/ccheck/ or
// /system/backup gives false at any time.
bool Handler::isMaintenance(std::string_view path) {
  if (path != "/system/ccheck") return false;
  return maintTimes.InProgress();
}

// PUT /system/backup: one backup request for the maintenance loop, once it takes it. Without a
// running loop nobody would ever take it, so the request is refused at once.
void Handler::startBackup(ResponseWriter& w, Request& r) {
  // The request's context goes along, which ties the wait to the request that caused it. False
  // becomes ErrMaintenance; on success this function writes nothing itself. The reply tells that
  // the request was handed over, not that the backup has finished.
  if (!backupCh.Send(r.Context())) common::WriteError(w, common::ErrMaintenance);
}

// POST /system/ccheck: one check request for the maintenance loop, as startBackup.
void Handler::startCCheck(ResponseWriter& w, Request& r) {
  // Uses a channel of its own, so a check request cannot be taken for a backup request. As there,
  // success means that the request was taken, and the result is fetched separately with GET
  // /system/ccheck.
  if (!ccheckCh.Send(r.Context())) common::WriteError(w, common::ErrMaintenance);
}

// All eleven profiling rows lead here and get the same ErrNotFound, whatever the method or the
// caller, since the rows are kOpen and the request is not looked at. The paths stay registered and
// listed, but no profiling data is served.
void Handler::pprof(ResponseWriter& w, Request&) { common::WriteError(w, common::ErrNotFound); }

}  // namespace dirod::handler
