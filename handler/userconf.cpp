// GET and POST /user/conf: one opaque settings document per user and login device.
#include <array>
#include <span>

#include "common/conf/conf.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/reply.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

void Handler::putUserConf(ResponseWriter& w, Request& r) {
  const auth::Identity& me = IdentityOf(w);
  auto body = httpd::ReadAll(r);
  if (!body) {
    common::WriteError(w, body.error());
    return;
  }
  const std::string key = conf::UserConfKey(me.UserID(), me.DeviceID());
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    return conf::SetConfValue(tx, key, *body);
  });
  if (err.Failed()) common::WriteError(w, err);
}

void Handler::getUserConf(ResponseWriter& w, Request& r) {
  const auth::Identity& me = IdentityOf(w);
  const std::string key = conf::UserConfKey(me.UserID(), me.DeviceID());
  std::string value;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto res = conf::GetConfValue(tx, key);
    if (!res) return res.error();
    value = std::move(*res);
    return Error();
  });
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  // An empty document writes nothing, so the reply goes out as an empty 200 with its length.
  if (!value.empty()) (void)w.Write(value);
}

}  // namespace dirod::handler
