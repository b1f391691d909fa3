/*
 * Checks time values and durations in both directions: instants built from calendar fields become
 * exact texts, and texts are parsed back to values or to an exact error message. UTCDate gives
 * fixed starting instants; Location::Fixed or the local zone then changes how they read without
 * moving them. The local-zone expectations rest on the zone of the process, which is Kolkata
 * unless a test sets up a ZoneGuard. Parsed database times are compared in UTC, so a misread
 * offset shows up as a wrong hour.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/timefmt.h"
#include "tests/unit/testutil.h"

namespace dirod::common {
namespace {

using testutil::ZoneGuard;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The fields go to Date unchecked, which lets tests pass month 13, day 0 or second 60 on purpose.
Time UTCDate(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
  return Time::Date(y, mo, d, h, mi, s, ns, Location::UTC());
}

TEST(TimeFormat, TextsOfOneInstant) {
  Time t = UTCDate(2021, 3, 4, 5, 6, 7, 250000000);
  // Trailing zeros of the fraction are dropped: 250000000 ns reads .25, and a whole second has no
  // fraction at all.
  EXPECT_EQ(FormatDBTime(t), "2021-03-04 05:06:07.25+00:00");
  EXPECT_EQ(FormatRFC3339(t), "2021-03-04T05:06:07Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2021-03-04T05:06:07.25Z");
  EXPECT_EQ(FormatZuvi(t), "2021-03-04T05:06:07Z");

  // Seven hours back from 05:06:07 crosses midnight, so the day changes along with the hour.
  Time f = t.In(Location::Fixed(-7 * 3600));
  EXPECT_EQ(FormatDBTime(f), "2021-03-03 22:06:07.25-07:00");
  EXPECT_EQ(FormatRFC3339(f), "2021-03-03T22:06:07-07:00");
  EXPECT_EQ(FormatAccessLogTime(f), "03/Mar/2021:22:06:07 -0700");
  EXPECT_EQ(FormatZuvi(f), "2021-03-04T05:06:07Z");  // always UTC

  EXPECT_EQ(FormatDBTime(UTCDate(2021, 3, 4, 5, 6, 7)), "2021-03-04 05:06:07+00:00");
  EXPECT_EQ(FormatRFC3339Nano(UTCDate(2021, 3, 4, 5, 6, 7, 123456789)),
            "2021-03-04T05:06:07.123456789Z");
  // Zeros in front of the first digit count: 100 ns is the seventh decimal place.
  EXPECT_EQ(FormatRFC3339Nano(UTCDate(2021, 3, 4, 5, 6, 7, 100)), "2021-03-04T05:06:07.0000001Z");
}

// The access-log text is remembered per second: one instant in another zone, the same second
// again and the next one each get their own text.
TEST(TimeFormat, AccessLogTimeOfOneSecondInTwoZones) {
  Time t = UTCDate(2021, 3, 4, 5, 6, 7, 100);
  EXPECT_EQ(FormatAccessLogTime(t), "04/Mar/2021:05:06:07 +0000");
  EXPECT_EQ(FormatAccessLogTime(t.In(Location::Fixed(3600))), "04/Mar/2021:06:06:07 +0100");
  // The call before this one left a +0100 text for the same second. A memory keyed by the second
  // alone would return it here.
  EXPECT_EQ(FormatAccessLogTime(UTCDate(2021, 3, 4, 5, 6, 7, 999999999)),
            "04/Mar/2021:05:06:07 +0000");
  EXPECT_EQ(FormatAccessLogTime(UTCDate(2021, 3, 4, 5, 6, 8)), "04/Mar/2021:05:06:08 +0000");
}

TEST(TimeFormat, LocalZone) {
  // Tests run with TZ=Asia/Kolkata.
  Time t = Time::FromUnix(0);
  EXPECT_EQ(t.Offset(), 5 * 3600 + 1800);
  EXPECT_EQ(FormatRFC3339(t), "1970-01-01T05:30:00+05:30");
  EXPECT_EQ(FormatAccessLogTime(t), "01/Jan/1970:05:30:00 +0530");
  EXPECT_EQ(FormatDBTime(t), "1970-01-01 05:30:00+05:30");
  // Local midnight less 5:30 is 18:30 of the day before, which here is also the year before.
  EXPECT_EQ(FormatRFC3339(Time::Date(2021, 1, 1, 0, 0, 0, 0, Location::Local()).UTC()),
            "2020-12-31T18:30:00Z");
}

TEST(TimeFormat, ZoneWithDaylightSaving) {
  ZoneGuard zone("America/New_York");
  EXPECT_EQ(FormatRFC3339(UTCDate(2021, 7, 1, 12, 0, 0).Local()), "2021-07-01T08:00:00-04:00");
  EXPECT_EQ(FormatRFC3339(UTCDate(2021, 1, 1, 12, 0, 0).Local()), "2021-01-01T07:00:00-05:00");
  // Adding across the change of offset keeps the zone and shows the new offset.
  Time before = Time::Date(2021, 3, 13, 12, 0, 0, 0, Location::Local());
  // Noon at -05:00 is 17:00 UTC. A day of 24 real hours later the offset is -04:00, so the clock
  // shows 13:00 and not 12:00.
  EXPECT_EQ(FormatRFC3339(before.Add(hours(24))), "2021-03-14T13:00:00-04:00");
  // Clocks go back in the early hours of this day, so noon already has the winter offset.
  EXPECT_EQ(FormatRFC3339(Time::Date(2021, 11, 7, 12, 0, 0, 0, Location::Local())),
            "2021-11-07T12:00:00-05:00");
}

TEST(TimeValue, ZeroDateAndArithmetic) {
  // A default Time is the first instant of year 1, not the Unix epoch.
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(zero.Weekday(), 1);  // a Monday

  // Date normalises out-of-range fields.
  EXPECT_EQ(FormatRFC3339(UTCDate(2021, 13, 1, 0, 0, 0)), "2022-01-01T00:00:00Z");
  // Day 0 is the day before the first, so March 0 is the last of February.
  EXPECT_EQ(FormatRFC3339(UTCDate(2021, 3, 0, 0, 0, 0)), "2021-02-28T00:00:00Z");
  // Second 60 carries through minute and hour into the next day, which exists because 2020 is a
  // leap year.
  EXPECT_EQ(FormatRFC3339(UTCDate(2020, 2, 28, 23, 59, 60)), "2020-02-29T00:00:00Z");

  Time t = UTCDate(2020, 12, 31, 23, 59, 59, 999999999);
  // One nanosecond carries through each field up to the year.
  EXPECT_EQ(FormatRFC3339Nano(t.Add(nanoseconds(1))), "2021-01-01T00:00:00Z");
  EXPECT_EQ(t.Add(nanoseconds(1)).Sub(t), nanoseconds(1));
  EXPECT_EQ(t.YearDay(), 366);
  EXPECT_TRUE(t.Before(t.Add(nanoseconds(1))));
  EXPECT_EQ(t, t.In(Location::Fixed(3600)));  // the zone is no part of equality
  EXPECT_EQ(FormatRFC3339(t.AddDate(0, 2, 0)), "2021-03-03T23:59:59Z");  // Feb 31 -> Mar 3
  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(seconds(1))), "2020-12-31T23:59:59Z");

  auto sys = std::chrono::system_clock::time_point(seconds(1600000000) + milliseconds(5));
  // 1600000000 s and 5 ms make 1600000000005 ms, then six more zeros for nanoseconds.
  EXPECT_EQ(Time::FromSys(sys).UnixNano(), 1600000000005000000);
  EXPECT_EQ(Time::FromSys(sys).Sys(), sys);
}

TEST(TimeJson, PlainTimes) {
  // The zero time is written as an ordinary text, not as null.
  EXPECT_EQ(*json::Marshal(Time()), R"("0001-01-01T00:00:00Z")");
  EXPECT_EQ(*json::Marshal(UTCDate(2021, 3, 4, 5, 6, 7, 500000000).In(Location::Fixed(3600))),
            R"("2021-03-04T06:06:07.5+01:00")");
  // The text form has room for four year digits, so year 10000 is refused instead of being written
  // longer.
  EXPECT_EQ(json::Marshal(UTCDate(10000, 1, 1, 0, 0, 0)).error().Text(),
            "Time.MarshalJSON: year outside of range [0,9999]");

  auto t = json::Unmarshal<Time>(R"("2021-03-04T06:06:07.5+01:00")");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(*t, UTCDate(2021, 3, 4, 5, 6, 7, 500000000));
  // Equality ignores the zone, so the offset kept from the text needs a check of its own.
  EXPECT_EQ(t->Offset(), 3600);
  // The JSON form is strict: a one-digit hour, a blank in place of the T, a comma before the
  // fraction and an offset of 24 hours are each refused.
  EXPECT_FALSE(json::Unmarshal<Time>(R"("2021-03-04T6:06:07Z")").has_value());
  EXPECT_FALSE(json::Unmarshal<Time>(R"("2021-03-04 06:06:07Z")").has_value());
  EXPECT_FALSE(json::Unmarshal<Time>(R"("2021-03-04T06:06:07,5Z")").has_value());
  EXPECT_FALSE(json::Unmarshal<Time>(R"("2021-03-04T06:06:07+24:00")").has_value());
  EXPECT_EQ(json::Unmarshal<Time>("5").error().Text(),
            "Time.UnmarshalJSON: input is not a JSON string");
}

TEST(TimeParse, DatabaseLayouts) {
  struct Case {
    std::string in;
    std::string wantUTC;  // RFC 3339 with nanoseconds, or "" for a failure
  };
  // Digits past the ninth are cut off, not rounded. In that case 05:06:07 less 5:30 also falls on
  // the day before, 23:36:07.
  const std::vector<Case> cases = {
      {"2021-03-04 05:06:07.25+00:00", "2021-03-04T05:06:07.25Z"},
      {"2021-3-4 5:6:7+02:00", "2021-03-04T03:06:07Z"},
      {"2021-03-04 05:06:07-07:00", "2021-03-04T12:06:07Z"},
      {"2021-03-04 05:06:07.123456789123+05:30", "2021-03-03T23:36:07.123456789Z"},
      {"2021-03-04  05:06:07+00:00", "2021-03-04T05:06:07Z"},  // blanks run together
      {"2021-03-04 05:06:07", ""},                             // no zone
      {"2021-03-04T05:06:07Z", ""},                            // the API form
      {"2021-03-04 05:06:07Z", ""},
      {"2021-03-04 24:00:00+00:00", ""},
      {"2021-02-29 00:00:00+00:00", ""},
      {"21-03-04 05:06:07+00:00", ""},
      {"2021-03-04 05:06:07+00:00 ", ""},
  };
  for (const auto& c : cases) {
    // Starts as a failure that the first layout tried replaces.
    Result<Time> got = Error::New("none");
    // The layouts are tried in order and the first that fits wins; an input counts as bad only
    // when each of them refuses it.
    for (auto layout : TimeFormatDBs) {
      got = ParseLayout(layout, c.in);
      if (got) break;
    }
    if (c.wantUTC.empty()) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(FormatRFC3339Nano(got->UTC()), c.wantUTC) << c.in;
    }
  }
  // Layout 3 wants two-digit month and day, layout 2 two-digit minutes and seconds.
  EXPECT_FALSE(ParseLayout(TimeFormatDBs[2], "2021-3-04 05:06:07+00:00").has_value());
  EXPECT_FALSE(ParseLayout(TimeFormatDBs[1], "2021-3-4 5:6:07+00:00").has_value());
  // The hour may have one digit even where the minutes may not.
  EXPECT_TRUE(ParseLayout(TimeFormatDBs[1], "2021-3-4 5:06:07+00:00").has_value());
}

TEST(TimeParse, ErrorTextsAreGos) {
  struct Case {
    std::string_view layout, in, want;
  };
  // A text that does not fit is reported with the rest of the input from the failing field on and
  // the layout piece wanted there: after "2021-" the rest is "3-4" and the piece "01". Range and
  // extra-text failures leave the layout out.
  const std::vector<Case> cases = {
      {kLayoutDate, "2021-3-4",
       R"(parsing time "2021-3-4" as "2006-01-02": cannot parse "3-4" as "01")"},
      {kLayoutDate, "2021-02-30", R"(parsing time "2021-02-30": day out of range)"},
      {kLayoutDate, "2021-13-01", R"(parsing time "2021-13-01": month out of range)"},
      {kLayoutDate, "2021-01-01x", R"(parsing time "2021-01-01x": extra text: "x")"},
      {kLayoutDate, "x", R"(parsing time "x" as "2006-01-02": cannot parse "x" as "2006")"},
      {kLayoutZuvi, "2021-03-04T05:06:07+01:00",
       R"(parsing time "2021-03-04T05:06:07+01:00" as "2006-01-02T15:04:05Z": cannot parse "+01:00" as "Z")"},
      {kLayoutZuvi, "null",
       R"(parsing time "null" as "2006-01-02T15:04:05Z": cannot parse "null" as "2006")"},
  };
  for (const auto& c : cases) {
    auto r = ParseLayout(c.layout, c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(TimeParse, ParseAndFormatTime) {
  EXPECT_EQ(*ParseAndFormatTime("2021-03-04 10:00:00+08:00"), "2021-03-04T02:00:00Z");
  // The fraction is dropped, not rounded: 3.999 seconds stay 03.
  EXPECT_EQ(*ParseAndFormatTime("2021-3-4 1:2:3.999+00:00"), "2021-03-04T01:02:03Z");
  EXPECT_EQ(ParseAndFormatTime("2021-03-04").error().Text(), "unable to parse time 2021-03-04");
}

TEST(Duration, GoText) {
  struct Case {
    Duration d;
    std::string want;
  };
  // Below a second one unit with decimals is used. From a second on, the smaller units are written
  // even when zero, so 90 minutes read 1h30m0s. The lowest value has no positive counterpart in 64
  // bits, so negating it as a signed number would overflow.
  const std::vector<Case> cases = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(42500), "42.5s"},
      {seconds(59), "59s"},
      {seconds(65), "1m5s"},
      {minutes(90), "1h30m0s"},
      {hours(2) + seconds(1), "2h0m1s"},
      {hours(26) + minutes(3) + milliseconds(2500), "26h3m2.5s"},
      {-minutes(1), "-1m0s"},
      {nanoseconds(999999999), "999.999999ms"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want);
}

TEST(Duration, ParseLikeGo) {
  struct Case {
    std::string in;
    Duration want;
  };
  // Only zero may go without a unit. Both code points for the micro sign are accepted. The lowest
  // 64-bit value parses although its digits without the sign, 9223372036854775808, are one more
  // than the highest value.
  const std::vector<Case> ok = {
      {"5m", minutes(5)},
      {"90s", seconds(90)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"-1.5h", -minutes(90)},
      {"+5s", seconds(5)},
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1us", microseconds(1)},
      {"1\xC2\xB5s", microseconds(1)},
      {"1\xCE\xBCs", microseconds(1)},
      {"3ms4ns", nanoseconds(3000004)},
      {"10000h", hours(10000)},
      {"-9223372036854775808ns", Duration(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775807ns", Duration(std::numeric_limits<std::int64_t>::max())},
  };
  for (const auto& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  struct Bad {
    std::string in, want;
  };
  // A unit runs up to the next digit or dot, which is why "1h-5m" complains about "h-": a sign is
  // taken only at the very front. Bytes outside ASCII are shown as hex escapes in the message.
  const std::vector<Bad> bad = {
      {"", R"(time: invalid duration "")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
      {"-", R"(time: invalid duration "-")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"1\xC3\xA9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace dirod::common
