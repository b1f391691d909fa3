// The exiftool reader (on media made here with vips, ffmpeg and the real exiftool), the tag
// rules on exiftool-shaped JSON, and the EXIF and camera rows on the daemon's real schema.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cmd/cmd.h"
#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/exif/camera.h"
#include "common/exif/exiftool.h"
#include "common/exif/pool.h"
#include "common/json/json.h"
#include "tests/unit/testdb.h"

using namespace dirod;
using common::Error;
using common::Location;
using common::Time;
using exif::Tags;
namespace fs = std::filesystem;

namespace {

constexpr const char* kExiftool = "exiftool";

// Nanoseconds are fixed at 0, so an expected value equals a tag time only when the reader has
// dropped any fraction of a second.
Time utc(int y, int mo, int d, int h, int mi, int s) {
  return Time::Date(y, mo, d, h, mi, s, 0, Location::UTC());
}

// DecodeTags that must succeed.
Tags decode(const std::string& json, const std::string& file = "/p/a.jpg",
            const std::string& ext = "") {
  // EXPECT rather than ASSERT, because a fatal gtest assertion compiles only in a function that
  // returns void. A failure is recorded and the caller goes on with an empty Tags.
  auto t = exif::DecodeTags(json, file, ext);
  EXPECT_TRUE(t) << t.error().Text();
  return t ? std::move(*t) : Tags{};
}

// The JSON text of raw rows, for comparison with failure messages, with other readings and with
// the exif column. A marshalling failure is recorded and gives an empty string.
std::string stored(const exif::RawTags& raw) {
  auto s = json::Marshal(raw);
  EXPECT_TRUE(s) << s.error().Text();
  return s.value_or(std::string());
}

// ---------------------------------------------------------------------------------------------
// Reading real files.

// Media made once for the suite. TMPDIR points at a folder of the suite's own, so each test
// can check that readings leave no temporary folder behind.
class ExiftoolTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. root_ must be worked out before TMPDIR is
  // changed, since temp_directory_path reads that variable. Tests later add files of their own to
  // the media folder, so none of them may rely on its exact contents.
  static void SetUpTestSuite() {
    // The process id keeps test runs at the same time apart. Ids are reused, so a folder left by
    // an earlier run under the same id is removed first.
    root_ = fs::temp_directory_path() / ("exif_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "media");
    fs::create_directories(root_ / "tmp");
    // The value is copied into a string because the setenv below may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("TMPDIR")) oldTmpdir_ = old;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);

    run("vips", {"black", media("tagged.jpg"), "64", "48"});
    // The latitude is given unsigned and its reference carries the hemisphere: 12.5 with S must
    // read back as -12.5, while 77.25 with E stays positive.
    run(kExiftool, {"-q", "-overwrite_original", "-DateTimeOriginal=2021:03:04 05:06:07",
                    "-Make=Canon", "-Model=EOS 5D", "-GPSLatitude=12.5", "-GPSLatitudeRef=S",
                    "-GPSLongitude=77.25", "-GPSLongitudeRef=E", media("tagged.jpg")});
    // Copied after the tags are written, so both files hold the same bytes and only the name
    // differs. A different result for "noext" can then come only from the missing extension.
    fs::copy_file(media("tagged.jpg"), media("noext"));

    // The date goes in as container metadata, so this file tests the video tags and not the EXIF
    // ones. The 32x32 frame size is checked later through GetWidth.
    run("ffmpeg",
        {"-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:s=32x32:d=0.2", "-metadata",
         "creation_time=2022-07-08T09:10:11Z", "-pix_fmt", "yuv420p", media("clip.mp4")});

    // No date is written here. exiftool still reports file system dates such as FileModifyDate for
    // it, and those must not pass for a creation time.
    run("vips", {"black", media("nodate.png"), "16", "16"});

    // exiftool writes a model that looks like a number as a JSON number.
    run("vips", {"black", media("model5.jpg"), "8", "8"});
    run(kExiftool, {"-q", "-overwrite_original", "-Model=5", media("model5.jpg")});
  }
  // An unset TMPDIR is restored by unsetting it, since a variable set to an empty string is a
  // different state for the programs that inherit it.
  static void TearDownTestSuite() {
    if (oldTmpdir_) {
      ::setenv("TMPDIR", oldTmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(root_);
  }

  // Runs after each test body has returned, so a pool declared in that body is already destroyed
  // when the folder is checked. Readings that failed, timed out or were cancelled are held to the
  // same rule as good ones.
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "a reading left its temporary folder";
  }

  // ASSERT_TRUE leaves only this helper. A failed command is recorded, and the set-up carries on
  // with its next step.
  static void run(const std::string& program, const std::vector<std::string>& args) {
    Error e = cmd::Exec(program, args, std::chrono::minutes(1));
    ASSERT_TRUE(e.IsNone()) << e.Text();
  }
  static std::string media(const std::string& name) { return (root_ / "media" / name).string(); }
  static std::string fake(const std::string& name) {
    return std::string(DIROD_FAKES_DIR) + "/" + name;
  }

  // Set once for the suite and shared by its tests. Files such as hang.jpg are written by more
  // than one test, which is why those copies use overwrite_existing.
  static fs::path root_;
  // Empty when TMPDIR was not set at all, which tear-down must tell apart from a value that was
  // set but empty.
  static std::optional<std::string> oldTmpdir_;
};
fs::path ExiftoolTest::root_;
std::optional<std::string> ExiftoolTest::oldTmpdir_;

TEST_F(ExiftoolTest, JpegWithDateGpsMakeAndModel) {
  auto tags = exif::NewTags(media("tagged.jpg"), kExiftool, "jpg");
  ASSERT_TRUE(tags) << tags.error().Text();
  EXPECT_EQ(tags->Filename(), media("tagged.jpg"));
  EXPECT_EQ(tags->extension, "jpg");
  // Reading the file does not work out the date. GetCreateTime does so when it is called and then
  // fills this field.
  EXPECT_TRUE(tags->createTime.IsZero());

  auto t = tags->GetCreateTime();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t, utc(2021, 3, 4, 5, 6, 7));  // the wall clock taken as UTC (TZ is not UTC here)
  EXPECT_TRUE(t->Loc().IsUTC());
  EXPECT_DOUBLE_EQ(tags->GetLatitude(), -12.5);  // "-n": signed, south negative
  EXPECT_DOUBLE_EQ(tags->GetLongitude(), 77.25);
  EXPECT_EQ(tags->GetMake(), "Canon");
  EXPECT_EQ(tags->GetModel(), "EOS 5D");
  EXPECT_EQ(tags->GetWidth(), 64);
  EXPECT_EQ(tags->GetHeight(), 48);
  EXPECT_EQ(tags->GetZuviOriginSHA(), "");

  // The raw rows keep every key of the output, also those the typed row does not know.
  ASSERT_EQ(tags->RawTags.rows.size(), 1u);
  // exiftool echoes the path it was given, so this also shows that the name reached the program
  // unchanged.
  EXPECT_EQ(tags->RawTags.rows[0].at("SourceFile"), media("tagged.jpg"));
  EXPECT_EQ(tags->RawTags.rows[0].at("GPSLatitudeRef"), "S");
  // The typed rows run parallel to the raw ones, one for each object in the output.
  EXPECT_EQ(tags->rows.size(), 1u);
}

TEST_F(ExiftoolTest, Mp4WithCreationTime) {
  auto tags = exif::NewTags(media("clip.mp4"), kExiftool, "mp4");
  ASSERT_TRUE(tags) << tags.error().Text();
  auto t = tags->GetCreateTime();
  ASSERT_TRUE(t) << t.error().Text();
  // The Z in the metadata marks UTC and the tag is read as UTC, so the clock value comes back
  // without a shift.
  EXPECT_EQ(*t, utc(2022, 7, 8, 9, 10, 11));
  // A missing position is reported as kNoPosition and not as 0, because 0 is a real latitude and
  // longitude.
  EXPECT_EQ(tags->GetLatitude(), exif::kNoPosition);
  EXPECT_EQ(tags->GetLongitude(), exif::kNoPosition);
  EXPECT_EQ(tags->GetMake(), "");
  EXPECT_EQ(tags->GetWidth(), 32);
}

TEST_F(ExiftoolTest, FileWithoutDate) {
  auto tags = exif::NewTags(media("nodate.png"), kExiftool, "png");
  ASSERT_TRUE(tags) << tags.error().Text();
  auto t = tags->GetCreateTime();
  // The reading itself succeeds and only the date is missing, so the other getters stay usable
  // after this failure.
  ASSERT_FALSE(t);
  // The message names the kind of medium, the path, the kind passed by the caller in brackets, and
  // then the raw rows as JSON, so the tags that were present can be seen in it.
  EXPECT_EQ(t.error().Text(), "image " + media("nodate.png") +
                                  " (png) doesn't have valid time tag: " + stored(tags->RawTags));
  EXPECT_TRUE(tags->createTime.IsZero());  // a later call tries again
}

TEST_F(ExiftoolTest, FileNameWithoutExtension) {
  // With no extension in the name and an empty kind, nothing tells image tags from video tags. The
  // tags are still read; only the search for a date refuses.
  auto plain = exif::NewTags(media("noext"), kExiftool, "");
  ASSERT_TRUE(plain) << plain.error().Text();
  auto t = plain->GetCreateTime();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "no correct extension");

  // The same bytes with the kind supplied by the caller: the image rules apply now and the date is
  // found.
  auto withKind = exif::NewTags(media("noext"), kExiftool, "jpg");
  ASSERT_TRUE(withKind) << withKind.error().Text();
  t = withKind->GetCreateTime();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t, utc(2021, 3, 4, 5, 6, 7));
}

TEST_F(ExiftoolTest, NumberUnderModelFailsTheReading) {
  // The typed row wants text under Model, so the bare number 5 makes the whole reading fail and
  // not just that field. The message is exiftool's complete output, its final newline included,
  // then a colon and the decoder's complaint.
  auto tags = exif::NewTags(media("model5.jpg"), kExiftool, "jpg");
  ASSERT_FALSE(tags);
  const std::string& text = tags.error().Text();
  EXPECT_TRUE(text.starts_with("[{\n  \"SourceFile\": ")) << text;
  EXPECT_TRUE(text.ends_with(
      "}]\n: json: cannot unmarshal number into Go struct field tagJSON.Model of type string"))
      << text;
}

TEST_F(ExiftoolTest, ProgramFailures) {
  const std::string missing = media("missing.jpg");
  // The start and the end of the message are compared separately, so the table does not depend on
  // what stands between them, such as line ends in the program's output or the wording of a failed
  // start.
  struct Case {
    const char* why;
    std::string program;
    std::string wantStart;
    std::string wantEnd;
  };
  // In the second case nothing ran, so there is no output and the text goes straight from "got "
  // to the colon. The file is missing too, but that cannot show because no program ever looked for
  // it.
  const Case cases[] = {
      {"exiftool exits with a failure status: its output and the status", kExiftool,
       "exiftool analysis " + missing + " got Error: File not found - " + missing,
       ": exit status 1"},
      {"the program cannot be started", "/nonexistent/exiftool",
       "exiftool analysis " + missing + " got : ", "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto tags = exif::NewTags(missing, c.program, "jpg");
    ASSERT_FALSE(tags);
    EXPECT_TRUE(tags.error().Text().starts_with(c.wantStart)) << tags.error().Text();
    EXPECT_TRUE(tags.error().Text().ends_with(c.wantEnd)) << tags.error().Text();
  }
}

// The stand-in prints its arguments and never ends: the reading is killed at its limit, says so,
// and shows the exact command line exiftool is given.
TEST_F(ExiftoolTest, HangingExiftoolIsKilledAtItsDeadline) {
  const std::string file = media("tagged.jpg");
  // Short enough to keep the test quick. The same value must appear as "300ms" in the message
  // checked below.
  const auto limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto tags =
      exif::NewTags(common::Context::Background(), file, fake("exiftool_hang"), "jpg", limit);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(tags);
  // The lower bound shows that the reading really waited for its limit and did not fail early. The
  // upper bound is loose, to leave room for a busy machine.
  EXPECT_GE(took, limit);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(tags.error().Is(common::ErrDeadlineExceeded));

  // "reading -n -c '%.10f' -j -w <tmp>/exifXXXXXX/output%c.json <file>"
  const std::string& text = tags.error().Text();
  // The temporary folder's name has a random part, so the message is checked in two pieces around
  // it. This piece ends with the fixed prefix "exif" inside the suite's own TMPDIR.
  const std::string head = "exiftool analysis " + file + " got reading -n -c '%.10f' -j -w " +
                           (root_ / "tmp" / "exif").string();
  const std::string tail = "/output%c.json " + file +
                           "\n: exiftool ran longer than 300ms and was killed: context deadline "
                           "exceeded";
  EXPECT_TRUE(text.starts_with(head)) << text;
  EXPECT_TRUE(text.ends_with(tail)) << text;
  // The two pieces alone would allow extra text between them. The length closes that gap: exactly
  // six characters may stand between head and tail.
  EXPECT_EQ(text.size(), head.size() + 6 + tail.size()) << text;  // mkdtemp's six characters
}

TEST_F(ExiftoolTest, EndingContextKillsTheRun) {
  auto [ctx, cancelFn] = common::Context::WithCancel(common::Context::Background());
  common::CancelFunc cancel = cancelFn;  // a structured binding cannot be captured (clang 14)
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto tags = exif::NewTags(ctx, media("tagged.jpg"), fake("exiftool_hang"), "jpg");
  // Joined before the first ASSERT, because a fatal assertion returns from the test and destroying
  // a thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(tags);
  EXPECT_TRUE(tags.error().Is(common::ErrCanceled)) << tags.error().Text();
}

// ---------------------------------------------------------------------------------------------
// Resident processes.

// The pids of this process's living children (zombies left out).
std::vector<pid_t> livingChildren() {
  // Children are counted whoever started them, so a test that uses this needs the pools of earlier
  // tests to be gone. The own pid is asked for on each call, which makes the function work in a
  // forked child as well.
  std::vector<pid_t> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Entries of /proc that are not all digits, such as "self" or "meminfo", are no processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // A process may end between the directory listing and this read. It is then simply not living
    // and is skipped.
    if (!std::getline(stat, line)) continue;
    // The second field of the stat line is the program name in brackets, and it may itself hold
    // spaces or brackets, so the last ')' is the one that ends it. From "412 (my prog) S 400 ..."
    // the text two characters further on is "S 400 ...", which gives state S and parent 400.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

// A zombie counts as gone: it has ended, and its entry stays only until a parent collects it. A
// stat line without a ')' counts as not gone, so an odd line cannot make a test pass.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Waits until `pool` has `n` processes started (a reading through it would otherwise wait).
void waitForChildren(std::size_t n) {
  // At most 200 rounds of 25 ms, so about 5 seconds plus the time for the scans.
  for (int i = 0; i < 200 && livingChildren().size() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // A timeout ends only this helper and is recorded as a failure; the calling test goes on.
  ASSERT_GE(livingChildren().size(), n);
}

// A reading through a resident process gives what a fresh process gives: the same rows, the
// same stored JSON text, the same failure text.
TEST_F(ExiftoolTest, ResidentReadingEqualsFreshProcess) {
  exif::Pool pool(kExiftool, 2);
  const char* const files[] = {"tagged.jpg", "noext", "clip.mp4", "nodate.png", "missing.jpg"};
  for (int round = 0; round < 2; ++round) {  // the second round on processes already used
    for (const char* name : files) {
      SCOPED_TRACE(name);
      const std::string file = media(name);
      // A first reading settles the file's access time, which exiftool reports.
      (void)exif::NewTags(file, kExiftool, "jpg");
      // No default pool is set at this point, so this starts a process of its own. With a default
      // pool for the same program, the comparison would be between two pooled readings.
      auto fresh = exif::NewTags(file, kExiftool, "jpg");
      auto resident = pool.NewTags(common::Context::Background(), file, "jpg");
      // Both must succeed or both must fail. This has to be fatal, since the lines below take the
      // error or the value from both on the strength of one check.
      ASSERT_EQ(fresh.has_value(), resident.has_value());
      if (!fresh) {
        EXPECT_EQ(resident.error().Text(), fresh.error().Text());
        continue;
      }
      EXPECT_EQ(stored(resident->RawTags), stored(fresh->RawTags));
      EXPECT_EQ(resident->GetMake(), fresh->GetMake());
      EXPECT_EQ(resident->GetWidth(), fresh->GetWidth());
      EXPECT_EQ(resident->GetLatitude(), fresh->GetLatitude());
    }
  }
  // A missing file is an ordinary failed reading and must not cost the pool a process. A restart
  // here would also mean that the second round did not run on used processes.
  EXPECT_EQ(pool.Restarts(), 0u);
}

// The default pool sits behind NewTags for its own program only; many readings at once share
// its processes.
TEST_F(ExiftoolTest, DefaultPoolServesNewTagsOfItsProgram) {
  // Two processes for the six readers below, so the readers have to share them.
  auto pool = std::make_shared<exif::Pool>(fake("exiftool_stayopen"), 2);
  exif::SetDefaultPool(pool);
  std::vector<std::thread> readers;
  // The threads only count successes, and the count is compared after all of them have been
  // joined.
  std::atomic<int> good{0};
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      auto t = exif::NewTags(media("tagged.jpg"), fake("exiftool_stayopen"), "jpg");
      if (t && t->GetMake() == "Canon") ++good;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(good.load(), 6);
  // Through the pool, a "hang" name never ends; the one-shot wrapper is the real exiftool.
  fs::copy_file(media("tagged.jpg"), media("hang.jpg"), fs::copy_options::overwrite_existing);
  auto t = exif::NewTags(common::Context::Background(), media("hang.jpg"),
                         fake("exiftool_stayopen"), "jpg", std::chrono::milliseconds(300));
  // EXPECT and not ASSERT: returning here would skip the reset of the default pool at the end, and
  // later tests would run with it still in place.
  EXPECT_FALSE(t);
  // The same file name, but a program that is not the pool's, so the reading bypasses the pool and
  // the real exiftool reads the file normally.
  auto other = exif::NewTags(common::Context::Background(), media("hang.jpg"), kExiftool, "jpg",
                             std::chrono::milliseconds(30000));
  EXPECT_TRUE(other) << other.error().Text();
  // The default pool is shared by the whole process. Left set, it would keep its children alive,
  // and later tests that count living children would see them.
  exif::SetDefaultPool(nullptr);
}

// A process that passes the limit is killed and replaced; the reading fails as a one-shot run
// past its limit does, and the next reading works.
TEST_F(ExiftoolTest, HangingResidentProcessIsKilledAtTheDeadline) {
  fs::copy_file(media("tagged.jpg"), media("hang.jpg"), fs::copy_options::overwrite_existing);
  exif::Pool pool(fake("exiftool_stayopen"), 1);
  // The process must be running before the clock starts, so that its start-up does not use up the
  // limit. It is also the only child now, which makes its pid known.
  waitForChildren(1);
  const pid_t first = livingChildren().at(0);
  const auto limit = std::chrono::milliseconds(400);
  const auto start = std::chrono::steady_clock::now();
  auto hung = pool.NewTags(common::Context::Background(), media("hang.jpg"), "jpg", limit);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(hung);
  EXPECT_GE(took, limit);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(hung.error().Is(common::ErrDeadlineExceeded));
  // Nothing stands between "got " and the colon, since the resident process gave no output for
  // this reading. The end of the message is the same as for a one-shot run past its limit.
  EXPECT_EQ(hung.error().Text(), "exiftool analysis " + media("hang.jpg") +
                                     " got : exiftool ran longer than 400ms and was killed: "
                                     "context deadline exceeded");
  // Checked at once, without a waiting loop: the process must already be dead when NewTags
  // returns.
  EXPECT_TRUE(processGone(first));

  auto next = pool.NewTags(common::Context::Background(), media("tagged.jpg"), "jpg");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->GetMake(), "Canon");
  // One kill, one replacement. The good reading that followed must not add to the count.
  EXPECT_EQ(pool.Restarts(), 1u);

  // The context ending kills it the same way, with the context's error.
  auto [ctx, cancelFn] = common::Context::WithCancel(common::Context::Background());
  common::CancelFunc cancel = cancelFn;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto cancelled = pool.NewTags(ctx, media("hang.jpg"), "jpg");
  // As in EndingContextKillsTheRun, the join has to come before any assertion that can leave the
  // test.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(common::ErrCanceled)) << cancelled.error().Text();
  EXPECT_TRUE(pool.NewTags(common::Context::Background(), media("tagged.jpg"), "jpg"));
  // The cancelled reading cost the second process, so the count goes from 1 to 2.
  EXPECT_EQ(pool.Restarts(), 2u);
}

// A process that ends during a reading fails that reading with its end and is replaced; one
// killed while idle is replaced before it is given a reading.
TEST_F(ExiftoolTest, CrashedResidentProcessIsRestarted) {
  fs::copy_file(media("tagged.jpg"), media("crash.jpg"), fs::copy_options::overwrite_existing);
  exif::Pool pool(fake("exiftool_stayopen"), 1);
  auto crashed = pool.NewTags(common::Context::Background(), media("crash.jpg"), "jpg");
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().Text(),
            "exiftool analysis " + media("crash.jpg") + " got : exit status 3");
  auto next = pool.NewTags(common::Context::Background(), media("tagged.jpg"), "jpg");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(pool.Restarts(), 1u);

  waitForChildren(1);
  // The pool has one process, so killing every child of the test hits just that one while it is
  // idle.
  for (pid_t pid : livingChildren()) ::kill(pid, SIGKILL);
  // SIGKILL takes effect a moment after kill returns, so this waits until the child is no longer
  // living. Zombies are not counted, so nobody needs to have collected it yet. The loop gives up
  // after about a second, for instance if a replacement is already running.
  for (int i = 0; i < 100 && !livingChildren().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This reading must succeed at the first try, because nobody was using the process when it died
  // and so no caller is owed an error.
  auto afterKill = pool.NewTags(common::Context::Background(), media("tagged.jpg"), "jpg");
  ASSERT_TRUE(afterKill) << afterKill.error().Text();
  EXPECT_EQ(afterKill->GetMake(), "Canon");
}

// A name that exiftool's argument file would read differently goes to a one-shot process with
// an argument vector: through the argument file, "new\nline.jpg" would be two arguments.
TEST_F(ExiftoolTest, NamesWithLineBreaksGoOneShot) {
  exif::Pool pool(kExiftool, 1);
  for (const char* name : {"new\nline.jpg", "carriage\rreturn.jpg"}) {
    SCOPED_TRACE(name);
    fs::copy_file(media("tagged.jpg"), media(name), fs::copy_options::overwrite_existing);
    auto t = pool.NewTags(common::Context::Background(), media(name), "jpg");
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->GetMake(), "Canon");
    // The name comes back whole, line break included, which it could not do if it had been split
    // into two arguments.
    EXPECT_EQ(t->RawTags.rows.at(0).at("SourceFile"), media(name));
  }
  struct Case {
    const char* arg;
    bool fits;
  };
  // Line breaks matter anywhere, other characters only at the start. "a#b" fits while "#comment"
  // would be taken as a comment, "trailing " fits while " lead" does not, and a leading '-' would
  // be read as an option. An empty name does not fit either.
  const Case cases[] = {
      {"/a/b.jpg", true}, {"b c.jpg", true},   {"trailing ", true}, {"a#b", true},
      {"", false},        {"a\nb", false},     {"a\rb", false},     {" lead", false},
      {"\tlead", false},  {"#comment", false}, {"-option", false},
  };
  for (const auto& c : cases) EXPECT_EQ(exif::Pool::FitsArgfile(c.arg), c.fits) << c.arg;
}

// Stopping kills every process; readings after it still work, one-shot.
TEST_F(ExiftoolTest, StoppedPoolLeavesNoProcessBehind) {
  exif::Pool pool(kExiftool, 3);
  // Without this wait, Stop might run before the processes exist, and the check for no children
  // would then prove little.
  waitForChildren(3);
  pool.Stop();
  EXPECT_TRUE(livingChildren().empty());
  auto t = pool.NewTags(common::Context::Background(), media("tagged.jpg"), "jpg");
  ASSERT_TRUE(t) << t.error().Text();
  // The one-shot process has ended by the time its reading returns, and the stopped pool has not
  // started a new process to serve it.
  EXPECT_TRUE(livingChildren().empty());
}

// A daemon killed with SIGKILL takes its resident exiftool with it.
TEST_F(ExiftoolTest, ResidentProcessDiesWithItsParent) {
  // There are three generations here: the test, a forked child that plays the daemon, and the
  // exiftool which that child starts. The test cannot see its grandchild directly, so the pid
  // comes back through this pipe.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    ::close(p[0]);
    exif::Pool pool(kExiftool, 1);
    for (int i = 0; i < 400 && livingChildren().empty(); ++i) ::usleep(25000);
    auto kids = livingChildren();
    // 0 stands for "no process appeared" within the roughly 10 seconds above, and the parent's
    // ASSERT_GT turns it into a failure.
    pid_t kid = kids.empty() ? 0 : kids[0];
    [[maybe_unused]] ssize_t n = ::write(p[1], &kid, sizeof kid);
    // The child must never leave this block. Returning would run the rest of the suite a second
    // time, and would also destroy the pool, whose orderly end is just what this test has to
    // avoid.
    for (;;) ::pause();
  }
  ::close(p[1]);
  pid_t exiftool = 0;
  // The parent's own write end has to be closed first, or read could not report the end of the
  // pipe if the child died before writing.
  ASSERT_EQ(::read(p[0], &exiftool, sizeof exiftool), static_cast<ssize_t>(sizeof exiftool));
  ::close(p[0]);
  ASSERT_GT(exiftool, 0);
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  // exiftool was never a child of the test, so livingChildren would not list it. Its pid is polled
  // directly for up to about 5 seconds, and the variable keeps the last answer for the message
  // below.
  bool gone = false;
  for (int i = 0; i < 200 && !(gone = processGone(exiftool)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(gone) << "exiftool " << exiftool << " outlived its parent";
}

// ---------------------------------------------------------------------------------------------
// Creation time.

TEST(ExifCreateTime, CandidatesFormsAndOrder) {
  // A case's `file` gives the kind through its extension, and `ext` counts only when the name has
  // none. The search goes row by row, and within a row through the tags of that kind in rank
  // order; a value that does not parse or is the zero time is passed over.
  struct Case {
    const char* why;
    std::string file;
    std::string ext;
    std::string json;
    std::optional<Time> want;  // none: no usable value
  };
  // t1 is the right answer wherever a time is expected, except in the dot fraction case. t2 mostly
  // serves as the decoy, so a candidate taken out of turn shows up as a time in 2019.
  const Time t1 = utc(2020, 1, 2, 3, 4, 5);
  const Time t2 = utc(2019, 12, 31, 23, 59, 59);
  // For example, in the zone offset case "2019:12:31 23:59:59+05:30" does not parse because of the
  // text after the seconds, so the search moves on to CreateDate and the result is t1. In the
  // a.zip case the video rules apply: DateTimeOriginal is no candidate, although it would parse,
  // and CreateDate again gives t1.
  const Case cases[] = {
      {"image: DateTimeOriginal first", "a.jpg", "",
       R"([{"CreateDate":"2019:12:31 23:59:59","DateTimeOriginal":"2020:01:02 03:04:05"}])", t1},
      {"all-zero DateTimeOriginal (month 00) gives way to CreateDate", "a.jpg", "",
       R"([{"DateTimeOriginal":"0000:00:00 00:00:00","CreateDate":"2020:01:02 03:04:05"}])", t1},
      {"image: GPSDateTime last", "a.heic", "",
       R"([{"GPSDateTime":"2020:01:02 03:04:05","MediaCreateDate":"2019:12:31 23:59:59"}])", t1},
      {"an earlier row beats a higher-ranked tag in a later row", "a.jpg", "",
       R"([{"CreateDate":"2020:01:02 03:04:05"},{"DateTimeOriginal":"2019:12:31 23:59:59"}])", t1},
      {"a null row is passed over", "a.jpg", "", R"([null,{"CreateDate":"2020:01:02 03:04:05"}])",
       t1},
      {"zone offset after the seconds: unusable", "a.jpg", "",
       R"([{"DateTimeOriginal":"2019:12:31 23:59:59+05:30","CreateDate":"2020:01:02 03:04:05"}])",
       t1},
      {"a Z after the seconds: unusable", "a.jpg", "",
       R"([{"DateTimeOriginal":"2019:12:31 23:59:59Z"}])", std::nullopt},
      {"a comma fraction: unusable", "a.jpg", "",
       R"([{"DateTimeOriginal":"2019:12:31 23:59:59,5"}])", std::nullopt},
      {"a dot fraction is accepted and dropped", "a.jpg", "",
       R"([{"DateTimeOriginal":"2019:12:31 23:59:59.987654"}])", t2},
      {"one-digit hour", "a.jpg", "", R"([{"DateTimeOriginal":"2020:01:02 3:04:05"}])", t1},
      {"one-digit day: unusable", "a.jpg", "", R"([{"DateTimeOriginal":"2020:01:2 03:04:05"}])",
       std::nullopt},
      {"April 31: unusable", "a.jpg", "", R"([{"DateTimeOriginal":"2021:04:31 03:04:05"}])",
       std::nullopt},
      {"February 29 of a leap year", "a.jpg", "", R"([{"DateTimeOriginal":"2020:02:29 00:00:00"}])",
       utc(2020, 2, 29, 0, 0, 0)},
      {"February 29 of another year: unusable", "a.jpg", "",
       R"([{"DateTimeOriginal":"2021:02:29 00:00:00"}])", std::nullopt},
      {"hour 24: unusable", "a.jpg", "", R"([{"DateTimeOriginal":"2020:01:02 24:00:00"}])",
       std::nullopt},
      {"second 60: unusable", "a.jpg", "", R"([{"DateTimeOriginal":"2020:01:02 23:59:60"}])",
       std::nullopt},
      {"the zero time is skipped", "a.jpg", "",
       R"([{"DateTimeOriginal":"0001:01:01 00:00:00","CreateDate":"2020:01:02 03:04:05"}])", t1},
      {"empty values are unusable", "a.jpg", "", R"([{"DateTimeOriginal":"","CreateDate":""}])",
       std::nullopt},
      {"video: DateTimeOriginal is no candidate", "a.mp4", "",
       R"([{"DateTimeOriginal":"2019:12:31 23:59:59","TrackCreateDate":"2020:01:02 03:04:05"}])",
       t1},
      {"video: CreateDate before ContentCreateDate", "a.mov", "",
       R"([{"ContentCreateDate":"UTC 2019-12-31 23:59:59","CreateDate":"2020:01:02 03:04:05"}])",
       t1},
      {"video: ContentCreateDate in its UTC form", "a.mov", "",
       R"([{"ContentCreateDate":"UTC 2020-01-02 03:04:05","MediaCreateDate":"2019:12:31 23:59:59"}])",
       t1},
      {"video: ContentCreateDate in the EXIF form is unusable", "a.mov", "",
       R"([{"ContentCreateDate":"2019:12:31 23:59:59","MediaCreateDate":"2020:01:02 03:04:05"}])",
       t1},
      {"video: MediaCreateDate before TrackCreateDate", "a.mp4", "",
       R"([{"TrackCreateDate":"2019:12:31 23:59:59","MediaCreateDate":"2020:01:02 03:04:05"}])",
       t1},
      {"the file name's extension decides, not the given kind", "a.mp4", "jpg",
       R"([{"DateTimeOriginal":"2019:12:31 23:59:59"}])", std::nullopt},
      {"no extension in the name: the given kind decides", "/p.d/a", "jpg",
       R"([{"DateTimeOriginal":"2020:01:02 03:04:05"}])", t1},
      {"a kind that is no image counts as video", "a.zip", "",
       R"([{"DateTimeOriginal":"2019:12:31 23:59:59","CreateDate":"2020:01:02 03:04:05"}])", t1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Tags tags = decode(c.json, c.file, c.ext);
    auto got = tags.GetCreateTime();
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want) << common::FormatRFC3339Nano(*got);
      EXPECT_EQ(got->Nanosecond(), 0);
      EXPECT_EQ(tags.createTime, *c.want);  // cached
    } else {
      EXPECT_FALSE(got);
      // A failed search must leave the cached time unset, or the next call would return it as if
      // it had been found.
      EXPECT_TRUE(tags.createTime.IsZero());
    }
  }
}

TEST(ExifCreateTime, FailureTexts) {
  Tags noRows = decode("[]", "/p/a.mp4", "");
  auto t = noRows.GetCreateTime();
  ASSERT_FALSE(t);
  // The brackets show the kind the caller passed, here empty, and not the "mp4" from the name,
  // although it was the name that made this a video.
  EXPECT_EQ(t.error().Text(), "video /p/a.mp4 () doesn't have valid time tag: []");

  Tags img = decode(R"([{"Comment":"a<b","DateTimeOriginal":"x"},null])", "/p/a", "heic");
  t = img.GetCreateTime();
  ASSERT_FALSE(t);
  EXPECT_EQ(
      t.error().Text(),
      R"(image /p/a (heic) doesn't have valid time tag: [{"Comment":"a\u003cb","DateTimeOriginal":"x"},null])");

  Tags none = decode("[]", "/p/a", "");
  t = none.GetCreateTime();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "no correct extension");
}

TEST(ExifCreateTime, SetCreateTimeIsReturnedUnchanged) {
  // The rows hold a valid date of their own, so the test shows that a time set by hand wins over
  // the tags. It keeps its nanoseconds and its local zone, neither of which a tag could have
  // supplied.
  Tags tags = decode(R"([{"DateTimeOriginal":"2020:01:02 03:04:05"}])");
  const Time local = Time::Date(2023, 5, 6, 7, 8, 9, 123456789, Location::Local());
  tags.SetCreateTime(local);
  auto t = tags.GetCreateTime();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t, local);
  EXPECT_EQ(t->Nanosecond(), 123456789);
  EXPECT_TRUE(t->Loc().IsLocal());
}

// ---------------------------------------------------------------------------------------------
// The other getters.

TEST(ExifGetters, Position) {
  struct Case {
    const char* why;
    std::string json;
    double lat, lon;
  };
  const double none = exif::kNoPosition;
  // Latitude and longitude are searched separately and may come from different rows. In the second
  // case row 0 has no latitude, so -33.8688 comes from row 1, while the longitude 1.5 comes from
  // row 0 and the 2 is never reached. Null counts as absent, but a value of the wrong kind ends
  // the search.
  const Case cases[] = {
      {"no rows", "[]", none, none},
      {"the first row holding the key decides",
       R"([{"GPSLongitude":1.5},{"GPSLatitude":-33.8688,"GPSLongitude":2}])", -33.8688, 1.5},
      {"null is passed over", R"([{"GPSLatitude":null},{"GPSLatitude":10}])", 10, none},
      {"text gives 888 and stops the search", R"([{"GPSLatitude":"12 deg"},{"GPSLatitude":10}])",
       none, none},
      {"other kinds give 888", R"([{"GPSLatitude":true,"GPSLongitude":[1]}])", none, none},
      {"no range check", R"([{"GPSLatitude":1000,"GPSLongitude":-0.0000001}])", 1000, -0.0000001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Tags tags = decode(c.json);
    EXPECT_DOUBLE_EQ(tags.GetLatitude(), c.lat);
    EXPECT_DOUBLE_EQ(tags.GetLongitude(), c.lon);
  }
}

TEST(ExifGetters, FirstNonEmptyValues) {
  Tags tags = decode(R"([
    {"ImageWidth":0,"ImageHeight":0,"Make":"","Rotation":0,"ComQuendraxOriginhash":"c1"},
    {"ImageWidth":640,"ImageHeight":480,"Make":"Apple","Model":"iPhone","Comment":"hi",
     "Orientation":6,"QuendraxOriginhash":"z2"}])");
  EXPECT_EQ(tags.GetWidth(), 640);
  EXPECT_EQ(tags.GetHeight(), 480);
  EXPECT_EQ(tags.GetMake(), "Apple");
  EXPECT_EQ(tags.GetModel(), "iPhone");
  EXPECT_EQ(tags.GetComment(), "hi");
  // Rotation is judged by presence and not by value. The 0 in the first row is a real answer, so
  // the Orientation 6 in the second row is not reached, while the zero width and the empty make of
  // that first row were passed over.
  EXPECT_EQ(tags.GetOrientation(), std::make_pair(std::string("Rotation"), int64_t{0}));
  EXPECT_EQ(tags.GetZuviOriginSHA(), "c1");  // the first row that has either

  Tags both = decode(R"([{"ComQuendraxOriginhash":"c1","QuendraxOriginhash":"z1"}])");
  // Within one row QuendraxOriginhash goes before ComQuendraxOriginhash. Across rows the earlier
  // row wins, as the "c1" above shows.
  EXPECT_EQ(both.GetZuviOriginSHA(), "z1");
  Tags nothing = decode(R"([{"Rotation":null,"Orientation":null}])");
  // The empty tag name is what tells "no orientation" from a stored rotation of 0, since the
  // number is 0 in both.
  EXPECT_EQ(nothing.GetOrientation(), std::make_pair(std::string(), int64_t{0}));
  EXPECT_EQ(nothing.GetZuviOriginSHA(), "");

  // Keys match without regard to case, as the decoder always has.
  Tags lower = decode(R"([{"make":"Nikon","imagewidth":3}])");
  EXPECT_EQ(lower.GetMake(), "Nikon");
  EXPECT_EQ(lower.GetWidth(), 3);
}

// ---------------------------------------------------------------------------------------------
// Decoding is strict about kinds.

TEST(ExifDecode, WrongKindsFailTheWholeReading) {
  struct Case {
    const char* json;
    const char* cause;  // the start of the decoder's text
  };
  // Numbers for integer fields must be written as integers: 1e3 is refused although its value is
  // whole. The outer shape is checked too, so an object in place of the list, or text in place of
  // a row, fails as well.
  const Case cases[] = {
      {R"([{"Model":5}])",
       "json: cannot unmarshal number into Go struct field tagJSON.Model of type string"},
      {R"([{"Comment":true}])",
       "json: cannot unmarshal bool into Go struct field tagJSON.Comment of type string"},
      {R"([{"ImageWidth":"64"}])",
       "json: cannot unmarshal string into Go struct field tagJSON.ImageWidth of type int64"},
      {R"([{"ImageWidth":1.5}])", "json: cannot unmarshal number 1.5 into Go struct field"},
      {R"([{"ImageHeight":1e3}])", "json: cannot unmarshal number"},
      {R"([{"Rotation":true}])", "json: cannot unmarshal bool into Go struct field"},
      {R"({"Make":"x"})", "json: cannot unmarshal object into Go value of type []exif.tagJSON"},
      {R"(["x"])", "json: cannot unmarshal string into Go value of type exif.tagJSON"},
      {R"([{"Make":"x"})", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto t = exif::DecodeTags(c.json, "/p/a.jpg", "");
    ASSERT_FALSE(t);
    // The message starts with the whole input, as it does when real output is decoded, followed by
    // the cause. Only the start is compared, so a table entry may stop before the end of the
    // decoder's text.
    const std::string want = std::string(c.json) + ": " + c.cause;
    EXPECT_TRUE(t.error().Text().starts_with(want)) << t.error().Text();
  }
  // A number beyond a 64-bit float could not be stored: it fails too, even under a key that the
  // typed row does not know.
  auto big = exif::DecodeTags(R"([{"Other":1e400}])", "/p/a.jpg", "");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Text().starts_with(R"([{"Other":1e400}]: )")) << big.error().Text();
}

TEST(ExifDecode, NullsAndUnknownKeysAreAccepted) {
  Tags tags = decode(R"([{"Make":null,"Rotation":null,"ImageWidth":null,"Other":[1,{"a":2}]}])");
  ASSERT_EQ(tags.rows.size(), 1u);
  EXPECT_EQ(tags.rows[0].Make, "");
  // An optional field, so that a null or missing Rotation stays different from 0. GetOrientation
  // depends on that difference.
  EXPECT_FALSE(tags.rows[0].Rotation.has_value());
  EXPECT_EQ(tags.rows[0].ImageWidth, 0);
  // A key unknown to the typed row survives in the raw rows with its nested value intact.
  EXPECT_EQ(tags.RawTags.rows[0].at("Other"), nlohmann::json::parse(R"([1,{"a":2}])"));
}

// ---------------------------------------------------------------------------------------------
// The stored form of the raw rows and SetDateZero.

TEST(ExifRawTags, StoredForm) {
  struct Case {
    const char* why;
    std::string json;
    std::string want;
  };
  // Sorting by bytes puts "B" before "a" and "b". Numbers pass through a 64-bit float:
  // 18446744073709551617 is 2^64 + 1, which rounds to 2^64 and is written with the shortest digits
  // that read back the same, 18446744073709552000. 1e21 is large enough to be written with an
  // exponent, as 1e+21.
  const Case cases[] = {
      {"no rows", "[]", "[]"},
      {"keys sorted by bytes, compact, numbers as float64",
       R"([ { "b" : 1, "B": 4032, "a": 0.1, "big": 1e21, "neg": -12.5, "i": 18446744073709551617,
              "l": [1, "x", null, false], "o": {"z": true, "y": {}} } , null ])",
       R"([{"B":4032,"a":0.1,"b":1,"big":1e+21,"i":18446744073709552000,"l":[1,"x",null,false],"neg":-12.5,"o":{"y":{},"z":true}},null])"},
      {"escapes of the stored text",
       "[{\"Comment\":\"<a & b> \\\"q\\\" \\\\ \\n\\u0001 \\u2028\\u2029\"}]",
       R"([{"Comment":"\u003ca \u0026 b\u003e \"q\" \\ \n\u0001 \u2028\u2029"}])"},
      {"invalid UTF-8 becomes the character U+FFFD", "[{\"Make\":\"a\xff\"}]",
       "[{\"Make\":\"a\xEF\xBF\xBD\"}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(stored(decode(c.json).RawTags), c.want);
  }
}

TEST(ExifRawTags, SetDateZero) {
  Tags tags = decode(
      R"([{"FileModifyDate":"2020:01:01 00:00:00+00:00","Make":"x"},null,{"FileAccessDate":"y"}])");
  // The three file dates are set to empty text in each row, in place. They are added where they
  // were missing, and the null row becomes an object that holds just these three; other keys, such
  // as Make, are left alone.
  tags.RawTags.SetDateZero();
  EXPECT_EQ(stored(tags.RawTags),
            R"([{"FileAccessDate":"","FileInodeChangeDate":"","FileModifyDate":"","Make":"x"},)"
            R"({"FileAccessDate":"","FileInodeChangeDate":"","FileModifyDate":""},)"
            R"({"FileAccessDate":"","FileInodeChangeDate":"","FileModifyDate":""}])");
}

// ---------------------------------------------------------------------------------------------
// The EXIF and camera rows.

class CameraTest : public testdb::SchemaDBTest {
 protected:
  CameraTest() : SchemaDBTest("exif_camera_test") {}
  // Three assets with different hashes, which the tests address as ids 1 to 3. The insert leaves
  // the exif column out, so an asset shows the column's default until a test writes tags to it.
  Error Seed(dbx::Tx& tx) override {
    for (int i = 1; i <= 3; ++i) {
      auto r = tx.Exec(
          "INSERT INTO asset (user_id, year, month, day, ext_id, hash, device_id, "
          "create_time, upload_time) VALUES (1, 2020, 1, 2, 1, ?, 0, '', '')",
          "hash" + std::to_string(i));
      if (!r) return r.error();
    }
    return Error();
  }

  // Hands the step's error back to the caller, for the tests in which the failure itself is what
  // is checked.
  Error Run(const dbx::Step& step) { return db_->InQuery(step); }
  int64_t Count(const std::string& sql) {
    // Starts at -1, which COUNT cannot return, so a query that failed is not mistaken for an empty
    // table.
    int64_t n = -1;
    Must([&](const common::Context&, dbx::Tx& tx) { return tx.QueryRow(sql).Scan(n); });
    return n;
  }
  std::string Exif(int64_t assetID) {
    std::string s;
    Must([&](const common::Context&, dbx::Tx& tx) {
      return tx.QueryRow("SELECT exif FROM asset WHERE id = ?", assetID).Scan(s);
    });
    return s;
  }
  // InsertOrGetCameraMakeID in a step of its own.
  int64_t CameraID(const std::string& make, const std::string& model) {
    // Stays 0 if the step fails; the first use in MakesAreStoredOncePerExactPair checks that a
    // real id is above 0.
    int64_t id = 0;
    Must([&](const common::Context& ctx, dbx::Tx& tx) {
      auto r = exif::InsertOrGetCameraMakeID(tx, make, model);
      if (!r) return r.error();
      id = *r;
      return Error();
    });
    return id;
  }
  Error Link(int64_t assetID, int64_t makeID) {
    return Run([&](const common::Context& ctx, dbx::Tx& tx) {
      return exif::AssociateAssetWithCameraMake(tx, assetID, makeID);
    });
  }
};

TEST_F(CameraTest, MakesAreStoredOncePerExactPair) {
  const int64_t canon = CameraID("Canon", "EOS 5D");
  EXPECT_GT(canon, 0);
  EXPECT_EQ(CameraID("Canon", "EOS 5D"), canon);
  // Each pair differs from the first in one respect: the model, the case of the make, a trailing
  // blank, an empty model. None may be folded into the stored pair.
  const int64_t other[] = {CameraID("Canon", "EOS R"), CameraID("canon", "EOS 5D"),
                           CameraID("Canon ", "EOS 5D"), CameraID("Canon", "")};
  for (int64_t id : other) EXPECT_NE(id, canon);
  EXPECT_EQ(CameraID("Canon", ""), other[3]);  // the empty model is found again
  // The first pair and the four variants make 5. The repeated lookups added nothing, and a smaller
  // number would mean that two variants share a row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM camera_make"), 5);

  // create_time is the current time in UTC, as database time text.
  std::string created;
  Must([&](const common::Context&, dbx::Tx& tx) {
    return tx.QueryRow("SELECT create_time FROM camera_make WHERE id = ?", canon).Scan(created);
  });
  EXPECT_TRUE(created.ends_with("+00:00")) << created;
  auto parsed = common::ParseLayout(common::TimeFormatDBs[2], created);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  // The absolute difference is used, so that rounding in the stored text cannot matter in either
  // direction. A minute leaves room for a slow run.
  EXPECT_LT(std::chrono::abs(Time::Now().Sub(*parsed)), std::chrono::minutes(1));

  // AddCameraMake itself refuses a pair that exists.
  Error dup = Run([](const common::Context& ctx, dbx::Tx& tx) {
    return exif::AddCameraMake(tx, "Canon", "EOS 5D").error();
  });
  // The refusal comes from the table's own constraint, so a duplicate pair is stopped even when
  // the caller has not looked for it first.
  EXPECT_NE(dup.Text().find("UNIQUE constraint failed"), std::string::npos) << dup.Text();
}

TEST_F(CameraTest, LinksAndTheirRemoval) {
  const int64_t make = CameraID("Apple", "iPhone 12");
  ASSERT_TRUE(Link(1, make).IsNone());
  ASSERT_TRUE(Link(2, make).IsNone());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM camera_make"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_album_camera_make"), 2);

  // The same link a second time is an error and not silently accepted, so a caller must not link
  // an asset to its camera twice.
  Error twice = Link(1, make);
  EXPECT_NE(twice.Text().find("UNIQUE constraint failed"), std::string::npos) << twice.Text();

  Must([](const common::Context& ctx, dbx::Tx& tx) { return exif::DeAssociateAsset(tx, 1); });
  // Removal goes by asset: the link of asset 2 to the same camera must survive.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_album_camera_make WHERE asset_id = 1"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_album_camera_make WHERE asset_id = 2"), 1);
  Must([](const common::Context& ctx, dbx::Tx& tx) { return exif::DeAssociateAsset(tx, 2); });
  EXPECT_EQ(Count("SELECT COUNT(*) FROM camera_make"), 1);  // the camera stays
}

TEST_F(CameraTest, ExifColumn) {
  Tags tags = decode(R"([{"Comment":"a<b","Make":"X","ImageWidth":4032}])");
  Must([&](const common::Context& ctx, dbx::Tx& tx) {
    if (Error e = exif::InsertAssetEXIF(tx, 1, tags.RawTags); e.Failed()) return e;
    // Empty raw rows are stored as "[]", which keeps an asset that was read without result apart
    // from asset 3, which never had tags written and still holds an empty text.
    if (Error e = exif::InsertAssetEXIF(tx, 2, exif::RawTags{}); e.Failed()) return e;
    return exif::InsertAssetEXIF(tx, 999, tags.RawTags);  // no such asset: no error
  });
  // The column holds the same text that stored() gives: keys sorted, compact, '<' escaped.
  EXPECT_EQ(Exif(1), R"([{"Comment":"a\u003cb","ImageWidth":4032,"Make":"X"}])");
  EXPECT_EQ(Exif(2), "[]");
  EXPECT_EQ(Exif(3), "");  // stored without tags
  // Writing to id 999 changed no row and, as this count shows, created none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset"), 3);
}

// The upload's order: tags read before the step, rows written inside it.
TEST_F(CameraTest, RowsFromARealReading) {
  const fs::path jpg = dir_ / "cam.jpg";
  ASSERT_TRUE(
      cmd::Exec("vips", {"black", jpg.string(), "8", "8"}, std::chrono::minutes(1)).IsNone());
  ASSERT_TRUE(cmd::Exec(kExiftool,
                        {"-q", "-overwrite_original", "-Make=Canon", "-Model=EOS 5D",
                         "-DateTimeOriginal=2021:03:04 05:06:07", jpg.string()},
                        std::chrono::minutes(1))
                  .IsNone());
  // Done outside any database step, so that no step stays open while the external program runs.
  auto tags = exif::NewTags(jpg.string(), kExiftool, "jpg");
  ASSERT_TRUE(tags) << tags.error().Text();
  // One reading for two assets: the first pass adds the camera, the second finds it again by make
  // and model.
  for (int64_t asset : {1, 2}) {
    Must([&](const common::Context& ctx, dbx::Tx& tx) {
      if (Error e = exif::InsertAssetEXIF(tx, asset, tags->RawTags); e.Failed()) return e;
      auto make = exif::InsertOrGetCameraMakeID(tx, tags->GetMake(), tags->GetModel());
      if (!make) return make.error();
      return exif::AssociateAssetWithCameraMake(tx, asset, *make);
    });
  }
  EXPECT_EQ(Exif(1), stored(tags->RawTags));
  // One camera row and two links, so the second pass reused the row instead of adding its own.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM camera_make WHERE make = 'Canon' AND model = 'EOS 5D'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_album_camera_make"), 2);
}

}  // namespace
