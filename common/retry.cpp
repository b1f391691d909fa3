#include "common/retry.h"

#include <string>
#include <thread>

#include "common/logger/logger.h"

namespace dirod::common {

namespace {
constexpr int kAttempts = 10;
constexpr std::chrono::milliseconds kRetryDelay = std::chrono::seconds(1);
constexpr std::string_view kKnownFailure = "cannot allocate memory";
}  // namespace

Error RetryIfKnownError(std::string_view logText, const std::function<Error()>& work,
                        const RetryWait& wait) {
  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    last = work();
    if (!last) return {};
    logger::Std().Warnf("%s: %s", logText, last.Text());
    if (last.Text().find(kKnownFailure) == std::string::npos) return last;
    if (wait) {
      wait(kRetryDelay);
    } else {
      std::this_thread::sleep_for(kRetryDelay);
    }
  }
  return last;
}

}  // namespace dirod::common
