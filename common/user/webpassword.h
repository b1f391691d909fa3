// The password text the browser sign-in stores for an account, derived from the typed password.
//
// The login page never sends what was typed: it sends the Argon2id result of the typed text
// (salt: the user name followed by kWebSaltSuffix; 3 passes, 4096 KiB, 1 lane, 32 bytes), in
// the reference implementation's encoded form ("$argon2id$v=19$m=4096,t=3,p=1$SALT$HASH"),
// written as two lower-case hex digits per byte and followed by "00" (the digits of the encoded
// text's terminating zero byte). An empty password is derived as "password", as the page does.
//
// Thread safety: no shared state; any thread (each call takes 4 MiB for its duration).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace dirod::user {

common::Result<std::string> DeriveWebPassword(std::string_view userName, std::string_view password);

}  // namespace dirod::user
