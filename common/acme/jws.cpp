/*
 * Makes the keys, signatures and certificates that the ACME exchange needs, using OpenSSL. The
 * public key's coordinates go into JWK, its digest into JWKThumbprint, that into KeyAuthorization,
 * and the digest of this text into ChallengeCertificate, so a change of one byte early on makes
 * the server refuse the proof. SignJWS uses the same JWK until an account address is known. The
 * functions keep no state between calls, and the key pointers passed in stay the caller's.
 */
#include "common/acme/jws.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/openssl.h"

namespace dirod::acme {

using common::Error;
using common::Result;

namespace {

Error sslError(std::string_view what) {
  return Error::New(openssl::ErrorText("acme: " + std::string(what)));
}

// Gives the 32 raw bytes, not hexadecimal text.
std::string sha256(std::string_view bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// A coordinate of the public point, left-padded to 32 bytes.
Result<std::string> coordinate(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which is then ours to free; the Ptr
  // takes it at once.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return sslError("public key");
  openssl::Ptr<BIGNUM, BN_free> bn(raw);
  std::string out(32, '\0');
  // A coordinate with a leading zero byte would otherwise come out as 31 bytes, giving a wrong JWK
  // and thumbprint. A number too large for 32 bytes makes the call fail.
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), 32) != 32) {
    return sslError("public key coordinate");
  }
  return out;
}

// The key type is tested first, since only such keys have this group. "prime256v1" is OpenSSL's
// name for P-256.
bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  std::array<char, 64> group{};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(),
                                     &len) != 1) {
    return false;
  }
  return std::string_view(group.data(), len) == "prime256v1";
}

// ES256 over `input`: r || s.
Result<std::string> signES256(EVP_PKEY* key, std::string_view input) {
  // OpenSSL gives the signature as DER of varying length, while ES256 in a JWS wants exactly 64
  // bytes. So it is signed, decoded into its two numbers, and each is padded to 32 bytes.
  openssl::Ptr<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return sslError("sign");
  }
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  if (EVP_DigestSign(md.get(), nullptr, &len, in, input.size()) != 1) return sslError("sign");
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, in,
                     input.size()) != 1) {
    return sslError("sign");
  }
  // The first call gave only an upper bound for the length; the second set the real one, and bytes
  // left over must not reach the decoder.
  der.resize(len);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return sslError("signature");
  std::string out(64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), o, 32) == 32 &&
                  BN_bn2binpad(ECDSA_SIG_get0_s(sig), o + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) return sslError("signature");
  return out;
}

// A subject alternative name extension with the one DNS name `host`.
X509_EXTENSION* dnsNameExtension(const std::string& host) {
  // The caller owns the extension returned; null means failure.
  openssl::Ptr<GENERAL_NAMES, GENERAL_NAMES_free> names(GENERAL_NAMES_new());
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!names || gn == nullptr || ia5 == nullptr ||
      ASN1_STRING_set(ia5, host.data(), static_cast<int>(host.size())) != 1) {
    // Until the two parts are joined each has to be freed by itself; both calls accept null. After
    // set0_value gn owns ia5, and after the push names owns gn, so nothing more is freed by hand.
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(ia5);
    return nullptr;
  }
  GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  sk_GENERAL_NAME_push(names.get(), gn);
  return X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
}

}  // namespace

Result<Key> GenerateKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) return sslError("generate key");
  return k;
}

// The null cipher means the key is written unencrypted, so the text is as secret as the key.
Result<std::string> KeyPEM(EVP_PKEY* key) {
  openssl::Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey_traditional(b.get(), key, nullptr, nullptr, 0, nullptr,
                                                 nullptr) != 1) {
    return sslError("write key");
  }
  return openssl::BioText(b.get());
}

Result<Key> ParseKey(std::string_view pem) {
  openssl::Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  // A failed read leaves entries in the thread's OpenSSL error queue, which a later call on this
  // thread could take for its own.
  ERR_clear_error();
  if (!k) return Error::New("acme: no private key in PEM data");
  // Refused here because signES256 and coordinate count on numbers that fit into 32 bytes.
  if (!isP256(k.get())) return Error::New("acme: the key is no ECDSA P-256 key");
  return k;
}

// Base64 with the URL alphabet and no "=" at the end, as JWS requires: "Man" gives "TWFu", "Ma"
// gives "TWE" and "M" gives "TQ".
std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Room for the padded length, an upper bound: 32 bytes reserve 44 characters and use 43.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over gives two characters, two bytes give three; the missing low bits are zero.
  if (rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> JWK(EVP_PKEY* key) {
  if (!isP256(key)) return Error::New("acme: the key is no ECDSA P-256 key");
  auto x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return x.error();
  auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return y.error();
  // Written by hand because the thumbprint is taken over this exact text: members in alphabetical
  // order and no spaces. Reordering or reformatting it would change the thumbprint and break every
  // key authorization.
  return R"({"crv":"P-256","kty":"EC","x":")" + Base64URL(*x) + R"(","y":")" + Base64URL(*y) +
         "\"}";
}

Result<std::string> JWKThumbprint(EVP_PKEY* key) {
  auto jwk = JWK(key);
  if (!jwk) return jwk.error();
  return Base64URL(sha256(*jwk));
}

// The header names the signer either by the whole key or by the account's address, never both. An
// empty payload stays "", which marks a POST-as-GET, while "{}" becomes "e30".
Result<std::string> SignJWS(EVP_PKEY* key, std::string_view kid, std::string_view nonce,
                            std::string_view url, std::string_view payload) {
  nlohmann::json header = {{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  if (kid.empty()) {
    auto jwk = JWK(key);
    if (!jwk) return jwk.error();
    header["jwk"] = nlohmann::json::parse(*jwk);
  } else {
    header["kid"] = kid;
  }
  const std::string protected64 = Base64URL(header.dump());
  const std::string payload64 = Base64URL(payload);
  // The signature covers these two encoded strings, so the same strings go into the body; encoding
  // the header again could break the match.
  auto sig = signES256(key, protected64 + "." + payload64);
  if (!sig) return sig.error();
  nlohmann::json body = {
      {"protected", protected64}, {"payload", payload64}, {"signature", Base64URL(*sig)}};
  return body.dump();
}

// Gives the request as raw DER, which the caller encodes for the finalize message. The host stands
// both in the subject and in the alternative name.
Result<std::string> CertificateRequest(EVP_PKEY* key, const std::string& host) {
  openssl::Ptr<X509_REQ, X509_REQ_free> req(X509_REQ_new());
  if (!req) return sslError("certificate request");
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                                 0) != 1) {
    return sslError("certificate request subject");
  }
  X509_EXTENSION* san = dnsNameExtension(host);
  if (san == nullptr) return sslError("certificate request name");
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, san);
  const bool added = X509_REQ_add_extensions(req.get(), exts) == 1;
  // The stack owns san since the push, and the request has its own encoding of it, so both are
  // freed here whether or not the adding worked.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!added) return sslError("certificate request name");
  // Signing comes last because the signature covers subject, extensions and public key.
  if (X509_REQ_set_pubkey(req.get(), key) != 1 ||
      X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return sslError("sign certificate request");
  }
  int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return sslError("certificate request");
  std::string der(static_cast<std::size_t>(len), '\0');
  // The encoder moves the pointer it is given past the bytes written, so it gets a separate one.
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &p);
  return der;
}

Result<std::string> KeyAuthorization(std::string_view token, EVP_PKEY* accountKey) {
  auto tp = JWKThumbprint(accountKey);
  if (!tp) return tp.error();
  return std::string(token) + "." + *tp;
}

// Makes a self-signed certificate with a throwaway key, tied to the account only through the
// digest in its last extension.
Result<std::shared_ptr<const httpd::TLSCertificate>> ChallengeCertificate(
    const std::string& host, std::string_view keyAuthorization) {
  auto key = GenerateKey();
  if (!key) return key.error();
  openssl::Ptr<X509, X509_free> c(X509_new());
  // Version numbers count from zero: 2 means X.509 v3, which extensions need.
  if (!c || X509_set_version(c.get(), 2) != 1) return sslError("challenge certificate");
  // 1. A random positive serial of 128 bits.
  std::array<unsigned char, 16> serial{};
  if (RAND_bytes(serial.data(), serial.size()) != 1) return sslError("serial");
  // Clearing the top bit keeps the serial positive, and setting the lowest bit of this byte keeps
  // it from being zero: 0x80 becomes 0x01, 0xfe becomes 0x7f.
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  openssl::Ptr<BIGNUM, BN_free> sn(BN_bin2bn(serial.data(), serial.size(), nullptr));
  if (!sn || BN_to_ASN1_INTEGER(sn.get(), X509_get_serialNumber(c.get())) == nullptr) {
    return sslError("serial");
  }
  // 2. Names and validity.
  X509_NAME* name = X509_get_subject_name(c.get());
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(c.get(), name) != 1) {
    return sslError("challenge certificate subject");
  }
  const std::time_t now = std::time(nullptr);
  // Starting a day back lets a server whose clock runs behind ours still find it valid.
  ASN1_TIME_set(X509_getm_notBefore(c.get()), now - 24 * 3600);
  ASN1_TIME_set(X509_getm_notAfter(c.get()), now + 7 * 24 * 3600);
  if (X509_set_pubkey(c.get(), key->get()) != 1) return sslError("challenge certificate key");
  // 3. The one DNS name and the acmeIdentifier: OCTET STRING (32) of the digest.
  X509_EXTENSION* san = dnsNameExtension(host);
  if (san == nullptr || X509_add_ext(c.get(), san, -1) != 1) {
    X509_EXTENSION_free(san);
    return sslError("challenge certificate name");
  }
  // X509_add_ext puts a copy into the certificate, so ours is freed after success as well as on
  // failure.
  X509_EXTENSION_free(san);
  // These two bytes are the DER tag and the length 32, so value is 34 bytes long. It is wrapped
  // again as the extension's own octet string below.
  std::string value = "\x04\x20" + sha256(keyAuthorization);
  ASN1_OBJECT* oid = OBJ_txt2obj(kAcmeIdentifierOID, 1);
  ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
  X509_EXTENSION* ident = nullptr;
  if (oid != nullptr && data != nullptr &&
      ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(value.data()),
                            static_cast<int>(value.size())) == 1) {
    // The 1 marks the extension critical, as RFC 8737 demands. It takes copies of oid and data, so
    // both are freed below on every path.
    ident = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, data);
  }
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(data);
  if (ident == nullptr || X509_add_ext(c.get(), ident, -1) != 1) {
    X509_EXTENSION_free(ident);
    return sslError("challenge certificate identifier");
  }
  X509_EXTENSION_free(ident);
  if (X509_sign(c.get(), key->get(), EVP_sha256()) <= 0) {
    return sslError("sign challenge certificate");
  }
  // 4. Into the form the TLS server takes.
  openssl::Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), c.get()) != 1) return sslError("challenge certificate");
  auto keyPEM = KeyPEM(key->get());
  if (!keyPEM) return keyPEM.error();
  return httpd::TLSCertificate::FromPEM(openssl::BioText(b.get()), *keyPEM);
}

}  // namespace dirod::acme
