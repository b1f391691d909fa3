// Retrying work that failed for lack of memory.
//
// Thread safety: no state of its own; any thread may call it.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "common/error.h"

namespace dirod::common {

// How a retry waits between attempts; the default sleeps the calling thread.
using RetryWait = std::function<void(std::chrono::milliseconds)>;

// Runs `work` up to ten times. Each failure is logged at warning level in the main log as
// "<logText>: <failure>". A failure whose text does not contain "cannot allocate memory" is
// returned at once; after such a one the call waits one second and tries again. No failure:
// returns no error. After the tenth failed attempt (and its wait) the tenth failure is returned.
// `wait` replaces the one-second sleep (tests); empty means sleep.
Error RetryIfKnownError(std::string_view logText, const std::function<Error()>& work,
                        const RetryWait& wait = {});

}  // namespace dirod::common
