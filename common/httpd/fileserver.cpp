// The static-file reply (see fileserver.h). The precondition, range and multipart rules follow
// Go's net/http fs.go so that clients written against it see the same replies.
#include "common/httpd/fileserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "common/strings.h"

namespace dirod::httpd {

namespace {

using Clock = std::chrono::system_clock;

// Bytes read from disk and handed to the writer per step.
constexpr std::size_t kChunk = 64 * 1024;

// Indexed by tm_wday, so Sunday stays first. FormatHTTPTime passes .data() to "%s", which works
// because the entries are whole string literals ending in a NUL.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Position matters: FormatHTTPTime indexes by tm_mon (0 to 11), and readMonth returns the position
// plus one.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A non-negative decimal number of a range, as Go's ParseInt reads it.
std::optional<std::int64_t> parseCount(std::string_view s) {
  auto v = common::Atoi(s);
  // A second dash ends up here: "5--3" splits at the first dash, leaving "-3" as the end, and a
  // negative count makes the range malformed.
  if (!v || *v < 0) return std::nullopt;
  return *v;
}

// ---- dates

bool readInt(std::string_view& s, std::size_t width, int& out) {
  // Reads exactly `width` digits. On failure neither `s` nor `out` has changed; on success the
  // digits are cut from the front of `s`, so calls can be chained with &&.
  if (s.size() < width) return false;
  int v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  s.remove_prefix(width);
  return true;
}

bool readLit(std::string_view& s, std::string_view lit) {
  // substr shortens itself near the end of the text, so an input shorter than `lit` compares
  // unequal instead of reading past the end. The match is case-sensitive.
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

bool readMonth(std::string_view& s, int& month) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (s.substr(0, 3) == kMonths[i]) {
      month = static_cast<int>(i) + 1;
      s.remove_prefix(3);
      return true;
    }
  }
  return false;
}

// Accepts whichever name stands at the front and drops it. The weekday is not checked against the
// date, so a wrong day name still parses.
template <std::size_t N>
bool readName(std::string_view& s, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names) {
    if (readLit(s, n)) return true;
  }
  return false;
}

bool readClock(std::string_view& s, int& h, int& m, int& sec) {
  return readInt(s, 2, h) && readLit(s, ":") && readInt(s, 2, m) && readLit(s, ":") &&
         readInt(s, 2, sec);
}

std::optional<Clock::time_point> makeTime(int year, int month, int day, int h, int m, int s) {
  // Negative hours, minutes and seconds need no test because readInt takes no sign. A leap second,
  // written as 60, is refused.
  if (month < 1 || month > 12 || day < 1 || day > 31 || h > 23 || m > 59 || s > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // timegm reads the fields as UTC and normalizes them in place, which the next check depends on:
  // 31 February 1994 becomes 3 March, so tm_mday is 3 instead of 31.
  std::time_t t = timegm(&tm);
  if (tm.tm_mday != day) return std::nullopt;  // 31 February and the like
  return Clock::from_time_t(t);
}

// ---- preconditions

enum class Cond { kNone, kTrue, kFalse };

// Go's scanETag: the entity tag at the start of `s` ("" when there is none) and the rest.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = common::TrimBlanks(s);
  std::size_t start = 0;
  // A weak tag keeps its W/ in the result; only the search for the opening quote moves. `W/"a",
  // "b"` gives the tag `W/"a"` and the rest `, "b"`. Both views point into the caller's text.
  if (s.substr(0, 2) == "W/") start = 2;
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Blanks, control characters and DEL (0x7F) may not stand between the quotes; one of them
    // makes the whole tag unreadable.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {{}, {}};
  }
  return {{}, {}};
}

// If-Match and If-None-Match against a file without an entity tag: only "*" can match. The
// result is whether a "*" comes before the list ends or turns unreadable.
Cond starInTagList(std::string_view list) {
  // kNone means the header is absent or empty, which lets checkPreconditions fall back to the date
  // header. A list that is present but has no "*" gives kFalse and blocks that fallback. In `"a",
  // *` the tag and comma are skipped and the result is kTrue; in `"a" x, *` the scan stops at x
  // with kFalse.
  if (list.empty()) return Cond::kNone;
  for (;;) {
    list = common::TrimBlanks(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return Cond::kTrue;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) break;
    list = rest;
  }
  return Cond::kFalse;
}

// The epoch and anything before it count as "no modification time": no Last-Modified is sent and
// date conditions are ignored.
bool isZeroTime(Clock::time_point t) { return t <= Clock::time_point{}; }

std::int64_t unixSeconds(Clock::time_point t) {
  // Rounds down, where a plain cast would round towards zero: half a second before the epoch gives
  // -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Compares the modification time in whole seconds with the header's date: -1, 0, 1, or nothing
// when there is no usable date.
std::optional<int> compareWithHeader(const Request& r, std::string_view key,
                                     Clock::time_point modTime) {
  std::string value = r.Header().Get(key);
  if (value.empty() || isZeroTime(modTime)) return std::nullopt;
  auto t = ParseHTTPTime(value);
  // An unreadable date is treated like a missing header, so it neither blocks the reply nor
  // shortens it.
  if (!t) return std::nullopt;
  std::int64_t a = unixSeconds(modTime);
  std::int64_t b = unixSeconds(*t);
  return a < b ? -1 : (a == b ? 0 : 1);
}

bool isGetOrHead(const Request& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

// A 304 has no body, so the fields describing one are removed, and this must happen before
// WriteHeader. Last-Modified, set earlier by serveContent, stays.
void writeNotModified(ResponseWriter& w) {
  HeaderMap& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

// Replaces whatever the file reply had prepared: the length and date belong to the file, not to
// this text. Content-Range is left alone because the 416 reply sets it just before calling here.
void plainError(ResponseWriter& w, int status, std::string_view text) {
  HeaderMap& h = w.Header();
  h.Del("Content-Length");
  h.Del("Last-Modified");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

// Handles the conditional headers. True when the reply is finished (304 or 412); otherwise
// `range` is the Range header still to honour ("" for the whole file).
bool checkPreconditions(ResponseWriter& w, const Request& r, Clock::time_point modTime,
                        std::string& range) {
  // If-Match outranks If-Unmodified-Since: the date is looked at only when no If-Match was sent.
  // As the file has no tag, an If-Match listing just tags ends in 412.
  Cond c = starInTagList(r.Header().Get("If-Match"));
  if (c == Cond::kNone) {
    if (auto cmp = compareWithHeader(r, "If-Unmodified-Since", modTime)) {
      c = *cmp <= 0 ? Cond::kTrue : Cond::kFalse;
    }
  }
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (starInTagList(r.Header().Get("If-None-Match"))) {
    case Cond::kTrue:  // "*" names every representation: not modified
      if (isGetOrHead(r)) {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (isGetOrHead(r)) {
        // A file changed at 10:00:00.4 compares equal to a header of 10:00:00, because both sides
        // are whole seconds, and gives 304. With an If-None-Match that did not match, this date is
        // not consulted at all.
        if (auto cmp = compareWithHeader(r, "If-Modified-Since", modTime); cmp && *cmp <= 0) {
          writeNotModified(w);
          return true;
        }
      }
      break;
    case Cond::kFalse:
      break;
  }
  range = r.Header().Get("Range");
  // Only the If-Range test is limited to GET and HEAD; for other methods the Range header is
  // passed back as it came.
  if (!range.empty() && isGetOrHead(r)) {
    std::string ir = r.Header().Get("If-Range");
    if (!ir.empty()) {
      // No entity tag matches this file's (it has none); a date must be the file's own.
      bool keep = false;
      if (scanETag(ir).first.empty() && !isZeroTime(modTime)) {
        auto t = ParseHTTPTime(ir);
        // Needs equality, unlike the date conditions above: a header date later than the file's
        // also drops the range, and the whole file is sent.
        keep = t && unixSeconds(*t) == unixSeconds(modTime);
      }
      if (!keep) range.clear();
    }
  }
  return false;
}

// ---- body

std::string contentRange(const ByteRange& ra, std::int64_t size) {
  // The last position is inclusive, hence the minus one: start 0 and length 500 of 1234 bytes
  // gives "bytes 0-499/1234". Needs a length of at least 1, which ParseRange ensures.
  return "bytes " + std::to_string(ra.start) + "-" + std::to_string(ra.start + ra.length - 1) +
         "/" + std::to_string(size);
}

std::string randomBoundary() {
  // Thirty random bytes become 60 hex digits, which need no quoting in the Content-Type header and
  // are very unlikely to occur in the file's data.
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 30; ++i) {
    auto b = static_cast<unsigned>(rd()) & 0xffU;
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// The header of part `i` of a multipart/byteranges body.
std::string partHeader(std::size_t i, const std::string& boundary, const ByteRange& ra,
                       std::string_view contentType, std::int64_t size) {
  // The line break before the dashes belongs to the delimiter, not to the preceding part's data,
  // so the first part goes without it.
  std::string h = i == 0 ? "--" : "\r\n--";
  h += boundary;
  h += "\r\nContent-Range: ";
  h += contentRange(ra, size);
  h += "\r\nContent-Type: ";
  h += contentType;
  h += "\r\n\r\n";
  return h;
}

std::string closingDelimiter(const std::string& boundary) { return "\r\n--" + boundary + "--\r\n"; }

// Copies `length` bytes from `offset` of `fd`; false once the file ends early, fails, or the
// client has gone.
bool copyRange(ResponseWriter& w, const ContentReader& readAt, std::int64_t offset,
               std::int64_t length, std::vector<char>& buf) {
  while (length > 0) {
    // `want` never exceeds what is left of the range, so a file that has grown cannot push the
    // body past the announced Content-Length. With a 64 KiB buffer and full reads, 150000 bytes go
    // out as 65536, 65536 and 18928. `buf` must not be empty, or the read would look like the end
    // of the file.
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, buf.size()));
    ssize_t n = readAt(std::span<char>(buf.data(), want), offset);
    if (n <= 0) return false;
    if (!w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return false;
    offset += n;
    length -= n;
  }
  return true;
}

}  // namespace

// The texts of both errors become the body of the 416 reply. serveContent tells them apart with
// Is, since only ErrNoOverlap adds a Content-Range.
const common::Error ErrInvalidRange = common::Error::New("invalid range");
const common::Error ErrNoOverlap = common::Error::New("invalid range: failed to overlap");

// Returns the ranges in the order asked for, neither sorted nor merged, each lying inside the file
// with a length of at least 1. An empty list means the whole file; both an empty header and
// "bytes=," give that.
common::Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::int64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return ErrInvalidRange;
  header.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    std::size_t comma = header.find(',');
    std::string_view ra = common::TrimBlanks(header.substr(0, comma));
    if (!ra.empty()) {
      std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return ErrInvalidRange;
      std::string_view start = common::TrimBlanks(ra.substr(0, dash));
      std::string_view end = common::TrimBlanks(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // A suffix: the last `end` bytes.
        auto n = parseCount(end);
        if (!n) return ErrInvalidRange;
        // For 1000 bytes, "-500" gives start 500 and length 500, and "-2000" is cut to the whole
        // file. "-0", or any suffix of an empty file, selects nothing.
        std::int64_t i = std::min(*n, size);
        if (i == 0) {
          noOverlap = true;
        } else {
          r.start = size - i;
          r.length = i;
          ranges.push_back(r);
        }
      } else {
        auto i = parseCount(start);
        if (!i) return ErrInvalidRange;
        // Starting past the end is noted, not refused at once, as another range may still be
        // usable: "0-9,5000-" on 1000 bytes yields just the first. The end of such a range is not
        // read, so it cannot make the header malformed.
        if (*i >= size) {
          noOverlap = true;
        } else {
          r.start = *i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto e = parseCount(end);
            if (!e || r.start > *e) return ErrInvalidRange;
            // An end beyond the file is cut to its last byte: "900-5000" of 1000 bytes gives last
            // 999 and length 100.
            std::int64_t last = std::min(*e, size - 1);
            r.length = last - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (noOverlap && ranges.empty()) return ErrNoOverlap;
  return ranges;
}

// Day and month names come from the tables above, so the process locale cannot change the header.
// Fractions of a second are rounded down.
std::string FormatHTTPTime(Clock::time_point t) {
  std::time_t secs = static_cast<std::time_t>(unixSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday].data(),
                tm.tm_mday, kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Tries three layouts, each on a fresh copy of the text. Values left by a failed try do no harm,
// because a layout reads all its fields before calling makeTime. Once a layout fits, its answer is
// final, even if makeTime rejects the date.
std::optional<Clock::time_point> ParseHTTPTime(std::string_view text) {
  int year = 0, month = 0, day = 0, h = 0, m = 0, s = 0;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  {
    std::string_view in = text;
    if (readName(in, kDays) && readLit(in, ", ") && readInt(in, 2, day) && readLit(in, " ") &&
        readMonth(in, month) && readLit(in, " ") && readInt(in, 4, year) && readLit(in, " ") &&
        readClock(in, h, m, s) && readLit(in, " GMT") && in.empty()) {
      return makeTime(year, month, day, h, m, s);
    }
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  {
    std::string_view in = text;
    int yy = 0;
    if (readName(in, kLongDays) && readLit(in, ", ") && readInt(in, 2, day) && readLit(in, "-") &&
        readMonth(in, month) && readLit(in, "-") && readInt(in, 2, yy) && readLit(in, " ") &&
        readClock(in, h, m, s) && readLit(in, " GMT") && in.empty()) {
      // Two-digit years from 69 up belong to the 1900s, the rest to the 2000s: 94 is 1994, 68 is
      // 2068.
      return makeTime(yy >= 69 ? 1900 + yy : 2000 + yy, month, day, h, m, s);
    }
  }
  // asctime: Sun Nov  6 08:49:37 1994
  {
    std::string_view in = text;
    if (readName(in, kDays) && readLit(in, " ") && readMonth(in, month) && readLit(in, " ")) {
      bool ok = false;
      // asctime pads a one-digit day with a blank. In "Nov  6" the first blank was taken by
      // readLit, so a second one here means a single digit follows.
      if (!in.empty() && in.front() == ' ') {
        in.remove_prefix(1);
        ok = readInt(in, 1, day);
      } else {
        ok = readInt(in, 2, day);
      }
      if (ok && readLit(in, " ") && readClock(in, h, m, s) && readLit(in, " ") &&
          readInt(in, 4, year) && in.empty()) {
        return makeTime(year, month, day, h, m, s);
      }
    }
  }
  return std::nullopt;
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view contentType, int fd,
                  std::int64_t size, Clock::time_point modTime) {
  // pread takes its own offset, so the descriptor's file position is neither used nor moved. An
  // interrupted read is repeated; an error or end of file reaches copyRange as -1 or 0 and ends
  // the copy. The descriptor stays open for the caller to close.
  ServeContent(
      w, r, contentType,
      [fd](std::span<char> out, std::int64_t offset) -> ssize_t {
        while (true) {
          ssize_t n = ::pread(fd, out.data(), out.size(), offset);
          if (n < 0 && errno == EINTR) continue;
          return n;
        }
      },
      size, modTime);
}

namespace {

void serveContent(ResponseWriter& w, const Request& r, std::string_view contentType,
                  const ContentReader& readAt, std::int64_t size, Clock::time_point modTime,
                  bool nosniff) {
  HeaderMap& h = w.Header();
  if (nosniff) h.Set("X-Content-Type-Options", "nosniff");
  // Set ahead of the preconditions so that a 304 carries it too.
  if (!isZeroTime(modTime)) h.Set("Last-Modified", FormatHTTPTime(modTime));

  std::string rangeHeader;
  if (checkPreconditions(w, r, modTime, rangeHeader)) return;

  const std::string ctype =
      contentType.empty() ? std::string("application/octet-stream") : std::string(contentType);
  h.Set("Content-Type", ctype);

  auto ranges = ParseRange(rangeHeader, size);
  if (!ranges) {
    if (ranges.error().Is(ErrNoOverlap)) h.Set("Content-Range", "bytes */" + std::to_string(size));
    plainError(w, 416, ranges.error().Text());
    return;
  }
  std::int64_t total = 0;
  for (const ByteRange& ra : *ranges) total += ra.length;
  // Overlapping requests can add up to more than the file: "0-999,0-999" on 1000 bytes totals 2000
  // and is answered with a plain 200. "0-499,500-999" totals exactly 1000 and stays multipart.
  if (total > size) ranges->clear();  // probably an attack or a confused client

  int status = 200;
  std::int64_t sendSize = size;
  std::string boundary;
  if (ranges->size() == 1) {
    status = 206;
    sendSize = ranges->front().length;
    h.Set("Content-Range", contentRange(ranges->front(), size));
  } else if (ranges->size() > 1) {
    status = 206;
    boundary = randomBoundary();
    sendSize = 0;
    // Content-Length has to be known before the body, so the part headers are built here once for
    // their size and again when sent. Both loops must use the same boundary, type and order, or
    // the length will not match the body.
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      sendSize +=
          static_cast<std::int64_t>(partHeader(i, boundary, (*ranges)[i], ctype, size).size()) +
          (*ranges)[i].length;
    }
    sendSize += static_cast<std::int64_t>(closingDelimiter(boundary).size());
    // Replaces the file's own type, which now travels in the part headers.
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  h.Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(status);
  // HEAD gets the same status and headers as GET, including Content-Length, but no body.
  if (r.Method() == "HEAD") return;

  // The lower bound of 1 keeps the buffer non-empty for an empty file; small replies allocate no
  // more than they send.
  std::vector<char> buf(static_cast<std::size_t>(std::clamp<std::int64_t>(sendSize, 1, kChunk)));
  if (boundary.empty()) {
    const std::int64_t start = ranges->empty() ? 0 : ranges->front().start;
    copyRange(w, readAt, start, sendSize, buf);
    return;
  }
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    const ByteRange& ra = (*ranges)[i];
    // The status line is already out, so a failure can only cut the body short. The closing
    // delimiter is then left off as well.
    if (!w.Write(partHeader(i, boundary, ra, ctype, size))) return;
    if (!copyRange(w, readAt, ra.start, ra.length, buf)) return;
  }
  w.Write(closingDelimiter(boundary));
}

}  // namespace

void ServeContent(ResponseWriter& w, const Request& r, std::string_view contentType,
                  const ContentReader& readAt, std::int64_t size, Clock::time_point modTime) {
  serveContent(w, r, contentType, readAt, size, modTime, true);
}

// Serves bytes held in memory, without the nosniff header that the other overloads send. The
// reader holds just a view, so `content` must stay alive until this call returns.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view contentType,
                  std::string_view content, Clock::time_point modTime) {
  const auto size = static_cast<std::int64_t>(content.size());
  serveContent(
      w, r, contentType,
      [content, size](std::span<char> out, std::int64_t offset) -> ssize_t {
        if (offset >= size) return 0;
        const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), size - offset);
        std::memcpy(out.data(), content.data() + offset, static_cast<std::size_t>(n));
        return static_cast<ssize_t>(n);
      },
      size, modTime, false);
}

void ServeNotFound(ResponseWriter& w) { plainError(w, 404, "404 page not found"); }

void ServeFile(ResponseWriter& w, const Request& r, const std::string& path,
               std::string_view contentType, FollowLinks follow) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // O_NONBLOCK: a FIFO must not hang the open
  // O_NOFOLLOW concerns only the last component of the path; links in its directories are still
  // followed. A refused link fails with ELOOP and is answered with 404 below.
  if (follow == FollowLinks::kNo) flags |= O_NOFOLLOW;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) {
      plainError(w, 403, "403 Forbidden");
    } else if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
      ServeNotFound(w);
    } else {
      plainError(w, 500, "500 Internal Server Error");
    }
    return;
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so type, size and time describe the very file that is
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    plainError(w, 500, "500 Internal Server Error");
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    ServeNotFound(w);
    return;
  }
  const auto modTime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // The size is fixed here: bytes appended later are not sent, and if the file shrinks, copyRange
  // stops at the early end. The body is written before the call returns, so the descriptor can be
  // closed right after.
  ServeContent(w, r, contentType, fd, static_cast<std::int64_t>(st.st_size), modTime);
  ::close(fd);
}

}  // namespace dirod::httpd
