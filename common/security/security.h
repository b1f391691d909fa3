// The password form of a user's operating-system and file-sharing account.
//
// Thread safety: no state; any thread may call it at any time.
#pragma once

#include <string>
#include <string_view>

namespace dirod::security {

// The SHA-1 digest of the password's bytes as 40 lower-case hexadecimal digits.
std::string ZuviPasswdToOSPasswd(std::string_view password);

}  // namespace dirod::security
