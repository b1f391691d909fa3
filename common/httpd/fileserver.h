// Serving one file as a static-file server does, with the rules of Go's http.ServeContent.
//
// What a caller may rely on:
//   - The reply carries "Accept-Ranges: bytes", "Last-Modified" (the file's modification time in
//     HTTP date form, left out for a time at or before the Unix epoch), the content type the
//     caller gives ("application/octet-stream" when it gives none; the content is never
//     sniffed) and "X-Content-Type-Options: nosniff".
//   - Preconditions, in Go's order: If-Match (only "*" matches: files here carry no ETag) else
//     If-Unmodified-Since -> 412; If-None-Match ("*" matches) else, for GET and HEAD,
//     If-Modified-Since -> 304 (Content-Type and Content-Length removed). Times compare in
//     whole seconds; an unreadable date is ignored.
//   - Range (GET and HEAD only, and only while If-Range, when given, names the file's
//     Last-Modified time exactly): one range -> 206 with Content-Range; several -> 206
//     multipart/byteranges; a malformed header -> 416 "invalid range"; no range inside the
//     file -> 416 "invalid range: failed to overlap" with "Content-Range: bytes */SIZE".
//     Ranges whose total exceeds the file's size are ignored (the whole file is sent).
//   - Content-Length is always set; HEAD gets the header only.
//   - The body is read from disk in chunks with pread and written as it is read: the file is
//     never held whole in memory. A client that goes away ends the copy.
//
// Thread safety: the functions keep no state; the descriptor is only read with pread, so one
// descriptor may serve several replies at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/httpd/request.h"
#include "common/httpd/writer.h"

namespace dirod::httpd {

// One byte range of a file: `length` bytes from `start`.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The two failures of ParseRange, compared by identity.
extern const common::Error ErrInvalidRange;  // "invalid range"
extern const common::Error ErrNoOverlap;     // "invalid range: failed to overlap"

// A Range header value against a file of `size` bytes, as Go's parseRange reads it: "" gives no
// ranges; "bytes=" followed by comma-separated "a-b", "a-" or "-n" (suffix) items. Ranges that
// start at or beyond the end are dropped, and when that leaves none the result is ErrNoOverlap;
// ends beyond the file are cut to it. A suffix of 0 bytes selects nothing (it counts like a
// range beyond the end).
common::Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::int64_t size);

// "Mon, 02 Jan 2006 15:04:05 GMT" of `t` (whole seconds, UTC).
std::string FormatHTTPTime(std::chrono::system_clock::time_point t);
// An HTTP date in one of the three forms of RFC 9110 (IMF-fixdate, RFC 850, asctime), or
// nothing.
std::optional<std::chrono::system_clock::time_point> ParseHTTPTime(std::string_view text);

// Replies the open regular file `fd` of `size` bytes, modified at `modTime`, to `r` (see the top
// of this file). The caller keeps the descriptor and closes it afterwards.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view contentType, int fd,
                  std::int64_t size, std::chrono::system_clock::time_point modTime);

// Reads up to out.size() bytes of the content from `offset`: the count, 0 at the end, below 0
// on a failure.
using ContentReader = std::function<ssize_t(std::span<char> out, std::int64_t offset)>;
// The same for content that is not a file on disk (a member of an archive): every byte comes
// through `readAt`, in ascending offsets within each range and range after range as asked.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view contentType,
                  const ContentReader& readAt, std::int64_t size,
                  std::chrono::system_clock::time_point modTime);

// How ServeFile opens the file.
enum class FollowLinks { kYes, kNo };

// Opens `path` read-only (without following a symbolic link as its last element with
// FollowLinks::kNo) and replies it with ServeContent. A missing file, a folder or anything but a
// regular file is answered 404 "404 page not found", no permission 403 "403 Forbidden", another
// failure 500 "500 Internal Server Error" (plain-text bodies, as Go's file server writes them).
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path,
               std::string_view contentType, FollowLinks follow = FollowLinks::kYes);

// The file server's 404 reply: "404 page not found" as plain text with nosniff.
void ServeNotFound(ResponseWriter& w);

}  // namespace dirod::httpd
