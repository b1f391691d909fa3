// The main router: every route of the main port in its registration order, the CORS route, the
// request middleware and the maintenance gate.
//
// The route tables below are the registration order. A row whose handler is null belongs to a
// feature that is not built yet: it is registered in its place and answers "Not implemented"
// (ErrNotImplementedFormat), with the CORS headers first when its CORS column is set. Building
// the feature means putting its member function into the row.
#include <initializer_list>
#include <span>
#include <string_view>

#include "common/accesslog/response_logger.h"
#include "common/errors.h"
#include "common/httpd/router.h"
#include "common/reply.h"
#include "handler/cors.h"
#include "handler/handler.h"

namespace dirod::handler {

namespace {

using Member = void (Handler::*)(ResponseWriter&, Request&);

constexpr bool kCORS = true;
constexpr bool kPrefix = true;

// One route: up to two methods (none: any method), the path template (a prefix when `prefix`),
// the handler (null: not built yet) and whether its replies carry the CORS headers.
struct Route {
  std::string_view method;
  std::string_view method2;
  std::string_view path;
  Member handler;
  bool cors;
  bool prefix;
};

constexpr Route R(std::string_view m, std::string_view path, Member h, bool cors = false) {
  return Route{m, {}, path, h, cors, false};
}

// Rows 1-6: the web pages.
constexpr Route kUIRoutes[] = {
    R("", "/static/zuvi/js/conf.js", nullptr),
    Route{"", "", "/static/", nullptr, false, kPrefix},
    R("GET", "/", nullptr),
    Route{"GET", "HEAD", "/import", nullptr, false, false},
    R("GET", "/gallery", nullptr),
    R("GET", "/inbox", nullptr),
};

// Rows 7-130: the native API.
constexpr Route kNativeRoutes[] = {
    R("GET", "/login", &Handler::login, kCORS),
    R("GET", "/category", &Handler::listAssetsYearMonth, kCORS),
    R("GET", "/category/{y}", &Handler::listAssetsByYear, kCORS),
    R("GET", "/category/{y}/{m}", &Handler::listAssetsByMonth, kCORS),
    R("GET", "/category/{y}/{m}/{d}", &Handler::listAssetsByDay, kCORS),
    R("GET", "/preview/{assetID}", &Handler::getAssetPreview, kCORS),
    R("GET", "/status", nullptr),
    R("GET", "/mount", nullptr),
    R("POST", "/nw/", nullptr),
    R("POST", "/wifi", nullptr),
    R("POST", "/wifi/{auth}/{ssid}/{password}", nullptr),
    R("GET", "/log", &Handler::downloadLogs),
    R("POST", "/log", &Handler::uploadLogs),
    R("GET", "/log/access", &Handler::downloadAccessLog),
    R("POST", "/log/{level}", &Handler::setLogLevel),
    R("POST", "/asset", &Handler::createAssetWithQuery, kCORS),
    R("DELETE", "/asset", nullptr, kCORS),
    R("POST", "/asset/{sha1}", &Handler::createAsset, kCORS),
    R("PATCH", "/asset/{sha1}", &Handler::patchAsset, kCORS),
    R("HEAD", "/asset/{sha1}", &Handler::getAssetHashInfo),
    R("PUT", "/asset/{sha1}/{year}/{month}/{day}", &Handler::updateAssetTime, kCORS),
    R("GET", "/asset/{assetID}", &Handler::getAsset, kCORS),
    R("DELETE", "/asset/{assetID}", nullptr, kCORS),
    R("GET", "/asset/preview/{assetID}", &Handler::getAssetPreview, kCORS),
    R("GET", "/asset/metadata/{assetID}", nullptr, kCORS),
    R("GET", "/asset/album/{assetID}", nullptr),
    R("GET", "/asset/label/{assetID}", nullptr),
    R("GET", "/assets", nullptr),
    R("POST", "/assets/hide", &Handler::hideAssets, kCORS),
    R("DELETE", "/assets/hide", &Handler::unhideAssets, kCORS),
    R("POST", "/assets/favorite", &Handler::setAssetsFavorite, kCORS),
    R("DELETE", "/assets/favorite", &Handler::unsetAssetsFavorite, kCORS),
    R("GET", "/assets/merkletree", &Handler::listAssetsYearMonth, kCORS),
    R("GET", "/assets/merkletree/{y}", &Handler::listAssetsByYear, kCORS),
    R("GET", "/assets/merkletree/{y}/{m}", &Handler::listAssetsByMonth, kCORS),
    R("GET", "/assets/merkletree/{y}/{m}/{d}", &Handler::listAssetsByDay, kCORS),
    R("POST", "/assets/metadata", nullptr, kCORS),
    R("GET", "/assets/metadata", nullptr),
    R("POST", "/assets/metadata/byid", nullptr),
    R("GET", "/assets/metadata/places", nullptr),
    R("PUT", "/assets/metadata/places/{id}", nullptr),
    R("GET", "/assets/metadata/category", nullptr),
    R("GET", "/assets/metadata/{category}/names", nullptr),
    R("GET", "/assets/metadata/{category}/{name}/values", nullptr),
    R("GET", "/assets/label", nullptr),
    R("POST", "/assets/label", nullptr),
    R("GET", "/assets/label/{id}", nullptr),
    R("POST", "/assets/label/{id}", nullptr),
    R("DELETE", "/assets/label/{id}", nullptr),
    R("POST", "/assets/scan", nullptr),
    R("GET", "/assets/scan", nullptr),
    R("GET", "/assets/scan/log", nullptr),
    R("POST", "/assets/scan/import/{name}", nullptr),
    R("GET", "/assets/scan/import/{name}", nullptr),
    R("GET", "/assets/scan/preview/{year}/{month}/{day}/{sha1}", nullptr),
    R("GET", "/album", nullptr),
    R("POST", "/album", nullptr),
    R("PUT", "/album", nullptr),
    R("DELETE", "/album", nullptr),
    R("POST", "/album/merge", nullptr),
    R("DELETE", "/album/{id}", nullptr),
    R("HEAD", "/album/{id}/assets", nullptr),
    R("GET", "/album/{id}/assets", nullptr),
    R("POST", "/album/{id}/assets", nullptr),
    R("DELETE", "/album/{id}/assets", nullptr),
    R("GET", "/user", &Handler::listUsers),
    R("POST", "/user", &Handler::createUser),
    R("PUT", "/user", &Handler::updateUser),
    R("DELETE", "/user/{userName}", &Handler::deleteUser),
    R("HEAD", "/user/token", &Handler::validateToken),
    R("GET", "/user/space", &Handler::getSpace),
    R("GET", "/user/conf", &Handler::getUserConf),
    R("POST", "/user/conf", &Handler::putUserConf),
    R("GET", "/user/ping/{interval}", &Handler::userKeepalive),
    R("GET", "/group", nullptr),
    R("POST", "/group", nullptr),
    R("POST", "/group/{groupID}", nullptr),
    R("GET", "/group/{groupID}", nullptr),
    R("DELETE", "/group/{groupID}/{userID}", nullptr),
    R("POST", "/group/{groupID}/{userID}", nullptr),
    R("POST", "/send", nullptr, kCORS),
    R("DELETE", "/send/{shareID}", nullptr, kCORS),
    R("POST", "/send/user/{userID}/{assetID}", nullptr, kCORS),
    R("POST", "/send/group/{groupID}/{assetID}", nullptr, kCORS),
    R("GET", "/receive/user/{userID}", nullptr, kCORS),
    R("GET", "/receive/group/{groupID}", nullptr, kCORS),
    R("GET", "/receive/asset/{shareID}", nullptr, kCORS),
    R("DELETE", "/receive/{shareID}", nullptr, kCORS),
    R("GET", "/receive/preview/{shareID}", nullptr, kCORS),
    R("GET", "/receive", nullptr, kCORS),
    R("POST", "/cast/{userID}/{assetID}", nullptr),
    R("POST", "/cloud/portmap", nullptr),
    R("POST", "/cloud/portmap/{eport}", nullptr),
    R("DELETE", "/cloud", nullptr),
    R("GET", "/system", nullptr),
    R("GET", "/system/conf", nullptr),
    R("POST", "/system/conf/{key}/{value}", nullptr),
    R("POST", "/system/timezone", nullptr),
    R("GET", "/system/timezone", nullptr),
    R("GET", "/system/status", nullptr),
    R("POST", "/system/factoryreset", nullptr),
    R("POST", "/system/poweroff", nullptr),
    R("POST", "/system/iphelper", nullptr),
    R("DELETE", "/system/iphelper", nullptr),
    R("GET", "/system/mount", nullptr),
    R("DELETE", "/system/mount", nullptr),
    R("POST", "/system/nw/", nullptr),
    R("POST", "/system/wifi", nullptr),
    R("POST", "/system/wifi/{auth}/{ssid}/{password}", nullptr),
    R("GET", "/system/log", &Handler::downloadLogs),
    R("POST", "/system/log", &Handler::uploadLogs),
    R("GET", "/system/log/access", &Handler::downloadAccessLog),
    R("POST", "/system/log/{level}", &Handler::setLogLevel),
    R("POST", "/system/upgrade", nullptr),
    R("POST", "/system/backup/{typ}/{user}/{code}", nullptr),
    R("POST", "/system/backup", nullptr),
    R("PUT", "/system/backup", &Handler::startBackup),
    R("DELETE", "/system/backup", nullptr),
    R("POST", "/system/restore/db/{userName}", nullptr),
    R("POST", "/system/ccheck", &Handler::startCCheck),
    R("GET", "/system/ccheck", nullptr),
    R("POST", "/debug/collect/start", nullptr),
    R("POST", "/debug/collect/stop", nullptr),
    R("POST", "/debug/report/vips", nullptr),
};

// Rows 131-141: runtime profiling, any method.
constexpr Route kProfilingRoutes[] = {
    R("", "/debug/pprof/", &Handler::pprof),
    R("", "/debug/pprof/cmdline", &Handler::pprof),
    R("", "/debug/pprof/profile", &Handler::pprof),
    R("", "/debug/pprof/symbol", &Handler::pprof),
    R("", "/debug/pprof/trace", &Handler::pprof),
    R("", "/debug/pprof/allocs", &Handler::pprof),
    R("", "/debug/pprof/block", &Handler::pprof),
    R("", "/debug/pprof/goroutine", &Handler::pprof),
    R("", "/debug/pprof/heap", &Handler::pprof),
    R("", "/debug/pprof/mutex", &Handler::pprof),
    R("", "/debug/pprof/threadcreate", &Handler::pprof),
};

// Rows 143-180: the compatibility API of the LibrePhotos web client.
constexpr Route kLibrePhotoRoutes[] = {
    R("GET", "/me", &Handler::getMe, kCORS),
    R("GET", "/assets/searchlist", nullptr, kCORS),
    R("GET", "/assets/date", nullptr, kCORS),
    R("POST", "/api/auth/token/obtain/", nullptr, kCORS),
    R("POST", "/api/auth/token/refresh/", nullptr, kCORS),
    R("GET", "/api/user/{userID}/", nullptr, kCORS),
    R("POST", "/api/albums/user/edit/", nullptr, kCORS),
    R("PATCH", "/api/albums/user/edit/{id}/", nullptr, kCORS),
    R("GET", "/api/albums/user/{id}/", nullptr, kCORS),
    R("GET", "/api/albums/thing/{id}/", nullptr, kCORS),
    R("GET", "/api/albums/place/{id}/", nullptr, kCORS),
    R("GET", "/api/locclust/", nullptr, kCORS),
    R("GET", "/api/albums/date/{date}/", nullptr, kCORS),
    R("GET", "/api/persons", nullptr, kCORS),
    R("GET", "/api/persons/face/{person_id}", nullptr, kCORS),
    R("GET", "/api/persons/face_photo/{person_id}", nullptr, kCORS),
    R("GET", "/api/photos/{assetID}/", nullptr, kCORS),
    R("POST", "/api/photos/download", nullptr, kCORS),
    R("POST", "/api/photosedit/hide/", nullptr, kCORS),
    R("POST", "/api/photosedit/favorite/", nullptr, kCORS),
    R("POST", "/api/photosedit/makepublic/", nullptr, kCORS),
    R("GET", "/media/square_thumbnails/{assetID}", nullptr, kCORS),
    R("GET", "/media/square_thumbnails_small/{assetID}", nullptr, kCORS),
    R("GET", "/media/thumbnails_big/{assetID}", nullptr, kCORS),
    R("GET", "/media/video/{assetID}", nullptr, kCORS),
    R("GET", "/api/sitesettings/", nullptr, kCORS),
    R("GET", "/api/rqavailable/", nullptr, kCORS),
    R("GET", "/api/stats/", nullptr, kCORS),
    R("GET", "/api/searchtermexamples/", nullptr, kCORS),
    R("GET", "/api/locationsunburst", nullptr, kCORS),
    R("GET", "/api/wordcloud", nullptr, kCORS),
    R("GET", "/api/photomonthcounts", nullptr, kCORS),
    R("GET", "/api/locationtimeline", nullptr, kCORS),
    R("GET", "/api/socialgraph", nullptr, kCORS),
    R("GET", "/api/clusterfaces", nullptr, kCORS),
    R("GET", "/api/clusterfaces/{id}", nullptr, kCORS),
    R("GET", "/api/faces/inferred", nullptr, kCORS),
    R("GET", "/api/faces/labeled", nullptr, kCORS),
};

httpd::Handler bind(Handler* h, const Route& row) {
  if (row.handler == nullptr) {
    return [cors = row.cors](ResponseWriter& w, Request&) {
      if (cors) AddCORS(w.Header());
      common::WriteError(w, common::ErrNotImplementedFormat);
    };
  }
  return [h, fn = row.handler](ResponseWriter& w, Request& r) { (h->*fn)(w, r); };
}

void registerRoutes(Handler* h, httpd::Router& router, std::span<const Route> rows) {
  for (const Route& row : rows) {
    httpd::Handler fn = bind(h, row);
    auto add = [&](std::initializer_list<std::string_view> methods) {
      if (row.prefix) {
        router.HandlePrefix(row.path, std::move(fn), methods);
      } else {
        router.HandleFunc(row.path, std::move(fn), methods);
      }
    };
    if (row.method.empty()) {
      add({});
    } else if (row.method2.empty()) {
      add({row.method});
    } else {
      add({row.method, row.method2});
    }
  }
}

// The request's authentication failure, or none; a writer that did not pass the middleware
// counts as no token.
common::Error authFailure(ResponseWriter& w) {
  const accesslog::ResponseLogger* rl = accesslog::AsResponseLogger(w);
  if (rl == nullptr) return common::ErrInvalidToken;
  return rl->Err;
}

}  // namespace

std::unique_ptr<httpd::Router> Handler::CreateRouter() {
  auto router = std::make_unique<httpd::Router>();
  loadUIHandler(*router);
  registerRoutes(this, *router, kNativeRoutes);
  registerRoutes(this, *router, kProfilingRoutes);
  router->HandlePrefix("/", [this](ResponseWriter& w, Request& r) { CORS(w, r); }, {"OPTIONS"});
  router->Use(accessLogger->AsMiddleware());
  installLibrePhotoAPI(*router);
  return router;
}

void Handler::loadUIHandler(httpd::Router& r) { registerRoutes(this, r, kUIRoutes); }

void Handler::installLibrePhotoAPI(httpd::Router& r) { registerRoutes(this, r, kLibrePhotoRoutes); }

void Handler::CORS(ResponseWriter& w, Request&) { AddCORS(w.Header()); }

bool Handler::isMaintenance(std::string_view path) {
  if (path != "/system/ccheck") return false;
  std::lock_guard lock(mu);
  return lastMaintStartTime.After(lastMaintEndTime);
}

// PUT /system/backup: one backup request for the maintenance loop, once it takes it. Without a
// running loop nobody would ever take it, so the request is refused at once.
void Handler::startBackup(ResponseWriter& w, Request& r) {
  if (common::Error err = authFailure(w)) {
    common::WriteError(w, err);
    return;
  }
  if (!backupCh.Send(r.Context())) common::WriteError(w, common::ErrMaintenance);
}

// POST /system/ccheck: one check request for the maintenance loop, as startBackup.
void Handler::startCCheck(ResponseWriter& w, Request& r) {
  if (common::Error err = authFailure(w)) {
    common::WriteError(w, err);
    return;
  }
  if (!ccheckCh.Send(r.Context())) common::WriteError(w, common::ErrMaintenance);
}

void Handler::pprof(ResponseWriter& w, Request&) { common::WriteError(w, common::ErrNotFound); }

}  // namespace dirod::handler
