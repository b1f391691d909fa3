/*
 * Checks the parts of replication that turn one value into another: a config text built from
 * options and name and path pairs, a log line split into a level and a message, and a generation
 * picked out of a printed table. Inputs are built in the tests and results compared as plain
 * strings, so the tests share no state and can run in any order.
 */
#include "common/replica/replica.h"

#include <gtest/gtest.h>

namespace dirod::replica {
namespace {

TEST(Replica, ConfigQuotesEveryText) {
  Options o;
  o.dbPath = "/base/var/assets.db";
  // 1500 ms must come out as the fractional "1.5s", repeated under both replicas.
  o.syncInterval = std::chrono::milliseconds(1500);
  // In the second pair the quote and the backslash gain a backslash each, while the dollar sign
  // passes through unchanged.
  const std::string text =
      ConfigText(o, {{"alice", "/h/alice/.zuvi/db"}, {"b\"ob", "/h/$HOME\\x/.zuvi/db"}});
  EXPECT_EQ(text,
            "dbs:\n"
            "  - path: \"/base/var/assets.db\"\n"
            "    replicas:\n"
            "      - name: \"alice\"\n"
            "        type: \"file\"\n"
            "        path: \"/h/alice/.zuvi/db\"\n"
            "        sync-interval: \"1.5s\"\n"
            "      - name: \"b\\\"ob\"\n"
            "        type: \"file\"\n"
            "        path: \"/h/$HOME\\\\x/.zuvi/db\"\n"
            "        sync-interval: \"1.5s\"\n");
  EXPECT_EQ(ConfigText(o, {}), "dbs:\n  - path: \"/base/var/assets.db\"\n    replicas:\n");
}

TEST(Replica, LogLinesOfTheChild) {
  struct Case {
    const char* line;
    const char* level;
    const char* text;
  } cases[] = {
      {R"(time=2026-12-26T17:13:02Z level=ERROR msg="sync error" db=/b/assets.db replica=alice error="open /h/x: permission denied")",
       "ERROR", "sync replicate alice: sync error: open /h/x: permission denied"},
      {R"(time=2026-12-26T17:13:02Z level=WARN msg="checkpoint failed" db=/b/assets.db)", "WARN",
       "sync main db: checkpoint failed"},
      {R"(time=x level=INFO msg="write snapshot" replica=bob)", "INFO",
       "sync replicate bob: write snapshot"},
      {"not logfmt at all", "", "sync main db: not logfmt at all"},
  };
  // Without a replica field the text names the main db. A line that is no logfmt yields an empty
  // level and is kept whole as the message.
  for (const auto& c : cases) {
    LogLine l = TranslateLogLine(c.line);
    EXPECT_EQ(l.level, c.level) << c.line;
    EXPECT_EQ(l.text, c.text) << c.line;
  }
}

TEST(Replica, NewestGenerationHasTheLatestEnd) {
  EXPECT_EQ(NewestGenerationOf("name   generation        lag    start                 end\n"), "");
  EXPECT_EQ(NewestGenerationOf(""), "");
  // The wanted row stands in the middle, so taking the first or the last row would fail. Its end,
  // 17:15:04, is later than 17:13:04 and 17:01:04.
  EXPECT_EQ(NewestGenerationOf(
                "name   generation        lag    start                 end\n"
                "alice  a8c98a80de08e0d2  -32ms  2026-12-26T17:13:02Z  2026-12-26T17:13:04Z\n"
                "alice  ffff000011112222  1s     2026-12-26T17:14:02Z  2026-12-26T17:15:04Z\n"
                "alice  0000000011112222  1s     2026-12-26T17:00:02Z  2026-12-26T17:01:04Z\n"),
            "ffff000011112222");
}

}  // namespace
}  // namespace dirod::replica
