// The registry of Chromecast receivers and its start-up loading.
#include "handler/cast_registry.h"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/logger/logger.h"
#include "common/user/user.h"
#include "handler/chromecast.h"
#include "handler/handler.h"

namespace dirod::handler {

// The task that casts a receiver's queued items, in order, one at a time, under the entry's
// context (which its agent shares).
struct CastUsers::Consumer {
  common::CancelFunc cancel;
  std::atomic<bool> done{false};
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
    if (common::Error err = agent->Connect(); err.Failed()) {
      logger::Std().Warnf("cast to %s: %s", name, err.Text());
      continue;
    }
    if (common::Error err = agent->Play(*item); err.Failed())
      logger::Std().Warnf("cast to %s: %s", name, err.Text());
  }
}

}  // namespace

CastUsers::~CastUsers() {
  std::map<int64_t, Entry> all;
  std::vector<std::shared_ptr<Consumer>> retired;
  {
    common::MutexLock lock(mu_);
    all.swap(byUser_);
    retired.swap(retired_);
  }
  // Each consumer's context ends and it is joined here, outside the lock.
  for (auto& [id, e] : all) {
    if (e.consumer) e.consumer->cancel();
  }
  all.clear();
  retired.clear();
}

void CastUsers::SetContext(common::Context ctx) {
  common::MutexLock lock(mu_);
  ctx_ = std::move(ctx);
}

void CastUsers::retireLocked(std::shared_ptr<Consumer> c) {
  std::erase_if(retired_, [](const std::shared_ptr<Consumer>& r) { return r->done.load(); });
  if (!c) return;
  c->cancel();
  retired_.push_back(std::move(c));
}

void CastUsers::Set(int64_t userID, Receiver r) {
  Entry old;  // freed after the lock: the last hold of an agent closes its connection
  common::MutexLock lock(mu_);
  auto it = byUser_.find(userID);
  if (!r.newItem) {
    r.newItem = it != byUser_.end() && it->second.r.newItem
                    ? it->second.r.newItem
                    : std::make_shared<castagent::ItemQueue>();
  }
  auto c = std::make_shared<Consumer>();
  auto [cctx, cancel] = common::Context::WithCancel(ctx_);
  c->cancel = cancel;
  if (!r.agent) {
    r.agent = std::make_shared<castagent::Cast>(cctx, r.cast.ip, r.cast.port,
                                                std::make_shared<castagent::NotifyChan>());
  }
  c->task = std::thread([cctx = cctx, name = r.name, q = r.newItem, a = r.agent, done = &c->done] {
    CastQueued(cctx, name, q, a);
    done->store(true);
  });
  if (it != byUser_.end()) {
    old = std::move(it->second);
    it->second = Entry{std::move(r), std::move(c)};
  } else {
    byUser_.emplace(userID, Entry{std::move(r), std::move(c)});
  }
  retireLocked(std::move(old.consumer));
}

void CastUsers::SetToken(int64_t userID, std::string token, common::Time expires) {
  common::MutexLock lock(mu_);
  auto it = byUser_.find(userID);
  if (it == byUser_.end()) return;
  it->second.r.token = std::move(token);
  it->second.r.expires = expires;
}

std::optional<CastUsers::Receiver> CastUsers::Find(int64_t userID) {
  common::MutexLock lock(mu_);
  auto it = byUser_.find(userID);
  if (it == byUser_.end()) return std::nullopt;
  return it->second.r;
}

void CastUsers::Erase(int64_t userID) {
  Entry old;
  {
    common::MutexLock lock(mu_);
    auto it = byUser_.find(userID);
    if (it == byUser_.end()) return;
    old = std::move(it->second);
    byUser_.erase(it);
    retireLocked(std::move(old.consumer));
  }
  if (old.r.newItem) old.r.newItem->Close();
}

// Start-up: every user with the Chromecast flag whose address reads and who holds a token for
// the device "dirod" becomes a registered receiver, absent until a pass finds it. A token that
// has expired or expires within a day is replaced first. A receiver that cannot be registered
// is logged at warning level and left out until the next start.
common::Error Handler::loadChromeCastUsers() {
  struct found {
    user::User u;
    user::CastAddress addr;
    CastToken token;
  };
  std::vector<found> receivers;
  common::Error err = tokens.Write(
      gCtx, *db, [&](const common::Context& ctx, dbx::Tx& tx, auth::TokenWrites& writes) {
        receivers.clear();
        auto list = user::ListUsers(tx);
        if (!list) {
          logger::Std().Warnf("list all user got: %s", list.error().Text());
          return list.error();
        }
        for (user::User& u : list->Users) {
          if (!u.IsChromecast()) continue;
          auto addr = createCastUser(u);
          if (!addr) {
            logger::Std().Warnf("check chromcast user %d got: %s", u.ID, addr.error().Text());
            continue;
          }
          if (!*addr) {
            logger::Std().Warnf("chromcast user %d has empty ip, port", u.ID);
            continue;
          }
          auto token = keepCastTokenFresh(tx, writes, u.ID, u.Name, tokenDuration);
          if (!token) {
            logger::Std().Warnf("check chromcast user %d token got: %s", u.ID,
                                token.error().Text());
            continue;
          }
          receivers.push_back(found{std::move(u), **addr, std::move(*token)});
        }
        return common::Error();
      });
  if (err.Failed()) return err;
  for (found& f : receivers) {
    keepalives.Replace(f.u.ID, {{-1, user::KeepaliveStatus{}}});
    castUsers.Set(f.u.ID, CastUsers::Receiver{f.u.Name, std::move(f.token.token), f.addr, nullptr,
                                              nullptr, f.token.expires});
  }
  return {};
}

}  // namespace dirod::handler
