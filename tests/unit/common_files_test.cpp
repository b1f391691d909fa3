// Folder layout, file helpers, the admin token and random texts of package common.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "common/admintoken.h"
#include "common/dirs.h"
#include "common/files.h"
#include "common/random.h"
#include "tests/unit/testutil.h"

namespace dirod::common {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  testutil::TempDir tmp_{"common_files_test"};
  std::string dir_;
};

// ---- paths ----

TEST(PathJoin, CleansLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../x", "../../x"},
      {"a/../../b", "../b"},
      {"/../x", "/x"},  // ".." stops at the root
      {"/..", "/"},
      {"//", "/"},
      {"/a/b/../../..", "/"},
      {"abc/..def", "abc/..def"},  // not a ".." element
  };
  for (const auto& c : cases) EXPECT_EQ(PathClean(c.in), c.want) << c.in;

  EXPECT_EQ(PathJoin("", ""), "");  // nothing to join
  EXPECT_EQ(PathJoin("a", "", "b"), "a/b");
  EXPECT_EQ(PathJoin("/base/", "/etc/", "cert"), "/base/etc/cert");
  EXPECT_EQ(PathJoin("/h", "..", "x"), "/x");
}

TEST(Paths, Table) {
  EXPECT_EQ(GetCertDir("/b"), "/b/etc/cert");
  EXPECT_EQ(GetLogDir("/b/"), "/b/var/log");
  EXPECT_EQ(GetSambaUserHomeDir("/b", "alice"), "/b/home/alice");
  EXPECT_EQ(GetSambaUserHomeDir("/b", ""), "/b/home");  // empty user name
  EXPECT_EQ(GetUserConfDir("/mnt/disk", "bob"), "/mnt/disk/bob/.zuvi");
  EXPECT_EQ(GetScanImportLogFilename("/b/var/log", "/Volumes/Disk/Photos"),
            "/b/var/log/import_Volumes_Disk_Photos.log");
  EXPECT_EQ(GetUserBackupDBDir("/h"), "/h/.zuvi/db");
  EXPECT_EQ(GetUserPhotoDir("/h"),
            std::make_pair(std::string("/h/Photos/master"), std::string("/h/Photos/preview")));
  EXPECT_EQ(GetUserPhotoSharedDir("/h"), "/h/Photos/share");

  EXPECT_EQ(NormalDatedDirName("/m", 2020, 1, 5), "/m/2020/01/05");
  EXPECT_EQ(NormalDatedDirName("/m", 999, 12, 31), "/m/999/12/31");  // year unpadded
  EXPECT_EQ(NormalDatedDirName("/m", 12345, 10, 100), "/m/12345/10/100");
}

TEST_F(TempDir, MasterPreviewDirCreate) {
  // Permission 0: the paths only.
  auto [m0, p0, e0] = GetUserPhotoMasterPreviewDirCreate("/h", 2020, 1, 5, 0);
  EXPECT_EQ(m0, "/h/Photos/master/2020/01/05");
  EXPECT_EQ(p0, "/h/Photos/preview/2020/01/05");
  EXPECT_TRUE(e0.IsNone());

  const std::string home = Path("home");
  auto [m, p, e] = GetUserPhotoMasterPreviewDirCreate(home, 2020, 1, 5, 0750);
  ASSERT_TRUE(e.IsNone()) << e.Text();
  EXPECT_EQ(m, home + "/Photos/master/2020/01/05");
  EXPECT_EQ(Mode(m), 0750u);
  EXPECT_EQ(Mode(p), 0750u);
  EXPECT_EQ(Mode(home + "/Photos"), 0750u);  // parents get the permission too
  // Existing folders are no failure.
  auto [m2, p2, e2] = GetUserPhotoMasterPreviewDirCreate(home, 2020, 1, 5, 0700);
  EXPECT_TRUE(e2.IsNone());
  EXPECT_EQ(Mode(m2), 0750u);

  // The master folder fails: two empty paths.
  Write(Path("file"), "x");
  auto [m3, p3, e3] = GetUserPhotoMasterPreviewDirCreate(Path("file"), 2020, 1, 5, 0750);
  EXPECT_EQ(m3, "");
  EXPECT_EQ(p3, "");
  EXPECT_EQ(e3.Text(), "mkdir " + Path("file") + ": not a directory");

  // The preview folder fails: both paths with the failure.
  const std::string home2 = Path("home2");
  fs::create_directories(home2 + "/Photos");
  Write(home2 + "/Photos/preview", "x");
  auto [m4, p4, e4] = GetUserPhotoMasterPreviewDirCreate(home2, 2021, 2, 3, 0750);
  EXPECT_EQ(m4, home2 + "/Photos/master/2021/02/03");
  EXPECT_EQ(p4, home2 + "/Photos/preview/2021/02/03");
  EXPECT_TRUE(fs::is_directory(m4));
  EXPECT_FALSE(e4.IsNone());
}

TEST_F(TempDir, TrashDir) {
  const std::string home = Path("h");
  auto [dir, err] = GetUserPhotoTrashDir(home, 999, 3, 4, 0750);
  ASSERT_TRUE(err.IsNone()) << err.Text();
  EXPECT_EQ(dir, home + "/Photos/dirodTrash/999/03/04");
  EXPECT_TRUE(fs::is_directory(dir));

  Write(Path("f"), "");
  auto [dir2, err2] = GetUserPhotoTrashDir(Path("f"), 2020, 1, 1, 0750);
  EXPECT_EQ(dir2, "");
  EXPECT_FALSE(err2.IsNone());
}

// ---- file helpers ----

TEST_F(TempDir, GetFileSHA) {
  Write(Path("empty"), "");
  auto empty = GetFileSHA(Path("empty"));
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  Write(Path("abc"), "abc");
  EXPECT_EQ(GetFileSHA(Path("abc")).value_or(""), "a9993e364706816aba3e25717850c26c9cd0d89d");

  // A million "a": many buffers' worth.
  Write(Path("big"), std::string(1000000, 'a'));
  EXPECT_EQ(GetFileSHA(Path("big")).value_or(""), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");

  auto missing = GetFileSHA(Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + Path("nope") + ": no such file or directory");

  fs::create_directory(Path("dir"));
  auto dir = GetFileSHA(Path("dir"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "read " + Path("dir") + ": is a directory");
}

TEST_F(TempDir, IsFileExist) {
  Write(Path("f"), "x");
  EXPECT_EQ(IsFileExist(Path("f")).value_or(false), true);
  auto missing = IsFileExist(Path("g"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // A link is followed.
  fs::create_symlink(Path("g"), Path("dangling"));
  EXPECT_EQ(IsFileExist(Path("dangling")).value_or(true), false);
  // Another failure is reported, not taken for "missing".
  auto notDir = IsFileExist(Path("f") + "/sub");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().Text(), "stat " + Path("f") + "/sub: not a directory");
}

TEST_F(TempDir, CreateOrOpenFile) {
  auto created = CreateOrOpenFile(Path("log"), 0640);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(Mode(Path("log")), 0640u);
  ASSERT_TRUE(created->Write("one\n").IsNone());
  ASSERT_TRUE(created->Close().IsNone());

  // An existing file is appended to and keeps its mode.
  auto opened = CreateOrOpenFile(Path("log"), 0600);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->Write("two\n").IsNone());
  ASSERT_TRUE(opened->Close().IsNone());
  EXPECT_EQ(Read(Path("log")), "one\ntwo\n");
  EXPECT_EQ(Mode(Path("log")), 0640u);

  auto bad = CreateOrOpenFile(Path("log") + "/x", 0600);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "stat " + Path("log") + "/x: not a directory");
}

TEST_F(TempDir, CopyFile) {
  Write(Path("src"), "new");
  Write(Path("dst"), "much longer old content");
  ASSERT_TRUE(CopyFile(Path("src"), Path("dst")).IsNone());
  EXPECT_EQ(Read(Path("dst")), "new");  // truncated

  ASSERT_TRUE(CopyFile(Path("src"), Path("fresh")).IsNone());
  EXPECT_EQ(Mode(Path("fresh")), 0644u);  // 0666 less the mask

  EXPECT_EQ(CopyFile(Path("none"), Path("d2")).Text(),
            "open " + Path("none") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(Path("d2")));
}

TEST_F(TempDir, CopyDocs) {
  const std::string doc = Path("doc");
  const std::string home = Path("home");

  // A missing documentation folder: nothing happens.
  EXPECT_TRUE(CopyDocs(doc, home, 0750).IsNone());
  EXPECT_FALSE(fs::exists(home + "/Documents"));

  fs::create_directories(doc + "/sub");
  Write(doc + "/guide.txt", "guide v2");  // 8 bytes
  Write(doc + "/same.txt", "AAAA");
  Write(doc + "/new.txt", "new");
  fs::create_directories(home + "/Documents");
  Write(home + "/Documents/guide.txt", "guide");  // another size: rewritten
  Write(home + "/Documents/same.txt", "BBBB");    // same size: left alone
  Write(home + "/Documents/mine.txt", "mine");    // not in doc: untouched

  // The sub-folder cannot be copied; that is logged and the rest goes on.
  EXPECT_TRUE(CopyDocs(doc, home, 0750).IsNone());
  EXPECT_EQ(Read(home + "/Documents/guide.txt"), "guide v2");
  EXPECT_EQ(Read(home + "/Documents/same.txt"), "BBBB");
  EXPECT_EQ(Read(home + "/Documents/new.txt"), "new");
  EXPECT_EQ(Read(home + "/Documents/mine.txt"), "mine");

  // A documentation "folder" that is a file: the listing failure, wrapped.
  Write(Path("docfile"), "");
  EXPECT_EQ(CopyDocs(Path("docfile"), home, 0750).Text(),
            "read " + Path("docfile") + ": open " + Path("docfile") + ": not a directory");
}

TEST_F(TempDir, BackupAndCreate) {
  const std::string f = Path("import.log");
  Write(f, "old day");
  // Noon of 5 January 2020 in local time (the tests run away from UTC).
  std::tm tm{};
  tm.tm_year = 2020 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  const timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(f.c_str(), times), 0);
  Write(f + ".20200105", "an older backup of that day");

  auto out = BackupAndCreate(f, false);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(Read(f + ".20200105"), "old day");  // the backup of the same day is replaced
  EXPECT_EQ(Read(f), "");
  ASSERT_TRUE(out->Write("fresh").IsNone());
  ASSERT_TRUE(out->Close().IsNone());
  EXPECT_EQ(Read(f), "fresh");

  // No file yet: simply created.
  auto created = BackupAndCreate(Path("other.log"), false);
  ASSERT_TRUE(created);
  EXPECT_TRUE(fs::exists(Path("other.log")));

  // A look-up failure: returned without force, only warned about with it (the open then fails
  // on its own).
  auto bad = BackupAndCreate(f + "/x", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "stat " + f + "/x: not a directory");
  auto forced = BackupAndCreate(f + "/x", true);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().Text(), "open " + f + "/x: not a directory");
}

TEST_F(TempDir, BackupAndCreateMoveFailure) {
  // The backup name is a folder holding a folder of the file's name: mv cannot overwrite it.
  const std::string f = Path("f.log");
  Write(f, "keep");
  std::tm tm{};
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  fs::create_directories(f + "." + day + "/f.log");

  auto bad = BackupAndCreate(f, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("mv " + f + " " + f + "." + day + ":  ", 0), 0u)
      << bad.error().Text();
  EXPECT_EQ(Read(f), "keep");
  // With force the file is rewritten all the same.
  auto forced = BackupAndCreate(f, true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(Read(f), "");
}

// ---- admin token ----

TEST_F(TempDir, AdminTokenSequence) {
  const std::string file = Path("admin.json");
  // Neither file nor token: a new one, stored owner-only.
  auto first = LoadAndSaveAdminToken(file, "", 0600);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(std::regex_match(*first, std::regex("[a-z0-9]{12}"))) << *first;
  EXPECT_EQ(Read(file), "{\"admin-token\":\"" + *first + "\"}");
  EXPECT_EQ(Mode(file), 0600u);

  // Again without a token: the stored one, nothing written (the file is left read-only so a
  // write would fail).
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
  auto second = LoadAndSaveAdminToken(file, "", 0600);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, *first);
  // The same token given: nothing written either.
  auto same = LoadAndSaveAdminToken(file, *first, 0600);
  ASSERT_TRUE(same) << same.error().Text();
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  // A different token given: it wins and replaces the stored one.
  auto given = LoadAndSaveAdminToken(file, "given-token", 0600);
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, "given-token");
  EXPECT_EQ(Read(file), R"({"admin-token":"given-token"})");
  EXPECT_EQ(LoadAndSaveAdminToken(file, "", 0600).value_or(""), "given-token");
}

TEST_F(TempDir, AdminTokenFileIsTightened) {
  const std::string file = Path("admin.json");
  Write(file, R"({"admin-token":"abc"})");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // Only read, and yet the looser bits go.
  EXPECT_EQ(LoadAndSaveAdminToken(file, "", 0600).value_or(""), "abc");
  EXPECT_EQ(Mode(file), 0600u);
  // Rewritten: still owner-only.
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  EXPECT_EQ(LoadAndSaveAdminToken(file, "xyz", 0600).value_or(""), "xyz");
  EXPECT_EQ(Mode(file), 0600u);
  // Stricter bits than asked are kept.
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
  EXPECT_EQ(LoadAndSaveAdminToken(file, "", 0600).value_or(""), "xyz");
  EXPECT_EQ(Mode(file), 0400u);
}

TEST_F(TempDir, AdminTokenFileContents) {
  const std::string file = Path("admin.json");
  struct Case {
    std::string content;
    std::string want;  // "" : a new generated token
  } cases[] = {
      {R"({"admin-token":"abc"})", "abc"},
      {R"({ "Admin-Token" : "folded" })", "folded"},  // keys match case-insensitively
      {R"({"other":"x"})", ""},
      {R"({"admin-token":""})", ""},
      {R"({"admin-token":null})", ""},
      {R"(null)", ""},
      {R"({"admin-token":5})", ""},  // wrong type: invalid
      {R"([1,2])", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    Write(file, c.content);
    auto got = LoadAndSaveAdminToken(file, "", 0600);
    ASSERT_TRUE(got) << c.content;
    if (c.want.empty()) {
      EXPECT_TRUE(std::regex_match(*got, std::regex("[a-z0-9]{12}"))) << c.content;
      EXPECT_EQ(Read(file), "{\"admin-token\":\"" + *got + "\"}") << c.content;
    } else {
      EXPECT_EQ(*got, c.want) << c.content;
      EXPECT_EQ(Read(file), c.content);  // not rewritten
    }
  }

  // A token with characters to escape is stored as Go's encoder writes it and read back.
  ASSERT_TRUE(LoadAndSaveAdminToken(file, "a\"<b>&\\\n", 0600));
  EXPECT_EQ(Read(file), R"({"admin-token":"a\"\u003cb\u003e\u0026\\\n"})");
  EXPECT_EQ(LoadAndSaveAdminToken(file, "", 0600).value_or(""), "a\"<b>&\\\n");
}

TEST_F(TempDir, AdminTokenFailures) {
  // A folder in its place cannot be read.
  fs::create_directory(Path("admin.json"));
  auto dir = LoadAndSaveAdminToken(Path("admin.json"), "", 0600);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "read " + Path("admin.json") + ": is a directory");
  // A missing parent: the write fails.
  auto noParent = LoadAndSaveAdminToken(Path("none/admin.json"), "t", 0600);
  ASSERT_FALSE(noParent);
  EXPECT_EQ(noParent.error().Text(),
            "open " + Path("none/admin.json") + ": no such file or directory");
}

// ---- small helpers ----

TEST(GetRequestAddress, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"192.168.1.5:51234", "192.168.1.5"},
      {"[fe80::1]:51234", "fe80::1"},
      {"[::1]:80", "::1"},
      {":51234", "127.0.0.1"},
      {"", "127.0.0.1"},
      {"host", "host"},  // no port
      {"[]:5", "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetRequestAddress(c.in), c.want) << c.in;
}

TEST(SetHeaderIfMatch, ReplacesValue) {
  httpd::HeaderMap h;
  h.Add("If-Match", "old");
  SetHeaderIfMatch(h, 1048576, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(
      h.Values("if-match"),
      std::vector<std::string>{"size=1048576, sha1=a9993e364706816aba3e25717850c26c9cd0d89d"});
}

TEST(RandomStringWithCharset, LengthAndCharset) {
  EXPECT_EQ(RandomStringWithCharset(0, kTokenCharset), "");
  EXPECT_EQ(RandomStringWithCharset(5, ""), "");
  const std::string s = RandomStringWithCharset(1000, kTokenCharset);
  EXPECT_EQ(s.size(), 1000u);
  EXPECT_TRUE(std::regex_match(s, std::regex("[a-z0-9]+")));
  EXPECT_NE(RandomStringWithCharset(12, kTokenCharset), RandomStringWithCharset(12, kTokenCharset));
  // Longer than a byte can index.
  std::string wide(300, 'x');
  wide[299] = 'y';
  EXPECT_EQ(RandomStringWithCharset(50, wide).size(), 50u);
}

TEST(RandomStringWithCharset, Uniform) {
  // 255 characters: taking a byte modulo 255 would draw the first one twice as often.
  std::string charset;
  for (int c = 1; c <= 255; ++c) charset.push_back(static_cast<char>(c));
  const std::string s = RandomStringWithCharset(255 * 400, charset);
  size_t first = 0;
  for (char c : s) first += c == charset[0];
  EXPECT_LT(first, 600u);  // about 400 expected; 800 with the bias
  EXPECT_GT(first, 250u);
}

}  // namespace
}  // namespace dirod::common
