#include "common/security/security.h"

#include <openssl/evp.h>

namespace dirod::security {

std::string ZuviPasswdToOSPasswd(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-1 over memory cannot fail short of the library being unusable; then the form is empty.
  if (EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha1(), nullptr) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t{len} * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace dirod::security
