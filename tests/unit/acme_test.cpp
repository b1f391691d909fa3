// The certificate cache folder and the manager that serves from it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/acme/manager.h"
#include "common/cert/cert.h"
#include "tests/unit/testutil.h"

namespace dirod::acme {
namespace {

using std::chrono::hours;

// A certificate entry for `name`, signed by a fresh authority.
std::string MakeEntry(const std::string& name) {
  auto ca = std::make_shared<cert::Cert>();
  EXPECT_TRUE(ca->GenerateCert(true).IsNone());
  cert::Cert leaf;
  leaf.CA = ca;
  leaf.DNSNames = {name};
  EXPECT_TRUE(leaf.GenerateCert(false).IsNone());
  std::string key;
  std::string chain;
  EXPECT_TRUE(leaf.WriteKey(key).IsNone());
  EXPECT_TRUE(leaf.WriteCert(chain).IsNone());
  EXPECT_TRUE(ca->WriteCert(chain).IsNone());
  return CertEntry(key, chain);
}

TEST(AcmeCacheTest, PutGetDeleteWithPrivateFiles) {
  testutil::TempDir tmp;
  DirCache cache(tmp.path() + "/cert");
  EXPECT_TRUE(cache.Get("a.example").error().SameAs(ErrCacheMiss));
  ASSERT_TRUE(cache.Put("a.example", "one").IsNone());
  ASSERT_TRUE(cache.Put("a.example", "two").IsNone());
  EXPECT_EQ(*cache.Get("a.example"), "two");
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() + "/cert/a.example").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp.path() + "/cert").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* bad : {"", ".", "..", "../x", "a/b"}) {
    EXPECT_FALSE(cache.Put(bad, "x").IsNone()) << bad;
    EXPECT_TRUE(cache.Get(bad).error().SameAs(ErrCacheMiss)) << bad;
  }
  ASSERT_TRUE(cache.Delete("a.example").IsNone());
  EXPECT_TRUE(cache.Get("a.example").error().SameAs(ErrCacheMiss));
  EXPECT_TRUE(cache.Delete("a.example").IsNone());
}

TEST(AcmeCacheTest, CertEntryRoundTripAndExpiry) {
  std::string entry = MakeEntry("a.example");
  auto now = std::chrono::system_clock::now();
  auto c = ParseCertEntry(entry, now);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Intermediates().size(), 1u);
  EXPECT_FALSE(ParseCertEntry(entry, now + hours(24 * 3651)));
  EXPECT_FALSE(ParseCertEntry(entry.substr(0, entry.find("-----BEGIN CERTIFICATE")), now));
  EXPECT_FALSE(ParseCertEntry(entry.substr(entry.find("-----BEGIN CERTIFICATE")), now));
}

TEST(AcmeCacheManagerTest, ServesCachedNamesThePolicyAllows) {
  testutil::TempDir tmp;
  DirCache cache(tmp.path());
  ASSERT_TRUE(cache.Put("s1.example", MakeEntry("s1.example")).IsNone());
  ASSERT_TRUE(cache.Put("s2.example", MakeEntry("s2.example")).IsNone());
  std::string allowed = "s1.example";
  CacheManager m(cache, [&](const std::string& host) -> common::Error {
    if (host != allowed) {
      return common::Errorf("receive %s request, but only %s host is allowed", host, allowed);
    }
    return {};
  });
  auto get = [&](const std::string& name) { return m.GetCertificate({name, {"http/1.1"}}); };
  ASSERT_TRUE(get("s1.example"));
  EXPECT_EQ(get("s2.example").error().Text(),
            "receive s2.example request, but only s1.example host is allowed");
  EXPECT_FALSE(get(""));
  EXPECT_FALSE(get("127.0.0.1"));
  EXPECT_FALSE(get("::1"));
  // The policy is asked at every request; a name without an entry is a cache miss.
  allowed = "s2.example";
  EXPECT_TRUE(get("s2.example"));
  EXPECT_FALSE(get("s1.example"));
  allowed = "s3.example";
  EXPECT_TRUE(get("s3.example").error().SameAs(ErrCacheMiss));
}

}  // namespace
}  // namespace dirod::acme
