// The registry of Chromecast receivers and its start-up loading.
#include "handler/cast_registry.h"

#include <thread>
#include <utility>
#include <vector>

#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/logger/logger.h"
#include "common/user/user.h"
#include "handler/handler.h"

namespace dirod::handler {

// The task that casts a receiver's queued items, in order, one at a time.
struct CastUsers::Consumer {
  common::CancelFunc cancel;
  std::thread task;
  ~Consumer() {
    cancel();
    if (task.joinable()) task.join();
  }
};

namespace {

void CastQueued(const common::Context& ctx, const std::string& name,
                const std::shared_ptr<castagent::ItemQueue>& queue,
                const std::shared_ptr<castagent::Cast>& agent) {
  while (auto item = queue->Take(ctx)) {
    (void)agent->Close();
    if (common::Error err = agent->Connect(); !err.IsNone()) {
      logger::Std().Warnf("cast to %s: %s", name, err.Text());
      continue;
    }
    if (common::Error err = agent->Play(*item); !err.IsNone())
      logger::Std().Warnf("cast to %s: %s", name, err.Text());
  }
}

}  // namespace

CastUsers::~CastUsers() {
  std::map<int64_t, Entry> all;
  {
    common::MutexLock lock(mu_);
    all.swap(byUser_);
  }
  all.clear();  // each consumer ends and is joined here, outside the lock
}

void CastUsers::SetContext(common::Context ctx) {
  common::MutexLock lock(mu_);
  ctx_ = std::move(ctx);
}

void CastUsers::Set(int64_t userID, Receiver r) {
  std::shared_ptr<Consumer> old;
  {
    common::MutexLock lock(mu_);
    auto it = byUser_.find(userID);
    if (!r.newItem) {
      r.newItem = it != byUser_.end() && it->second.r.newItem
                      ? it->second.r.newItem
                      : std::make_shared<castagent::ItemQueue>();
    }
    if (!r.agent) {
      r.agent = std::make_shared<castagent::Cast>(ctx_, r.cast.ip, r.cast.port,
                                                  std::make_shared<castagent::NotifyChan>());
    }
    if (it != byUser_.end()) old = std::move(it->second.consumer);
    auto c = std::make_shared<Consumer>();
    auto [cctx, cancel] = common::Context::WithCancel(ctx_);
    c->cancel = cancel;
    c->task = std::thread(
        [cctx = cctx, name = r.name, q = r.newItem, a = r.agent] { CastQueued(cctx, name, q, a); });
    byUser_[userID] = Entry{std::move(r), std::move(c)};
  }
  old.reset();  // the replaced entry's task ends outside the lock
}

std::optional<CastUsers::Receiver> CastUsers::Find(int64_t userID) {
  common::MutexLock lock(mu_);
  auto it = byUser_.find(userID);
  if (it == byUser_.end()) return std::nullopt;
  return it->second.r;
}

void CastUsers::Erase(int64_t userID) {
  std::shared_ptr<castagent::ItemQueue> queue;
  std::shared_ptr<Consumer> consumer;
  {
    common::MutexLock lock(mu_);
    auto it = byUser_.find(userID);
    if (it == byUser_.end()) return;
    queue = std::move(it->second.r.newItem);
    consumer = std::move(it->second.consumer);
    byUser_.erase(it);
  }
  if (queue) queue->Close();
  consumer.reset();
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
    auto list = user::ListUsers(tx);
    if (!list) return list.error();
    for (user::User& u : list->Users) {
      if (!u.IsChromecast()) continue;
      auto token = user::GetToken(tx, u.ID, "dirod");
      if (!token) {
        logger::Std().Warnf("chromecast user %s has no token: %s", u.Name, token.error().Text());
        continue;
      }
      receivers.push_back(found{std::move(u), std::move(*token)});
    }
    return common::Error();
  });
  if (!err.IsNone()) {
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
