// Time values and every time text the daemon reads or writes.
//
// Time is a point in time with nanoseconds and a zone (UTC, the process's local zone, or a fixed
// offset); its zero value is 0001-01-01 00:00:00 UTC, the time a record holds before it is set.
// The texts:
//   database text   "2006-01-02 15:04:05.999999999-07:00"   FormatDBTime, read by the layouts
//                                                            TimeFormatDBs (ParseLayout)
//   API text         "2006-01-02T15:04:05Z", always UTC      FormatZuvi, ParseAndFormatTime
//   RFC 3339         "2006-01-02T15:04:05Z07:00"              FormatRFC3339 (to the second)
//                    "2006-01-02T15:04:05.999999999Z07:00"    FormatRFC3339Nano (JSON of Time)
//   access log       "02/Jan/2006:15:04:05 -0700"             FormatAccessLogTime
//   durations        "1h30m0s", "42.5s", "1.5ms", "0s"        DurationString, ParseDuration
//   default text     "2006-01-02 15:04:05.999999999 -0700 MST" TimeString (Go's Time.String)
// Layouts use Go's reference-time notation; ParseLayout understands the elements 2006, 01, 1,
// 02, 2, 15, 04, 4, 05, 5, -07:00 and Z07:00 (everything else is literal text), and accepts a
// fraction of a second ("." or "," and digits) after the seconds, as Go's time.Parse does. Its
// failures carry Go's texts (`parsing time "x" as "2006-01-02": cannot parse "x" as "2006"`).
//
// Local time is the zone of the TZ environment (libc localtime_r); all functions may be called
// from any thread.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json/binder.h"
#include "common/json/writer.h"

namespace dirod::common {

// Nanoseconds, like Go's time.Duration.
using Duration = std::chrono::nanoseconds;

// The zone a Time is shown in.
class Location {
 public:
  static Location UTC() { return Location(Kind::kUTC, 0); }
  static Location Local() { return Location(Kind::kLocal, 0); }
  // A fixed offset in seconds east of UTC.
  static Location Fixed(int secondsEast) { return Location(Kind::kFixed, secondsEast); }

  bool IsUTC() const { return kind_ == Kind::kUTC; }
  bool IsLocal() const { return kind_ == Kind::kLocal; }
  // The offset from UTC in seconds east at the Unix time `unixSec`.
  int OffsetAt(std::int64_t unixSec) const;

 private:
  enum class Kind : std::uint8_t { kUTC, kLocal, kFixed };
  Location(Kind k, int off) : kind_(k), fixed_(off) {}
  Kind kind_;
  int fixed_;
};

class Time {
 public:
  // The zero time, 0001-01-01 00:00:00 UTC.
  Time() = default;

  // The current time in the local zone.
  static Time Now();
  // The time of a Unix time in seconds and nanoseconds, in the local zone (like Go's time.Unix).
  static Time FromUnix(std::int64_t sec, std::int64_t nsec = 0);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // The time of the given wall clock in `loc`. Values outside their usual ranges are normalised
  // (month 13 is January of the next year, second 60 the next minute), as Go's time.Date does.
  static Time Date(int year, int month, int day, int hour, int min, int sec, std::int64_t nsec,
                   Location loc);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  std::int64_t Unix() const { return sec_; }
  std::int64_t UnixNano() const { return sec_ * 1000000000 + nsec_; }
  std::int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  int Nanosecond() const { return nsec_; }
  std::chrono::system_clock::time_point Sys() const;

  // The same instant shown in another zone.
  Time UTC() const { return In(Location::UTC()); }
  Time Local() const { return In(Location::Local()); }
  Time In(Location loc) const;
  const Location& Loc() const { return loc_; }
  // Seconds east of UTC of this time's zone at this instant.
  int Offset() const { return off_; }

  // Calendar fields in this time's zone. Month 1-12, Weekday 0 (Sunday) - 6, YearDay 1-366.
  int Year() const;
  int Month() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Weekday() const;
  int YearDay() const;

  Time Add(Duration d) const;
  Duration Sub(const Time& u) const;
  // Adds years, months and days to the calendar date (normalised as in Date).
  Time AddDate(int years, int months, int days) const;
  // The time rounded down to a multiple of d since the zero time (Go's Truncate); d <= 0 gives t.
  Time Truncate(Duration d) const;

  bool Before(const Time& u) const { return *this < u; }
  bool After(const Time& u) const { return *this > u; }
  // Comparison and equality are of the instant; the zone does not take part.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // JSON: RFC 3339 with nanoseconds (trailing zeros dropped) as a string, like Go's time.Time;
  // a year outside 0-9999 fails. On input a strict RFC 3339 text; JSON null is ignored.
  void toJson(json::Writer& w) const;
  static Result<Time> fromJson(const nlohmann::json& j);
  static constexpr std::string_view kJsonTypeName = "time.Time";

  // Seconds from the Unix epoch to the zero time.
  static constexpr std::int64_t kZeroUnix = -62135596800;

 private:
  Time(std::int64_t sec, std::int32_t nsec, Location loc);

  std::int64_t sec_ = kZeroUnix;  // Unix seconds
  std::int32_t nsec_ = 0;         // 0 .. 999999999
  std::int32_t off_ = 0;          // offset of loc_ at sec_
  Location loc_ = Location::UTC();
};

// The three layouts of database times, tried in this order.
inline constexpr std::array<std::string_view, 3> TimeFormatDBs = {
    "2006-1-2 15:4:5-07:00", "2006-1-2 15:04:05-07:00", "2006-01-02 15:04:05-07:00"};

inline constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kLayoutZuvi = "2006-01-02T15:04:05Z";
inline constexpr std::string_view kLayoutDate = "2006-01-02";

// Reads `value` by a Go layout (elements listed above). The result is in UTC when the layout has
// no zone, else in the fixed zone read.
Result<Time> ParseLayout(std::string_view layout, std::string_view value);
// A strict RFC 3339 time: two-digit fields, an optional fraction, "Z" or an offset.
Result<Time> ParseRFC3339(std::string_view value);

// "2006-01-02 15:04:05.999999999-07:00" in the time's own zone: how times are stored.
std::string FormatDBTime(const Time& t);
// "2006-01-02T15:04:05Z" of the time in UTC, fraction cut off.
std::string FormatZuvi(const Time& t);
// FormatZuvi in double quotes, written to buf (at least 24 bytes, no NUL); returns the length.
// Years outside 0-9999 are written with as many digits as they need.
std::size_t FormatZuviQuoted(char* buf, const Time& t);
// "2006-01-02T15:04:05Z07:00" in the time's own zone ("Z" for offset 0).
std::string FormatRFC3339(const Time& t);
// As FormatRFC3339 with ".999999999" after the seconds (trailing zeros and "." dropped).
std::string FormatRFC3339Nano(const Time& t);
// "02/Jan/2006:15:04:05 -0700" in the time's own zone.
std::string FormatAccessLogTime(const Time& t);

// Go's default time text "2006-01-02 15:04:05.999999999 -0700 MST" in the time's own zone: the
// fraction without trailing zeros (none when zero), the offset to the minute, then the zone's
// abbreviation ("UTC"; for local time the system's, "IST" or "LMT"; for a fixed offset, and a
// local zone without one, the offset again as "+0530").
std::string TimeString(const Time& t);

// Stored time text to API text: the first of TimeFormatDBs that reads `text`, written with
// FormatZuvi (in UTC). None reads it: "unable to parse time %s".
Result<std::string> ParseAndFormatTime(std::string_view text);

// Go's time.Duration.String: "1h30m0s", "42.5s", "1.5ms", "2µs", "0s", "-1m0s".
std::string DurationString(Duration d);
// Go's time.ParseDuration: signed sequence of decimal numbers with optional fraction and a unit
// (ns, us, µs, μs, ms, s, m, h): "5m", "1h30m", "-1.5h", "0". Failures with Go's texts, e.g.
// `time: invalid duration "x"`, `time: missing unit in duration "5"`.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace dirod::common
