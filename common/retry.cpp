/*
 * Calls the work in a bounded loop and keeps the latest result, so that the last failure can be
 * returned when the attempts run out.
 */
#include "common/retry.h"

#include <string>
#include <thread>

#include "common/logger/logger.h"

namespace dirod::common {

namespace {
constexpr int kAttempts = 10;
constexpr std::chrono::milliseconds kRetryDelay = std::chrono::seconds(1);
}  // namespace

Result<void> RetryIfKnownError(std::string_view logText, const std::function<Result<void>()>& work,
                               const RetryWait& wait) {
  Result<void> last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    last = work();
    if (last) return last;
    logger::Std().Warnf("%s: %s", logText, last.error().Text());
    if (!last.error().Is(ErrNoMemory)) return last;
    if (wait) {
      // The tenth failure waits too, so ten failures cost about ten seconds of waiting.
      wait(kRetryDelay);
    } else {
      std::this_thread::sleep_for(kRetryDelay);
    }
  }
  return last;
}

}  // namespace dirod::common
