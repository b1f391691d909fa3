/*
 * Turns instants into calendar fields and text and back, and does the same for durations. A Time
 * holds Unix seconds, nanoseconds and a zone offset looked up once when it is built; the field
 * getters add that offset and run plain day arithmetic, while Add, In and Date build a new Time
 * and so look the offset up afresh. Text goes out through appendDate, appendFrac9 and
 * appendOffset, which most formatters combine. Text comes in through ParseLayout, which walks a
 * layout and a value side by side; ParseRFC3339 adds stricter checks after it, and
 * ParseAndFormatTime tries several layouts in turn. The one state kept between calls is the
 * per-thread text in FormatAccessLogTime.
 */
#include "common/timefmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace dirod::common {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (any year, month 1-12).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the very end of a year.
  y -= m <= 2;
  // An era is a block of 400 years. Subtracting 399 first makes the division round down for
  // negative years: -1 gives era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. (153 * mp + 2) / 5 gives the days before month mp: 0 for
  // March, 31 for April, 61 for May.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years and 719468 the days from 0000-03-01 to 1970-01-01. For
  // 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// A calendar date with month 1-12 and day 1-31. The year stays 64 bits wide here; Time::Year
// narrows it.
struct Civil {
  std::int64_t year;
  int month, day;
};

// The inverse of daysFromCivil, through the same March-based years and eras; the two must keep the
// same constants.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days seen so far in the era, so that dividing by 365 gives a year of 0 to
  // 399. On the last day, 146096 - 100 + 4 - 1 = 145999, which still gives 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March: day 306 gives 10, which becomes January below, with day 306 - 306 +
  // 1 = 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted in the year before, so they get their year back here.
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1-12, as it indexes the table unchecked; ParseLayout refuses other months
// before it calls this.
int daysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// Rounds towards minus infinity, where plain division rounds towards zero. Second -1 must fall on
// day -1 (1969-12-31), not on day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Go's norm: moves lo into [0, base) by carrying into hi.
template <class H, class L>
void norm(H& hi, L& lo, L base) {
  // Borrows just enough to make lo non-negative. With base 60, -60 borrows 1 and leaves 0, while
  // -61 borrows 2 and leaves 59; the -1 before the division keeps an exact multiple from borrowing
  // once too often.
  if (lo < 0) {
    L n = (-lo - 1) / base + 1;
    hi -= static_cast<H>(n);
    lo += n * base;
  }
  if (lo >= base) {
    L n = lo / base;
    hi += static_cast<H>(n);
    lo -= n * base;
  }
}

// Go's strconv.Quote for the mostly-ASCII texts of time errors.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x80) {
      // Works byte by byte, so a two-byte UTF-8 character comes out as two \x escapes, and a
      // newline as \x0a.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

// ---- Location and Time ----

int Location::OffsetAt(std::int64_t unixSec) const {
  // Seconds east of UTC. The instant matters for the local zone alone, where the offset can change
  // during the year.
  switch (kind_) {
    case Kind::kUTC:
      return 0;
    case Kind::kFixed:
      return fixed_;
    case Kind::kLocal: {
      std::time_t tt = static_cast<std::time_t>(unixSec);
      std::tm tm{};
      // The C library fails when the year does not fit its struct; such an instant is then shown
      // with offset 0.
      if (localtime_r(&tt, &tm) == nullptr) return 0;
      return static_cast<int>(tm.tm_gmtoff);
    }
  }
  return 0;
}

// sec is Unix time whatever the location is, and nsec must already lie in [0, 1000000000); callers
// with other values normalise them first.
Time::Time(std::int64_t sec, std::int32_t nsec, Location loc)
    : sec_(sec), nsec_(nsec), off_(loc.OffsetAt(sec)), loc_(loc) {}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

// Takes nanoseconds outside one second too: (0, -1) becomes second -1 with 999999999 ns. The
// result is in the local zone.
Time Time::FromUnix(std::int64_t sec, std::int64_t nsec) {
  norm(sec, nsec, std::int64_t{1000000000});
  return Time(sec, static_cast<std::int32_t>(nsec), Location::Local());
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Rounding down keeps the nanoseconds non-negative for points before 1970.
  return FromUnix(floorDiv(ns, 1000000000), ns - floorDiv(ns, 1000000000) * 1000000000);
}

// Drops the location and cuts the nanoseconds to the resolution of the system clock.
std::chrono::system_clock::time_point Time::Sys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(sec_) + std::chrono::nanoseconds(nsec_)));
}

// Builds the instant from wall-clock fields, which may lie outside their ranges: month 14 of 2023
// is February 2024, and 31 February 2023 is 3 March.
Time Time::Date(int year, int month, int day, int hour, int min, int sec, std::int64_t nsec,
                Location loc) {
  std::int64_t y = year;
  std::int64_t m = month - 1;
  norm(y, m, std::int64_t{12});
  std::int64_t s = sec, ns = nsec, mi = min, h = hour, d = day;
  // Goes from the smallest unit up, so each carry has reached the next unit before that one is
  // normalised in turn.
  norm(s, ns, std::int64_t{1000000000});
  norm(mi, s, std::int64_t{60});
  norm(h, mi, std::int64_t{60});
  norm(d, h, std::int64_t{24});
  // The day is added to the first of the month, so a day past the month's end, or below 1, rolls
  // into a neighbouring month without a loop.
  std::int64_t days = daysFromCivil(y, static_cast<int>(m + 1), 1) + d - 1;
  std::int64_t unix = days * kSecondsPerDay + h * 3600 + mi * 60 + s;
  // The wall clock is in loc: find the offset in force at that instant. The first guess looks
  // the offset up at the wall clock read as UTC; near a change of offset it is looked up again.
  int off = loc.OffsetAt(unix);
  if (off != 0) {
    // Example: a zone goes from +1h to +2h at 01:00 UTC, and 02:30, which the clocks skip, is
    // asked for. The first lookup gives +2h, the second, at 00:30 UTC, gives +1h, so the result is
    // 01:30 UTC, shown as 03:30.
    int off2 = loc.OffsetAt(unix - off);
    if (off2 != off) off = off2;
  }
  return Time(unix - off, static_cast<std::int32_t>(ns), loc);
}

// The same instant read in another zone; the constructor looks up the offset there.
Time Time::In(Location loc) const { return Time(sec_, nsec_, loc); }

namespace {
// Shifts the seconds so that arithmetic made for UTC yields the wall clock of the zone. The result
// is for splitting into fields, not a Unix time.
std::int64_t localSec(std::int64_t sec, int off) { return sec + off; }
}  // namespace

int Time::Year() const {
  return static_cast<int>(civilFromDays(floorDiv(localSec(sec_, off_), kSecondsPerDay)).year);
}
int Time::Month() const {
  return civilFromDays(floorDiv(localSec(sec_, off_), kSecondsPerDay)).month;
}
int Time::Day() const { return civilFromDays(floorDiv(localSec(sec_, off_), kSecondsPerDay)).day; }
int Time::Hour() const {
  std::int64_t s = localSec(sec_, off_);
  // Takes the seconds since local midnight, rounding the day down: local second -1 gives 86399,
  // hence hour 23.
  return static_cast<int>((s - floorDiv(s, kSecondsPerDay) * kSecondsPerDay) / 3600);
}
int Time::Minute() const {
  std::int64_t s = localSec(sec_, off_);
  return static_cast<int>((s - floorDiv(s, 3600) * 3600) / 60);
}
int Time::Second() const {
  std::int64_t s = localSec(sec_, off_);
  return static_cast<int>(s - floorDiv(s, 60) * 60);
}
// 0 is Sunday. The + 7 lifts the negative remainder of days before 1970: day -1 gives (-1 + 7 + 4)
// % 7 = 3, a Wednesday.
int Time::Weekday() const {
  std::int64_t days = floorDiv(localSec(sec_, off_), kSecondsPerDay);
  // 1970-01-01 was a Thursday (4).
  return static_cast<int>(((days % 7) + 7 + 4) % 7);
}
// Counts from 1, so 1 January is 1 and 31 December is 365 or 366.
int Time::YearDay() const {
  std::int64_t days = floorDiv(localSec(sec_, off_), kSecondsPerDay);
  Civil c = civilFromDays(days);
  return static_cast<int>(days - daysFromCivil(c.year, 1, 1) + 1);
}

Time Time::Add(Duration d) const {
  std::int64_t ns = d.count();
  std::int64_t sec = sec_ + ns / 1000000000;
  // The remainder has the sign of d, so the sum may be negative or pass a full second; norm brings
  // it back. The location stays, but the offset may differ afterwards when a clock change lies
  // between.
  std::int64_t nsec = nsec_ + ns % 1000000000;
  norm(sec, nsec, std::int64_t{1000000000});
  return Time(sec, static_cast<std::int32_t>(nsec), loc_);
}

// Compares instants, so the two locations play no part.
Duration Time::Sub(const Time& u) const {
  return Duration((sec_ - u.sec_) * 1000000000 + (nsec_ - u.nsec_));
}

// Moves the calendar fields and keeps the wall clock, rather than adding a fixed length of time.
// 31 January plus one month is 31 February, which Date rolls into March.
Time Time::AddDate(int years, int months, int days) const {
  return Date(Year() + years, Month() + months, Day() + days, Hour(), Minute(), Second(), nsec_,
              loc_);
}

// Rounds down to a multiple of d counted from kZeroUnix, not from 1970. The total in nanoseconds
// can pass 64 bits, hence the 128-bit arithmetic. A zero or negative d leaves the time as it is.
Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  __int128 total = static_cast<__int128>(sec_ - kZeroUnix) * 1000000000 + nsec_;
  __int128 r = total % d.count();
  return Add(Duration(-static_cast<std::int64_t>(r)));
}

void Time::toJson(json::Writer& w) const {
  // The year is taken in the time's own zone, as that is what would be written; outside four
  // digits the writer is failed and gets no string.
  int y = Year();
  if (y < 0 || y > 9999) {
    w.Fail(Error::New("Time.MarshalJSON: year outside of range [0,9999]"));
    return;
  }
  w.String(FormatRFC3339Nano(*this));
}

// JSON null is refused like the other types that are not strings.
Result<Time> Time::fromJson(const nlohmann::json& j) {
  if (!j.is_string()) return Error::New("Time.UnmarshalJSON: input is not a JSON string");
  return ParseRFC3339(j.get_ref<const std::string&>());
}

// ---- Formatting ----

namespace {

// Writes the wall clock in the zone of t but not the offset; callers append that, or convert to
// UTC first.
void appendDate(std::string& out, const Time& t, char sep) {
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", t.Year(),
                 t.Month(), t.Day(), sep, t.Hour(), t.Minute(), t.Second());
}

// ".999999999": the fraction without trailing zeros, nothing when it is zero.
void appendFrac9(std::string& out, int nsec) {
  // Without this return a zero fraction would leave a bare point.
  if (nsec == 0) return;
  char buf[10];
  buf[0] = '.';
  // Filling from the right keeps leading zeros: 5000000 becomes .005000000, then .005 after
  // trimming.
  for (int i = 9; i >= 1; --i) {
    buf[i] = static_cast<char>('0' + nsec % 10);
    nsec /= 10;
  }
  int n = 10;
  while (buf[n - 1] == '0') --n;
  out.append(buf, n);
}

// How a zone offset is written: "+05:30" or "+0530"; "Z" or the digits for UTC.
struct OffsetStyle {
  bool colon = true;
  bool zForUTC = false;
};

void appendOffset(std::string& out, int off, OffsetStyle style) {
  const bool colon = style.colon;
  const bool zForUTC = style.zForUTC;
  // Looks at the offset, not at the location, so a local zone that stands at offset 0 is written
  // as Z too.
  if (off == 0 && zForUTC) {
    out.push_back('Z');
    return;
  }
  out.push_back(off < 0 ? '-' : '+');
  // The sign is already written, so hours and minutes are split from the absolute value: -19800
  // gives -05:30. Seconds of an offset are dropped.
  int a = off < 0 ? -off : off;
  if (colon) {
    fmt::format_to(std::back_inserter(out), "{:02d}:{:02d}", a / 3600, (a / 60) % 60);
  } else {
    fmt::format_to(std::back_inserter(out), "{:02d}{:02d}", a / 3600, (a / 60) % 60);
  }
}

}  // namespace

// Gives text such as 2024-01-02 03:04:05.5+00:00: UTC is spelled with digits, and the zone of t is
// kept.
std::string FormatDBTime(const Time& t) {
  std::string out;
  out.reserve(36);
  appendDate(out, t, ' ');
  appendFrac9(out, t.Nanosecond());
  appendOffset(out, t.Offset(), {.colon = true, .zForUTC = false});
  return out;
}

// Writes the time in UTC, in quotes and without its fraction, and returns the bytes written. buf
// must hold 24 bytes and gets no terminating zero. Years 0 to 9999 take 22 bytes.
std::size_t FormatZuviQuoted(char* buf, const Time& t) {
  const std::int64_t s = t.Unix();
  const std::int64_t days = floorDiv(s, kSecondsPerDay);
  const Civil c = civilFromDays(days);
  if (c.year < 0 || c.year > 9999) {
    std::string text = "\"";
    appendDate(text, t.UTC(), 'T');
    text += "Z\"";
    // Years outside 0 to 9999 vary in width, so the copy is bounded by the 24 bytes the caller
    // provides.
    std::size_t n = std::min<std::size_t>(text.size(), 24);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), buf);
    return n;
  }
  const int sod = static_cast<int>(s - days * kSecondsPerDay);
  // Writes exactly two digits, so v must be 0 to 99; the year check above ensures that for both
  // halves of the year.
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  const int y = static_cast<int>(c.year);
  buf[0] = '"';
  two(buf + 1, y / 100);
  two(buf + 3, y % 100);
  buf[5] = '-';
  two(buf + 6, c.month);
  buf[8] = '-';
  two(buf + 9, c.day);
  buf[11] = 'T';
  two(buf + 12, sod / 3600);
  buf[14] = ':';
  two(buf + 15, sod / 60 % 60);
  buf[17] = ':';
  two(buf + 18, sod % 60);
  buf[20] = 'Z';
  buf[21] = '"';
  return 22;
}

std::string FormatZuvi(const Time& t) {
  char buf[24];
  std::size_t n = FormatZuviQuoted(buf, t);
  // Leaves out the two quotes, so a four-digit year gives 20 characters.
  return std::string(buf + 1, n - 2);
}

// Drops the fraction of a second; FormatRFC3339Nano keeps it.
std::string FormatRFC3339(const Time& t) {
  std::string out;
  out.reserve(25);
  appendDate(out, t, 'T');
  appendOffset(out, t.Offset(), {.colon = true, .zForUTC = true});
  return out;
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  out.reserve(35);
  appendDate(out, t, 'T');
  appendFrac9(out, t.Nanosecond());
  appendOffset(out, t.Offset(), {.colon = true, .zForUTC = true});
  return out;
}

std::string FormatAccessLogTime(const Time& t) {
  // The access log asks for this twice a request, nearly always for the second it asked last:
  // each thread keeps the text of its last second.
  struct Last {
    std::int64_t sec = 0;
    int off = 0;
    std::string text;
  };
  thread_local Last last;
  // The offset is part of the key because one second reads differently in two zones. Empty text
  // marks a cache not yet filled, since second 0 at offset 0 is a real time. Nanoseconds do not
  // matter, as the text has none.
  if (!last.text.empty() && last.sec == t.Unix() && last.off == t.Offset()) return last.text;
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string out = fmt::format("{:02d}/{}/{:04d}:{:02d}:{:02d}:{:02d} ", t.Day(),
                                kMonths[t.Month() - 1], t.Year(), t.Hour(), t.Minute(), t.Second());
  appendOffset(out, t.Offset(), {.colon = false, .zForUTC = false});
  last = {t.Unix(), t.Offset(), out};
  return out;
}

// ---- Parsing ----

namespace {

// The layout elements nextChunk can recognise. The Zero kinds demand two digits in the value;
// their plain partners, and kHour, take one or two.
enum class Elem {
  kNone,
  kYear,
  kZeroMonth,
  kMonth,
  kZeroDay,
  kDay,
  kHour,
  kZeroMinute,
  kMinute,
  kZeroSecond,
  kSecond,
  kNumColonTZ,
  kISOColonTZ
};

// One step through a layout. The views point into the layout text, which must outlive them.
struct Chunk {
  std::string_view prefix;
  Elem elem;
  std::string_view elemText;
  std::string_view rest;
};

// The literal text before the next layout element, the element and the layout after it.
Chunk nextChunk(std::string_view layout) {
  // The leftmost element wins, and characters that start none stay in the prefix. From -01-02
  // comes the prefix -, then the month 01, then the rest -02.
  for (std::size_t i = 0; i < layout.size(); ++i) {
    std::string_view s = layout.substr(i);
    auto hit = [&](Elem e, std::size_t n) {
      return Chunk{layout.substr(0, i), e, s.substr(0, n), s.substr(n)};
    };
    switch (s[0]) {
      case '0':
        if (s.size() >= 2) {
          if (s[1] == '1') return hit(Elem::kZeroMonth, 2);
          if (s[1] == '2') return hit(Elem::kZeroDay, 2);
          if (s[1] == '4') return hit(Elem::kZeroMinute, 2);
          if (s[1] == '5') return hit(Elem::kZeroSecond, 2);
        }
        break;
      case '1':
        // Must come before the plain 1, or an hour would be read as a month followed by a literal
        // 5.
        if (s.size() >= 2 && s[1] == '5') return hit(Elem::kHour, 2);
        return hit(Elem::kMonth, 1);
      case '2':
        // Must come before the plain 2, for the same reason: the year would be read as a day.
        if (s.substr(0, 4) == "2006") return hit(Elem::kYear, 4);
        return hit(Elem::kDay, 1);
      case '4':
        return hit(Elem::kMinute, 1);
      case '5':
        return hit(Elem::kSecond, 1);
      case '-':
        if (s.substr(0, 6) == "-07:00") return hit(Elem::kNumColonTZ, 6);
        break;
      case 'Z':
        if (s.substr(0, 6) == "Z07:00") return hit(Elem::kISOColonTZ, 6);
        break;
      default:
        break;
    }
  }
  // With no element left, the remaining layout is plain text, and kNone tells ParseLayout to
  // finish.
  return Chunk{layout, Elem::kNone, {}, {}};
}

// False past the end, so callers may probe a position without checking the length.
bool isDigit(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Go's getnum: one or two digits (exactly two when fixed).
bool getnum(std::string_view& s, bool fixed, int& out) {
  // A failure leaves both s and out as they were. At most two digits are taken: 123 gives 12 and
  // leaves 3.
  if (!isDigit(s, 0)) return false;
  if (!isDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

std::string_view cutspace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Go's skip: matches the literal prefix; a blank matches any run of blanks.
bool skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A blank in the layout needs a blank in the value, unless the value has ended.
      if (!value.empty() && value[0] != ' ') return false;
      prefix = cutspace(prefix);
      value = cutspace(value);
      continue;
    }
    // On a mismatch the value stays advanced to that spot, and ParseLayout quotes what remains in
    // its error.
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

Error parseError(std::string_view layout, std::string_view value, std::string_view layoutElem,
                 std::string_view valueElem, std::string_view message) {
  // An empty message selects the long form that names both elements; otherwise they are not used
  // and the message is appended as it is.
  if (message.empty()) {
    return Error::New("parsing time " + quote(value) + " as " + quote(layout) + ": cannot parse " +
                      quote(valueElem) + " as " + quote(layoutElem));
  }
  return Error::New("parsing time " + quote(value) + std::string(message));
}

}  // namespace

Result<Time> ParseLayout(std::string_view layout, std::string_view value) {
  // layout and value shrink as they are read, so the full texts are kept for the errors.
  const std::string_view alayout = layout, avalue = value;
  // Fields the layout does not mention keep these values: 1 January of year 0, midnight.
  int year = 0, month = 1, day = 1, hour = 0, min = 0, sec = 0, nsec = 0;
  int zoneOffset = 0;
  bool haveZone = false;
  for (;;) {
    Chunk c = nextChunk(layout);
    if (!skip(value, c.prefix)) return parseError(alayout, avalue, c.prefix, value, "");
    if (c.elem == Elem::kNone) {
      if (!value.empty()) {
        return parseError(alayout, avalue, "", value, ": extra text: " + quote(value));
      }
      break;
    }
    layout = c.rest;
    // The value before this element, for the error text.
    const std::string_view hold = value;
    bool ok = true;
    // Set when an element could be read but its number is out of range, which gets a different
    // message from one that could not be read.
    const char* rangeErr = nullptr;
    switch (c.elem) {
      case Elem::kYear:
        ok = value.size() >= 4 && isDigit(value, 0) && isDigit(value, 1) && isDigit(value, 2) &&
             isDigit(value, 3);
        if (ok) {
          year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 +
                 (value[3] - '0');
          value.remove_prefix(4);
        }
        break;
      case Elem::kZeroMonth:
      case Elem::kMonth:
        ok = getnum(value, c.elem == Elem::kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) rangeErr = "month";
        break;
      case Elem::kZeroDay:
      case Elem::kDay:
        // The range is checked after the loop, as it depends on month and year, which may come
        // later in the layout.
        ok = getnum(value, c.elem == Elem::kZeroDay, day);
        break;
      case Elem::kHour:
        ok = getnum(value, false, hour);
        if (ok && hour >= 24) rangeErr = "hour";
        break;
      case Elem::kZeroMinute:
      case Elem::kMinute:
        ok = getnum(value, c.elem == Elem::kZeroMinute, min);
        if (ok && min >= 60) rangeErr = "minute";
        break;
      case Elem::kZeroSecond:
      case Elem::kSecond: {
        ok = getnum(value, c.elem == Elem::kZeroSecond, sec);
        if (!ok) break;
        if (sec >= 60) {
          rangeErr = "second";
          break;
        }
        // A fraction of a second that the layout does not spell out.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigit(value, 1)) {
          std::size_t n = 1;
          while (isDigit(value, n)) ++n;
          int ns = 0;
          // Pads to nine digits and ignores those after the ninth: .5 gives 500000000. Nine digits
          // fit an int.
          for (std::size_t i = 1; i < 10; ++i) ns = ns * 10 + (i < n ? value[i] - '0' : 0);
          nsec = ns;
          value.remove_prefix(n);
        }
        break;
      }
      case Elem::kISOColonTZ:
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          haveZone = true;
          zoneOffset = 0;
          break;
        }
        [[fallthrough]];
      case Elem::kNumColonTZ: {
        // The length is tested first, so the fixed positions read here and below exist.
        if (value.size() < 6 || value[3] != ':' || (value[0] != '+' && value[0] != '-')) {
          ok = false;
          break;
        }
        std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
        int h = 0, m = 0;
        ok = getnum(hh, true, h) && getnum(mm, true, m);
        if (!ok) break;
        // These bounds let 24 hours and 60 minutes through; ParseRFC3339 is stricter.
        if (h > 24) rangeErr = "time zone offset hour";
        if (m > 60) rangeErr = "time zone offset minute";
        // Seconds east of UTC: +05:30 gives (5 * 60 + 30) * 60 = 19800.
        zoneOffset = (h * 60 + m) * 60;
        if (value[0] == '-') zoneOffset = -zoneOffset;
        haveZone = true;
        value.remove_prefix(6);
        break;
      }
      case Elem::kNone:
        break;
    }
    if (rangeErr != nullptr) {
      return parseError(alayout, avalue, c.elemText, value,
                        std::string(": ") + rangeErr + " out of range");
    }
    if (!ok) return parseError(alayout, avalue, c.elemText, hold, "");
  }
  // The month is known to be 1-12 here. Without a year in the layout, year 0 counts as a leap
  // year, so 29 February is accepted.
  if (day < 1 || day > daysIn(month, year)) {
    return parseError(alayout, avalue, "", value, ": day out of range");
  }
  Time t = Time::Date(year, month, day, hour, min, sec, nsec, Location::UTC());
  if (!haveZone) return t;
  // The fields were read as if in UTC, so the offset is taken off to get the instant: 12:00+02:00
  // is 10:00 UTC. In then makes it read 12:00 again.
  return t.Add(std::chrono::seconds(-zoneOffset)).In(Location::Fixed(zoneOffset));
}

Result<Time> ParseRFC3339(std::string_view v) {
  auto t = ParseLayout(kLayoutRFC3339, v);
  if (!t) return t;
  // The layout notation is looser than RFC 3339 in a few places; refuse those as Go does.
  constexpr std::size_t kHourAt = 11;  // after "2006-01-02T"
  // Finds an hour of one digit, as in 2024-01-02T3:04:05Z, which getnum accepts.
  if (v.size() > kHourAt + 1 && v[kHourAt + 1] == ':') {
    return parseError(kLayoutRFC3339, v, "15", v.substr(kHourAt, 1), "");
  }
  // ParseLayout also takes a comma before the fraction; here it must be a point.
  if (v.size() > 19 && v[19] == ',') return parseError(kLayoutRFC3339, v, ".", ",", "");
  if (v.back() != 'Z' && v.size() >= 6) {
    // The parse succeeded and the text does not end in Z, so its last six characters are a numeric
    // offset and their digits can be read unchecked.
    std::string_view z = v.substr(v.size() - 6);
    int h = (z[1] - '0') * 10 + (z[2] - '0');
    int m = (z[4] - '0') * 10 + (z[5] - '0');
    if (h >= 24) return parseError(kLayoutRFC3339, v, "Z07:00", z, ": timezone hour out of range");
    if (m >= 60) {
      return parseError(kLayoutRFC3339, v, "Z07:00", z, ": timezone minute out of range");
    }
  }
  return t;
}

Result<std::string> ParseAndFormatTime(std::string_view text) {
  // The first layout that matches decides, so their order matters where two accept the same text.
  // The separate errors are dropped, and the result is in UTC without a fraction.
  for (std::string_view layout : TimeFormatDBs) {
    auto t = ParseLayout(layout, text);
    if (t) return FormatZuvi(*t);
  }
  return Errorf("unable to parse time %s", std::string(text));
}

// ---- Durations ----

std::string TimeString(const Time& t) {
  std::string s = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", t.Year(), t.Month(),
                              t.Day(), t.Hour(), t.Minute(), t.Second());
  if (t.Nanosecond() != 0) {
    std::string frac = fmt::format("{:09d}", t.Nanosecond());
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  // Whole minutes; the sign is split off first so that division and remainder work on a
  // non-negative number.
  int zone = t.Offset() / 60;
  const char sign = zone < 0 ? '-' : '+';
  if (zone < 0) zone = -zone;
  const std::string offset = fmt::format("{}{:02d}{:02d}", sign, zone / 60, zone % 60);
  std::string name;
  if (t.Loc().IsUTC()) {
    name = "UTC";
  } else if (t.Loc().IsLocal()) {
    std::time_t tt = static_cast<std::time_t>(t.Unix());
    std::tm tm{};
    // The zone's abbreviation at that instant, which may change with the season; it is copied at
    // once, as tm_zone belongs to the C library.
    if (localtime_r(&tt, &tm) != nullptr && tm.tm_zone != nullptr) name = tm.tm_zone;
  }
  // A fixed zone has no name, so its offset appears twice, as in +0530 +0530.
  if (name.empty()) name = offset;
  return s + " " + offset + " " + name;
}

std::string DurationString(Duration d) {
  // The text is built from the end backwards, w being its first used position. The longest,
  // -2562047h47m16.854775808s, takes 25 bytes.
  char buf[32];
  int w = sizeof buf;
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  const bool neg = d.count() < 0;
  // Negating as unsigned is defined for the smallest 64-bit value too, whose absolute value has no
  // signed form.
  if (neg) u = -u;
  // Writes the fraction of v / 10^prec without trailing zeros (and without "." when it is
  // zero) before position w; leaves v / 10^prec in v.
  auto fmtFrac = [&](std::uint64_t& v, int prec) {
    // Digits come from the right, so printing starts at the first one that is not zero.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
  };
  auto fmtInt = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  // Below one second the largest unit with a non-zero whole part is used: 1500 ns has prec 3 and
  // gives 1.5µs.
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, buf + sizeof buf);
    }
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The second byte of the UTF-8 sequence goes in first, as the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    fmtFrac(u, prec);
    fmtInt(u);
  } else {
    buf[--w] = 's';
    // 90500000000 ns writes .5 and leaves 90, then 30 seconds and 1 minute: 1m30.5s. Leading zero
    // units are left out but later ones are not, so an hour is 1h0m0s.
    fmtFrac(u, 9);
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Error::New("time: invalid duration " + quote(orig)); };
  // One more than the largest signed value, so that the most negative duration can be read; the
  // positive case is checked at the end.
  constexpr std::uint64_t kMax = 1ULL << 63;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero alone needs no unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Whole part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, so that v * 10 plus a digit cannot wrap around 64 bits.
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    std::uint64_t f = 0;
    // The fraction is kept as f / scale: .25 gives f = 25 and scale = 100.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t k = 0;
      bool overflow = false;
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
        // Digits that no longer fit are still consumed but ignored; a long fraction is not an
        // error.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[k] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    // Refuses a point without digits on either side; 1.s and .5s both pass.
    if (!pre && !post) return invalid();
    // Unit.
    std::size_t n = 0;
    while (n < s.size() && s[n] != '.' && !(s[n] >= '0' && s[n] <= '9')) ++n;
    if (n == 0) return Error::New("time: missing unit in duration " + quote(orig));
    // The unit runs up to the next digit or point, so 1h30m is read as 1h and then 30m.
    std::string_view u = s.substr(0, n);
    s.remove_prefix(n);
    std::uint64_t unit = 0;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
      // Accepts the plain letter u, the micro sign U+00B5 and the Greek mu U+03BC.
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000ULL;
    } else if (u == "m") {
      unit = 60ULL * 1000000000ULL;
    } else if (u == "h") {
      unit = 3600ULL * 1000000000ULL;
    } else {
      return Error::New("time: unknown unit " + quote(u) + " in duration " + quote(orig));
    }
    // Tested by division first, as the multiplication itself could wrap.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5h this adds 5 * (3600000000000 / 10) = 1800000000000 ns, half an hour; parts below
      // a nanosecond are cut off.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // Negates as unsigned, so a magnitude of 2^63 becomes the smallest signed value.
  if (neg) return Duration(static_cast<std::int64_t>(0 - d));
  // Without a minus sign, 2^63 itself is one too large for the signed result.
  if (d > kMax - 1) return invalid();
  return Duration(static_cast<std::int64_t>(d));
}

}  // namespace dirod::common
