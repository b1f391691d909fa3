/*
 * Splits tracing in two: FormatTrace turns an event into owned strings and an access flag, and
 * LogTrace::Log writes such values out. The message and flag depend on the kind of event, while
 * runtime and error text are worked out for every kind. The main log and the access log are served
 * independently, so a null main logger does not silence the access log.
 */
#include "common/dbx/trace.h"

#include <cctype>
#include <cstdlib>
#include <ctime>

#include "common/strings.h"

namespace dirod::dbx {

namespace {

// Read once, when the process starts.
const bool kTraceAll = [] {
  const char* v = std::getenv("TEST_DEBUG");
  return v != nullptr && std::string_view(v) == "1";
}();

constexpr int kSqliteRow = 100;

}  // namespace

bool TraceAll() { return kTraceAll; }

std::string RunTimeText(int64_t ns, bool profile) {
  if (ns == 0) return profile ? "0 ms" : "";
  if (ns % 1000000 == 0) return fmt::format("{} ms", ns / 1000000);
  return fmt::format("{} ns!!!", ns);
}

TraceLine FormatTrace(const TraceEvent& ev, bool traceAll) {
  TraceLine line;
  if (ev.profile || !ev.expanded) {
    line.message = ev.profile ? "profiling" : std::string(ev.text);
  } else if (ev.paramCount == 0) {
    // Doubled braces are fmt's escape for literal ones: text "x" gives "StmtOrTrigger {x}".
    line.message = fmt::format("StmtOrTrigger {{{}}}", ev.text);
  } else {
    // The statement with its placeholders: bound values never reach a log.
    line.message = common::AsciiLower(ev.text);
    // Tracing everything bypasses both the select filter and the metadata cut.
    if (traceAll) {
      line.access = true;
    } else if (line.message.find("select") == std::string::npos) {
      line.access = true;
      if (line.message.find("insert into metadata") != std::string::npos &&
          line.message.size() > kMetadataInsertCut) {
        line.message.resize(kMetadataInsertCut);
      }
    }
  }
  line.runtime = RunTimeText(ev.runtimeNs, ev.profile);
  // The low byte of an SQLite result code is its primary code: 2067 & 0xff = 19. A row result is
  // normal progress, so it yields no error text.
  const int primary = ev.code & 0xff;
  if ((ev.code != 0 || ev.extendedCode != 0) && primary != kSqliteRow) {
    line.dbError = fmt::format("DB error: code {}, extended code {}, system errno {}: {}", primary,
                               ev.extendedCode, ev.systemErrno, ev.errorMessage);
  }
  return line;
}

void LogTrace::Log(const std::string& runtime, const std::string& dbError,
                   const std::string& message, bool access) {
  if (main_ != nullptr) {
    const logger::Level level = dbError.empty() ? logger::Level::Trace : logger::Level::Warning;
    if (main_->Enabled(level)) {
      std::vector<std::pair<std::string, std::string>> fields;
      if (!runtime.empty()) fields.emplace_back("runtime", runtime);
      if (!dbError.empty()) fields.emplace_back("error", dbError);
      main_->Log(level, message, std::move(fields));
    }
  }
  // Loaded once, so the null check and the call use the same pointer even if SetAccess runs
  // meanwhile.
  logger::Logger* acc = access_.load();
  if (access && acc != nullptr) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    acc->Infof("%s [%d:%d]: %s", "DB", tm.tm_min, tm.tm_sec, message);
  }
}

}  // namespace dirod::dbx
