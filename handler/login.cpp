// GET /login, GET /me and HEAD /user/token.
#include "common/accesslog/response_logger.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/reply.h"
#include "common/user/user.h"
#include "handler/cors.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

void Handler::login(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  // The Basic header when it reads; otherwise the query keys (empty when absent).
  auto basic = user::GetUserLogin(r.Header().Get("Authorization"));
  user::LoginCredentials cred;
  if (basic) {
    cred = std::move(*basic);
  } else {
    const auto& q = r.Query();
    cred = user::LoginCredentials{q.Get("username"), q.Get("password"), q.Get("device")};
  }

  user::LoginResp resp;
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto res = user::Login(ctx, tx, cred.UserName, cred.Password, cred.DeviceName, tokenDuration);
    if (!res) return res.error();
    resp = std::move(*res);
    return Error();
  });
  if (err) {
    common::WriteError(w, err);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  common::WriteBody(w, resp);
}

void Handler::getMe(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const accesslog::ResponseLogger* rl = authedUser(w);
  if (rl == nullptr) return;
  const int64_t userID = rl->Userid;

  user::User u;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto res = user::Get(ctx, tx, userID);
    if (!res) return res.error();
    u = std::move(*res);
    return Error();
  });
  if (err) {
    common::WriteError(w, err);
    return;
  }
  common::WriteBody(w, u);
}

void Handler::validateToken(ResponseWriter& w, Request& r) {
  // The token was resolved by the middleware; a valid one is answered with an empty 200.
  (void)authedUser(w);
}

}  // namespace dirod::handler
