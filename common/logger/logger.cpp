#include "common/logger/logger.h"

#include <algorithm>
#include <array>
#include <clocale>
#include <condition_variable>
#include <deque>
#include <thread>
#include <cstdio>
#include <ctime>
#include <cwctype>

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

// ---- Quote ----------------------------------------------------------------------------------

// Decodes one rune at the front of `s` the way Go's utf8.DecodeRuneInString does: overlong
// forms, surrogates and values above U+10FFFF are invalid. Returns the rune and its width, or
// -1 and width 1 for an invalid byte.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  constexpr std::pair<char32_t, size_t> kBad{static_cast<char32_t>(-1), 1};
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kBad;
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kBad;
    if (c0 == 0xE0 && b(1) < 0xA0) return kBad;  // overlong
    if (c0 == 0xED && b(1) > 0x9F) return kBad;  // surrogate
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kBad;
    if (c0 == 0xF0 && b(1) < 0x90) return kBad;  // overlong
    if (c0 == 0xF4 && b(1) > 0x8F) return kBad;  // above U+10FFFF
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                  (b(3) & 0x3F)),
            4};
  }
  return kBad;
}

// Runes that the C library counts as printable but Go does not: spaces other than U+0020,
// line and paragraph separators, format characters and private use (Unicode 15).
// clang-format off
constexpr std::array<std::pair<char32_t, char32_t>, 33> kNotPrintable = {{
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},
    {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xF8FF},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
    // C1 controls and some noncharacters: the C library already refuses them; listed so
    // that the fallback without its tables does too.
    {0x0080, 0x009F}, {0xFFFE, 0xFFFF}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF},
    {0xFDD0, 0xFDEF}, {0x10FFFE, 0x10FFFF},
}};
// clang-format on

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  for (const auto& [lo, hi] : kNotPrintable) {
    if (r >= lo && r <= hi) return false;
  }
  // Assigned graphic characters: the C library's UTF-8 tables know which code points are
  // assigned. Without the C.UTF-8 locale every remaining rune counts as printable.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr) return true;
  return iswprint_l(static_cast<wint_t>(r), utf8) != 0;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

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

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    auto [r, width] = DecodeRune(text);
    if (r == static_cast<char32_t>(-1)) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(text.substr(0, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    text.remove_prefix(width);
  }
  out += '"';
  return out;
}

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
    if (auto err = Fire(*e)) failures.push_back(std::move(err));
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
    if (entries_.size() == 1) notEmpty_.notify_one();
    return true;
  }

  // Everything queued so far, or empty once stopping with nothing left (the writer's end).
  std::vector<Entry> Take() {
    common::MutexLock l(mu_);
    notEmpty_.wait(l, [&]() REQUIRES(mu_) { return !entries_.empty() || stopping_; });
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
    written_.wait(l, [&]() REQUIRES(mu_) { return done_count_ >= target || done_; });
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

  std::thread writer;     // started by StartQueue, joined by StopQueue
  std::once_flag stopped;  // StopQueue's work runs once; other callers wait for it

 private:
  const std::size_t capacity_;
  std::atomic<std::uint64_t> waits_{0};
  common::Mutex mu_;
  std::condition_variable_any notEmpty_, notFull_, written_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);
  std::uint64_t pushed_ GUARDED_BY(mu_) = 0;      // entries ever queued
  std::uint64_t done_count_ GUARDED_BY(mu_) = 0;  // of them, written
  bool stopping_ GUARDED_BY(mu_) = false;         // StopQueue began: no new entries
  bool done_ GUARDED_BY(mu_) = false;             // the writer has ended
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
