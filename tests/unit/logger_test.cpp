/*
 * Drives the logging library from outside and judges it by the bytes left on standard error and in
 * files under a temporary folder. A log call passes the logger's level check, is formatted, and
 * goes to standard error and to the hooks, where a file hook hands it to a rotating writer; a
 * queue may put a writer thread between caller and output. The tests take that path from the
 * inside out: formatters, rotation, the set of four logs, then the queue. The umask, time zone,
 * captured standard error and Std() belong to the whole process, so tests cannot share a process
 * in parallel. Files are compared after a Flush, Close or join, since queued lines may otherwise
 * still be pending.
 */
#include "common/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "common/logger/logfiles.h"
#include "common/logger/rotate.h"
#include "common/scope.h"
#include "tests/unit/testutil.h"

using namespace dirod::logger;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using dirod::testutil::ReadFile;
using dirod::testutil::WriteFile;

using dirod::testutil::TempDir;
using dirod::testutil::ZoneGuard;

// Sets the process umask for one scope. The mask is shared by all threads, so leaving it changed
// would alter the modes of files created by later tests.
class UmaskGuard {
 public:
  // umask() returns the previous mask while setting the new one, so one call both saves and
  // replaces it.
  explicit UmaskGuard(mode_t m) : old_(umask(m)) {}
  ~UmaskGuard() { umask(old_); }

 private:
  mode_t old_;
};

// Uses lstat so that a symbolic link reports itself instead of its target. The mask drops the file
// type bits and keeps the permission, setuid, setgid and sticky bits. If lstat fails, the zeroed
// struct makes the result 0 and the expectation records the path.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in `dir` matching `re`, sorted.
std::vector<std::string> Matching(const fs::path& dir, const std::regex& re) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::regex_match(name, re)) out.push_back(name);
  }
  // Directory iteration has no defined order. Backup names hold fixed-width dates, so sorting by
  // name also puts one log's backups in time order, which the rotation test relies on when it
  // joins them.
  std::sort(out.begin(), out.end());
  return out;
}

// 2026-12-19T14:45:10 UTC, 20:15:10 in Asia/Kolkata.
const auto kTime = std::chrono::system_clock::from_time_t(1797691510);

// Formats one entry at the fixed time kTime in whatever zone is in force. It returns a value, so
// it must use EXPECT: a failing ASSERT needs a void function. A missing line becomes an empty
// string, which then fails the caller's comparison too.
std::string Text(Level level, std::string msg,
                 std::vector<std::pair<std::string, std::string>> fields = {}) {
  TextFormatter f;
  auto line = f.Format(Entry{level, kTime, std::move(msg), std::move(fields)});
  EXPECT_TRUE(line.has_value());
  return line.value_or("");
}

}  // namespace

TEST(TextFormatter, LineShape) {
  ZoneGuard zone("Asia/Kolkata");
  // Fields are given out of order and must come out sorted by key. The keys msg and level collide
  // with the built-in ones and gain the prefix "fields.", while an empty value is written as a
  // bare "a=". The time is quoted because ':' is outside the bare set.
  EXPECT_EQ(Text(Level::Info, "user logged in",
                 {{"path", "/login"}, {"b", "x y"}, {"a", ""}, {"msg", "m"}, {"level", "1"}}),
            "time=\"2026-12-19T20:15:10+05:30\" level=info msg=\"user logged in\" a= b=\"x y\" "
            "fields.level=1 fields.msg=m path=/login\n");
  // An empty message leaves msg out, as the Go text formatter does.
  EXPECT_EQ(Text(Level::Warning, ""), "time=\"2026-12-19T20:15:10+05:30\" level=warning\n");
  const std::map<Level, std::string> names = {{Level::Panic, "panic"}, {Level::Fatal, "fatal"},
                                              {Level::Error, "error"}, {Level::Warning, "warning"},
                                              {Level::Info, "info"},   {Level::Debug, "debug"},
                                              {Level::Trace, "trace"}};
  for (const auto& [level, name] : names) {
    EXPECT_THAT(Text(level, "x"), HasSubstr(" level=" + name + " msg=x\n"));
  }
  // The later guard takes over from the one still in scope. UTC must print as "Z" rather than
  // "+00:00", and New York in December is five hours behind, so 14:45:10 becomes 09:45:10-05:00.
  ZoneGuard utc("UTC");
  EXPECT_EQ(Text(Level::Info, "x"), "time=\"2026-12-19T14:45:10Z\" level=info msg=x\n");
  ZoneGuard west("America/New_York");
  EXPECT_EQ(Text(Level::Info, "x"), "time=\"2026-12-19T09:45:10-05:00\" level=info msg=x\n");
}

// Values are bare only when made of [A-Za-z0-9-._/@^+]; anything else is written the way Go's
// strconv.Quote writes it, so no value can break a line or hide characters.
TEST(TextFormatter, QuotingTable) {
  ZoneGuard zone("UTC");
  struct Case {
    std::string value, want, why;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", "bare"},
      {"a-b.c_d/e@f^g+h09", "a-b.c_d/e@f^g+h09", "the whole bare set"},
      {"a b", R"("a b")", "blank"},
      {"k=v", R"("k=v")", "equals sign"},
      {"50%:,", R"("50%:,")", "other punctuation"},
      {"line1\nlevel=error msg=forged", R"("line1\nlevel=error msg=forged")", "newline"},
      {"\r\t\a\b\f\v", R"("\r\t\a\b\f\v")", "named escapes"},
      {std::string("\0\x1b[31m", 6), R"("\x00\x1b[31m")", "other C0 controls"},
      {"\x7f", R"("\x7f")", "DEL"},
      {"say \"hi\" \\", R"("say \"hi\" \\")", "quote and backslash"},
      {"é中😀", R"("é中😀")", "printable non-ASCII stays"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "a real U+FFFD stays"},
      {"a\xff", R"("a\xff")", "invalid byte"},
      {"\xc0\x80", R"("\xc0\x80")", "overlong"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", "surrogate"},
      {"\xe4\xb8", R"("\xe4\xb8")", "truncated rune"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", "above U+10FFFF"},
      {"\xc2\x85", R"("\u0085")", "C1 control NEL"},
      {"\u00a0", R"("\u00a0")", "no-break space"},
      {"\u00ad", R"("\u00ad")", "soft hyphen (format)"},
      {"\u2028\u2029", R"("\u2028\u2029")", "line and paragraph separators"},
      {"\u202e", R"("\u202e")", "right-to-left override"},
      {"\u200b\ufeff", R"("\u200b\ufeff")", "zero width space, BOM"},
      {"\u3000", R"("\u3000")", "ideographic space"},
      {"\u0378", R"("\u0378")", "unassigned"},
      {"\ue000", R"("\ue000")", "private use"},
      {"\U000e0041", R"("\U000e0041")", "tag character"},
      {"\U0010ffff", R"("\U0010ffff")", "noncharacter, astral"},
  };
  for (const auto& c : cases) {
    // Quote adds quotation marks even to bare values, while the formatter calls for them only when
    // needed. The table stores the formatter's form, so plain becomes "plain" here and the cases
    // that already start with a quotation mark are used as they are.
    EXPECT_EQ(Quote(c.value), c.want.front() == '"' ? c.want : "\"" + c.want + "\"") << c.why;
    EXPECT_EQ(Text(Level::Info, c.value),
              "time=\"2026-12-19T14:45:10Z\" level=info msg=" + c.want + "\n")
        << c.why;
    // The same value goes through as a field, because messages and field values must follow the
    // same quoting rule.
    EXPECT_EQ(Text(Level::Info, "m", {{"k", c.value}}),
              "time=\"2026-12-19T14:45:10Z\" level=info msg=m k=" + c.want + "\n")
        << c.why;
  }
}

TEST(RawFormatter, MessageAndNewlineOnly) {
  RawFormatter f;
  // Time, level and fields are dropped, and the tab and blank stay unescaped. An empty message
  // still gives a line holding just the newline.
  auto line = f.Format(Entry{Level::Error, kTime, "GET /a b\t200", {{"k", "v"}}});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "GET /a b\t200\n");
  EXPECT_EQ(*f.Format(Entry{Level::Info, kTime, "", {}}), "\n");
}

// Debug and trace reach standard error only; panic..info reach the file as well.
TEST(Logger, LevelsReachStderrAndFile) {
  TempDir dir;
  RotateFileConfig config;
  config.Filename = dir / "x.log";
  config.Formatter = std::make_shared<TextFormatter>();
  auto hook = std::make_shared<RotateFileHook>(config);
  EXPECT_EQ(hook->Levels(), (std::vector<Level>{Level::Panic, Level::Fatal, Level::Error,
                                                Level::Warning, Level::Info}));
  Logger log(Level::Trace);
  log.AddHook(hook);
  testing::internal::CaptureStderr();
  log.Errorf("e %d", 1);
  log.Warnf("w %s", "x");
  log.Infof("i");
  log.Debugf("d");
  log.Tracef("t");
  // Raising the threshold on a live logger takes effect at once: the next debug line must reach
  // neither output. That leaves five lines on standard error and three in the file, as the hook's
  // levels stop at info.
  log.SetLevel(Level::Info);
  log.Debugf("dropped");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(hook->Close().IsNone());

  const std::string file = ReadFile(config.Filename);
  EXPECT_THAT(file, HasSubstr("level=error msg=\"e 1\"\n"));
  EXPECT_THAT(file, HasSubstr("level=warning msg=\"w x\"\n"));
  EXPECT_THAT(file, HasSubstr("level=info msg=i\n"));
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3) << file;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 5) << err;
  EXPECT_THAT(err, HasSubstr("level=debug msg=d\n"));
  EXPECT_THAT(err, HasSubstr("level=trace msg=t\n"));
  EXPECT_THAT(err, Not(HasSubstr("dropped")));
}

TEST(RotatingWriter, BackupName) {
  // The stamp goes before the last extension of the file name, so x.tar.gz splits at ".gz", and
  // the dot in the folder /a.b does not count as one. Milliseconds are padded to three digits, 7
  // becoming 007, which keeps names sortable.
  const auto t = kTime + 123ms;
  EXPECT_EQ(RotatingWriter::BackupName("/var/log/dirod_access.log", t),
            "/var/log/dirod_access-2026-12-19T14-45-10.123.log");
  EXPECT_EQ(RotatingWriter::BackupName("/a.b/noext", t), "/a.b/noext-2026-12-19T14-45-10.123");
  EXPECT_EQ(RotatingWriter::BackupName("x.tar.gz", kTime + 7ms),
            "x.tar-2026-12-19T14-45-10.007.gz");
}

// Rotation keeps the newest 5 backups, named by the UTC time, each new file with the old
// file's permission bits (whatever the creation mask), and loses nothing it keeps.
TEST(RotatingWriter, RotatesKeepingFiveBackups) {
  TempDir dir;
  const std::string path = dir / "app.log";
  WriteFile(path, std::string(100, '.'));
  chmod(path.c_str(), 0640);
  WriteFile(dir / "app-2000-01-01T00-00-00.000.log", "older than 7200 days");
  WriteFile(dir / "app-2010-06-01T00-00-00.000.log", "old but young enough, the oldest backup");
  WriteFile(dir / "app-2030-13-01T00-00-00.000.log", "no such month: not a backup");
  WriteFile(dir / "app-notes.log", "not a backup");
  WriteFile(dir / "other-2000-01-01T00-00-00.000.log", "another log's backup");
  // Set after the fixture files exist, so it affects just the files the writer creates. Creating
  // with mode 0640 under this mask would give 0600, so the 0640 expected below shows that the old
  // bits are applied regardless of the mask.
  UmaskGuard mask(077);

  // Limits are 1000 bytes, 5 backups and 7200 days, about 19.7 years. Chunks are 4 + 395 + 1 = 400
  // bytes, so the initial 100 bytes and chunks 0 and 1 make 900, and chunk 2 would give 1300 and
  // rotates. From then on two chunks fill a file, giving nine rotations, the last before chunk 18.
  RotatingWriter w(path, 1000, 5, 7200);
  std::vector<std::string> chunks;
  for (int i = 0; i < 20; ++i) {
    chunks.push_back(fmt::format("{:04d}{}\n", i, std::string(395, 'a' + i)));
    ASSERT_TRUE(w.Write(chunks.back()).IsNone());
    std::this_thread::sleep_for(3ms);  // one rotation per millisecond at most
  }
  const auto writtenBy = std::chrono::system_clock::now();
  ASSERT_TRUE(w.Close().IsNone());

  EXPECT_FALSE(fs::exists(dir / "app-2000-01-01T00-00-00.000.log"));
  // This backup is within the age limit but still counts towards the five, so newer backups push
  // it out. The 2000 file goes by age alone.
  EXPECT_FALSE(fs::exists(dir / "app-2010-06-01T00-00-00.000.log"));
  EXPECT_TRUE(fs::exists(dir / "app-2030-13-01T00-00-00.000.log"));
  EXPECT_TRUE(fs::exists(dir / "app-notes.log"));
  EXPECT_TRUE(fs::exists(dir / "other-2000-01-01T00-00-00.000.log"));

  // The pattern checks digits, not dates, so it also matches the file with month 13. That is why
  // six names are expected and the loop skips the 2030 one.
  const std::regex pattern(R"(app-(\d{4})-(\d\d)-(\d\d)T(\d\d)-(\d\d)-(\d\d)\.(\d{3})\.log)");
  const auto backups = Matching(dir.path(), pattern);
  ASSERT_EQ(backups.size(), 6u) << "5 kept backups and the invalid-month file";
  std::string kept;
  for (const auto& name : backups) {
    if (name.starts_with("app-2030")) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, pattern));
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0. timegm then reads the fields as UTC, so a
    // name stamped in a zone hours away would miss the one-minute tolerance.
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    const auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
    EXPECT_LT(std::chrono::abs(writtenBy - at), 1min) << name << " is not in UTC";
    const std::string content = ReadFile(dir / name);
    EXPECT_LE(content.size(), 1000u) << name;
    EXPECT_EQ(ModeOf(dir / name), 0640) << name;
    kept += content;
  }
  const std::string current = ReadFile(path);
  EXPECT_EQ(ModeOf(path), 0640) << "new file keeps the old file's bits despite umask 077";
  kept += current;
  std::string all;
  for (const auto& c : chunks) all += c;
  ASSERT_FALSE(kept.empty());
  // Chunks 8 to 19 survive: five backups of two chunks each, then the current file. Joined in name
  // order they must be an exact tail of what was written, so a lost, split or reordered chunk
  // fails here.
  EXPECT_TRUE(all.ends_with(kept)) << "the kept files hold the newest writes, whole and in order";
  EXPECT_EQ(current, chunks[18] + chunks[19]);
}

TEST(RotatingWriter, SizeBoundaries) {
  TempDir dir;
  const std::string path = dir / "b.log";
  const std::regex backup(R"(b-.*\.log)");
  {
    // The existing 60 bytes count towards the limit of 100. Adding 40 lands exactly on it and
    // stays; one more byte would make 101, so the file is moved away first and the new one holds
    // just "z".
    WriteFile(path, std::string(60, 'x'));
    RotatingWriter w(path, 100, 5, 7200);
    ASSERT_TRUE(w.Write(std::string(40, 'y')).IsNone());  // exactly the maximum: no rotation
    EXPECT_TRUE(Matching(dir.path(), backup).empty());
    EXPECT_EQ(ReadFile(path), std::string(60, 'x') + std::string(40, 'y'));
    ASSERT_TRUE(w.Write("z").IsNone());  // one byte past it
    EXPECT_EQ(Matching(dir.path(), backup).size(), 1u);
    EXPECT_EQ(ReadFile(path), "z");
    // Backup names resolve to a millisecond, so the pause gives the next rotation a different name
    // and the backup count stays predictable.
    std::this_thread::sleep_for(3ms);
    ASSERT_TRUE(w.Write(std::string(300, 'w')).IsNone());  // larger than the maximum: alone, whole
    EXPECT_EQ(Matching(dir.path(), backup).size(), 2u);
    EXPECT_EQ(ReadFile(path), std::string(300, 'w'));
  }
  {
    std::this_thread::sleep_for(3ms);
    // The writer must learn the size from the file on disk: 300 bytes are already there, so the
    // first write of 4 rotates before anything is appended.
    RotatingWriter w(path, 100, 5, 7200);  // reopened on a file already past the maximum
    ASSERT_TRUE(w.Write("next").IsNone());
    EXPECT_EQ(Matching(dir.path(), backup).size(), 3u);
    EXPECT_EQ(ReadFile(path), "next");
    ASSERT_TRUE(w.Close().IsNone());
    ASSERT_TRUE(w.Write("+again").IsNone());  // a write after Close opens the file again
    EXPECT_EQ(ReadFile(path), "next+again");
  }
}

TEST(RotatingWriter, ParallelWritesStayWhole) {
  TempDir dir;
  const std::string path = dir / "p.log";
  // Lines are 64 bytes and 8 threads write 500 each, 256000 bytes against a limit of 204800. The
  // run therefore crosses one rotation, after 3200 lines, while the threads compete.
  RotatingWriter w(path, std::int64_t{200} * 1024, 5, 7200);
  constexpr int kThreads = 8, kLines = 500;
  {
    // The jthreads join when this scope ends, so the files are read after the last write.
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kLines; ++i) {
          (void)w.Write(fmt::format("{}:{:04d}:{}\n", t, i, std::string(56, 'a' + t)));
        }
      });
    }
  }
  std::string all;
  for (const auto& name : Matching(dir.path(), std::regex(R"(p.*\.log)"))) {
    all += ReadFile(dir / name);
  }
  std::istringstream in(all);
  int count = 0;
  // The back reference demands 56 copies of one letter, and the letter must match the thread
  // number, 0 with a up to 7 with h. Two interleaved writes would break one of these. The order of
  // lines does not matter here, just their wholeness and number.
  const std::regex line(R"((\d):\d{4}:([a-h])\2{55})");
  for (std::string l; std::getline(in, l); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(m[2].str()[0] - 'a', m[1].str()[0] - '0') << l;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// The writer never writes through a symbolic link: the link is moved aside and a plain file
// takes its place.
TEST(RotatingWriter, DoesNotFollowSymlinks) {
  TempDir dir;
  const std::string target = dir / "target";
  WriteFile(target, "keep");
  fs::create_symlink(target, dir / "s.log");
  RotatingWriter w(dir / "s.log", 1000, 5, 7200);
  ASSERT_TRUE(w.Write("line\n").IsNone());
  ASSERT_TRUE(w.Close().IsNone());
  EXPECT_EQ(ReadFile(target), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "s.log")));
  EXPECT_EQ(ReadFile(dir / "s.log"), "line\n");
  // The new file gets 0600 and not the mode of the link. ModeOf does not follow links, so a link
  // left in place would show here as well.
  EXPECT_EQ(ModeOf(dir / "s.log"), 0600);
}

namespace {

// Closes the set even when an assertion ends the test early: Std() outlives every test.
struct ClosingLogSet : LogSet {
  // Tests declare this after their TempDir, so the files are closed before the folder object is
  // destroyed. Closing again after an explicit Close is fine, because a second Close returns no
  // error.
  ~ClosingLogSet() { (void)Close(); }
};

}  // namespace

TEST(InitLogs, FourFilesModesLevelsAndRouting) {
  TempDir dir;
  // With no mask the requested 0640 reaches new files unchanged, so the mode checks below test the
  // argument and not the environment.
  UmaskGuard mask(0);
  WriteFile(dir / "dirod.log", "earlier\n");
  chmod((dir / "dirod.log").c_str(), 0600);
  ClosingLogSet logs;
  testing::internal::CaptureStderr();
  // The folder is passed with a trailing slash, yet the Filename values below must equal the
  // plainly joined paths.
  ASSERT_TRUE(InitLogs(logs, dir.path() + "/", 0640, {.hasStdout = true}).IsNone());
  Std().Infof("main info %d", 1);
  Std().Debugf("main debug");
  Std().Tracef("main trace");
  logs.accessLogger->Infof("GET /x 200");
  logs.accessLogger->Debugf("access debug");
  logs.backupLogger->Warnf("backup warn");
  // Write returns the number of bytes taken, 11 characters and the newline. The text is logged at
  // info level, with that newline escaped inside the quoted message.
  EXPECT_EQ(logs.checkLogger->Write("report line\n"), 12u);
  logs.checkLogger->Warnf("check warn");
  logs.accessLogger->Flush();  // its writer thread writes the access lines
  const std::string err = testing::internal::GetCapturedStderr();

  // Without the debug option the main logger still passes debug lines while the other three stop
  // at info. The main file's hook filters again, which is why "main debug" shows up on standard
  // error but not in dirod.log.
  EXPECT_EQ(Std().GetLevel(), Level::Debug);
  EXPECT_EQ(logs.accessLogger->GetLevel(), Level::Info);
  EXPECT_EQ(logs.backupLogger->GetLevel(), Level::Info);
  EXPECT_EQ(logs.checkLogger->GetLevel(), Level::Info);
  EXPECT_EQ(logs.logFile->Config.Filename, dir / "dirod.log");
  EXPECT_EQ(logs.accessFile->Config.Filename, dir / "dirod_access.log");
  EXPECT_EQ(logs.accessFile->Config.MaxSize, 10);
  EXPECT_EQ(logs.accessFile->Config.MaxBackups, 5);
  EXPECT_EQ(logs.accessFile->Config.MaxAge, 7200);
  EXPECT_EQ(logs.accessFile->Config.Level, Level::Info);

  EXPECT_EQ(ModeOf(dir / "dirod.log"), 0600) << "an existing file is only appended to";
  for (const char* name : {"dirod_access.log", "dirod_backup.log", "dirod_check.log"}) {
    EXPECT_EQ(ModeOf(dir / name), 0640) << name;
  }

  const std::string mainLog = ReadFile(dir / "dirod.log");
  EXPECT_TRUE(mainLog.starts_with("earlier\n")) << mainLog;
  EXPECT_THAT(mainLog, HasSubstr("level=info msg=\"main info 1\"\n"));
  // This announcement is in the main file because that file's hook is attached before the access
  // log is opened. The main log announces itself earlier, so its own line appears on standard
  // error alone.
  EXPECT_THAT(mainLog, HasSubstr("msg=\"access log file is " + (dir / "dirod_access.log")));
  EXPECT_THAT(mainLog, Not(HasSubstr("debug log file is"))) << "logged before the hook";
  EXPECT_THAT(mainLog, Not(HasSubstr("main debug")));
  EXPECT_EQ(ReadFile(dir / "dirod_access.log"), "GET /x 200\n");
  const std::string backupLog = ReadFile(dir / "dirod_backup.log");
  EXPECT_THAT(backupLog, HasSubstr(" level=warning msg=\"backup warn\"\n"));
  const std::string checkLog = ReadFile(dir / "dirod_check.log");
  EXPECT_THAT(checkLog, HasSubstr(" level=info msg=\"report line\\n\"\n"));
  EXPECT_THAT(checkLog, HasSubstr(" level=warning msg=\"check warn\"\n"));

  EXPECT_THAT(err, HasSubstr("msg=\"debug log file is " + (dir / "dirod.log") + "\"\n"));
  EXPECT_THAT(
      err, HasSubstr("msg=\"inconsistent check log file is " + (dir / "dirod_check.log") + "\"\n"));
  EXPECT_THAT(err, HasSubstr("level=debug msg=\"main debug\"\n"));
  EXPECT_THAT(err, Not(HasSubstr("main trace")));
  EXPECT_THAT(err, HasSubstr("\nGET /x 200\n")) << "the access log is raw on standard error too";
  EXPECT_THAT(err, Not(HasSubstr("access debug")));

  // Closing twice must succeed. The loggers stay usable afterwards: their lines still reach
  // standard error, but the files no longer change.
  ASSERT_TRUE(logs.Close().IsNone());
  ASSERT_TRUE(logs.Close().IsNone());
  testing::internal::CaptureStderr();
  Std().Infof("after close");
  logs.accessLogger->Infof("after close");
  logs.accessLogger->Flush();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("after close"));
  EXPECT_THAT(ReadFile(dir / "dirod.log"), Not(HasSubstr("after close")));
  EXPECT_EQ(ReadFile(dir / "dirod_access.log"), "GET /x 200\n");
}

TEST(InitLogs, DebugOptionRaisesEveryLevelToTrace) {
  TempDir dir;
  ClosingLogSet logs;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(InitLogs(logs, dir.path(), 0644, {.debug = true, .hasStdout = true}).IsNone());
  logs.backupLogger->Tracef("backup trace");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Std().GetLevel(), Level::Trace);
  EXPECT_EQ(logs.accessLogger->GetLevel(), Level::Trace);
  EXPECT_EQ(logs.backupLogger->GetLevel(), Level::Trace);
  EXPECT_EQ(logs.checkLogger->GetLevel(), Level::Trace);
  // The option lifts the loggers' thresholds, not the levels of the file hooks, so trace lines
  // stay out of the files.
  EXPECT_THAT(err, HasSubstr("level=trace msg=\"backup trace\""));
  EXPECT_THAT(ReadFile(dir / "dirod_backup.log"), Not(HasSubstr("backup trace")));
}

// A file that cannot be opened ends InitLogs with the failure; the logs made before it stay
// in the set. A planted symbolic link is never followed.
TEST(InitLogs, FailureKeepsEarlierLogs) {
  TempDir dir;
  // The link dangles on purpose: following it would create "elsewhere", which the end of this part
  // checks for. The backup log is third in order, so failing there shows both what was kept and
  // what was not yet made.
  fs::create_symlink(dir / "elsewhere", dir / "dirod_backup.log");
  ClosingLogSet logs;
  testing::internal::CaptureStderr();
  const auto err = InitLogs(logs, dir.path(), 0644, {.hasStdout = true});
  (void)testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.IsNone());
  EXPECT_EQ(err.Text(),
            "open " + (dir / "dirod_backup.log") + ": too many levels of symbolic links");
  // backupLogger is set although backupFile is not, as the logger is created before its file is
  // opened. Code that uses a set after a failure must test the members separately.
  EXPECT_TRUE(logs.logFile && logs.accessFile && logs.accessLogger && logs.backupLogger);
  EXPECT_FALSE(logs.backupFile || logs.checkFile || logs.checkLogger);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  TempDir other;
  // A plain LogSet is enough, since the very first open fails in the missing folder and leaves no
  // file to close.
  LogSet none;
  EXPECT_EQ(InitLogs(none, other / "missing", 0644, {}).Text(),
            "open " + (other / "missing/dirod.log") + ": no such file or directory");
  EXPECT_FALSE(none.logFile);
}

// ---- the queue of a logger (the access log) -------------------------------------------------

namespace {

// A hook that records what reaches it; while held it blocks the writer thread in its first
// batch, so the queue fills up.
class RecordingHook : public Hook {
 public:
  std::vector<Level> Levels() const override { return {Level::Info}; }
  dirod::common::Error Fire(const Entry& entry) override {
    {
      // The wait gives up mu_ while blocked, so Release and Lines can still take it. entered_ is
      // set before waiting, and notify_all is needed because WaitEntered and Fire sleep on the
      // same condition variable with different predicates.
      std::unique_lock l(mu_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(l, [&] { return !held_; });
    }
    std::lock_guard l(mu_);
    lines_.push_back(entry.message);
    return {};
  }
  void Hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard l(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // entered_ is never reset, so this waits for the first Fire only and returns at once afterwards.
  void WaitEntered() {
    std::unique_lock l(mu_);
    changed_.wait(l, [&] { return entered_; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool entered_ = false;
  std::vector<std::string> lines_;
};

}  // namespace

// A queued logger of `capacity` entries whose lines go only to a recording hook.
struct QueuedLog {
  explicit QueuedLog(std::size_t capacity) {
    log.SetStderr(false);
    log.AddHook(hook);
    log.StartQueue(capacity);
  }
  // Declared before log, so it is built first and destroyed last; the hook is still there while
  // the logger shuts its queue down.
  std::shared_ptr<RecordingHook> hook = std::make_shared<RecordingHook>();
  Logger log{Level::Info};
};

// Many threads log at once through a small queue: every line arrives once, whole, each thread's
// lines in its order, and the file and standard error get the same bytes in the same order.
TEST(LoggerQueue, ParallelLinesKeepOrderAndBytes) {
  TempDir dir;
  RotateFileConfig config;
  config.Filename = dir / "a.log";
  config.Formatter = std::make_shared<RawFormatter>();
  auto hook = std::make_shared<RotateFileHook>(config);
  Logger log(Level::Info);
  log.SetFormatter(std::make_shared<RawFormatter>());
  log.AddHook(hook);
  // Sixteen threads share four slots, so callers keep running into a full queue and order has to
  // survive the waiting.
  log.StartQueue(4);
  constexpr int kThreads = 16, kLines = 400;
  testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log.Infof("HTTP end: %02d %04d %s", t, i, "x\ty");
      });
    }
  }
  // Must come before the capture ends: a line still queued at that point would miss the captured
  // text and make the two outputs differ.
  log.Flush();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string file = ReadFile(config.Filename);
  EXPECT_EQ(err, file);
  std::istringstream in(file);
  std::vector<int> next(kThreads, 0);
  int count = 0;
  const std::regex line(R"(HTTP end: (\d\d) (\d{4}) x\ty)");
  for (std::string l; std::getline(in, l); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    const int t = std::stoi(m[1]);
    // Lines of different threads may mix freely, but within a thread the numbers must run 0, 1, 2
    // without gaps, so this catches loss, repeats and swaps alike.
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "thread " << t << " out of order";
  }
  EXPECT_EQ(count, kThreads * kLines);
  // The counter covers lines that passed through the queue, 16 * 400 = 6400, so none took the
  // direct path.
  EXPECT_EQ(log.QueuedEntries(), static_cast<std::uint64_t>(kThreads * kLines));
}

// A Flush returns only once the lines logged before it are written, while other threads keep
// logging; a stop in the middle of it all loses nothing and leaves later lines to their callers.
TEST(LoggerQueue, FlushesAmongParallelLinesAndAStop) {
  QueuedLog q(64);
  auto& hook = q.hook;
  Logger& log = q.log;
  constexpr int kThreads = 8, kLines = 300;
  std::atomic<int> running{kThreads};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // A failed ASSERT returns from the thread's function early. The scope exit still lowers
        // the count, which keeps the stopping thread below from waiting for lines that will not
        // come.
        dirod::common::ScopeExit done([&] { --running; });
        for (int i = 0; i < kLines; ++i) {
          const std::string line = std::to_string(t) + " " + std::to_string(i);
          log.Infof("%s", line);
          if (i % 10 == 0) {
            log.Flush();
            // Lines returns a copy taken under the hook's lock, so the search runs while other
            // threads go on logging.
            const auto lines = hook->Lines();
            ASSERT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
                << line << " not written by its flush";
          }
        }
      });
    }
    // Stops the queue after about 500 of the 2400 lines, while the others are still logging. Lines
    // sent later are written by their callers, and the per-thread order must hold across that
    // change.
    threads.emplace_back([&] {
      while (hook->Lines().size() < 500 && running > 0) std::this_thread::sleep_for(100us);
      log.StopQueue();
    });
  }
  const auto lines = hook->Lines();
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    const int t = std::stoi(l.substr(0, l.find(' ')));
    EXPECT_EQ(std::stoi(l.substr(l.find(' ') + 1)), next[t]++) << "thread " << t << " out of order";
  }
}

// A full queue makes the caller wait (counted) instead of dropping its line.
TEST(LoggerQueue, FullQueueMakesTheCallerWait) {
  QueuedLog q(2);
  auto& hook = q.hook;
  Logger& log = q.log;
  hook->Hold();
  log.Infof("0");  // taken by the writer, which blocks in the hook
  // Without this wait "0" could still occupy one of the two slots, and "2" would block the test's
  // own thread with nobody left to release the hook.
  hook->WaitEntered();
  log.Infof("1");
  log.Infof("2");  // the queue is full now
  EXPECT_EQ(log.QueueWaits(), 0u);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    log.Infof("3");
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  // These checks use EXPECT because an ASSERT would return with waiter still joinable, and
  // destroying a joinable std::thread ends the process.
  EXPECT_FALSE(returned.load()) << "a line went past a full queue";
  EXPECT_EQ(log.QueueWaits(), 1u);
  hook->Release();
  waiter.join();
  log.Flush();
  // The blocked line keeps its place after the two queued ones; waiting neither drops nor reorders
  // it.
  EXPECT_EQ(hook->Lines(), (std::vector<std::string>{"0", "1", "2", "3"}));
}

// Stopping the queue and removing a hook (what closing the log files does) write out everything
// logged before; after the stop, lines are written on the caller's thread.
TEST(LoggerQueue, StopAndRemoveHookFlushFirst) {
  {
    QueuedLog q(1000);
    auto& hook = q.hook;
    Logger& log = q.log;
    for (int i = 0; i < 500; ++i) log.Infof("%d", i);
    // The 500 lines may still be queued here. They must reach the hook before it is detached,
    // while "after" must not, so the count stays at 500 even after another flush.
    log.RemoveHook(hook);
    EXPECT_EQ(hook->Lines().size(), 500u);
    log.Infof("after");
    log.Flush();
    EXPECT_EQ(hook->Lines().size(), 500u);
  }
  {
    QueuedLog q(1000);
    auto& hook = q.hook;
    Logger& log = q.log;
    for (int i = 0; i < 500; ++i) log.Infof("%d", i);
    log.StopQueue();
    EXPECT_EQ(hook->Lines().size(), 500u);
    log.Infof("direct");
    EXPECT_EQ(hook->Lines().size(), 501u) << "written on the caller's thread";
    EXPECT_EQ(hook->Lines().back(), "direct");
    log.StopQueue();  // idempotent
  }
  {
    // The destructor flushes too.
    TempDir dir;
    RotateFileConfig config;
    config.Filename = dir / "d.log";
    config.Formatter = std::make_shared<RawFormatter>();
    auto hook = std::make_shared<RotateFileHook>(config);
    {
      Logger log(Level::Info);
      log.SetStderr(false);
      log.AddHook(hook);
      log.StartQueue(8);
      // No Flush or StopQueue follows. Leaving the scope must drain the queue, whose 8 slots are
      // far fewer than the 100 lines.
      for (int i = 0; i < 100; ++i) log.Infof("%d", i);
    }
    const std::string file = ReadFile(config.Filename);
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 100);
    EXPECT_TRUE(file.ends_with("\n99\n"));
  }
}

// A batch of lines rotates the file between the same two lines as one write per line: what came
// before the rotation is in the backup, what came after in the new file.
TEST(LoggerQueue, BatchRotatesBetweenTheSameLines) {
  const std::vector<std::string> lines = {std::string(30, 'a') + "\n", std::string(30, 'b') + "\n",
                                          std::string(30, 'c') + "\n", std::string(30, 'd') + "\n",
                                          std::string(30, 'e') + "\n"};
  // Runs the same input either way in a fresh folder and returns the backup's content with the
  // current file's. Both are read before the folder object goes out of scope.
  auto run = [&](bool batch) {
    TempDir dir;
    const std::string path = dir / "r.log";
    WriteFile(path, std::string(20, 'x'));
    {
      RotatingWriter w(path, 100, 5, 7200);
      if (batch) {
        EXPECT_TRUE(w.WriteLines(lines).IsNone());
      } else {
        for (const auto& l : lines) EXPECT_TRUE(w.Write(l).IsNone());
      }
    }
    auto backups = Matching(dir.path(), std::regex(R"(r-.*\.log)"));
    EXPECT_EQ(backups.size(), 1u);
    return std::pair(backups.empty() ? "" : ReadFile(dir / backups[0]), ReadFile(path));
  };
  const auto one = run(false);
  const auto batched = run(true);
  // Lines are 31 bytes: 20 + 31 + 31 = 82 fits in 100, and the third would make 113, so the cut
  // falls before lines[2]. The remaining three total 93 and need no second rotation. A batch
  // measured as one block of 155 bytes would cut before lines[0] instead.
  EXPECT_EQ(one.first, std::string(20, 'x') + lines[0] + lines[1]);
  EXPECT_EQ(one.second, lines[2] + lines[3] + lines[4]);
  EXPECT_EQ(batched, one);
}
