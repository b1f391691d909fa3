// Random texts from the process's cryptographically secure source (OpenSSL's RAND_bytes).
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dirod::common {

// The 36 characters of generated tokens: a to z, then 0 to 9.
inline constexpr std::string_view kTokenCharset = "abcdefghijklmnopqrstuvwxyz0123456789";

// `length` bytes, each drawn independently and uniformly from the bytes of `charset` (random
// values beyond the largest multiple of the charset's size are drawn again, so no character is
// favoured). An empty charset gives an empty text. A failing random source ends the process: no
// secret is ever made from a weak one.
std::string RandomStringWithCharset(size_t length, std::string_view charset);

}  // namespace dirod::common
