// Small helpers over OpenSSL for the certificate, ACME and TLS code: owning pointers that free
// with OpenSSL's own functions, the text of OpenSSL's last error, and a memory BIO's bytes.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace dirod::openssl {

// Frees with `Free` (X509_free, BIO_free, ...).
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using Ptr = std::unique_ptr<T, Deleter<Free>>;
using Bio = Ptr<BIO, BIO_free>;

// `what`, then ": " and the text of the oldest error OpenSSL has queued when there is one;
// the queue is left empty.
inline std::string ErrorText(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  std::array<char, 256> buf{};
  ERR_error_string_n(e, buf.data(), buf.size());
  return std::string(what) + ": " + buf.data();
}

// What a memory BIO holds.
inline std::string BioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace dirod::openssl
