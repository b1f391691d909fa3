// Small synchronisation objects shared by request handlers and background loops: a counting
// semaphore, slots shared fairly between owners, an unbuffered trigger, and a group of owned
// background threads; and Wait, the one way in this tree to wait on a condition with a context.
//
// What a caller may rely on.
//  - Every wait ends when its context ends (cancel or deadline), at the latest: no object here
//    keeps a thread waiting after the daemon context is cancelled.
//  - A wait that ends without its goal changes nothing: no slot is taken, no item is left
//    offered, no count is moved.
//  - Each object guards its state with one mutex of its own (the Semaphore with atomics), held
//    only while its counters are looked at or changed (never across a caller's work), so they
//    may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/mutex.h"

namespace dirod::sync {

using Clock = std::chrono::steady_clock;

// Waits on `cv` (with `lock` held, as for any condition variable) until `ready()` holds, `ctx`
// ends, or `until` passes when one is given. Gives ready() as last evaluated under the lock, so
// true means the goal was reached (even when the context ended at the same moment).
template <class Lock, class Pred>
bool Wait(std::condition_variable_any& cv, Lock& lock, const common::Context& ctx, Pred ready,
          std::optional<Clock::time_point> until = std::nullopt) {
  std::stop_token stop = ctx.StopToken();
  if (until) return cv.wait_until(lock, stop, *until, std::move(ready));
  return cv.wait(lock, stop, std::move(ready));
}

// A counting semaphore of a capacity chosen at run time (the preview limit).
// Invariant: taken slots never exceed the capacity; each successful Acquire is matched by one
// Release. Unlike the other objects here it holds no mutex: the free count is one atomic, so a
// slot that is free is taken without a lock, and a Release wakes one waiter only when there is
// one (many requests waiting on a few slots do not queue on a lock as well).
class Semaphore {
 public:
  explicit Semaphore(uint64_t capacity) : free_(static_cast<int64_t>(capacity)) {}
  // Takes a slot, waiting while none is free; false (nothing taken) when `ctx` ended first.
  bool Acquire(const common::Context& ctx);
  // Gives back a slot taken by Acquire and wakes one waiter.
  void Release();

 private:
  bool tryTake();

  std::atomic<int64_t> free_;
  // Bumped by each Release that finds a waiter and by the end of a waiter's context; waiters
  // sleep on it.
  std::atomic<uint32_t> wakes_{0};
  std::atomic<uint32_t> waiting_{0};
};

// The fair-share rule of FairSlots: may an owner that holds `held` slots take one of `free`
// free slots while `othersWaiting` other owners wait for one?
//  - never without a free slot;
//  - an owner holding no slot may always take a free one (so a capacity of 1 serves anyone);
//  - an owner holding a slot already may take another only when that leaves a free slot for
//    each other waiting owner, and at least one for an owner that has not asked yet.
// So while others use the slots, or may come to use them, one owner holds at most capacity - 1
// of them (for capacity >= 2), and every other owner finds a slot free or gets the next one.
bool MayTakeSlot(uint64_t free, uint64_t held, uint64_t othersWaiting);

// A fixed number of slots shared between owners (the upload limit, owners being user ids)
// under MayTakeSlot. Waiters are served in arrival order among those the rule lets take a slot.
// Invariants: taken slots never exceed the capacity; held counts are per owner and return to
// zero when the owner released all; a wait that ends unserved takes nothing.
class FairSlots {
 public:
  explicit FairSlots(uint64_t capacity) : free_(capacity) {}

  enum class Outcome {
    Taken,     // a slot is held by the owner; give it back with Release
    TimedOut,  // `limit` passed first; nothing taken
    Canceled,  // `ctx` ended first; nothing taken
  };
  // Takes a slot for `owner`, waiting while the rule refuses one, at most `limit` (0: without
  // a limit) and never past the end of `ctx`.
  Outcome Acquire(const common::Context& ctx, int64_t owner, std::chrono::nanoseconds limit);
  // Gives back one slot that `owner` took, and wakes the waiters.
  void Release(int64_t owner);

  // Slots `owner` holds now (for tests and logs).
  uint64_t Held(int64_t owner);

 private:
  struct Waiter {
    int64_t owner;
  };
  // The first waiter in queue_ that the rule lets take a slot now, or null.
  const Waiter* firstServable() const REQUIRES(mu_);
  uint64_t heldBy(int64_t owner) const REQUIRES(mu_);

  common::Mutex mu_;
  std::condition_variable_any cv_;
  uint64_t free_ GUARDED_BY(mu_);
  std::map<int64_t, uint64_t> held_ GUARDED_BY(mu_);     // owner -> slots held (no zero entries)
  std::map<int64_t, uint64_t> waiting_ GUARDED_BY(mu_);  // owner -> requests waiting (no zero
                                                         // entries)
  std::list<Waiter*> queue_ GUARDED_BY(mu_);             // waiting requests in arrival order
};

// An unbuffered trigger between request handlers and one background loop: Send completes only
// when the loop takes the item (Receive). While no loop listens, Send fails at once instead of
// waiting for ever.
// Invariant: every item is taken at most once; an item whose Send failed is withdrawn and never
// taken.
class Trigger {
 public:
  // true once the loop took the item; false at once when no loop listens, and false (item
  // withdrawn) when `ctx` ends or the loop stops listening before taking it.
  bool Send(const common::Context& ctx);
  // The loop's side: Listen while it runs, then Receive between its runs.
  void Listen(bool on);
  // Takes one item, waiting for it; false (nothing taken) when `ctx` ended first.
  bool Receive(const common::Context& ctx);
  // Takes one item of the first of `triggers` that has one, waiting at most until `deadline`:
  // its index; nullopt (nothing taken) when the deadline passed or `ctx` ended first. When
  // several have items, the lowest index wins.
  static std::optional<size_t> ReceiveAny(const common::Context& ctx,
                                          std::initializer_list<Trigger*> triggers,
                                          std::chrono::steady_clock::time_point deadline);

 private:
  // What ReceiveAny waits on: every Send of a trigger it watches rings it.
  struct Waker {
    common::Mutex mu;
    std::condition_variable_any cv;
    uint64_t rings GUARDED_BY(mu) = 0;
  };
  bool tryTake() EXCLUDES(mu_);
  void watch(Waker* w) EXCLUDES(mu_);

  common::Mutex mu_;
  std::condition_variable_any cv_;
  Waker* waker_ GUARDED_BY(mu_) = nullptr;
  bool listening_ GUARDED_BY(mu_) = false;
  uint64_t offered_ GUARDED_BY(mu_) = 0;  // items sent and not withdrawn, taken ones included
  uint64_t taken_ GUARDED_BY(mu_) = 0;    // items taken so far (never above offered_)
};

// Background tasks with one owner: each runs on a thread of its own until it returns; no thread
// is detached. Stop waits for all of them, at most `bound`, and joins those that ended; the
// destructor joins the rest (so the tasks must watch a context that the owner ends first).
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();
  // Starts `task` on a new thread.
  void Go(std::string name, std::function<void()> task);
  // Joins the tasks that end within `bound`; the names of the others are returned (in start
  // order), and they stay in the group.
  std::vector<std::string> Stop(std::chrono::milliseconds bound);

 private:
  struct Task {
    std::string name;
    std::thread thread;
    std::shared_ptr<bool> done;  // read and written with the group's mu_ held
  };
  common::Mutex mu_;  // also guards each task's done flag
  std::condition_variable_any cv_;
  std::vector<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace dirod::sync
