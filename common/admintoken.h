// The admin token kept in BASE/etc/admin.json.
//
// The file holds one compact JSON object {"admin-token":"TOKEN"} (no blanks, no newline). It is
// a secret: it is created with the permission given (start-up passes 0600), an existing file
// with looser permission bits is tightened to it, and neither the token nor the file's content
// is ever logged.
//
// Thread safety: no state; but two callers on the same file at once race on its content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace dirod::common {

// Length of a generated token (drawn from kTokenCharset of common/random.h).
inline constexpr size_t kAdminTokenLength = 12;

// Returns the admin token and keeps `path` in step with it:
//  - a token `given` on the command line always wins; it is written unless the file already
//    holds exactly it;
//  - without one, the stored token is returned and nothing is written;
//  - with neither, a new 12-character token is made and written.
// A file that is no valid JSON object of that form is logged as invalid (by name only) and
// treated as holding no token. A failing look-up, read or write returns the failure.
Result<std::string> LoadAndSaveAdminToken(const std::string& path, std::string_view given,
                                          uint32_t perm);

}  // namespace dirod::common
