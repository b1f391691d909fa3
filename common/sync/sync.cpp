/*
 * Provides blocking primitives for threads: a counting semaphore, slots shared fairly between
 * owners, a hand-over signal between sender and receiver, and a group of named threads. The
 * semaphore works on atomics alone, while the others guard their state with a mutex and wait on a
 * condition variable until a predicate holds. Code that changes such state notifies the waiters
 * afterwards, so they test their predicates again. Waits for slots and signals also end with the
 * caller's context.
 */
#include "common/sync/sync.h"

#include <algorithm>
#include <optional>
#include <stop_token>
#include <utility>

namespace dirod::sync {

// ---- Semaphore ---------------------------------------------------------------------------------

bool Semaphore::tryTake() {
  int64_t f = free_.load();
  // A failed exchange reloads f, so the loop tests the fresh count each time and free_ never drops
  // below zero, even with several takers.
  while (f > 0) {
    if (free_.compare_exchange_weak(f, f - 1)) return true;
  }
  return false;
}

// A waiter counts itself in waiting_ before it looks at free_ again, and a Release adds to
// free_ before it looks at waiting_ (all sequentially consistent): either the waiter sees the
// slot, or the Release sees the waiter and bumps wakes_ past the value the waiter sleeps on.
bool Semaphore::Acquire(const common::Context& ctx) {
  if (tryTake()) return true;
  std::stop_token stop = ctx.StopToken();
  auto wakeAll = [this] {
    wakes_.fetch_add(1);
    wakes_.notify_all();
  };
  std::optional<std::stop_callback<decltype(wakeAll)>> onStop;
  // If stop was already requested, the callback runs right here in the constructor; the loop below
  // still notices, because it tests stop_requested before sleeping.
  if (stop.stop_possible()) onStop.emplace(stop, wakeAll);
  waiting_.fetch_add(1);
  struct Leave {
    std::atomic<uint32_t>& n;
    ~Leave() { n.fetch_sub(1); }
  } leave{waiting_};
  for (;;) {
    const uint32_t seen = wakes_.load();
    // The slot is tried before the stop test. Release wakes just one waiter, and if that one left
    // because of a stop without trying, the slot could stay free while others sleep.
    if (tryTake()) return true;
    if (stop.stop_requested()) return false;
    wakes_.wait(seen);
  }
}

void Semaphore::Release() {
  free_.fetch_add(1);
  if (waiting_.load() > 0) {
    wakes_.fetch_add(1);
    wakes_.notify_one();
  }
}

// ---- FairSlots ---------------------------------------------------------------------------------

bool MayTakeSlot(uint64_t free, uint64_t held, uint64_t othersWaiting) {
  // An owner with nothing may take even the last slot. One that already holds some must leave at
  // least one free, and one for each other waiting owner: with 3 free and 2 others waiting it may
  // take one (2 >= 2), with 3 others it may not.
  if (free == 0) return false;
  if (held == 0) return true;
  return free - 1 >= std::max<uint64_t>(1, othersWaiting);
}

uint64_t FairSlots::heldBy(int64_t owner) const {
  auto it = held_.find(owner);
  return it == held_.end() ? 0 : it->second;
}

const FairSlots::Waiter* FairSlots::firstServable() const {
  if (free_ == 0) return nullptr;
  for (const Waiter* w : queue_) {
    // Counts other owners, not their requests. With one slot free, an owner already holding one at
    // the head is passed over (0 >= 1 fails) and a later owner holding none is served, so the head
    // cannot block the queue.
    const uint64_t others = waiting_.size() - (waiting_.count(w->owner) != 0 ? 1 : 0);
    if (MayTakeSlot(free_, heldBy(w->owner), others)) return w;
  }
  return nullptr;
}

FairSlots::Outcome FairSlots::Acquire(const common::Context& ctx, int64_t owner,
                                      std::chrono::nanoseconds limit) {
  std::optional<Clock::time_point> until;
  // A limit of zero or less sets no deadline, so the wait ends only by a slot or the context.
  if (limit.count() > 0) until = Clock::now() + limit;
  common::MutexLock lock(mu_);
  Waiter self{owner};
  // The queue points at a Waiter on this stack frame, so the entry must be erased before
  // returning, whether served or not.
  auto pos = queue_.insert(queue_.end(), &self);
  ++waiting_[owner];
  const bool served = Wait(
      cv_, lock, ctx, [&]() REQUIRES(mu_) { return firstServable() == &self; }, until);
  queue_.erase(pos);
  if (--waiting_[owner] == 0) waiting_.erase(owner);
  if (served) {
    --free_;
    ++held_[owner];
  }
  // Both ways change what the others may do: the queue's head, the free count, the number of
  // owners waiting.
  lock.unlock();
  cv_.notify_all();
  if (served) return Outcome::Taken;
  return ctx.Done() ? Outcome::Canceled : Outcome::TimedOut;
}

void FairSlots::Release(int64_t owner) {
  {
    common::MutexLock lock(mu_);
    auto it = held_.find(owner);
    if (it == held_.end()) return;  // nothing held: a caller's mistake, counts stay sound
    if (--it->second == 0) held_.erase(it);
    ++free_;
  }
  cv_.notify_all();
}

uint64_t FairSlots::Held(int64_t owner) {
  common::MutexLock lock(mu_);
  return heldBy(owner);
}

// ---- Trigger -----------------------------------------------------------------------------------

bool Trigger::Send(const common::Context& ctx) {
  common::MutexLock lock(mu_);
  if (!listening_) return false;
  // The ticket is this item's place in the count of offers: with ticket 3, the send succeeds once
  // taken_ reaches 3.
  const uint64_t ticket = ++offered_;
  cv_.notify_all();
  if (waker_ != nullptr) {
    {
      // Locks are nested as the trigger's mutex, then the waker's. Because mu_ is still held while
      // ringing, watch(nullptr) cannot return in the middle of it, which keeps the waker on
      // ReceiveAny's stack alive long enough.
      common::MutexLock ring(waker_->mu);
      ++waker_->rings;
    }
    waker_->cv.notify_all();
  }
  if (Wait(cv_, lock, ctx, [&]() REQUIRES(mu_) { return taken_ >= ticket || !listening_; }) &&
      taken_ >= ticket) {
    return true;
  }
  // Not taken: withdraw the item (the newest one, so the tickets of earlier senders hold).
  --offered_;
  return false;
}

void Trigger::Listen(bool on) {
  {
    common::MutexLock lock(mu_);
    listening_ = on;
  }
  cv_.notify_all();
}

bool Trigger::Receive(const common::Context& ctx) {
  common::MutexLock lock(mu_);
  if (!Wait(cv_, lock, ctx, [&]() REQUIRES(mu_) { return offered_ > taken_; })) return false;
  ++taken_;
  lock.unlock();
  cv_.notify_all();
  return true;
}

bool Trigger::tryTake() {
  common::MutexLock lock(mu_);
  if (offered_ <= taken_) return false;
  ++taken_;
  lock.unlock();
  cv_.notify_all();
  return true;
}

void Trigger::watch(Waker* w) {
  common::MutexLock lock(mu_);
  waker_ = w;
}

// Tries the triggers in list order, so an earlier one wins when several have items, and returns
// its index. They are tried once even if the deadline has passed. A trigger keeps a single waker,
// so it must not be in two such calls at once.
std::optional<size_t> Trigger::ReceiveAny(const common::Context& ctx,
                                          std::initializer_list<Trigger*> triggers,
                                          std::chrono::steady_clock::time_point deadline) {
  Waker w;
  for (Trigger* t : triggers) t->watch(&w);
  auto [until, cancel] = common::Context::WithDeadline(ctx, deadline);
  std::optional<size_t> got;
  for (;;) {
    uint64_t seen = 0;
    {
      // The count is read before the triggers are tried: a Send that comes after the try changes
      // rings, and the wait below ends at once instead of missing it. The lock is released first,
      // since tryTake needs a trigger's mutex.
      common::MutexLock lock(w.mu);
      seen = w.rings;
    }
    size_t i = 0;
    for (Trigger* t : triggers) {
      if (t->tryTake()) {
        got = i;
        break;
      }
      ++i;
    }
    if (got) break;
    common::MutexLock lock(w.mu);
    if (!Wait(w.cv, lock, until, [&]() REQUIRES(w.mu) { return w.rings != seen; })) break;
  }
  cancel();
  for (Trigger* t : triggers) t->watch(nullptr);
  return got;
}

// ---- TaskGroup ---------------------------------------------------------------------------------

TaskGroup::~TaskGroup() {
  std::vector<Task> tasks;
  {
    common::MutexLock lock(mu_);
    // The tasks are moved out and joined without the lock, because an ending task needs mu_ to set
    // its done flag and a join under it would never finish.
    tasks = std::move(tasks_);
  }
  for (Task& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void TaskGroup::Go(std::string name, std::function<void()> task) {
  auto done = std::make_shared<bool>(false);
  // Tasks that have ended are joined here, so that a group given short tasks again and again
  // (one per request or per address change) does not keep their threads.
  std::vector<Task> ended;
  common::MutexLock lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done) {
      ended.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // The thread may start at once, but it cannot mark itself done before this entry is stored, as
  // that needs the mutex held here.
  tasks_.push_back(Task{std::move(name), std::thread([this, done, task = std::move(task)] {
                          task();
                          {
                            common::MutexLock l(mu_);
                            *done = true;
                          }
                          cv_.notify_all();
                        }),
                        done});
  lock.unlock();
  for (Task& t : ended) t.thread.join();
}

// Waits up to the bound for tasks to end but does not tell them to; that is up to the caller. It
// returns the names of those still running, which stay in the group and are joined without a limit
// by the destructor.
std::vector<std::string> TaskGroup::Stop(std::chrono::milliseconds bound) {
  common::MutexLock lock(mu_);
  (void)Wait(
      cv_, lock, common::Context::Background(),
      [&]() REQUIRES(mu_) {
        return std::all_of(tasks_.begin(), tasks_.end(), [](const Task& t) { return *t.done; });
      },
      Clock::now() + bound);
  std::vector<Task> finished;
  std::vector<Task> running;
  std::vector<std::string> left;
  for (Task& t : tasks_) {
    if (*t.done) {
      finished.push_back(std::move(t));
    } else {
      left.push_back(t.name);
      running.push_back(std::move(t));
    }
  }
  tasks_ = std::move(running);
  lock.unlock();
  for (Task& t : finished) t.thread.join();
  return left;
}

}  // namespace dirod::sync
