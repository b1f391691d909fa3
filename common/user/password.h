// Stored password values.
//
// A password is stored as a bcrypt hash ("$2b$10$" and 53 characters, made by libxcrypt with a
// fresh salt from the system's secure random source). A stored value in another form is the
// password itself, left by an older database or set by hand; CheckPassword compares it in
// constant time and tells the caller to replace it by its hash.
//
// Thread safety: no shared state (crypt_rn works on a buffer of the caller's); any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace dirod::user {

// The bcrypt hash of `password`, cost 10. Fails only when the random source or libxcrypt
// fails.
common::Result<std::string> HashPassword(std::string_view password);

// Whether a stored value is in the hashed form ("$2a$", "$2b$" or "$2y$" and 60 characters).
bool IsPasswordHash(std::string_view stored);

enum class PasswordMatch {
  kNo,          // wrong password
  kYes,         // the stored hash matches
  kYesUpgrade,  // the stored plain value matches: store HashPassword(password) instead
};

// Compares a received password with a stored value, in time that does not depend on where
// they differ.
PasswordMatch CheckPassword(std::string_view stored, std::string_view password);

// Spends the time of one hash check without a stored value, so that an unknown user name
// answers no faster than a wrong password.
void BurnPasswordCheck(std::string_view password);

}  // namespace dirod::user
