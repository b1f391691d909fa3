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
// "<logText>: <failure>". A failure that is not ErrNoMemory (the system refused memory, for
// example to start a program: Is(ErrNoMemory), whatever the text says) is returned at once;
// after such a one the call waits one second and tries again. Success: returns success. After
// the tenth failed attempt (and its wait) the tenth failure is returned.
// `wait` replaces the one-second sleep (tests); empty means sleep.
Result<void> RetryIfKnownError(std::string_view logText, const std::function<Result<void>()>& work,
                               const RetryWait& wait = {});

}  // namespace dirod::common
