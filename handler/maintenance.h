// The schedule of the nightly maintenance pass.
#pragma once

#include <chrono>

#include "common/timefmt.h"

namespace dirod::handler {

// The daily timer of the maintenance loop. updateTimer sets nextTick to today's date (local
// time) at hour:minute:second, values out of range carried over as calendar arithmetic does
// (hour 25 is 1 o'clock of the next day), then adds `interval` as an exact duration while
// nextTick is not after `now` (a time equal to now counts as passed). The timer fires at
// `due`; an expiry that came while nobody waited (a pass ran past it) stays pending until
// taken, so a schedule that passed during a triggered pass starts a full pass right after it.
struct jobTicker {
  common::Time nextTick;
  bool armed = false;
  std::chrono::steady_clock::time_point due;

  void updateTimer(int hour, int minute, int second, std::chrono::nanoseconds interval,
                   const common::Time& now);
  // True when the armed timer's time has come (at `steady`).
  bool Expired(std::chrono::steady_clock::time_point steady) const {
    return armed && steady >= due;
  }
};

}  // namespace dirod::handler
