// The certificate cache folder and the manager that serves from it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/acme/jws.h"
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

// Waits up to 5 s for `ok`.
template <class F>
bool Eventually(F ok) {
  for (int i = 0; i < 500; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ok();
}

TEST(AcmeManagerTest, ServesCachedNamesThePolicyAllowsWithoutWaiting) {
  testutil::TempDir tmp;
  DirCache cache(tmp.path());
  ASSERT_TRUE(cache.Put("s1.example", MakeEntry("s1.example")).IsNone());
  ASSERT_TRUE(cache.Put("s2.example", MakeEntry("s2.example")).IsNone());
  common::Mutex mu;
  std::string allowed = "s1.example";
  auto wanted = [&] {
    common::MutexLock lk(mu);
    return allowed;
  };
  ManagerOptions o;
  o.client.directoryURL = "https://127.0.0.1:1/directory";  // nothing listens: every order fails
  o.cacheDir = tmp.path();
  o.host = wanted;
  o.policy = [&](const std::string& host) -> common::Error {
    const std::string a = wanted();
    if (host != a)
      return common::Errorf("receive %s request, but only %s host is allowed", host, a);
    return {};
  };
  o.recheck = std::chrono::hours(1);
  Manager m(o);
  auto get = [&](const std::string& name, std::vector<std::string> protos = {"http/1.1"}) {
    return m.GetCertificate({name, std::move(protos)});
  };
  // Before Start nothing is held; Start reads the wanted host's entry.
  EXPECT_FALSE(get("s1.example"));
  common::Context ctx = common::Context::Background();
  testutil::ScopedLogCapture logs;
  auto logText = [&] {
    std::string all;
    for (const std::string& m : logs->Messages()) all += m + "\n";
    return all;
  };
  m.Start(ctx);
  ASSERT_TRUE(get("s1.example"));
  EXPECT_EQ(get("s2.example").error().Text(),
            "receive s2.example request, but only s1.example host is allowed");
  for (const char* bad : {"", "127.0.0.1", "::1", "S1.example!"}) EXPECT_FALSE(get(bad)) << bad;
  // No challenge is under way: a challenge hello gets no certificate.
  EXPECT_EQ(get("s1.example", {"acme-tls/1"}).error().Text(),
            "acme/autocert: no token cert for s1.example");
  // Another host: the first handshake wakes the task, which reads the cache.
  {
    common::MutexLock lk(mu);
    allowed = "s2.example";
  }
  EXPECT_EQ(get("s2.example").error().Text(), "acme/autocert: no certificate for s2.example yet");
  EXPECT_TRUE(Eventually([&] { return bool(get("s2.example")); }));
  EXPECT_FALSE(get("s1.example"));
  // A host with no entry: an order is tried (and fails here), and is logged without a key.
  {
    common::MutexLock lk(mu);
    allowed = "s3.example";
  }
  EXPECT_FALSE(get("s3.example"));
  EXPECT_TRUE(Eventually(
      [&] { return logText().find("acme: certificate for s3.example: ") != std::string::npos; }));
  m.Stop();
  EXPECT_EQ(logText().find("PRIVATE KEY"), std::string::npos);
  // The account key was made and kept, owner only.
  auto key = cache.Get(kAccountKeyEntry);
  ASSERT_TRUE(key);
  EXPECT_TRUE(ParseKey(*key));
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() + "/" + kAccountKeyEntry).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace dirod::acme
