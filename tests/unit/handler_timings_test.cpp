/*
 * Checks that a semicolon-separated list of name=duration parts overrides the default timings, and
 * that one bad part refuses the whole list.
 */
#include <gtest/gtest.h>

#include "handler/config.h"

namespace dirod::handler {
namespace {

using namespace std::chrono_literals;

TEST(Timings, AppliesNamesOverDefaults) {
  Timings t;
  ASSERT_TRUE(ParseTimings(" preview-poll=2s ; mount-retry=150ms;media-write-idle=1s;", t));
  EXPECT_EQ(t.PreviewPoll, 2s);
  EXPECT_EQ(t.MountRetry, 150ms);
  EXPECT_EQ(t.CcheckDelay, 1s);  // untouched
  EXPECT_EQ(t.ReplicaRetry, 60s);
  EXPECT_EQ(t.ReplicaStop, 10s);
  EXPECT_EQ(t.MediaWriteIdle, 1s);
  // An empty list is valid and resets nothing, so the 2s set above remains.
  ASSERT_TRUE(ParseTimings("", t));
  EXPECT_EQ(t.PreviewPoll, 2s);
}

TEST(Timings, RefusesBadPartsAndKeepsTheOldValues) {
  for (const char* text : {"preview-poll", "nosuch=1s", "preview-poll=abc", "ccheck-delay=-1s",
                           "preview-poll=1s;mount-retry=x"}) {
    Timings t;
    auto r = ParseTimings(text, t);
    EXPECT_FALSE(r) << text;
    // In the last text the first part is valid, yet its 1s must not be stored.
    EXPECT_EQ(t.PreviewPoll, 300s) << text;
  }
}

}  // namespace
}  // namespace dirod::handler
