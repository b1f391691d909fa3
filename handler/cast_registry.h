// The registry of Chromecast receivers: the bot users with the Chromecast flag, by user id,
// each with what a share to it needs (its name, its login token for the device "dirod", its
// address) and its item queue, through which the sending routes hand cast items to the
// receiver's cast agent (common/castagent/queue.h).
//
// Filled at start-up from the users with the Chromecast flag (Handler::loadChromeCastUsers)
// and by user creation; a receiver that is recorded again keeps its queue, so an agent that
// took it goes on reading the same one. The sending routes look a receiver up, then offer
// without waiting (ItemQueue::TryOffer): nothing here waits for a consumer.
//
// Each registered receiver has its cast agent and one consumer task that casts the items of its
// queue in order (closing and connecting the agent anew for each, as a cast request does). Each
// entry has a context of its own, a child of the registry's, under which its agent and its task
// run: replacing or forgetting the entry ends that context, so what the old agent was doing
// (a connect, a wait for a reply, a pause between tries) ends within a connect's 3 s, and the old
// task ends with it. Its thread is joined later, by a later Set or Erase once it has ended, or by
// the destructor: no caller of Set waits for a device.
//
// Thread safety: any thread may call any method; the one lock guards the map only, is held for
// one look-up or change and released before the method returns (never across database work or
// a hand-off).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/castagent/agent.h"
#include "common/castagent/queue.h"
#include "common/context.h"
#include "common/mutex.h"
#include "common/timefmt.h"
#include "common/types/records.h"
#include "common/user/admin.h"

namespace dirod::handler {

class CastUsers {
 public:
  // A receiver: its bot user's name, its login token for the device "dirod", its address and
  // its item queue (shared with the receiver's agent).
  struct Receiver {
    std::string name;
    std::string token;
    user::CastAddress cast;
    std::shared_ptr<castagent::ItemQueue> newItem;
    // The receiver's agent; made for `cast` by Set (under the entry's context) when none is
    // given.
    std::shared_ptr<castagent::Cast> agent = nullptr;
    // When `token` expires; the zero time when it is not known.
    common::Time expires;
  };
  CastUsers() = default;
  ~CastUsers();
  CastUsers(const CastUsers&) = delete;
  CastUsers& operator=(const CastUsers&) = delete;
  // The context of the agents and consumer tasks made from now on (the daemon's).
  void SetContext(common::Context ctx) EXCLUDES(mu_);
  // Records (or replaces) the receiver of bot user `userID`. Without a queue of its own it
  // keeps the queue it had, or gets a new one; without an agent it gets one for its address.
  // A replaced entry's context ends; its task is joined later (see above).
  void Set(int64_t userID, Receiver r) EXCLUDES(mu_);
  // A renewed token of the receiver of `userID`; nothing for an unknown id.
  void SetToken(int64_t userID, std::string token, common::Time expires) EXCLUDES(mu_);
  // A copy of the receiver of `userID` (its queue shared), or none.
  std::optional<Receiver> Find(int64_t userID) EXCLUDES(mu_);
  // Forgets the receiver of `userID` and closes its queue; nothing for an unknown id.
  void Erase(int64_t userID) EXCLUDES(mu_);

 private:
  struct Consumer;
  struct Entry {
    Receiver r;
    std::shared_ptr<Consumer> consumer;
  };
  // Ends `c`'s context and keeps it for a later join (none: nothing to keep); joins and frees
  // the retired tasks that have ended (at once: they have).
  void retireLocked(std::shared_ptr<Consumer> c) REQUIRES(mu_);
  common::Mutex mu_;
  common::Context ctx_ GUARDED_BY(mu_) = common::Context::Background();
  std::map<int64_t, Entry> byUser_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Consumer>> retired_ GUARDED_BY(mu_);
};

// The test of a receiver before its user is made: its agent connects and closes again.
user::CastTester& CastAgentTester();

// The item a receiver loads for `record`: the plain HTTP URL on `ip`:`port` of `path` and the
// share id, with "token=" and the receiver's `token` (and "&" and the record's codec), the
// record's content type, preload time and playback duration 10.
castagent::CastItem mkCastItem(const std::string& token, std::string_view path,
                               const types::Record& record, const std::string& ip, int64_t port);

}  // namespace dirod::handler
