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

constexpr const char* kYescryptPrefix = "$y$";
constexpr unsigned long kYescryptCost = 0;  // libxcrypt's default
constexpr std::size_t kBcryptLength = 60;
constexpr std::size_t kSaltBytes = 16;

static_assert(kMaxPasswordBytes < CRYPT_MAX_PASSPHRASE_SIZE);

// "$y$", the parameters, "$", the salt, "$" and the 43 characters of the hash.
bool isYescrypt(std::string_view stored) {
  constexpr std::size_t kHashChars = 43;
  if (!stored.starts_with(kYescryptPrefix)) return false;
  const std::size_t params = stored.find('$', 3);
  if (params == std::string_view::npos) return false;
  const std::size_t salt = stored.find('$', params + 1);
  if (salt == std::string_view::npos) return false;
  return stored.size() - salt - 1 == kHashChars &&
         stored.find('$', salt + 1) == std::string_view::npos;
}

bool isBcrypt(std::string_view stored) {
  if (stored.size() != kBcryptLength) return false;
  return stored.starts_with("$2a$") || stored.starts_with("$2b$") || stored.starts_with("$2y$");
}

bool hashable(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

// crypt_rn of `password` with `setting` (a salt or a full stored hash); empty on failure.
std::string cryptWith(std::string_view password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  // libxcrypt marks a failure with a text beginning with "*" (or a null pointer).
  std::string hash = out == nullptr || out[0] == '*' ? std::string() : std::string(out);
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

// Whether `password` hashed with the stored value's own setting gives that value.
bool matchesHash(std::string_view stored, std::string_view password) {
  const std::string s(stored);
  const std::string hash = cryptWith(password, s.c_str());
  return !hash.empty() && equalConstantTime(hash, stored);
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) {
    return Error::New("password contains a NUL byte");
  }
  if (password.size() > kMaxPasswordBytes) {
    return common::Errorf("password longer than %d bytes", static_cast<int>(kMaxPasswordBytes));
  }
  std::array<unsigned char, kSaltBytes> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return Error::New("random source failed making a password salt");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(kYescryptPrefix, kYescryptCost, reinterpret_cast<const char*>(random.data()),
                       static_cast<int>(random.size()), salt, sizeof salt) == nullptr) {
    return Error::New("unable to make a password salt");
  }
  std::string hash = cryptWith(password, salt);
  if (!isYescrypt(hash)) return Error::New("unable to hash the password");
  return hash;
}

bool IsPasswordHash(std::string_view stored) { return isYescrypt(stored) || isBcrypt(stored); }

PasswordMatch CheckPassword(std::string_view stored, std::string_view password) {
  if (isYescrypt(stored)) {
    if (!hashable(password)) {
      BurnPasswordCheck(password);
      return PasswordMatch::kNo;
    }
    return matchesHash(stored, password) ? PasswordMatch::kYes : PasswordMatch::kNo;
  }
  if (isBcrypt(stored)) {
    // bcrypt sees only the first 72 bytes: a longer text would match on its prefix alone.
    if (!hashable(password) || password.size() > kMaxBcryptPasswordBytes) {
      BurnPasswordCheck(password);
      return PasswordMatch::kNo;
    }
    return matchesHash(stored, password) ? PasswordMatch::kYesUpgrade : PasswordMatch::kNo;
  }
  // A plain stored value: the password itself. Spend the time of a hash check as well, so
  // that the kind of stored value cannot be told from the reply time.
  BurnPasswordCheck(password);
  if (!hashable(password)) return PasswordMatch::kNo;
  return equalConstantTime(stored, password) ? PasswordMatch::kYesUpgrade : PasswordMatch::kNo;
}

void BurnPasswordCheck(std::string_view password) {
  // A hash of the same cost made once; the outcome of the check is thrown away.
  static const std::string kDummy = [] {
    auto h = HashPassword("unknown user");
    return h ? *h : std::string();
  }();
  std::string_view pw = password.substr(0, password.find('\0'));
  if (pw.size() > kMaxPasswordBytes) pw = pw.substr(0, kMaxPasswordBytes);
  (void)cryptWith(pw, kDummy.c_str());
}

}  // namespace dirod::user
