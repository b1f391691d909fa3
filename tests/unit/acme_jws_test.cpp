// The ACME request builders: keys, JWK and thumbprint, signed requests, the certificate request
// and the TLS-ALPN-01 certificate. The expected texts of the fixed keys were computed with an
// independent implementation (python3-cryptography).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include "common/acme/client.h"
#include "common/acme/jws.h"

namespace dirod::acme {
namespace {

// Test keys only. The first one's x coordinate begins with a zero byte.
constexpr const char* kKeyLeadingZero = R"(-----BEGIN EC PRIVATE KEY-----
MHcCAQEEIPwQqh/yFbNUP8wxmYKnl9CZij9v9u+wcMpsLkA4XVyMoAoGCCqGSM49
AwEHoUQDQgAEAL/p1fvt/lcKn0XnvzYM8Hh+WO8ns7ja4Npn+MBoj4QxC8l3VgeP
Uz4u7IxDQAWk8xaoiYKOUQhomEJ9ZGMPSQ==
-----END EC PRIVATE KEY-----
)";
constexpr const char* kKeyPlain = R"(-----BEGIN EC PRIVATE KEY-----
MHcCAQEEICL8TU8g5wvEdP+jFGldeYHyWCFvGU+s2YwRWwM5SU9qoAoGCCqGSM49
AwEHoUQDQgAEtKpcs7TxW7f1Wz+1CH60kPn1KnN/QI+8NceB0xfTFupuYmUdmKyW
yovEe/P9NmhVC9xAG0+8+XOsNdaXgUGqVQ==
-----END EC PRIVATE KEY-----
)";

std::string Base64URLDecode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      ADD_FAILURE() << "not base64url: " << c;
      return out;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string Sha256(std::string_view s) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Key MustParse(const char* pem) {
  auto k = ParseKey(pem);
  EXPECT_TRUE(k) << k.error().Text();
  return k ? std::move(*k) : Key();
}

// r || s verified as an ES256 signature of `input` under `key`.
bool VerifyES256(EVP_PKEY* key, std::string_view input, std::string_view sig) {
  if (sig.size() != 64) return false;
  ECDSA_SIG* s = ECDSA_SIG_new();
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG_set0(s, BN_bin2bn(p, 32, nullptr), BN_bin2bn(p + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(md, der, static_cast<std::size_t>(len),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

// The DNS names of a subject alternative name extension list.
std::vector<std::string> DNSNames(GENERAL_NAMES* names) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_DNS) {
      out.emplace_back("<not a DNS name>");
      continue;
    }
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                     ASN1_STRING_length(gn->d.dNSName));
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(AcmeJWSTest, Base64URLHasTheURLAlphabetAndNoPadding) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {std::string("\xfb\xff", 2), "-_8"},  // '+' and '/' in standard base64
      {std::string("\x00\x00\x00", 3), "AAAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64URL(c.in), c.out) << c.out;
}

TEST(AcmeJWSTest, JWKAndThumbprintOfFixedKeys) {
  const struct {
    const char* pem;
    const char* jwk;
    const char* thumbprint;
    const char* why;
  } cases[] = {
      {kKeyLeadingZero,
       R"({"crv":"P-256","kty":"EC","x":"AL_p1fvt_lcKn0XnvzYM8Hh-WO8ns7ja4Npn-MBoj4Q","y":"MQvJd1YHj1M-LuyMQ0AFpPMWqImCjlEIaJhCfWRjD0k"})",
       "sczH6c3F3KiLSj4lcJln4x5Nd8cd9-Tj8pBtax4Ks9Y", "x keeps its leading zero byte"},
      {kKeyPlain,
       R"({"crv":"P-256","kty":"EC","x":"tKpcs7TxW7f1Wz-1CH60kPn1KnN_QI-8NceB0xfTFuo","y":"bmJlHZislsqLxHvz_TZoVQvcQBtPvPlzrDXWl4FBqlU"})",
       "aCnug72RsODfwH46CeEiQd_n0jnNSmSbLXwOKoSD4Ck", "plain key"},
  };
  for (const auto& c : cases) {
    Key k = MustParse(c.pem);
    ASSERT_TRUE(k) << c.why;
    EXPECT_EQ(*JWK(k.get()), c.jwk) << c.why;
    EXPECT_EQ(*JWKThumbprint(k.get()), c.thumbprint) << c.why;
    EXPECT_EQ(*KeyAuthorization("tok-1", k.get()), std::string("tok-1.") + c.thumbprint) << c.why;
  }
}

TEST(AcmeJWSTest, KeysRoundTripAndOnlyP256IsTaken) {
  auto k = GenerateKey();
  ASSERT_TRUE(k);
  auto pem = KeyPEM(k->get());
  ASSERT_TRUE(pem);
  EXPECT_NE(pem->find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  auto back = ParseKey(*pem);
  ASSERT_TRUE(back);
  EXPECT_EQ(*JWK(back->get()), *JWK(k->get()));

  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, p384, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  const std::string p384PEM(data, static_cast<std::size_t>(n));
  BIO_free(b);
  EXPECT_FALSE(JWK(p384));
  EVP_PKEY_free(p384);
  for (const std::string& bad : {p384PEM, std::string(),
                                 std::string("-----BEGIN EC PRIVATE KEY"
                                             "-----\nAAAA\n-----END EC "
                                             "PRIVATE KEY-----\n")}) {
    EXPECT_FALSE(ParseKey(bad)) << bad;
  }
}

TEST(AcmeJWSTest, SignedRequestsCarryTheirHeaderAndVerify) {
  Key key = MustParse(kKeyPlain);
  const struct {
    std::string kid, payload, why;
  } cases[] = {
      {"", R"({"termsOfServiceAgreed":true})", "newAccount: the key itself"},
      {"https://ca.example/acct/7", R"({"identifiers":[]})", "later requests: the account"},
      {"https://ca.example/acct/7", "", "POST-as-GET: an empty payload"},
  };
  for (const auto& c : cases) {
    auto body = SignJWS(key.get(), c.kid, "nonce-1", "https://ca.example/x", c.payload);
    ASSERT_TRUE(body) << c.why;
    auto j = nlohmann::json::parse(*body);
    ASSERT_EQ(j.size(), 3u) << c.why;
    const std::string prot = j["protected"], payload = j["payload"], sig = j["signature"];
    EXPECT_EQ(payload, Base64URL(c.payload)) << c.why;
    EXPECT_EQ(Base64URLDecode(payload), c.payload) << c.why;
    auto h = nlohmann::json::parse(Base64URLDecode(prot));
    EXPECT_EQ(h["alg"], "ES256") << c.why;
    EXPECT_EQ(h["nonce"], "nonce-1") << c.why;
    EXPECT_EQ(h["url"], "https://ca.example/x") << c.why;
    if (c.kid.empty()) {
      EXPECT_FALSE(h.contains("kid")) << c.why;
      EXPECT_EQ(h["jwk"].dump(), *JWK(key.get())) << c.why;
    } else {
      EXPECT_FALSE(h.contains("jwk")) << c.why;
      EXPECT_EQ(h["kid"], c.kid) << c.why;
    }
    EXPECT_TRUE(VerifyES256(key.get(), prot + "." + payload, Base64URLDecode(sig))) << c.why;
    EXPECT_FALSE(VerifyES256(key.get(), prot + "." + payload + "x", Base64URLDecode(sig))) << c.why;
  }
}

TEST(AcmeJWSTest, CertificateRequestNamesTheHostOnly) {
  for (const std::string host : {"s1.cloud.example", "a.b.c.d.example", "x-y.example"}) {
    auto key = GenerateKey();
    ASSERT_TRUE(key);
    auto der = CertificateRequest(key->get(), host);
    ASSERT_TRUE(der) << host;
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
    ASSERT_NE(req, nullptr) << host;
    EXPECT_EQ(X509_REQ_verify(req, key->get()), 1) << host;
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
    EXPECT_EQ(EVP_PKEY_eq(pub, key->get()), 1) << host;
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
    EXPECT_EQ(std::string(cn), host);
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    auto* names =
        static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr) << host;
    EXPECT_EQ(DNSNames(names), std::vector<std::string>{host});
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_free(req);
  }
}

TEST(AcmeJWSTest, ChallengeCertificateCarriesTheKeyAuthorizationDigest) {
  const struct {
    std::string host, keyAuth, digestHex;
  } cases[] = {
      {"s1.cloud.example", "tok-1.sczH6c3F3KiLSj4lcJln4x5Nd8cd9-Tj8pBtax4Ks9Y",
       "c61bee911b7bde89eaa29b45d0b75cdcb0244884f9e9b26ab4b9b06aaa3dfc31"},
      {"other.example", "tok-1.aCnug72RsODfwH46CeEiQd_n0jnNSmSbLXwOKoSD4Ck",
       "e3b7d823c6bdd800fe5fb67d4f9e4359f82c01d5c0c43d4b1052452d7e7ce709"},
  };
  ASN1_OBJECT* oid = OBJ_txt2obj(kAcmeIdentifierOID, 1);
  for (const auto& c : cases) {
    auto cert = ChallengeCertificate(c.host, c.keyAuth);
    ASSERT_TRUE(cert) << cert.error().Text();
    X509* x = (*cert)->Leaf();
    // Self-signed by the key served with it, valid now.
    EXPECT_EQ(X509_verify(x, (*cert)->Key()), 1) << c.host;
    EXPECT_EQ(X509_check_private_key(x, (*cert)->Key()), 1) << c.host;
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(x)), 0) << c.host;
    EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(x)), 0) << c.host;
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(DNSNames(names), std::vector<std::string>{c.host});
    // The acmeIdentifier: critical, an OCTET STRING of the 32-byte digest.
    const int at = X509_get_ext_by_OBJ(x, oid, -1);
    ASSERT_GE(at, 0) << c.host;
    X509_EXTENSION* ext = X509_get_ext(x, at);
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1) << c.host;
    ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                      ASN1_STRING_length(data));
    ASSERT_EQ(value.size(), 34u) << c.host;
    EXPECT_EQ(value.substr(0, 2), std::string("\x04\x20", 2)) << c.host;
    EXPECT_EQ(value.substr(2), Sha256(c.keyAuth)) << c.host;
    std::string hex;
    for (unsigned char ch : value.substr(2)) hex += fmt::format("{:02x}", ch);
    EXPECT_EQ(hex, c.digestHex) << c.host;
  }
  ASN1_OBJECT_free(oid);
}

TEST(AcmeClientTest, ProblemRepliesAreReadByTheirType) {
  const std::string badNonce =
      R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"JWS has an invalid anti-replay nonce"})";
  const struct {
    std::string body, kind;
    bool is;
    std::string text;
  } cases[] = {
      {badNonce, "badNonce", true,
       "acme: new order: status 400 urn:ietf:params:acme:error:badNonce: JWS has an invalid "
       "anti-replay nonce"},
      {badNonce, "malformed", false, ""},
      {R"({"type":"urn:ietf:params:acme:error:badNonceX"})", "badNonce", false,
       "acme: new order: status 400 urn:ietf:params:acme:error:badNonceX"},
      {R"({"detail":"no type"})", "badNonce", false, "acme: new order: status 400: no type"},
      {"<html>bad gateway</html>", "badNonce", false, "acme: new order: status 400"},
      {"", "badNonce", false, "acme: new order: status 400"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsProblem(c.body, c.kind), c.is) << c.body;
    if (!c.text.empty()) EXPECT_EQ(ProblemError("new order", 400, c.body).Text(), c.text);
  }
}

}  // namespace
}  // namespace dirod::acme
