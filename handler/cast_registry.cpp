// The registry of Chromecast receivers and its start-up loading.
#include "handler/cast_registry.h"

#include <utility>
#include <vector>

#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/logger/logger.h"
#include "common/user/user.h"
#include "handler/handler.h"

namespace dirod::handler {

void CastUsers::Set(int64_t userID, Receiver r) {
  common::MutexLock lock(mu_);
  auto it = byUser_.find(userID);
  if (!r.newItem) {
    r.newItem = it != byUser_.end() && it->second.newItem
                    ? it->second.newItem
                    : std::make_shared<castagent::ItemQueue>();
  }
  byUser_[userID] = std::move(r);
}

std::optional<CastUsers::Receiver> CastUsers::Find(int64_t userID) {
  common::MutexLock lock(mu_);
  auto it = byUser_.find(userID);
  if (it == byUser_.end()) return std::nullopt;
  return it->second;
}

void CastUsers::Erase(int64_t userID) {
  std::shared_ptr<castagent::ItemQueue> queue;
  {
    common::MutexLock lock(mu_);
    auto it = byUser_.find(userID);
    if (it == byUser_.end()) return;
    queue = std::move(it->second.newItem);
    byUser_.erase(it);
  }
  if (queue) queue->Close();
}

// Start-up: every user with the Chromecast flag whose address reads and who holds a token for
// the device "dirod" becomes a registered receiver, with an empty keep-alive status for the
// device -1. A receiver that cannot be registered is logged at warning level and left out.
void Handler::loadChromeCastUsers() {
  struct found {
    user::User u;
    std::string token;
  };
  std::vector<found> receivers;
  common::Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    receivers.clear();
    auto list = user::ListUsers(ctx, tx);
    if (!list) return list.error();
    for (user::User& u : list->Users) {
      if (!u.IsChromecast()) continue;
      auto token = user::GetToken(ctx, tx, u.ID, "dirod");
      if (!token) {
        logger::Std().Warnf("chromecast user %s has no token: %s", u.Name, token.error().Text());
        continue;
      }
      receivers.push_back(found{std::move(u), std::move(*token)});
    }
    return common::Error();
  });
  if (err) {
    logger::Std().Warnf("load chromecast users: %s", err.Text());
    return;
  }
  for (found& f : receivers) {
    auto addr = user::CastAddressOf(f.u);
    if (!addr || !*addr) {
      logger::Std().Warnf("chromecast user %s has no address: %s", f.u.Name,
                          addr ? "none" : addr.error().Text());
      continue;
    }
    keepalives.Set(f.u.ID, -1, user::KeepaliveStatus{});
    castUsers.Set(f.u.ID, CastUsers::Receiver{f.u.Name, std::move(f.token), **addr, nullptr});
  }
}

}  // namespace dirod::handler
