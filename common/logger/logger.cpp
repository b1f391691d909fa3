#include "common/logger/logger.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace dirod::logger {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

namespace {

bool IsBare(std::string_view v) {
  if (v.empty()) return false;
  return std::all_of(v.begin(), v.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
  });
}

void AppendQuoted(std::string& out, std::string_view v) {
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendValue(std::string& out, std::string_view v) {
  if (IsBare(v)) {
    out += v;
  } else {
    AppendQuoted(out, v);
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
  std::string out = "time=";
  AppendValue(out, LocalRFC3339(entry.time));
  out += " level=";
  out += LevelName(entry.level);
  out += " msg=";
  AppendValue(out, entry.message);
  auto fields = entry.fields;
  std::sort(fields.begin(), fields.end());
  for (const auto& [k, v] : fields) {
    out += ' ';
    out += k;
    out += '=';
    AppendValue(out, v);
  }
  out += '\n';
  return out;
}

common::Result<std::string> RawFormatter::Format(const Entry& entry) {
  return entry.message + "\n";
}

Logger::Logger(Level level)
    : level_(static_cast<uint32_t>(level)), formatter_(std::make_shared<TextFormatter>()) {}

void Logger::SetFormatter(std::shared_ptr<Formatter> f) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(f);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::RemoveHook(const std::shared_ptr<Hook>& hook) {
  std::lock_guard lock(mu_);
  std::erase(hooks_, hook);
}

void Logger::SetStderr(bool on) {
  std::lock_guard lock(mu_);
  stderr_ = on;
}

void Logger::Log(Level level, std::string message,
                 std::vector<std::pair<std::string, std::string>> fields) {
  if (!Enabled(level)) return;
  Entry e{level, std::chrono::system_clock::now(), std::move(message), std::move(fields)};
  std::lock_guard lock(mu_);
  for (const auto& h : hooks_) {
    auto levels = h->Levels();
    if (std::find(levels.begin(), levels.end(), level) == levels.end()) continue;
    if (auto err = h->Fire(e)) {
      std::fprintf(stderr, "Failed to fire hook: %s\n", err.Text().c_str());
    }
  }
  if (stderr_) {
    auto line = formatter_->Format(e);
    if (line) {
      std::fwrite(line->data(), 1, line->size(), stderr);
    } else {
      std::fprintf(stderr, "Failed to obtain reader, %s\n", line.error().Text().c_str());
    }
  }
}

Logger& Std() {
  static Logger* std = new Logger(Level::Info);  // lives as long as the process
  return *std;
}

}  // namespace dirod::logger
