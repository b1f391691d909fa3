#include "common/logger/logger.h"

#include <algorithm>
#include <array>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <cwctype>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "common/scope.h"

namespace dirod::logger {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

namespace {

// ---- text lines -----------------------------------------------------------------------------

bool NeedsQuoting(std::string_view v) {
  return !std::all_of(v.begin(), v.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
  });
}

void AppendKeyValue(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  if (NeedsQuoting(value)) {
    out += Quote(value);
  } else {
    out += value;
  }
}

std::string LocalRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string s = buf;
  if (off == 0) {
    s += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    s += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return s;
}

}  // namespace

common::Result<std::string> TextFormatter::Format(const Entry& entry) {
  std::string out;
  AppendKeyValue(out, "time", LocalRFC3339(entry.time));
  AppendKeyValue(out, "level", LevelName(entry.level));
  if (!entry.message.empty()) AppendKeyValue(out, "msg", entry.message);
  auto fields = entry.fields;
  for (auto& [k, v] : fields) {
    if (k == "time" || k == "level" || k == "msg") k.insert(0, "fields.");
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : fields) AppendKeyValue(out, k, v);
  out += '\n';
  return out;
}

common::Result<std::string> RawFormatter::Format(const Entry& entry) {
  return entry.message + "\n";
}

std::vector<common::Error> Hook::FireAll(std::span<const Entry* const> entries) {
  std::vector<common::Error> failures;
  for (const Entry* e : entries) {
    if (auto err = Fire(*e); err.Failed()) failures.push_back(std::move(err));
  }
  return failures;
}

// The bounded queue between the callers of Log and the writer thread. A caller links its
// entry onto a lock-free stack (one compare-and-swap, so request threads do not queue on a lock
// to log); the writer takes the whole stack at once and writes it oldest first. The order of
// the links is the order of the lines: a thread's lines keep their order, and a line logged
// after another one was logged comes after it.
//
// Room: each entry draws a ticket (the number of entries queued before it) and is linked only
// once fewer than `capacity` of those are still untaken. A Flush links a marker and waits until
// the writer has written the batch that holds it. Stopping drains the stack, then closes it: a
// caller that finds it closed waits for the writer's end and writes its entry itself.
class Logger::Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  ~Queue() {
    Node* n = head_.load();
    while (n != nullptr && n != closed()) delete std::exchange(n, n->next);
  }

  // Queues `e`, waiting for room while the queue is full. False once the queue is stopping:
  // then the writer has already written everything queued, and the caller writes `e` itself.
  bool Push(Entry& e) {
    const std::uint64_t ticket = pushed_.fetch_add(1);
    if (ticket >= taken_.load() + capacity_) waitForRoom(ticket);
    auto* n = new Node{std::move(e)};
    if (!link(n, ticket)) {
      pushed_.fetch_sub(1);
      e = std::move(n->entry);
      delete n;
      waitDone();
      return false;
    }
    return true;
  }

  // The next batch, oldest first, and the flags of the Flush calls it answers; false once
  // stopping with nothing left (the writer's end). Under load (the last batch held several
  // entries) the writer first waits up to kGather for more, so that it writes larger batches;
  // a Flush, a stop or a queue filling up ends that pause at once.
  bool Take(std::vector<Entry>& batch, std::vector<bool*>& flushed) {
    batch.clear();
    flushed.clear();
    while (head_.load() == nullptr) {
      if (stopping_.load()) {
        Node* empty = nullptr;
        if (head_.compare_exchange_strong(empty, closed())) return false;
        continue;  // something came in meanwhile: write it first
      }
      common::MutexLock l(mu_);
      idle_.store(true);
      wake_.wait(l, [&] { return head_.load() != nullptr || stopping_.load(); });
      idle_.store(false);
    }
    if (lastBatch_ >= kBusyBatch && !stopping_.load()) {
      common::MutexLock l(mu_);
      gathering_.store(true);
      wake_.wait_for(l, kGather, [&] {
        return stopping_.load() || flushes_.load() > 0 || pending() >= gatherLimit();
      });
      gathering_.store(false);
    }
    // The stack holds the newest first: turn it round.
    Node* rest = head_.exchange(nullptr);
    Node* oldest = nullptr;
    while (rest != nullptr) {
      Node* n = rest;
      rest = n->next;
      n->next = oldest;
      oldest = n;
    }
    std::size_t entries = 0;
    while (oldest != nullptr) {
      std::unique_ptr<Node> n(std::exchange(oldest, oldest->next));
      if (n->flushed != nullptr) {
        flushed.push_back(n->flushed);
      } else {
        batch.push_back(std::move(n->entry));
        ++entries;
      }
    }
    lastBatch_ = entries;
    taken_.fetch_add(entries);
    if (roomWaiters_.load() > 0) notify(room_, true);
    return true;
  }
  // The batch that held `flushed` is written.
  void Written(const std::vector<bool*>& flushed) {
    if (flushed.empty()) return;
    {
      common::MutexLock l(mu_);
      for (bool* f : flushed) *f = true;
    }
    written_.notify_all();
  }
  void Flush() {
    bool flushed = false;
    auto* marker = new Node{};
    marker->flushed = &flushed;
    flushes_.fetch_add(1);
    common::ScopeExit leave([this] { flushes_.fetch_sub(1); });
    if (!link(marker, std::nullopt)) {
      delete marker;
      waitDone();
      return;
    }
    notify(wake_, false);  // ends a gathering pause
    common::MutexLock l(mu_);
    written_.wait(l, [&]() REQUIRES(mu_) { return flushed || done_; });
  }
  void BeginStop() {
    stopping_.store(true);
    notify(wake_, true);
    notify(room_, true);
  }
  void EndStop() {
    {
      common::MutexLock l(mu_);
      done_ = true;
    }
    written_.notify_all();
  }
  std::uint64_t Pushed() const { return pushed_.load(); }
  std::uint64_t Waits() const { return waits_.load(std::memory_order_relaxed); }

  std::thread writer;      // started by StartQueue, joined by StopQueue
  std::once_flag stopped;  // StopQueue's work runs once; other callers wait for it

 private:
  struct Node {
    Entry entry;
    Node* next = nullptr;
    bool* flushed = nullptr;  // a Flush's marker, set once its batch is written
  };

  // A batch of at least this many entries means load: the next Take gathers first.
  static constexpr std::size_t kBusyBatch = 4;
  static constexpr std::chrono::microseconds kGather{500};
  std::size_t gatherLimit() const { return std::max<std::size_t>(capacity_ / 2, 1); }
  std::uint64_t pending() const { return pushed_.load() - taken_.load(); }
  // What the head holds once the queue is closed.
  Node* closed() { return &closedMark_; }

  // Links `n` unless the queue is closed, and wakes the writer when it sleeps for want of
  // entries, or when its gathering pause should end because the queue fills. Each side first
  // writes its own atomic and then reads the other's (head and idle, taken and the waiter
  // count), so either the linker sees the sleeper or the sleeper sees the entry.
  bool link(Node* n, std::optional<std::uint64_t> ticket) {
    Node* h = head_.load();
    do {
      if (h == closed()) return false;
      n->next = h;
    } while (!head_.compare_exchange_weak(h, n));
    const bool wake = (h == nullptr && idle_.load()) ||
                      (ticket && gathering_.load() && *ticket + 1 >= taken_.load() + gatherLimit());
    if (wake) notify(wake_, false);
    return true;
  }
  // Wakes the waiters of `cv` after a change to the atomics their predicates read. Passing
  // through mu_ first orders the change before a waiter's check: the waiter has either not
  // checked yet, or already sleeps and gets the wake-up.
  void notify(std::condition_variable_any& cv, bool all) {
    { common::MutexLock l(mu_); }
    if (all) {
      cv.notify_all();
    } else {
      cv.notify_one();
    }
  }
  void waitForRoom(std::uint64_t ticket) {
    waits_.fetch_add(1, std::memory_order_relaxed);
    common::MutexLock l(mu_);
    roomWaiters_.fetch_add(1);
    room_.wait(l, [&] { return ticket < taken_.load() + capacity_ || stopping_.load(); });
    roomWaiters_.fetch_sub(1);
  }
  void waitDone() {
    common::MutexLock l(mu_);
    written_.wait(l, [&]() REQUIRES(mu_) { return done_; });
  }

  const std::size_t capacity_;
  std::atomic<Node*> head_{nullptr};      // the newest entry; closed() once closed
  std::atomic<std::uint64_t> pushed_{0};  // tickets drawn: entries ever queued
  std::atomic<std::uint64_t> taken_{0};   // of them, taken by the writer
  std::atomic<bool> stopping_{false};     // StopQueue began: drain, then close
  std::atomic<bool> idle_{false};         // the writer sleeps for want of entries
  std::atomic<bool> gathering_{false};    // the writer pauses to gather a batch
  std::atomic<int> flushes_{0};           // Flush calls waiting
  std::atomic<int> roomWaiters_{0};       // callers waiting for room
  std::atomic<std::uint64_t> waits_{0};
  std::size_t lastBatch_ = 0;  // the writer's own: entries it took last time
  Node closedMark_;
  // Sleeping and waking only: no caller takes it to queue an entry.
  common::Mutex mu_;
  std::condition_variable_any wake_, room_, written_;
  bool done_ GUARDED_BY(mu_) = false;  // the writer has ended
};

Logger::Logger(Level level)
    : level_(static_cast<uint32_t>(level)), formatter_(std::make_shared<TextFormatter>()) {}

Logger::~Logger() { StopQueue(); }

void Logger::SetFormatter(std::shared_ptr<Formatter> f) {
  common::MutexLock lock(mu_);
  formatter_ = std::move(f);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  common::MutexLock lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::RemoveHook(const std::shared_ptr<Hook>& hook) {
  Flush();
  common::MutexLock lock(mu_);
  std::erase(hooks_, hook);
}

void Logger::SetStderr(bool on) {
  common::MutexLock lock(mu_);
  stderr_ = on;
}

void Logger::Log(Level level, std::string message,
                 std::vector<std::pair<std::string, std::string>> fields) {
  if (!Enabled(level)) return;
  Entry e{level, std::chrono::system_clock::now(), std::move(message), std::move(fields)};
  if (Queue* q = queue_.load(std::memory_order_acquire); q != nullptr && q->Push(e)) return;
  const Entry* one[] = {&e};
  writeBatch(one);
}

void Logger::writeBatch(std::span<const Entry* const> batch) {
  common::MutexLock lock(mu_);
  std::vector<const Entry*> taken;
  for (const auto& h : hooks_) {
    auto levels = h->Levels();
    taken.clear();
    for (const Entry* e : batch) {
      if (std::find(levels.begin(), levels.end(), e->level) != levels.end()) taken.push_back(e);
    }
    if (taken.empty()) continue;
    for (const auto& err : h->FireAll(taken)) {
      std::fprintf(stderr, "Failed to fire hook: %s\n", err.Text().c_str());
    }
  }
  if (!stderr_) return;
  std::string out;
  for (const Entry* e : batch) {
    auto line = formatter_->Format(*e);
    if (line) {
      out += *line;
    } else {
      out += "Failed to obtain reader, " + line.error().Text() + "\n";
    }
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void Logger::writerLoop(Queue& q) {
  std::vector<Entry> batch;
  std::vector<bool*> flushed;
  std::vector<const Entry*> view;
  while (q.Take(batch, flushed)) {  // false: stopping, and nothing left
    view.clear();
    for (const Entry& e : batch) view.push_back(&e);
    if (!view.empty()) writeBatch(view);
    q.Written(flushed);
  }
}

void Logger::StartQueue(std::size_t capacity) {
  common::MutexLock lock(mu_);
  if (ownedQueue_) return;
  ownedQueue_ = std::make_unique<Queue>(capacity);
  Queue* q = ownedQueue_.get();
  q->writer = std::thread([this, q] { writerLoop(*q); });
  queue_.store(q, std::memory_order_release);
}

void Logger::Flush() {
  if (Queue* q = queue_.load(std::memory_order_acquire)) q->Flush();
}

void Logger::StopQueue() {
  Queue* q = queue_.load(std::memory_order_acquire);
  if (q == nullptr) return;
  std::call_once(q->stopped, [q] {
    q->BeginStop();
    if (q->writer.joinable()) q->writer.join();
    q->EndStop();
  });
}

std::uint64_t Logger::QueuedEntries() const {
  Queue* q = queue_.load(std::memory_order_acquire);
  return q != nullptr ? q->Pushed() : 0;
}

std::uint64_t Logger::QueueWaits() const {
  Queue* q = queue_.load(std::memory_order_acquire);
  return q != nullptr ? q->Waits() : 0;
}

Logger& Std() {
  static Logger* std = new Logger(Level::Info);  // lives as long as the process
  return *std;
}

}  // namespace dirod::logger
