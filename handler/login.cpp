// GET /login, GET /me and HEAD /user/token.
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/files.h"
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
  // The password is checked outside any database step, at most two at a time per address.
  auto resp = user::Login(
      r.Context(), *db, tokens, cred.UserName, cred.Password, cred.DeviceName, tokenDuration,
      user::LoginLimits{&loginSlots, common::GetRequestAddress(r.RemoteAddr())});
  if (!resp) {
    common::WriteError(w, resp.error());
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  common::WriteBody(w, *resp);
}

void Handler::getMe(ResponseWriter& w, Request&) {
  AddCORS(w.Header());
  const int64_t userID = IdentityOf(w).UserID();
  user::User u;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto res = user::Get(tx, userID);
    if (!res) return res.error();
    u = std::move(*res);
    return Error();
  });
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  common::WriteBody(w, u);
}

// The token was resolved by the middleware and the route refuses a request without a user's
// valid one before this runs: a valid one is answered with an empty 200.
void Handler::validateToken(ResponseWriter&, Request&) {}

}  // namespace dirod::handler
