// X.509 certificates with ECDSA P-256 keys, self-signed or signed by an authority of the same
// kind, and their PEM forms (OpenSSL 3).
//
// A Cert is filled (MaxSerial, CA, DNSNames, IPAddresses) and then made by GenerateCert: a new
// key pair, a random serial from 1 to MaxSerial - 1 (MaxSerial 0 is first set to 1024), subject
// and issuer organisation "vonstral", valid from one calendar month ago (the day kept, an
// overflow carried into the next month) to 3650 days from now, key usage digital signature and
// key encipherment (an authority adds certificate signing), extended usage server then client
// authentication, basic constraints (the authority flag only for an authority), the names and
// addresses as subject alternative names. With CA set a certificate request is made and
// checked first (kept for WriteCSR) and the authority signs; otherwise the certificate signs
// itself. The daemon calls none of this; tests and test peers do.
//
// Thread safety: a Cert is for one user at a time.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/openssl.h"

namespace dirod::cert {

class Cert {
 public:
  int64_t MaxSerial = 0;
  std::shared_ptr<Cert> CA;  // none: self-signed
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPAddresses;

  // Makes the key and the certificate (an authority's with `isCA`).
  common::Error GenerateCert(bool isCA);
  // True when CA may sign certificates and this certificate's signature verifies under its key.
  bool Verify() const;
  X509* Certificate() const { return certificate_.get(); }
  EVP_PKEY* PrivateKey() const { return key_.get(); }
  // One PEM block "CERTIFICATE" / "EC PRIVATE KEY" (SEC 1) / "CERTIFICATE REQUEST" appended to
  // `out`.
  common::Error WriteCert(std::string& out) const;
  common::Error WriteKey(std::string& out) const;
  common::Error WriteCSR(std::string& out) const;
  // The key of the first PEM block of `bytes`, whatever its type ("decode Key PEM failed"
  // without one); a failure leaves no key.
  common::Error ParseKey(std::string_view bytes);
  // ParseKey of the whole of `in`; a read failure is returned.
  common::Error ReadKey(std::istream& in);

  // The validity start for `now`: one calendar month back, as Go's AddDate(0, -1, 0).
  static std::time_t OneMonthBefore(std::time_t now);

 private:
  openssl::Ptr<EVP_PKEY, EVP_PKEY_free> key_;
  openssl::Ptr<X509, X509_free> certificate_;
  openssl::Ptr<X509_REQ, X509_REQ_free> csr_;
  std::string certBytes_;  // DER
};

}  // namespace dirod::cert
