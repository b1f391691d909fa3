#include <gtest/gtest.h>

#include "common/timefmt.h"
#include "handler/maintenance.h"
#include "tests/unit/testutil.h"

namespace dirod::handler {
namespace {

using namespace std::chrono_literals;
using common::Location;
using common::Time;

TEST(JobTicker, NextTickFromTheBackupTime) {
  testutil::ZoneGuard zone("Asia/Kolkata");
  const Time now = Time::Date(2026, 3, 10, 14, 30, 0, 0, Location::Local());
  struct Case {
    const char* why;
    int h, m, s;
    Time want;
  } cases[] = {
      {"ahead today", 15, 0, 0, Time::Date(2026, 3, 10, 15, 0, 0, 0, Location::Local())},
      {"passed today: tomorrow", 2, 0, 0, Time::Date(2026, 3, 11, 2, 0, 0, 0, Location::Local())},
      {"equal to now counts as passed", 14, 30, 0,
       Time::Date(2026, 3, 11, 14, 30, 0, 0, Location::Local())},
      {"hour 25 is one o'clock of the next day", 25, 0, 0,
       Time::Date(2026, 3, 11, 1, 0, 0, 0, Location::Local())},
  };
  for (const auto& c : cases) {
    jobTicker t;
    t.updateTimer(c.h, c.m, c.s, 24h, now);
    EXPECT_EQ(t.nextTick, c.want) << c.why;
    EXPECT_TRUE(t.armed);
  }
}

TEST(JobTicker, TheIntervalIsAnExactDurationAcrossDaylightSaving) {
  testutil::ZoneGuard zone("Europe/Berlin");
  // 2026-03-29: clocks go from 02:00 to 03:00. At 02:30 on the 28th, the backup time 02:30 has
  // passed; 24 hours later is 03:30 local on the 29th, not 02:30.
  const Time now = Time::Date(2026, 3, 28, 2, 30, 0, 0, Location::Local());
  jobTicker t;
  t.updateTimer(2, 30, 0, 24h, now);
  EXPECT_EQ(t.nextTick.Sub(now), 24h);
  EXPECT_EQ(t.nextTick.Local().Hour(), 3);
}

}  // namespace
}  // namespace dirod::handler
