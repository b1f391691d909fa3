#include "common/context.h"

#include <condition_variable>
#include <map>
#include <thread>

#include "common/mutex.h"

namespace dirod::common {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  Mutex mu;
  std::condition_variable_any cv;
  std::stop_source source;
  Error err GUARDED_BY(mu);           // set once
  bool ended GUARDED_BY(mu) = false;  // set once the stop callbacks have run
  std::optional<Clock::time_point> deadline;
  // Ends this context when the parent ends.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;
  // Where the deadline reaper holds this context; guarded by the reaper's mutex.
  bool inReaper = false;
  std::multimap<Clock::time_point, std::weak_ptr<State>>::iterator reaperPos;

  void End(const Error& why);
  ~State();
};

namespace {

// One thread ends contexts whose deadline has passed. It holds only weak references, so a
// context that nobody uses any more is not kept alive by its deadline.
//
// The reaper's queue lives as long as the process (contexts may end, and forget their
// deadlines, during the exit of the process); its thread belongs to a static owner that stops
// and joins it when the process exits. After that, deadlines simply stop ending contexts.
class DeadlineReaper {
 public:
  static DeadlineReaper& Get() {
    static DeadlineReaper* r = new DeadlineReaper();  // the queue: never freed (see above)
    static ThreadOwner owner(*r);                     // the thread: joined at exit
    return *r;
  }
  void Add(Context::Clock::time_point t, const std::shared_ptr<Context::State>& s) {
    bool wake;
    {
      MutexLock lock(mu_);
      s->reaperPos = queue_.emplace(t, s);
      s->inReaper = true;
      // The reaper wakes by itself at sleepingUntil_; only an earlier deadline needs it sooner.
      // (Most deadlines are minutes away and their contexts end long before: no wake-up.)
      wake = t < sleepingUntil_;
    }
    if (wake) cv_.notify_one();
  }
  // Forgets a context that ended before its deadline.
  void Remove(Context::State* s) {
    MutexLock lock(mu_);
    if (!s->inReaper) return;
    queue_.erase(s->reaperPos);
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
    MutexLock lock(mu_);
    while (!stop.stop_requested()) {
      const auto now = Context::Clock::now();
      // Sleep until the earliest deadline, and never longer than kMaxSleep, so that Add need
      // not wake us for deadlines beyond that.
      auto until = now + kMaxSleep;
      if (!queue_.empty() && queue_.begin()->first < until) until = queue_.begin()->first;
      if (queue_.empty() || now < queue_.begin()->first) {
        sleepingUntil_ = until;
        // Add wakes it for a deadline before `until`.
        cv_.wait_until(lock, stop, until, [&]() REQUIRES(mu_) {
          return !queue_.empty() && queue_.begin()->first < until;
        });
        sleepingUntil_ = Context::Clock::time_point::min();
        continue;
      }
      auto it = queue_.begin();
      auto weak = it->second;
      if (auto s = weak.lock()) s->inReaper = false;
      queue_.erase(it);
      lock.unlock();
      if (auto s = weak.lock()) s->End(ErrDeadlineExceeded);
      lock.lock();
    }
  }
  static constexpr std::chrono::milliseconds kMaxSleep{500};
  Mutex mu_;
  std::condition_variable_any cv_;
  // When the reaper will look at the queue again by itself; min() while it is awake.
  Context::Clock::time_point sleepingUntil_ GUARDED_BY(mu_) = Context::Clock::time_point::min();
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_ GUARDED_BY(mu_);
};

// Ends `child` with the parent's reason when the parent ends (at once if it has already).
void LinkToParent(const std::shared_ptr<Context::State>& child,
                  const std::shared_ptr<Context::State>& parent) {
  std::weak_ptr<Context::State> weak = child;
  child->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent->source.get_token(), std::function<void()>([weak, parent] {
        auto c = weak.lock();
        if (!c) return;
        Error why;
        {
          MutexLock lock(parent->mu);
          why = parent->err;
        }
        c->End(why.Failed() ? why : ErrCanceled);
      }));
}

}  // namespace

void Context::State::End(const Error& why) {
  {
    MutexLock lock(mu);
    if (err.Failed()) return;
    err = why;
  }
  if (deadline) DeadlineReaper::Get().Remove(this);
  // Stop callbacks run here; waiters are released only after they have all run.
  source.request_stop();
  {
    MutexLock lock(mu);
    ended = true;
  }
  cv.notify_all();
}

Context::State::~State() {
  if (deadline) DeadlineReaper::Get().Remove(this);
}

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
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
