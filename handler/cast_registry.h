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
// Thread safety: any thread may call any method; the one lock guards the map only, is held for
// one look-up or change and released before the method returns (never across database work or
// a hand-off).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/castagent/queue.h"
#include "common/mutex.h"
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
  };
  // Records (or replaces) the receiver of bot user `userID`. Without a queue of its own it
  // keeps the queue it had, or gets a new one.
  void Set(int64_t userID, Receiver r) EXCLUDES(mu_);
  // A copy of the receiver of `userID` (its queue shared), or none.
  std::optional<Receiver> Find(int64_t userID) EXCLUDES(mu_);
  // Forgets the receiver of `userID` and closes its queue; nothing for an unknown id.
  void Erase(int64_t userID) EXCLUDES(mu_);

 private:
  common::Mutex mu_;
  std::map<int64_t, Receiver> byUser_ GUARDED_BY(mu_);
};

}  // namespace dirod::handler
