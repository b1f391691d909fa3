// The browser sign-in's Argon2id derivation, with libargon2 (the reference implementation).
#include "common/user/webpassword.h"

#include <argon2.h>

#include <array>
#include <vector>

#include "common/user/websalt.h"

namespace dirod::user {

namespace {

// Turns a user name and a typed password into the stored text: libargon2 writes its encoded string
// into a buffer, and each byte of that string becomes two hex digits. Changing a cost here changes
// the result for the same password, so texts already stored would no longer match.
constexpr std::uint32_t kTimeCost = 3;
constexpr std::uint32_t kMemoryKiB = 4096;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kHashBytes = 32;

}  // namespace

common::Result<std::string> DeriveWebPassword(std::string_view userName,
                                              std::string_view password) {
  if (password.empty()) password = "password";
  const std::string salt = std::string(userName) + std::string(kWebSaltSuffix);
  std::array<unsigned char, kHashBytes> hash{};
  // The page hands the engine a 512-byte buffer for the encoded text.
  std::vector<char> encoded(512, '\0');
  const int rc = argon2_hash(kTimeCost, kMemoryKiB, kLanes, password.data(), password.size(),
                             salt.data(), salt.size(), hash.data(), hash.size(), encoded.data(),
                             encoded.size(), Argon2_id, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return common::Errorf("argon2: %s", argon2_error_message(rc));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Stops at the NUL that libargon2 writes, which keeps the unused rest of the buffer out; "$"
  // (0x24) becomes "24".
  for (const char* p = encoded.data(); *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  out += "00";
  return out;
}

}  // namespace dirod::user
