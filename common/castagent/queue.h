// The hand-off of cast items to Chromecast receivers: what one item says and the bounded
// queue through which the sending routes give items to a receiver's cast agent.
//
// The producer side (the sending routes) never waits: TryOffer puts an item in when there is
// room and refuses it at once when the queue is full or closed, so a request that shares to a
// receiver is never held by the receiver, by the agent or by an agent that does not run. The
// consumer side (one cast agent per receiver) takes items in the order they were offered with
// Take, which waits for an item, for Close, or for the end of its context.
//
// What a consumer may rely on.
//  - Items come out in offer order, each once; at most Capacity() are held at a time.
//  - After Close, TryOffer refuses everything; Take still hands out the items held, then
//    gives nothing.
//  - A Take that gives nothing leaves the queue as it was.
//
// Thread safety: every method may be called from any thread; the queue holds its one mutex
// only while it looks at or changes its items, never while a caller works.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/mutex.h"

namespace dirod::castagent {

// One item to cast: the receiver loads `ContentURL` (content type `ContentType`), which
// carries the receiver's own login token, and shows it for `PlaybackDuration` seconds after a
// `PreloadTime` of seconds.
struct CastItem {
  int64_t PreloadTime = 0;
  int64_t PlaybackDuration = 0;
  std::string ContentURL;
  std::string ContentType;
};

// The queue of one receiver.
class ItemQueue {
 public:
  // The room of a receiver's queue when none is given.
  static constexpr size_t kDefaultCapacity = 16;

  explicit ItemQueue(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  ItemQueue(const ItemQueue&) = delete;
  ItemQueue& operator=(const ItemQueue&) = delete;

  // Puts `item` at the end when there is room and the queue is open: true. False (the item is
  // not kept) when it is full or closed. Never waits.
  bool TryOffer(CastItem item) EXCLUDES(mu_);
  // The first item, waiting for one; nothing when `ctx` ended first, or when the queue is
  // closed and empty.
  std::optional<CastItem> Take(const common::Context& ctx) EXCLUDES(mu_);
  // Refuses every later offer and wakes the takers that wait; items held stay takeable.
  void Close() EXCLUDES(mu_);

  size_t Size() EXCLUDES(mu_);
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  common::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<CastItem> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace dirod::castagent
