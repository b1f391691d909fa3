#include "common/logger/logger.h"

#include <algorithm>
#include <array>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <cwctype>
#include <deque>
#include <thread>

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

// The bounded queue between the callers of Log and the writer thread.
class Logger::Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  // Queues `e`, waiting for room while the queue is full. False once the queue is stopping:
  // then the writer has already written everything queued, and the caller writes `e` itself.
  bool Push(Entry& e) {
    common::MutexLock l(mu_);
    if (!stopping_ && entries_.size() >= capacity_) {
      waits_.fetch_add(1, std::memory_order_relaxed);
      notFull_.wait(l, [&]() REQUIRES(mu_) { return entries_.size() < capacity_ || stopping_; });
    }
    if (stopping_) {
      written_.wait(l, [&]() REQUIRES(mu_) { return done_; });
      return false;
    }
    entries_.push_back(std::move(e));
    ++pushed_;
    // The writer is woken when it sleeps for want of entries, or when its gathering pause
    // should end early because the queue fills; a writer that gathers takes this entry anyway.
    if ((idle_ && entries_.size() == 1) || entries_.size() == gatherLimit()) {
      notEmpty_.notify_one();
    }
    return true;
  }

  // Everything queued so far, or empty once stopping with nothing left (the writer's end).
  // Under load (the last batch held several entries) the writer first waits up to kGather
  // for more, so that request threads seldom have to wake it and it writes larger batches; a
  // Flush, a stop or a queue filling up ends that pause at once.
  std::vector<Entry> Take() {
    common::MutexLock l(mu_);
    idle_ = true;
    notEmpty_.wait(l, [&]() REQUIRES(mu_) { return !entries_.empty() || stopping_; });
    idle_ = false;
    if (lastBatch_ >= kBusyBatch) {
      notEmpty_.wait_for(l, kGather, [&]() REQUIRES(mu_) {
        return stopping_ || flushes_ > 0 || entries_.size() >= gatherLimit();
      });
    }
    lastBatch_ = entries_.size();
    std::vector<Entry> batch(std::make_move_iterator(entries_.begin()),
                             std::make_move_iterator(entries_.end()));
    entries_.clear();
    l.unlock();
    notFull_.notify_all();
    return batch;
  }
  void Written(std::size_t n) {
    {
      common::MutexLock l(mu_);
      done_count_ += n;
    }
    written_.notify_all();
  }
  void Flush() {
    common::MutexLock l(mu_);
    const std::uint64_t target = pushed_;
    if (done_count_ >= target || done_) return;
    ++flushes_;
    notEmpty_.notify_one();  // ends a gathering pause
    written_.wait(l, [&]() REQUIRES(mu_) { return done_count_ >= target || done_; });
    --flushes_;
  }
  void BeginStop() {
    {
      common::MutexLock l(mu_);
      stopping_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  void EndStop() {
    {
      common::MutexLock l(mu_);
      done_ = true;
    }
    written_.notify_all();
  }
  std::uint64_t Pushed() {
    common::MutexLock l(mu_);
    return pushed_;
  }
  std::uint64_t Waits() const { return waits_.load(std::memory_order_relaxed); }

  std::thread writer;      // started by StartQueue, joined by StopQueue
  std::once_flag stopped;  // StopQueue's work runs once; other callers wait for it

 private:
  // A batch of at least this many entries means load: the next Take gathers first.
  static constexpr std::size_t kBusyBatch = 4;
  static constexpr std::chrono::microseconds kGather{500};
  std::size_t gatherLimit() const { return std::max<std::size_t>(capacity_ / 2, 1); }

  const std::size_t capacity_;
  std::atomic<std::uint64_t> waits_{0};
  common::Mutex mu_;
  std::condition_variable_any notEmpty_, notFull_, written_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);
  std::uint64_t pushed_ GUARDED_BY(mu_) = 0;      // entries ever queued
  std::uint64_t done_count_ GUARDED_BY(mu_) = 0;  // of them, written
  bool stopping_ GUARDED_BY(mu_) = false;         // StopQueue began: no new entries
  bool done_ GUARDED_BY(mu_) = false;             // the writer has ended
  bool idle_ GUARDED_BY(mu_) = false;             // the writer waits for a first entry
  std::size_t lastBatch_ GUARDED_BY(mu_) = 0;     // entries the writer took last time
  int flushes_ GUARDED_BY(mu_) = 0;               // Flush calls waiting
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
  for (;;) {
    std::vector<Entry> batch = q.Take();
    if (batch.empty()) return;  // stopping, and nothing left
    std::vector<const Entry*> view;
    view.reserve(batch.size());
    for (const Entry& e : batch) view.push_back(&e);
    writeBatch(view);
    q.Written(batch.size());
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
