/*
 * Makes X.509 certificates with OpenSSL and turns them, their keys and their requests into PEM
 * text. GenerateCert does the whole build in one object: it draws a key and a serial, fills the
 * template, adds the extensions, signs, and keeps the certificate parsed back from its DER form.
 * An authority must hold its own certificate and key before it can sign for another Cert, since
 * the issuer name, the key identifier and the signing key are read from it. The Write methods
 * return an error until the part they print exists; ParseKey replaces the key alone.
 */
#include "common/cert/cert.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

namespace dirod::cert {

using common::Error;

namespace {

Error sslError(const std::string& what) { return Error::New(openssl::ErrorText(what)); }

// "DNS:a,DNS:b,IP:1.2.3.4"
std::string altNames(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  // Both loops test the text built so far, so the comma also falls correctly between the two
  // groups: with no DNS names the first address starts without one, and two empty lists give "".
  std::string s;
  for (const std::string& d : dns) s += (s.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const std::string& i : ips) s += (s.empty() ? "" : ",") + std::string("IP:") + i;
  return s;
}

// The order of calls matters: "hash" is computed from the public key already set in `cert`, and
// "keyid:always" takes the subject key identifier already present in `issuer`. X509_add_ext stores
// a copy at the end (-1), so the extension made here is freed here.
Error addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return sslError("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return {};
}

// The caller owns the returned name and frees it after use, because the certificate and the
// request each copy it.
X509_NAME* vonstral() {
  X509_NAME* n = X509_NAME_new();
  X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vonstral"), -1, -1, 0);
  return n;
}

}  // namespace

// Works in UTC. 31 March 2023 becomes 31 February, which timegm turns into 3 March; a January date
// gets month -1, which becomes December of the year before.
std::time_t Cert::OneMonthBefore(std::time_t now) {
  std::tm t{};
  gmtime_r(&now, &t);
  t.tm_mon -= 1;  // timegm carries a day beyond the month's end into the next month
  return timegm(&t);
}

Error Cert::GenerateCert(bool isCA) {
  // 1. The key pair.
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) return sslError("generate key");
  key_.reset(k);
  // 2. The serial, from 1 up to MaxSerial - 1.
  if (MaxSerial == 0) MaxSerial = 1024;
  // A limit of 1 would leave an empty range below, from which no number can be drawn.
  if (MaxSerial < 2) return Error::New("serial limit must be above 1");
  BIGNUM* range = BN_new();
  BIGNUM* serial = BN_new();
  // BN_rand_range draws from 0 up to, but not including, its limit: with MaxSerial 1024 the limit
  // is 1023, the draw gives 0 to 1022 and the added 1 makes it 1 to 1023, so zero is never a
  // serial.
  BN_set_word(range, static_cast<BN_ULONG>(MaxSerial - 1));
  const bool drawn = BN_rand_range(serial, range) == 1 && BN_add_word(serial, 1) == 1;
  BN_free(range);
  if (!drawn) {
    BN_free(serial);
    return sslError("draw serial");
  }
  // 3. The template.
  openssl::Ptr<X509, X509_free> c(X509_new());
  // Versions are encoded from zero, so 2 means X.509 v3, the version that permits the extensions
  // added below.
  X509_set_version(c.get(), 2);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(c.get()));
  BN_free(serial);
  X509_NAME* subject = vonstral();
  X509_set_subject_name(c.get(), subject);
  X509_NAME_free(subject);
  const std::time_t now = std::time(nullptr);
  ASN1_TIME_set(X509_getm_notBefore(c.get()), OneMonthBefore(now));
  ASN1_TIME_set(X509_getm_notAfter(c.get()), now + 3650LL * 24 * 3600);
  // Self-signing is the default: the certificate is its own issuer until the authority branch
  // replaces both pointers.
  X509* issuer = c.get();
  EVP_PKEY* signer = key_.get();
  if (CA) {
    if (CA->Certificate() == nullptr || CA->PrivateKey() == nullptr) {
      return Error::New("the authority has no certificate");
    }
    issuer = CA->Certificate();
    signer = CA->PrivateKey();
    // 4. The request, signed with the new key and checked.
    openssl::Ptr<X509_REQ, X509_REQ_free> req(X509_REQ_new());
    X509_NAME* rs = vonstral();
    X509_REQ_set_subject_name(req.get(), rs);
    X509_NAME_free(rs);
    X509_REQ_set_pubkey(req.get(), key_.get());
    const std::string san = altNames(DNSNames, IPAddresses);
    if (!san.empty()) {
      STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
      if (e == nullptr) {
        sk_X509_EXTENSION_free(exts);
        return sslError("request names");
      }
      sk_X509_EXTENSION_push(exts, e);
      X509_REQ_add_extensions(req.get(), exts);
      sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    }
    if (X509_REQ_sign(req.get(), key_.get(), EVP_sha256()) <= 0) return sslError("sign request");
    // The signature check shows that the request was signed with the private half of the key it
    // carries; that same key then goes into the certificate.
    EVP_PKEY* reqKey = X509_REQ_get0_pubkey(req.get());
    if (reqKey == nullptr || X509_REQ_verify(req.get(), reqKey) != 1) {
      return sslError("verify request");
    }
    X509_set_pubkey(c.get(), reqKey);
    csr_ = std::move(req);
  } else {
    X509_set_pubkey(c.get(), key_.get());
  }
  // This has to follow the setting of the subject, since a self-signed certificate reads the
  // issuer name from itself.
  X509_set_issuer_name(c.get(), X509_get_subject_name(issuer));
  if (Error e = addExt(c.get(), issuer, NID_basic_constraints,
                       isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
      e.Failed()) {
    return e;
  }
  if (Error e = addExt(c.get(), issuer, NID_key_usage,
                       isCA ? "critical,digitalSignature,keyEncipherment,keyCertSign"
                            : "critical,digitalSignature,keyEncipherment");
      e.Failed()) {
    return e;
  }
  if (Error e = addExt(c.get(), issuer, NID_ext_key_usage, "serverAuth,clientAuth"); e.Failed())
    return e;
  // Key identifiers: a leaf and its authority share their subject, so the chain is told apart
  // by these.
  if (Error e = addExt(c.get(), issuer, NID_subject_key_identifier, "hash"); e.Failed()) return e;
  if (CA) {
    if (Error e = addExt(c.get(), issuer, NID_authority_key_identifier, "keyid:always"); e.Failed())
      return e;
  }
  const std::string san = altNames(DNSNames, IPAddresses);
  if (!san.empty()) {
    if (Error e = addExt(c.get(), issuer, NID_subject_alt_name, san); e.Failed()) return e;
  }
  // 5. Signed by the authority's key, or by its own.
  if (X509_sign(c.get(), signer, EVP_sha256()) <= 0) return sslError("sign certificate");
  // 6. The DER, parsed back.
  unsigned char* der = nullptr;
  // With `der` null, i2d_X509 allocates the buffer itself, so it is released once its bytes are
  // copied.
  const int n = i2d_X509(c.get(), &der);
  if (n <= 0) return sslError("encode certificate");
  certBytes_.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  // d2i_X509 moves the pointer it is given past what it read, so it gets a separate one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(certBytes_.data());
  X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(certBytes_.size()));
  if (parsed == nullptr) return sslError("parse certificate");
  certificate_.reset(parsed);
  return {};
}

// Gives false when CA is not set, so also for a self-signed certificate. Names and validity dates
// are not compared here.
bool Cert::Verify() const {
  if (!CA || CA->Certificate() == nullptr || certificate_ == nullptr) return false;
  X509* ca = CA->Certificate();
  if (X509_check_ca(ca) == 0) return false;
  // Key usage is an optional extension: only an authority that states one must have certificate
  // signing among its uses.
  if ((X509_get_extension_flags(ca) & EXFLAG_KUSAGE) != 0 &&
      (X509_get_key_usage(ca) & KU_KEY_CERT_SIGN) == 0) {
    return false;
  }
  EVP_PKEY* caKey = X509_get0_pubkey(ca);
  const bool ok = caKey != nullptr && X509_verify(certificate_.get(), caKey) == 1;
  // A failed verification leaves entries in this thread's OpenSSL error queue, where they could
  // mix with the errors of a later call.
  ERR_clear_error();
  return ok;
}

Error Cert::WriteCert(std::string& out) const {
  if (!certificate_) return Error::New("no certificate");
  openssl::Bio b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(b.get(), certificate_.get()) != 1) return sslError("write certificate");
  out += openssl::BioText(b.get());
  return {};
}

Error Cert::WriteKey(std::string& out) const {
  if (!key_) return Error::New("no key");
  openssl::Bio b(BIO_new(BIO_s_mem()));
  // The SEC 1 form: "EC PRIVATE KEY".
  if (PEM_write_bio_PrivateKey_traditional(b.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return sslError("write key");
  }
  out += openssl::BioText(b.get());
  return {};
}

Error Cert::WriteCSR(std::string& out) const {
  if (!csr_) return Error::New("no certificate request");
  openssl::Bio b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509_REQ(b.get(), csr_.get()) != 1) return sslError("write request");
  out += openssl::BioText(b.get());
  return {};
}

Error Cert::ParseKey(std::string_view bytes) {
  key_.reset();
  openssl::Bio b(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Error::New("decode Key PEM failed");
  }
  // The decoder advances `p`, so `data` keeps the start of the buffer for the free below. The
  // block's name is not examined; the bytes just have to decode as an EC key.
  const unsigned char* p = data;
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (k == nullptr) return sslError("x509: failed to parse EC private key");
  key_.reset(k);
  return {};
}

Error Cert::ReadKey(std::istream& in) {
  // An empty stream gives an empty text, which ParseKey refuses with its PEM error.
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::New("read key: stream failure");
  return ParseKey(ss.str());
}

}  // namespace dirod::cert
