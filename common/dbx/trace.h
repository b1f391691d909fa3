// The statement trace: how SQLite's statement and profile events become log lines.
//
// FormatTrace turns one event into the four values handed to a LogCallback; it is a plain
// function so that every rule can be checked without a database. LogTrace is the receiver the
// daemon uses: database errors at warning level and everything else at trace level in the main
// log, and the statements that change data in the access log as "DB [m:s]: <statement>".
// Bound values never reach a log: statements are written with their placeholders.
//
// Thread safety: FormatTrace is pure; LogTrace may be called from any thread, and its access
// logger may be set while events arrive.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/dbx/dbx.h"
#include "common/logger/logger.h"

namespace dirod::dbx {

// The process-wide switch: true when TEST_DEBUG was exactly "1" when the process started.
bool TraceAll();

// Cut length of traced metadata inserts.
inline constexpr size_t kMetadataInsertCut = 153;

struct TraceEvent {
  bool profile = false;           // a profile event (a statement ended) rather than a start
  std::string_view text;          // the statement's text (with placeholders) or trigger comment
  bool expanded = false;          // SQLite expands this statement's text (not a trigger comment)
  int paramCount = 0;             // bound parameters of the statement
  int64_t runtimeNs = 0;          // run time of a profile event
  int code = 0;                   // the connection's primary error code
  int extendedCode = 0;           // its extended error code
  int systemErrno = 0;            // its system error number
  std::string_view errorMessage;  // its error message
};

struct TraceLine {
  std::string runtime;  // "" | "0 ms" | "%d ms" | "%d ns!!!"
  std::string dbError;  // "" | "DB error: ..."
  std::string message;
  bool access = false;  // belongs in the access log
};

// "0 ms" for a profile event of run time 0, "" for a statement event of run time 0, "%d ms"
// for a whole number of milliseconds, else "%d ns!!!".
std::string RunTimeText(int64_t ns, bool profile);

TraceLine FormatTrace(const TraceEvent& event, bool traceAll);

// The daemon's receiver of trace events.
class LogTrace : public LogCallback {
 public:
  explicit LogTrace(logger::Logger* main) : main_(main) {}
  // The access log, once it exists (it is opened after the database).
  void SetAccess(logger::Logger* access) { access_.store(access); }

  void Log(const std::string& runtime, const std::string& dbError, const std::string& message,
           bool access) override;

 private:
  logger::Logger* const main_;
  std::atomic<logger::Logger*> access_{nullptr};
};

}  // namespace dirod::dbx
