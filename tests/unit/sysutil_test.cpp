/*
 * Checks the time zone listing against the host's own zone folder and against a small tree built
 * for the purpose, then the password form against fixed digests. The link test builds its tree
 * first, lists it through three paths, tries the link helpers and ends with the error for a
 * missing folder. The tests share no state.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/security/security.h"
#include "common/timezone/timezone.h"
#include "tests/unit/testutil.h"

using namespace dirod;
namespace fs = std::filesystem;

namespace {

using testutil::TempDir;

// The stream is a temporary, so the file is flushed and closed when the statement ends. The parent
// folder must already exist.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

}  // namespace

TEST(Timezone, ListsHostZonesRelativeToTheZoneFolder) {
  // Needs zone data installed on the host.
  auto names = dirod::timezone::List();
  ASSERT_TRUE(names) << names.error().Text();
  auto has = [&](const std::string& n) {
    return std::find(names->begin(), names->end(), n) != names->end();
  };
  EXPECT_TRUE(has("Europe/Paris"));
  EXPECT_TRUE(has("UTC"));
  for (const auto& n : *names) ASSERT_NE(n.front(), '/') << n;
}

// A zone folder reached through links is listed relative to itself, depth first in byte order,
// with links inside it listed as files and not followed.
TEST(Timezone, ZoneFolderBehindLinks) {
  TempDir t;
  const fs::path real = fs::path(t.path()) / "real";
  fs::create_directories(real / "a");
  fs::create_directories(fs::path(t.path()) / "other");
  touch(fs::path(t.path()) / "other" / "hidden");
  touch(real / "b");
  touch(real / "a" / "y");
  touch(real / "a" / "x");
  touch(real / "B");
  // Following this link would list "c/hidden" in place of "c".
  fs::create_directory_symlink(fs::path(t.path()) / "other", real / "c");
  fs::create_directory_symlink(real, fs::path(t.path()) / "zones");
  // Two hops lead from zones2 to real, so resolving a single link would stop at zones.
  fs::create_symlink(fs::path(t.path()) / "zones", fs::path(t.path()) / "zones2");

  const std::vector<std::string> want = {"B", "a/x", "a/y", "b", "c"};
  for (const char* via : {"real", "zones", "zones2"}) {
    auto names = dirod::timezone::listZoneDir(t.path() + "/" + via);
    ASSERT_TRUE(names) << via << ": " << names.error().Text();
    EXPECT_EQ(*names, want) << via;
  }

  auto link = dirod::timezone::isLink(t.path() + "/zones2");
  ASSERT_TRUE(link);
  EXPECT_TRUE(*link);
  auto notLink = dirod::timezone::isLink(real.string());
  ASSERT_TRUE(notLink);
  EXPECT_FALSE(*notLink);
  auto resolved = dirod::timezone::resolvLink(t.path() + "/zones2");
  ASSERT_TRUE(resolved);
  // The temporary folder may itself lie behind a link, so the expected path is canonical too.
  EXPECT_EQ(*resolved, fs::canonical(real).string());

  const std::string missing = t.path() + "/missing";
  auto bad = dirod::timezone::listZoneDir(missing);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "lstat " + missing + ": no such file or directory");
}

TEST(Security, PasswordFormIsLowerHexSha1) {
  EXPECT_EQ(security::ZuviPasswdToOSPasswd(""), "da65b2d789c8e4755ffccaefdd482ef14ac16e40");
  EXPECT_EQ(security::ZuviPasswdToOSPasswd("password"), "5bc321d213e91c51bdc9f308e3206873acf1293f");
  // The length 3 keeps the zero byte; without it the string would end at "a".
  EXPECT_EQ(security::ZuviPasswdToOSPasswd(std::string("a\0b", 3)),
            "4a3dec2d1f8245280855c42db0ee4239f917fdb8");
}
