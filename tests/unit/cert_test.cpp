#include "common/cert/cert.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/unit/testutil.h"

using namespace dirod;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[512];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) ::pclose(p);
  return out;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Cert, AuthoritySignsALeafThatOpenSSLVerifies) {
  testutil::TempDir dir;
  auto ca = std::make_shared<cert::Cert>();
  ASSERT_TRUE(ca->GenerateCert(true).IsNone());
  cert::Cert leaf;
  leaf.CA = ca;
  leaf.DNSNames = {"receiver.local"};
  leaf.IPAddresses = {"192.168.77.2"};
  ASSERT_TRUE(leaf.GenerateCert(false).IsNone());
  EXPECT_TRUE(leaf.Verify());

  std::string caPem, leafPem, csrPem;
  ASSERT_TRUE(ca->WriteCert(caPem).IsNone());
  ASSERT_TRUE(leaf.WriteCert(leafPem).IsNone());
  ASSERT_TRUE(leaf.WriteCSR(csrPem).IsNone());
  writeFile(dir.path() + "/ca.pem", caPem);
  writeFile(dir.path() + "/leaf.pem", leafPem);
  writeFile(dir.path() + "/leaf.csr", csrPem);
  EXPECT_NE(run("openssl verify -CAfile " + dir.path() + "/ca.pem " + dir.path() + "/leaf.pem")
                .find(": OK"),
            std::string::npos);
  EXPECT_NE(run("openssl req -verify -noout -in " + dir.path() + "/leaf.csr").find("verify OK"),
            std::string::npos);
  const std::string text = run("openssl x509 -noout -text -in " + dir.path() + "/leaf.pem");
  EXPECT_NE(text.find("Subject: O = vonstral"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: O = vonstral"), std::string::npos);
  EXPECT_NE(text.find("DNS:receiver.local, IP Address:192.168.77.2"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication, TLS Web Client Authentication"),
            std::string::npos);
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos);
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
}

TEST(Cert, ALeafSignedByANonAuthorityFailsVerify) {
  auto notCA = std::make_shared<cert::Cert>();
  ASSERT_TRUE(notCA->GenerateCert(false).IsNone());
  cert::Cert leaf;
  leaf.CA = notCA;
  ASSERT_TRUE(leaf.GenerateCert(false).IsNone());
  EXPECT_FALSE(leaf.Verify());
  cert::Cert self;
  ASSERT_TRUE(self.GenerateCert(false).IsNone());
  EXPECT_FALSE(self.Verify());  // no authority to check against
}

TEST(Cert, SerialsLieFromOneBelowTheLimit) {
  cert::Cert c;
  c.MaxSerial = 2;
  ASSERT_TRUE(c.GenerateCert(false).IsNone());
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(c.Certificate()), nullptr);
  EXPECT_EQ(BN_get_word(bn), 1u);
  BN_free(bn);
  cert::Cert d;
  ASSERT_TRUE(d.GenerateCert(false).IsNone());
  EXPECT_EQ(d.MaxSerial, 1024);
}

TEST(Cert, KeyRoundTripAndBadPEM) {
  cert::Cert c;
  ASSERT_TRUE(c.GenerateCert(false).IsNone());
  std::string pem;
  ASSERT_TRUE(c.WriteKey(pem).IsNone());
  EXPECT_EQ(pem.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
  cert::Cert back;
  std::istringstream in(pem);
  ASSERT_TRUE(back.ReadKey(in).IsNone());
  EXPECT_EQ(EVP_PKEY_eq(back.PrivateKey(), c.PrivateKey()), 1);
  EXPECT_EQ(back.ParseKey("no pem here").Text(), "decode Key PEM failed");
  EXPECT_EQ(back.PrivateKey(), nullptr);
}

TEST(Cert, ValidityStartsOneCalendarMonthBack) {
  auto at = [](int y, int m, int d) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = 12;
    return timegm(&t);
  };
  EXPECT_EQ(cert::Cert::OneMonthBefore(at(2023, 3, 31)), at(2023, 3, 3));
  EXPECT_EQ(cert::Cert::OneMonthBefore(at(2024, 3, 31)), at(2024, 3, 2));
  EXPECT_EQ(cert::Cert::OneMonthBefore(at(2024, 1, 15)), at(2023, 12, 15));
}

}  // namespace
