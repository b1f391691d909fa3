// Content-type sniffing as Go's http.DetectContentType does it (the WHATWG MIME sniffing table):
// at most the first 512 bytes are looked at; the answer is always a valid MIME type, with
// "application/octet-stream" when nothing matches. JSON is not recognised: it is plain text.
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace dirod::httpd {

std::string DetectContentType(std::string_view data);

}  // namespace dirod::httpd
