// Casting an asset: POST /cast/{userID}/{assetID} shares one of the caller's assets to a
// registered Chromecast receiver (share type cast) and has the receiver show it at once.
#include <chrono>
#include <string>

#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/user/user.h"
#include "handler/handler.h"
#include "handler/request_body.h"

namespace dirod::handler {

using common::Error;

namespace {
// A receiver answers when its agent connects (the TLS connection, the platform channel and a
// receiver status with an application) and closes again.
class AgentCastTester final : public user::CastTester {
 public:
  Error Test(const common::Context& ctx, const user::CastAddress& addr) override {
    castagent::Cast agent(ctx, addr.ip, addr.port, nullptr);
    if (Error err = agent.Connect(); err.Failed()) return err;
    return agent.Close();
  }
};
}  // namespace

user::CastTester& CastAgentTester() {
  static AgentCastTester tester;
  return tester;
}

// The receiver is checked before anything is stored: an unknown id is ErrNotExistUser, a user
// that is not a registered receiver or a daemon without a LAN address ErrBadRequest, and no
// share row is written for them. The device's failures come after the share is stored and
// leave it.
void Handler::castToUser(ResponseWriter& w, Request& r) {
  const auth::Identity& me = IdentityOf(w);
  if (me.Err().Failed()) {
    common::WriteError(w, me.Err());
    return;
  }
  int64_t receiverID = 0;
  if (!VarID(w, r, "userID", &receiverID)) return;
  const std::string ref = r.Var("assetID");
  const bool byHash = !r.Query().Get("byhash").empty();
  const common::Duration lifetime = std::chrono::hours(10000);  // the default share lifetime
  SharedToUser shared;
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    auto receiver = user::Get(tx, receiverID);
    if (!receiver) return receiver.error();
    auto entry = castUsers.Find(receiverID);
    if (!entry || !entry->agent) {
      logger::Std().Warnf("Cast user %d is not cached yet", receiverID);
      return common::ErrBadRequest;
    }
    if (lanIPs().empty()) return common::ErrBadRequest;
    auto s = shareToUser(tx, me.UserID(), *receiver, ref, byHash, types::ShareTypeCast, lifetime);
    if (!s) return s.error();
    shared = std::move(*s);
    return Error();
  });
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  if (!shared.cast || !shared.cast->agent) {  // unregistered meanwhile
    common::WriteError(w, common::ErrBadRequest);
    return;
  }
  if (auto renewed = renewCastToken(receiverID, *shared.cast)) shared.cast->token = *renewed;
  castagent::Cast& agent = *shared.cast->agent;
  (void)agent.Close();
  if (Error e = agent.Connect(); e.Failed()) {
    common::WriteError(w, e);
    return;
  }
  castagent::CastItem item = mkCastItem(shared.cast->token, "/receive/asset/", shared.record,
                                        shared.castIP, conf.ListenPort);
  if (Error e = agent.Play(item); e.Failed()) {
    common::WriteError(w, e);
    return;
  }
  common::WriteBody(w, shared.record);
}

}  // namespace dirod::handler
