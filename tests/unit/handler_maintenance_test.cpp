/*
 * Checks how a daily job timer picks its next tick from a backup time and a given moment, and how
 * errors from successive backup runs are chained and logged. The ticker tests pin the local zone
 * before building any time, because both the inputs and the wanted ticks are in local time. The
 * error test feeds the result of one wrapErr call into the next, while captures on the main and
 * the backup log record what each call writes.
 */
#include <gtest/gtest.h>

#include "common/timefmt.h"
#include "handler/backup.h"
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
    // 02:00 is already behind 14:30, so the 24h interval moves it to the 11th. Hour 25 normalises
    // to 01:00 on the 11th, which is still ahead, so no interval is added.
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

// Failures of a backup pass compose newest first, each logged in the main and the backup log.
TEST(BackupWrapErr, FailuresComposeNewestFirst) {
  logger::Logger backupLog(logger::Level::Info);
  // Both captures must exist before the first wrapErr call, or its lines would be missing from the
  // lists compared below.
  testutil::ScopedLogCapture mainLines({logger::Level::Warning});
  testutil::ScopedLogCapture backupLines(backupLog, {logger::Level::Warning});
  const common::Error first = common::Error::New("exit status 23");
  const common::Error second = common::Error::New("signal: killed");

  const common::Error one = wrapErr("bob", "asset", {}, first, &backupLog);
  EXPECT_EQ(one.Text(), "while backup asset to bob, got exit status 23");
  const common::Error two = wrapErr("mia", "asset", one, second, &backupLog);
  EXPECT_EQ(two.Text(),
            "while backup asset to mia, got signal: killed: "
            "while backup asset to bob, got exit status 23");
  // The older error stays in the chain as an error, not just as text, so callers can still test
  // for it.
  EXPECT_TRUE(two.Is(one));
  // Each line holds only its own failure, so the first one is not logged again when the second
  // wraps it.
  const std::vector<std::string> want = {"while backup asset to bob, got exit status 23",
                                         "while backup asset to mia, got signal: killed"};
  EXPECT_EQ(mainLines->Messages(), want);
  EXPECT_EQ(backupLines->Messages(), want);

  // Without a backup log (none opened) the main log still has the line.
  const common::Error db =
      wrapErr("mia", "db", {}, common::Error::New("home dir /m/d1/mia is not mounted"), nullptr);
  EXPECT_EQ(db.Text(), "while backup db to mia, got home dir /m/d1/mia is not mounted");
  EXPECT_EQ(mainLines->Messages().size(), 3u);
}

}  // namespace
}  // namespace dirod::handler
