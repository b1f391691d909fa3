// The LibrePhotos web client's sign-in: POST /api/auth/token/obtain/ and
// /api/auth/token/refresh/ give a pair of JWTs around a login token of the client's device, and
// GET /api/user/{userID}/ its one user setting.
//
// The device is "host(User-Agent)" of the request: one client address with one User-Agent is
// one device of the user, so a new obtain from it replaces the login token inside every pair it
// was given before. A refresh keeps the login token and gives a pair with a new expiry.
#include <string>
#include <string_view>

#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json/binder.h"
#include "common/jwt/jwt.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/user/user.h"
#include "handler/cors.h"
#include "handler/handler.h"
#include "handler/libre.h"
#include "handler/request_body.h"

namespace dirod::handler {

using common::Error;

namespace {

struct obtainTokenRequest {
  std::string Username;
  std::string Password;
  static common::Result<obtainTokenRequest> fromJson(const nlohmann::json& j) {
    obtainTokenRequest r;
    json::Binder b(j, "handler.obtainTokenRequest");
    b.Bind("username", r.Username).Bind("password", r.Password);
    return b.Done(std::move(r));
  }
};

struct refreshTokenRequest {
  std::string Refresh;
  static common::Result<refreshTokenRequest> fromJson(const nlohmann::json& j) {
    refreshTokenRequest r;
    json::Binder b(j, "handler.refreshTokenRequest");
    b.Bind("refresh", r.Refresh);
    return b.Done(std::move(r));
  }
};

struct obtainTokenReply {
  std::string Refresh;
  std::string Access;
  void toJson(json::Writer& w) const {
    w.BeginObject();
    w.Field("refresh", Refresh);
    w.Field("access", Access);
    w.EndObject();
  }
};

// The host of "host:port" or "[v6]:port"; an address without a port fails.
common::Result<std::string> splitHost(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return common::Errorf("address %s: missing port in address", addr);
    }
    return std::string(addr.substr(1, close - 1));
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return common::Errorf("address %s: missing port in address", addr);
  }
  if (addr.substr(0, colon).find(':') != std::string_view::npos) {
    return common::Errorf("address %s: too many colons in address", addr);
  }
  return std::string(addr.substr(0, colon));
}

// The device name of the client: "host(User-Agent)".
std::string libreDeviceName(const Request& r) {
  auto host = splitHost(r.RemoteAddr());
  if (!host) {
    logger::Std().Warnf("split client address %s: %s", r.RemoteAddr(), host.error().Text());
    host = std::string();
  }
  return *host + "(" + r.Header().Get("User-Agent") + ")";
}

// A token's failure as the client is told: the checks' own sentinel texts.
Error tokenFailure(const Error& e) {
  for (const Error* s : {&jwt::ErrMalformedToken, &jwt::ErrInvalidSignature, &jwt::ErrTokenExpired,
                         &jwt::ErrTokenNotYetValid}) {
    if (e.Is(*s)) return *s;
  }
  return e;
}

}  // namespace

void Handler::obtainToken(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  obtainTokenRequest req;
  if (!DecodeBody(w, r, &req)) return;
  const std::string device = libreDeviceName(r);
  // The password is checked outside any database step, at most two at a time per address.
  auto login =
      user::Login(r.Context(), *db, tokens, req.Username, req.Password, device, tokenDuration,
                  user::LoginLimits{&loginSlots, common::GetRequestAddress(r.RemoteAddr())});
  if (!login) {
    common::WriteError(w, login.error());
    return;
  }
  obtainTokenReply reply;
  for (auto [type, out] : {std::pair{"access", &reply.Access}, {"refresh", &reply.Refresh}}) {
    auto t =
        jwt::EncodeJWTClaim(jwtKey, login->Userid, req.Username, login->Token, type, tokenDuration);
    if (!t) {
      common::WriteError(w, t.error());
      return;
    }
    *out = std::move(*t);
  }
  common::WriteBody(w, reply);
}

void Handler::refreshToken(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  refreshTokenRequest req;
  if (!DecodeBody(w, r, &req)) return;
  const std::string device = libreDeviceName(r);
  auto claim = jwt::DecodeJWTClaim(jwtKey, req.Refresh);
  if (!claim) {
    common::WriteError(w, tokenFailure(claim.error()));
    return;
  }
  std::string token;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto t = user::ValidateAndRenewToken(tx, claim->UserID, claim->Token, device);
    if (!t) return t.error();
    token = std::move(*t);
    return Error();
  });
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  obtainTokenReply reply;
  for (auto [type, out] : {std::pair{"access", &reply.Access}, {"refresh", &reply.Refresh}}) {
    auto t = jwt::EncodeJWTClaim(jwtKey, claim->UserID, claim->Name, token, type, tokenDuration);
    if (!t) {
      common::WriteError(w, t.error());
      return;
    }
    *out = std::move(*t);
  }
  common::WriteBody(w, reply);
}

void Handler::getUserLibre(ResponseWriter& w, Request&) {
  AddCORS(w.Header());
  common::WriteBody(w, rawJSON{R"({"favorite_min_rating":1})"});
}

}  // namespace dirod::handler
