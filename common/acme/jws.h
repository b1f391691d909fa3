// The pieces of the ACME protocol (RFC 8555) that are built without a network: the ECDSA
// P-256 keys (account and certificate keys) and their PEM form, the account key as a JSON Web
// Key with its thumbprint (RFC 7638), the signed requests (JWS, ES256, RFC 7515 flattened
// JSON), the certificate request sent at finalize, and the TLS-ALPN-01 challenge certificate
// (RFC 8737).
//
// Everything here is a plain function of its arguments (keys are only read), safe to call from
// any thread. No function here logs; private keys leave only through KeyPEM.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/httpd/tls.h"

namespace dirod::acme {

struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;

// A new ECDSA P-256 key.
common::Result<Key> GenerateKey();
// The key's PEM block "EC PRIVATE KEY" (SEC 1), and back; ParseKey takes the first private key
// block of `pem` and fails unless it is a P-256 key.
common::Result<std::string> KeyPEM(EVP_PKEY* key);
common::Result<Key> ParseKey(std::string_view pem);

// Base64url without padding (RFC 7515, 2).
std::string Base64URL(std::string_view bytes);

// The public half of `key` as a JWK with its members in the order of RFC 7638 and no blanks:
// {"crv":"P-256","kty":"EC","x":"...","y":"..."}, the coordinates 32 bytes each.
common::Result<std::string> JWK(EVP_PKEY* key);
// Base64URL of the SHA-256 of JWK(key).
common::Result<std::string> JWKThumbprint(EVP_PKEY* key);

// One signed request body (RFC 8555, 6.2): the protected header holds "alg":"ES256", the
// nonce and the url, and either the key itself ("jwk", when `kid` is empty: newAccount) or the
// account's address ("kid"). `payload` is the JSON text sent; an empty one makes the
// POST-as-GET form (an empty payload member). The signature is r || s, 32 bytes each.
common::Result<std::string> SignJWS(EVP_PKEY* key, std::string_view kid, std::string_view nonce,
                                    std::string_view url, std::string_view payload);

// The DER certificate request for `host` signed by `key`: subject CN=host and a subject
// alternative name extension with the one DNS name `host`.
common::Result<std::string> CertificateRequest(EVP_PKEY* key, const std::string& host);

// The key authorization of a challenge: token "." thumbprint of the account key.
common::Result<std::string> KeyAuthorization(std::string_view token, EVP_PKEY* accountKey);

// The TLS-ALPN-01 certificate for `host` (RFC 8737, 3): self-signed with a fresh P-256 key,
// the one DNS name `host` as its subject alternative name, and the critical acmeIdentifier
// extension (1.3.6.1.5.5.7.1.31) holding the SHA-256 of `keyAuthorization` as a DER octet
// string. Valid from a day ago for a week.
common::Result<std::shared_ptr<const httpd::TLSCertificate>> ChallengeCertificate(
    const std::string& host, std::string_view keyAuthorization);

// The OID text of the acmeIdentifier extension.
inline constexpr const char* kAcmeIdentifierOID = "1.3.6.1.5.5.7.1.31";

}  // namespace dirod::acme
