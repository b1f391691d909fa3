#include "common/context.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace dirod::common {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace {

// Contexts of the daemon are made and ended from every thread at once (each database step
// derives one from the daemon context), so what they share with each other is split into
// shards: a thread always uses the same shard, and threads of one shard seldom meet.
constexpr size_t kShards = 16;

size_t ShardOfThread() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

struct alignas(64) ChildShard {
  Mutex mu;
  Context::State* head GUARDED_BY(mu) = nullptr;
};

// The children of one context that still run, so that its end reaches them.
struct Children {
  std::array<ChildShard, kShards> shards;
};

struct alignas(64) ReaperShard {
  Mutex mu;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue GUARDED_BY(mu);
};

}  // namespace

struct Context::State : std::enable_shared_from_this<State> {
  Mutex mu;
  std::condition_variable_any cv;
  std::stop_source source;
  Error err GUARDED_BY(mu);           // set once
  bool ended GUARDED_BY(mu) = false;  // set once the stop callbacks have run
  bool neverEnds = false;             // Background()
  std::optional<Clock::time_point> deadline;

  // The parent, kept alive while this context lives, and this context's place in its list of
  // children: `linkShard` is set once before the context is listed; `listed`, `prev` and
  // `next` are guarded by linkShard->mu.
  std::shared_ptr<State> parent;
  ChildShard* linkShard = nullptr;
  bool listed = false;
  State* prev = nullptr;
  State* next = nullptr;
  // This context's own children, made at the first one.
  std::atomic<Children*> children{nullptr};

  // Where the deadline reaper holds this context: `reaperShard` is set once before it is
  // held; `inReaper` and `reaperPos` are guarded by reaperShard->mu.
  ReaperShard* reaperShard = nullptr;
  bool inReaper = false;
  std::multimap<Clock::time_point, std::weak_ptr<State>>::iterator reaperPos;

  void End(const Error& why);
  // Ends every listed child with `why` and takes it off the list.
  void endChildren(const Error& why);
  ~State();
};

namespace {

// One thread ends contexts whose deadline has passed. It holds only weak references, so a
// context that nobody uses any more is not kept alive by its deadline. The deadlines are kept
// in shards (a context goes to the shard of the thread that made it); the thread looks at all
// of them each time it wakes.
//
// The reaper's queues live as long as the process (contexts may end, and forget their
// deadlines, during the exit of the process); its thread belongs to a static owner that stops
// and joins it when the process exits. After that, deadlines simply stop ending contexts.
class DeadlineReaper {
 public:
  static DeadlineReaper& Get() {
    static DeadlineReaper* r = new DeadlineReaper();  // the queues: never freed (see above)
    static ThreadOwner owner(*r);                     // the thread: joined at exit
    return *r;
  }
  void Add(Context::Clock::time_point t, const std::shared_ptr<Context::State>& s) {
    ReaperShard& shard = shards_[ShardOfThread()];
    s->reaperShard = &shard;
    {
      MutexLock lock(shard.mu);
      s->reaperPos = shard.queue.emplace(t, s);
      s->inReaper = true;
    }
    // The reaper wakes by itself at nextWake_; only an earlier deadline needs it sooner.
    // (Most deadlines are minutes away and their contexts end long before: no wake-up.) While
    // it looks at the shards nextWake_ is max(), so a deadline added behind its back wakes it.
    if (t.time_since_epoch().count() < nextWake_.load()) {
      {
        MutexLock lock(mu_);
        dirty_ = true;
      }
      cv_.notify_one();
    }
  }
  // Forgets a context that ended before its deadline.
  static void Remove(Context::State* s) {
    if (s->reaperShard == nullptr) return;
    MutexLock lock(s->reaperShard->mu);
    if (!s->inReaper) return;
    s->reaperShard->queue.erase(s->reaperPos);
    s->inReaper = false;
  }

 private:
  // Starts the reaper's thread and, at its own destruction, stops and joins it.
  class ThreadOwner {
   public:
    explicit ThreadOwner(DeadlineReaper& r)
        : thread_([&r](const std::stop_token& stop) { r.Run(stop); }) {}
    ~ThreadOwner() {
      thread_.request_stop();
      thread_.join();
    }
    ThreadOwner(const ThreadOwner&) = delete;
    ThreadOwner& operator=(const ThreadOwner&) = delete;

   private:
    std::jthread thread_;
  };

  DeadlineReaper() = default;
  void Run(const std::stop_token& stop) {
    std::vector<std::weak_ptr<Context::State>> due;
    MutexLock lock(mu_);
    while (!stop.stop_requested()) {
      nextWake_.store(std::numeric_limits<int64_t>::max());
      dirty_ = false;
      lock.unlock();
      const auto now = Context::Clock::now();
      // Sleep until the earliest deadline, and never longer than kMaxSleep, so that Add need
      // not wake us for deadlines beyond that.
      auto until = now + kMaxSleep;
      for (ReaperShard& shard : shards_) {
        MutexLock l(shard.mu);
        while (!shard.queue.empty() && shard.queue.begin()->first <= now) {
          auto it = shard.queue.begin();
          if (auto s = it->second.lock()) s->inReaper = false;
          due.push_back(std::move(it->second));
          shard.queue.erase(it);
        }
        if (!shard.queue.empty() && shard.queue.begin()->first < until) {
          until = shard.queue.begin()->first;
        }
      }
      for (auto& weak : due) {
        if (auto s = weak.lock()) s->End(ErrDeadlineExceeded);
      }
      due.clear();
      lock.lock();
      nextWake_.store(until.time_since_epoch().count());
      // Add wakes it for a deadline before `until`.
      cv_.wait_until(lock, stop, until, [&]() REQUIRES(mu_) { return dirty_; });
    }
  }
  static constexpr std::chrono::milliseconds kMaxSleep{500};
  std::array<ReaperShard, kShards> shards_;
  Mutex mu_;
  std::condition_variable_any cv_;
  bool dirty_ GUARDED_BY(mu_) = false;  // a deadline was added that may come before nextWake_
  // When the reaper will look at the queues again by itself (a steady-clock count); max()
  // while it is looking.
  std::atomic<int64_t> nextWake_{std::numeric_limits<int64_t>::max()};
};

// Lists `child` among the parent's children, so that the parent's end ends it with the
// parent's reason (at once if the parent has ended already). A context that never ends
// needs no list.
void LinkToParent(const std::shared_ptr<Context::State>& child,
                  const std::shared_ptr<Context::State>& parent) {
  if (parent->neverEnds) return;
  child->parent = parent;
  Children* children = parent->children.load(std::memory_order_acquire);
  if (children == nullptr) {
    auto* made = new Children();
    if (parent->children.compare_exchange_strong(children, made, std::memory_order_acq_rel)) {
      children = made;
    } else {
      delete made;
    }
  }
  ChildShard& shard = children->shards[ShardOfThread()];
  child->linkShard = &shard;
  {
    MutexLock lock(shard.mu);
    child->next = shard.head;
    if (shard.head != nullptr) shard.head->prev = child.get();
    shard.head = child.get();
    child->listed = true;
  }
  // A parent that ended before the child was listed may have looked at this shard already.
  if (parent->source.stop_requested()) {
    Error why;
    {
      MutexLock lock(parent->mu);
      why = parent->err;
    }
    child->End(why.Failed() ? why : ErrCanceled);
  }
}

// Takes `child` off its parent's list (it is gone, or its parent's end has taken it off).
void UnlinkFromParent(Context::State* child) {
  if (child->linkShard == nullptr) return;
  ChildShard& shard = *child->linkShard;
  MutexLock lock(shard.mu);
  if (!child->listed) return;
  if (child->prev != nullptr) child->prev->next = child->next;
  if (child->next != nullptr) child->next->prev = child->prev;
  if (shard.head == child) shard.head = child->next;
  child->listed = false;
  child->prev = child->next = nullptr;
}

}  // namespace

void Context::State::End(const Error& why) {
  {
    MutexLock lock(mu);
    if (err.Failed()) return;
    err = why;
  }
  if (deadline) DeadlineReaper::Remove(this);
  UnlinkFromParent(this);
  // Stop callbacks and the children's ends run here; waiters are released only after they have
  // all run.
  source.request_stop();
  endChildren(why);
  {
    MutexLock lock(mu);
    ended = true;
  }
  cv.notify_all();
}

void Context::State::endChildren(const Error& why) {
  Children* list = children.load(std::memory_order_acquire);
  if (list == nullptr) return;
  for (ChildShard& shard : list->shards) {
    MutexLock lock(shard.mu);
    while (shard.head != nullptr) {
      State* c = shard.head;
      shard.head = c->next;
      if (shard.head != nullptr) shard.head->prev = nullptr;
      c->listed = false;
      c->prev = c->next = nullptr;
      // A child whose last owner is going waits in UnlinkFromParent for this lock: it is
      // skipped, its memory stays valid until the lock is let go.
      std::shared_ptr<State> strong = c->weak_from_this().lock();
      if (!strong) continue;
      lock.unlock();
      strong->End(why);
      strong.reset();
      lock.lock();
    }
  }
}

Context::State::~State() {
  if (deadline) DeadlineReaper::Remove(this);
  UnlinkFromParent(this);
  delete children.load();  // empty: every child keeps its parent alive
}

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->neverEnds = true;
    return s;
  }();
  return Context(bg);
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point t) {
  auto s = std::make_shared<State>();
  if (parent.state_->deadline && *parent.state_->deadline < t) t = *parent.state_->deadline;
  s->deadline = t;
  std::weak_ptr<State> weak = s;
  LinkToParent(s, parent.state_);
  if (Clock::now() >= t) {
    s->End(ErrDeadlineExceeded);
  } else {
    DeadlineReaper::Get().Add(t, s);
  }
  return {Context(s), [weak] {
            if (auto c = weak.lock()) c->End(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.state_->deadline;
  std::weak_ptr<State> weak = s;
  LinkToParent(s, parent.state_);
  return {Context(s), [weak] {
            if (auto c = weak.lock()) c->End(ErrCanceled);
          }};
}

bool Context::Done() const { return state_->source.stop_requested(); }

Error Context::Err() const {
  MutexLock lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitFor(Clock::duration d) const {
  MutexLock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&]() REQUIRES(state_->mu) { return state_->ended; });
}

void Context::Wait() const {
  MutexLock lock(state_->mu);
  state_->cv.wait(lock, [&]() REQUIRES(state_->mu) { return state_->ended; });
}

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

}  // namespace dirod::common
