/*
 * Checks how an instance name is chosen so that it does not clash with the mDNS entries already
 * found. Made-up entries go to pickInstanceName together with our own uuid, and a log capture
 * shows which names it set aside.
 */
#include <gtest/gtest.h>

#include "common/net/net.h"
#include "handler/handler.h"
#include "tests/unit/testutil.h"

using namespace dirod;

namespace {

// The default uuid differs from u-self, so an entry counts as another host unless a case says
// otherwise.
net::MDNSEntry entry(std::string name, std::string uuid = "other") {
  net::MDNSEntry e;
  e.Name = std::move(name);
  e.InfoFields = {"os=darwin", "uuid=" + uuid};
  return e;
}

TEST(PickInstanceName, FirstFreeIndexAmongTheNamesFound) {
  struct Case {
    const char* why;
    std::vector<net::MDNSEntry> found;
    std::string want;
  };
  // The bare name is returned only when no entry counts. A lone myhost-1 leaves index 0 free, and
  // that is written as myhost-0.
  const Case cases[] = {
      {"nothing found", {}, "myhost"},
      {"myhost taken", {entry("myhost")}, "myhost-1"},
      {"myhost and -1", {entry("myhost"), entry("myhost-1")}, "myhost-2"},
      {"myhost and -2", {entry("myhost-2"), entry("myhost")}, "myhost-1"},
      {"only -1: the suffix -0", {entry("myhost-1")}, "myhost-0"},
      {"non-compliant ignored", {entry("myhost-abc")}, "myhost"},
      {"similar ignored", {entry("myhostess")}, "myhost"},
      {"other names ignored", {entry("another")}, "myhost"},
      {"our own stale record ignored", {entry("myhost", "u-self")}, "myhost"},
      {"duplicates stay in the count", {entry("myhost"), entry("myhost")}, "myhost-1"},
      {"a sign is allowed", {entry("myhost"), entry("myhost-+1")}, "myhost-2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handler::pickInstanceName("myhost", c.found, "u-self"), c.want) << c.why;
  }
}

TEST(PickInstanceName, LogsTheIgnoredNames) {
  testutil::ScopedLogCapture logs;
  (void)handler::pickInstanceName("myhost", {entry("myhost-abc"), entry("myhostess")}, "");
  EXPECT_TRUE(logs->Saw("resolved non-compliant instance name: myhost-abc"));
  EXPECT_TRUE(logs->Saw("resolved similar instance name: myhostess"));
}

}  // namespace
