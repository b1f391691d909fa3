// Stored password values.
//
// A password is stored as a yescrypt hash ("$y$", made by libxcrypt with its default cost and
// a fresh salt from the system's secure random source), which reads the whole text. Two older
// forms are still read:
//  - a bcrypt hash ("$2a$", "$2b$", "$2y$" and 60 characters). bcrypt reads only the first 72
//    bytes of a text, so such a value is accepted only for a password of at most 72 bytes, and
//    is replaced by a yescrypt hash at that login; a longer password never matches it, even
//    when its first 72 bytes do;
//  - any other value is the password itself, left by an older database or set by hand; it is
//    compared in constant time and replaced by a yescrypt hash at the next login.
//
// A password holds no NUL byte and at most kMaxPasswordBytes bytes (what libxcrypt hashes):
// HashPassword refuses others and CheckPassword never matches them.
//
// Thread safety: no shared state (crypt_rn works on a buffer of the caller's); any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace dirod::user {

// The longest password that can be hashed.
inline constexpr std::size_t kMaxPasswordBytes = 511;
// The longest password a bcrypt value is accepted for.
inline constexpr std::size_t kMaxBcryptPasswordBytes = 72;

// The yescrypt hash of `password`. Fails for a password with a NUL byte or longer than
// kMaxPasswordBytes, and when the random source or libxcrypt fails.
common::Result<std::string> HashPassword(std::string_view password);

// Whether a stored value is in one of the hashed forms (yescrypt or bcrypt).
bool IsPasswordHash(std::string_view stored);

enum class PasswordMatch {
  kNo,          // wrong password
  kYes,         // the stored yescrypt hash matches
  kYesUpgrade,  // an older stored form matches: store HashPassword(password) instead
};

// Compares a received password with a stored value, in time that does not depend on where
// they differ.
PasswordMatch CheckPassword(std::string_view stored, std::string_view password);

// Spends the time of one hash check without a stored value, so that an unknown user name
// answers no faster than a wrong password.
void BurnPasswordCheck(std::string_view password);

}  // namespace dirod::user
