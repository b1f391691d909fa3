#include "common/user/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>

namespace dirod::user {

using common::Error;
using common::Result;

namespace {

constexpr const char* kBcryptPrefix = "$2b$";
constexpr unsigned long kBcryptCost = 10;
constexpr std::size_t kBcryptLength = 60;
constexpr std::size_t kSaltBytes = 16;

// crypt_rn of `password` with `setting` (a salt or a full stored hash); empty on failure.
std::string cryptWith(std::string_view password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  // libxcrypt marks a failure with a text beginning with "*" (or a null pointer).
  if (out == nullptr || out[0] == '*') return {};
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return hash;
}

// The SHA-256 of a text, so that two texts of any lengths compare in constant time.
std::array<unsigned char, 32> digest(std::string_view s) {
  std::array<unsigned char, 32> d{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  const auto da = digest(a);
  const auto db = digest(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) {
    return Error::New("password contains a NUL byte");
  }
  std::array<unsigned char, kSaltBytes> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return Error::New("random source failed making a password salt");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(kBcryptPrefix, kBcryptCost, reinterpret_cast<const char*>(random.data()),
                       static_cast<int>(random.size()), salt, sizeof salt) == nullptr) {
    return Error::New("unable to make a password salt");
  }
  std::string hash = cryptWith(password, salt);
  if (hash.size() != kBcryptLength) return Error::New("unable to hash the password");
  return hash;
}

bool IsPasswordHash(std::string_view stored) {
  if (stored.size() != kBcryptLength) return false;
  return stored.starts_with("$2a$") || stored.starts_with("$2b$") || stored.starts_with("$2y$");
}

PasswordMatch CheckPassword(std::string_view stored, std::string_view password) {
  if (IsPasswordHash(stored)) {
    // A password with a NUL byte would be cut short by crypt: never a match.
    if (password.find('\0') != std::string_view::npos) {
      BurnPasswordCheck(password);
      return PasswordMatch::kNo;
    }
    const std::string s(stored);
    const std::string hash = cryptWith(password, s.c_str());
    if (hash.empty() || !equalConstantTime(hash, stored)) return PasswordMatch::kNo;
    return PasswordMatch::kYes;
  }
  // A plain stored value: the password itself. Spend the time of a hash check as well, so
  // that the kind of stored value cannot be told from the reply time.
  BurnPasswordCheck(password);
  return equalConstantTime(stored, password) ? PasswordMatch::kYesUpgrade : PasswordMatch::kNo;
}

void BurnPasswordCheck(std::string_view password) {
  // A hash of the same cost made once; the outcome of the check is thrown away.
  static const std::string kDummy = [] {
    auto h = HashPassword("unknown user");
    return h ? *h : std::string();
  }();
  const std::string pw(password.substr(0, password.find('\0')));
  (void)cryptWith(pw, kDummy.c_str());
}

}  // namespace dirod::user
