// The agent of one Chromecast receiver: over one CastV2 connection it opens the platform
// channel, learns which receiver application runs, makes sure the default media receiver
// ("CC1AD845") runs, loads queues of items that the receiver fetches by URL, follows the media
// status the receiver reports and offers some statuses to its owner as notifications.
//
// What a caller may rely on.
//  - Connect comes before every other request. A Connect closes the connection of the one
//    before it first, and a Connect that fails closes what it opened: after it returns, either
//    one connection with its message task runs, or none.
//  - Connect, Close and Play run one at a time for all callers (the operation mutex); SlideShow
//    holds it for each start and each tick only.
//  - A request that waits for its reply waits at most 5 s from its write, whatever Close does,
//    and no longer than the agent's context: once it has ended, a wait for a reply or between
//    two tries ends at once with the context's error.
//  - Notifications are offered without waiting: one that no reader is waiting for is dropped,
//    so the message task never stops on its owner.
//  - Close (and the destructor) end the connection and join its tasks.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cast/connection.h"
#include "common/cast/payload.h"
#include "common/castagent/queue.h"
#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"

namespace dirod::castagent {

enum class CastStatus : int {
  kFinished = 0,
  kLoadFail = 1,
  kInterrupted = 2,
  kPlaying = 3,
  kClose = 4
};
// "finished", "load fail", "interrupted", "playing", "close", else "unknown".
std::string String(CastStatus s);

struct Notify {
  CastStatus Status = CastStatus::kFinished;
};

// The notification channel of an agent's owner: an offer reaches a reader that waits at that
// moment, or nobody.
class NotifyChan {
 public:
  // Hands `n` to a waiting reader; false (dropped) when none waits. Never waits.
  bool Offer(Notify n) EXCLUDES(mu_);
  // The next notification, waiting for one; nothing when `ctx` ended first.
  std::optional<Notify> Receive(const common::Context& ctx) EXCLUDES(mu_);

 private:
  common::Mutex mu_;
  std::condition_variable_any cv_;
  int waiting_ GUARDED_BY(mu_) = 0;
  std::optional<Notify> slot_ GUARDED_BY(mu_);
};

// The queue item of a cast item: item id 0, a BUFFERED autoplaying medium with zero metadata.
cast::QueueLoadItem MakeQueueLoadItem(const CastItem& item);

class Cast {
 public:
  static constexpr const char* kDefaultMediaReceiver = "CC1AD845";

  // An unconnected agent of the receiver at `ip`:`port`; connections derive from `ctx`.
  Cast(common::Context ctx, std::string ip, int port, std::shared_ptr<NotifyChan> notify,
       std::shared_ptr<cast::MessageQueue> recvMsgChan = std::make_shared<cast::MessageQueue>(5));
  ~Cast();
  Cast(const Cast&) = delete;
  Cast& operator=(const Cast&) = delete;

  common::Error Connect() EXCLUDES(opMu_, stateMu_);
  common::Error Close() EXCLUDES(opMu_, stateMu_);
  // Makes sure the default media receiver runs and loads a queue of the one item.
  common::Error Play(const CastItem& item) EXCLUDES(opMu_, stateMu_);
  // Loads `items`, then adds what arrives on `newItems` at each tick (every 20 s by default)
  // until an error or the end of the agent's context.
  common::Error SlideShow(const std::vector<CastItem>& items, ItemQueue& newItems)
      EXCLUDES(opMu_, stateMu_);

  const std::string& GetIP() const { return ip_; }
  int GetPort() const { return port_; }

  // What the receiver last reported (for tests and logs).
  std::string AppID() EXCLUDES(stateMu_);
  std::string TransportID() EXCLUDES(stateMu_);
  int64_t MediaSessionID() EXCLUDES(stateMu_);
  int64_t CurrItemID() EXCLUDES(stateMu_);
  int64_t NextItemID() EXCLUDES(stateMu_);

  // The pause between two tries of learning the receiver's state (2 s), the wait for a reply
  // (5 s) and the slide show's tick (20 s). Set before the agent is used.
  std::chrono::milliseconds retryPause{2000};
  std::chrono::milliseconds replyWait{5000};
  std::chrono::milliseconds slideTick{20000};

 private:
  struct Slot;

  common::Error closeLocked() REQUIRES(opMu_) EXCLUDES(stateMu_);
  common::Result<int64_t> send(cast::Payload& p, const std::string& src, const std::string& dst,
                               const std::string& ns) REQUIRES(opMu_) EXCLUDES(stateMu_);
  common::Result<api::CastMessage> sendAndWait(cast::Payload& p, const std::string& src,
                                               const std::string& dst, const std::string& ns)
      REQUIRES(opMu_) EXCLUDES(stateMu_);
  void recvMessages(common::Context recvCtx) EXCLUDES(stateMu_);
  void notify(CastStatus s);
  common::Result<cast::ReceiverStatusResponse> getReceiverStatus() REQUIRES(opMu_);
  common::Result<cast::MediaStatusResponse> getMediaStatus() REQUIRES(opMu_);
  common::Error updateMediaStatus() REQUIRES(opMu_);
  common::Error update() REQUIRES(opMu_);
  common::Error ensureIsDefaultMediaReceiver() REQUIRES(opMu_);
  common::Error start(const std::vector<cast::QueueLoadItem>& items) REQUIRES(opMu_);
  common::Error next() REQUIRES(opMu_);

  const common::Context ctx_;
  const std::string ip_;
  const int port_;
  const std::shared_ptr<NotifyChan> notify_;
  const std::shared_ptr<cast::MessageQueue> recvMsgChan_;

  common::Mutex opMu_ ACQUIRED_BEFORE(stateMu_);
  std::shared_ptr<cast::Connection> conn_ GUARDED_BY(opMu_);
  common::CancelFunc recvCancel_ GUARDED_BY(opMu_);
  std::thread recvTask_ GUARDED_BY(opMu_);

  common::Mutex stateMu_;
  int64_t requestID_ GUARDED_BY(stateMu_) = 0;
  std::map<int64_t, std::shared_ptr<Slot>> resultChanMap_ GUARDED_BY(stateMu_);
  int64_t mediaSessionID_ GUARDED_BY(stateMu_) = 0;
  std::string appID_ GUARDED_BY(stateMu_);
  std::string transportID_ GUARDED_BY(stateMu_);
  int64_t currItemID_ GUARDED_BY(stateMu_) = 0;
  int64_t nextItemID_ GUARDED_BY(stateMu_) = 0;
};

}  // namespace dirod::castagent
