// The browser sign-in never sends the typed password: the login page derives an Argon2id text from
// it with a salt of the user name followed by this suffix (an at sign, eight letters, a dot and
// eight letters), and that text is what the account stores. Whatever signs a user in with the typed
// password (the WebDAV view) derives the same text, so the suffix must match the pages' copy in
// cmd/dirod/static and the one the apps use when they set a password.
#pragma once

#include <string_view>

namespace dirod::user {

inline constexpr std::string_view kWebSaltSuffix = "@dirodweb.photobox";
static_assert(kWebSaltSuffix.size() == 18);

}  // namespace dirod::user
