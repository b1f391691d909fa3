// The static-file server over a file box, with the rules of Go's http.FileServer:
//   - the path (leading "/" ignored) names a file or a folder of the box; neither answers
//     404 "404 page not found";
//   - a file is answered with httpd::ServeContent over its bytes: the type from the name's
//     extension, else detected from its first 512 bytes; Last-Modified from the entry; ranges
//     and conditional requests. A file path ending in "/" is redirected (301) to the name
//     without it;
//   - a folder path without a final "/" is redirected (301) to the same path with it (relative
//     Location, the last part and "/"); with it, a listing of the folder's entries ("<pre>", one
//     link per entry, folders with a final "/", "</pre>") as HTML, with Last-Modified and
//     If-Modified-Since of the folder.
//
// Thread safety: pure functions over the read-only box.
#pragma once

#include <string>
#include <string_view>

#include "common/filebox/filebox.h"
#include "common/httpd/request.h"
#include "common/httpd/writer.h"

namespace dirod::filebox {

// The content type of a file name by its extension (lower-cased), or "" when it has no known
// one.
std::string TypeByExtension(std::string_view name);

// Answers `r` from `box` for `path`, the request path below the mount point ("zuvi/js/a.js").
void ServeBox(httpd::ResponseWriter& w, const httpd::Request& r, const Box& box,
              std::string_view path);

}  // namespace dirod::filebox
