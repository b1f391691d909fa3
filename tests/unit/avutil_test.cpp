/*
 * Checks how videos are probed, scaled and turned into stills and short clips, from plain
 * calculations up to real program runs. Tables of cases cover the scale numbers, the probe JSON
 * and the time limits. The Engine tests replace ffmpeg and ffprobe with shell scripts, some of
 * which log their arguments for readRuns to parse back. The AvutilMedia tests share one generated
 * clip and use the real tools, so both programs must be on the PATH, and one of them swaps in an
 * ffmpeg that hangs.
 */
#include "common/avutil/avutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/cmd/cmd.h"
#include "tests/unit/testutil.h"

using namespace dirod;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using testutil::ReadFile;

using testutil::TempDir;

// The temporary stream is closed at the end of its statement. The content is therefore on disk
// before chmod, and the script is no longer open for writing when a test starts it, which Linux
// would refuse.
void writeFile(const std::string& path, const std::string& content, bool exec = false) {
  std::ofstream(path, std::ios::binary) << content;
  if (exec) ::chmod(path.c_str(), 0755);
}

// Each run of a recording fake appends one line: its arguments separated by '|'.
std::vector<std::vector<std::string>> readRuns(const std::string& log) {
  std::vector<std::vector<std::string>> runs;
  std::istringstream in(ReadFile(log));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    std::string cur;
    for (char c : line) {
      // The bar ends an argument rather than separating two, so "a|b c||" gives "a", "b c" and an
      // empty third one. Text after the last bar is dropped, and an argument that itself holds a
      // bar or a line break cannot be recorded.
      if (c == '|') {
        args.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    runs.push_back(args);
  }
  return runs;
}

// A fake program that records its arguments and then runs `body`.
void writeRecorder(const std::string& path, const std::string& log, const std::string& body) {
  // The quoted "$@" keeps an argument with spaces in one piece, and the bare echo closes the line
  // of this run. The body comes last, so its last command sets the exit status. The log path is
  // put in single quotes and must not contain one itself.
  writeFile(path,
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '%s|' \"$a\"; done >> '" +
                log +
                "'\n"
                "echo >> '" +
                log + "'\n" + body,
            true);
}

// Looks only at the directory itself, not below it. The tests use it to show that no dot-named
// working file such as ".a_480_0.mp4" stays behind after a run.
std::vector<std::string> hiddenEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (!n.empty() && n[0] == '.') out.push_back(n);
  }
  return out;
}

// (width, height) of the first video stream, by the real ffprobe.
std::pair<int, int> videoSize(const std::string& path) {
  auto out = cmd::RunContext(common::Context::Background(), "ffprobe",
                             {"-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=width,height", "-of", "csv=p=0", path});
  if (!out) return {-1, -1};
  // The csv output with p=0 is just "480,270". A number that cannot be read stays -1, which no
  // expected size equals, so a broken file fails the comparison.
  int w = -1, h = -1;
  std::sscanf(out->c_str(), "%d,%d", &w, &h);
  return {w, h};
}

// One short test video for every test of this file.
class AvutilMedia : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, as encoding a clip for each test would be slow.
  // The picture is 640x360, and the sizes expected later are derived from that.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto r =
        cmd::RunContext(common::Context::Background(), "ffmpeg",
                        {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=24",
                         "-t", "2", "-pix_fmt", "yuv420p", *dir_ / "clip.mp4"});
    ASSERT_TRUE(r) << r.error().Text();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string clip() { return *dir_ / "clip.mp4"; }
  // Owned by the suite: created in SetUpTestSuite and deleted after the last test, so clip() may
  // only be called in between. Tests put their own output in a separate TempDir.
  static TempDir* dir_;
};
TempDir* AvutilMedia::dir_ = nullptr;

}  // namespace

TEST(CheckRotate, ScaleNumbersAndFilter) {
  const std::string kRot = "transpose=1,transpose=2";
  struct Case {
    const char* why;
    std::uint64_t w, h;
    bool withStream;
    avutil::MediaStream s;
    std::int64_t wantW, wantH;
    std::string wantRot;
  };
  auto st = [](std::uint64_t w, std::uint64_t h, std::string rot) {
    return avutil::MediaStream{w, h, {std::move(rot)}};
  };
  // The requested width applies to the picture as it is shown, and the two numbers swap when that
  // is portrait. A 1920x1080 stream with "90" is shown upright, so 480 by 0 becomes -2 by 480;
  // with "180" it stays landscape and keeps 480 by -2. A zero side turns into -2, which lets
  // ffmpeg derive it from the aspect ratio as an even number.
  const Case cases[] = {
      {"no stream: request order, free side -2", 480, 0, false, {}, 480, -2, ""},
      {"0x0: both free", 0, 0, false, {}, -2, -2, ""},
      {"portrait stream without rotate swaps", 480, 0, true, st(1080, 1920, ""), -2, 480, ""},
      {"landscape stream without rotate keeps", 480, 0, true, st(1920, 1080, ""), 480, -2, ""},
      {"90 on landscape swaps", 480, 0, true, st(1920, 1080, "90"), -2, 480, kRot},
      {"270 on landscape swaps", 480, 0, true, st(1920, 1080, "270"), -2, 480, kRot},
      {"90 on portrait keeps", 480, 0, true, st(1080, 1920, "90"), 480, -2, kRot},
      {"180 on landscape keeps", 480, 0, true, st(1920, 1080, "180"), 480, -2, kRot},
      {"180 on portrait swaps", 480, 0, true, st(1080, 1920, "180"), -2, 480, kRot},
      {"-90 is no rotation", 480, 0, true, st(1080, 1920, "-90"), -2, 480, ""},
      {"90.0 is no rotation", 480, 0, true, st(1920, 1080, "90.0"), 480, -2, ""},
      {"square never swaps, 90", 480, 0, true, st(1000, 1000, "90"), 480, -2, kRot},
      {"square never swaps, none", 480, 0, true, st(1000, 1000, ""), 480, -2, ""},
      {"both sides given, swapped", 320, 240, true, st(1080, 1920, ""), 240, 320, ""},
  };
  for (const auto& c : cases) {
    // A null pointer means that nothing is known about the stream, and the request then keeps its
    // order.
    auto r = avutil::checkRotate(c.w, c.h, c.withStream ? &c.s : nullptr);
    EXPECT_EQ(r.width, c.wantW) << c.why;
    EXPECT_EQ(r.height, c.wantH) << c.why;
    EXPECT_EQ(r.rotateFilter, c.wantRot) << c.why;
  }
  auto sr = avutil::checkRotate(480, 0, nullptr);
  EXPECT_EQ(avutil::VideoFilter(sr), "scale=480:-2");
  avutil::MediaStream rotated = st(1920, 1080, "90");
  // The rotation is joined to the scale by a comma and a space; without one, as in the check
  // above, no separator may be left at the end.
  EXPECT_EQ(avutil::VideoFilter(avutil::checkRotate(480, 0, &rotated)),
            "scale=-2:480, transpose=1,transpose=2");
}

// The dot goes behind the last slash, or to the front if there is none. The working file thus lies
// in the same directory as the clip, and so on the same file system.
TEST(HiddenClipPath, DotBeforeFileName) {
  EXPECT_EQ(avutil::HiddenClipPath("/p/2021/03/07/a_480_0.mp4"), "/p/2021/03/07/.a_480_0.mp4");
  EXPECT_EQ(avutil::HiddenClipPath("/a.mp4"), "/.a.mp4");
  EXPECT_EQ(avutil::HiddenClipPath("a.mp4"), ".a.mp4");
}

TEST(DecodeProbeInfo, Shapes) {
  struct Case {
    const char* why;
    std::string json;
    bool wantErr;
    std::size_t streams;
    std::uint64_t w, h;  // of the first stream
    std::string rotate;
  };
  // Decoding returns what it could read along with the error. A width of -1 is reported as a
  // failure and left at 0, while the height 4 and the rotation "180" of the same stream are kept.
  // Missing fields are no error and stay zero or empty.
  const Case cases[] = {
      {"full stream", R"({"streams":[{"width":1920,"height":1080,"tags":{"rotate":"90"}}]})", false,
       1, 1920, 1080, "90"},
      {"no video stream", R"({"programs":[],"streams":[]})", false, 0, 0, 0, ""},
      {"ffprobe prints an empty object for a file without streams", "{}", false, 0, 0, 0, ""},
      {"stream without size or tags", R"({"streams":[{}]})", false, 1, 0, 0, ""},
      {"unknown keys are ignored",
       R"({"streams":[{"width":2,"height":4,"codec":"h264","tags":{"x":1}}],"format":{}})", false,
       1, 2, 4, ""},
      {"negative width fails, the rest is kept",
       R"({"streams":[{"width":-1,"height":4,"tags":{"rotate":"180"}}]})", true, 1, 0, 4, "180"},
      {"fractional height fails", R"({"streams":[{"width":2,"height":1.5}]})", true, 1, 2, 0, ""},
      {"numeric rotate fails", R"({"streams":[{"width":2,"height":4,"tags":{"rotate":90}}]})", true,
       1, 2, 4, ""},
      {"streams not a list", R"({"streams":{}})", true, 0, 0, 0, ""},
      {"not JSON", "Invalid data found", true, 0, 0, 0, ""},
      {"not an object", "[1]", true, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto [info, err] = avutil::DecodeProbeInfo(c.json);
    EXPECT_EQ(err.Failed(), c.wantErr) << c.why << ": " << err.Text();
    // Fatal, because the checks below index the first stream. Rows that expect no stream skip
    // them.
    ASSERT_EQ(info.Streams.size(), c.streams) << c.why;
    if (c.streams == 0) continue;
    EXPECT_EQ(info.Streams[0].Width, c.w) << c.why;
    EXPECT_EQ(info.Streams[0].Height, c.h) << c.why;
    EXPECT_EQ(info.Streams[0].Tags.Rotate, c.rotate) << c.why;
  }
}

TEST(EngineLimits, ClipLimitScalesWithDuration) {
  avutil::EngineLimits l;
  EXPECT_EQ(l.ClipLimit(0), avutil::kClipTimeLimitBase);
  EXPECT_EQ(l.ClipLimit(60), avutil::kClipTimeLimitBase + 60 * avutil::kClipTimeLimitPerSecond);
  // A negative duration stands for an unknown one and has a limit of its own; it is not put into
  // the formula, where it would give less than the base.
  EXPECT_EQ(l.ClipLimit(-1), avutil::kClipTimeLimitUnknown);
}

// The exact command lines, through recording fakes.
TEST(Engine, CommandLines) {
  TempDir d;
  const std::string probeLog = d / "probe.log", xcodeLog = d / "xcode.log";
  // The fake reports a landscape stream turned by 90, so both ffmpeg runs below must show the
  // swapped scale: a request for 640 by 0 becomes "scale=-2:640".
  writeRecorder(
      d / "ffprobe", probeLog,
      "echo '{\"streams\":[{\"width\":1920,\"height\":1080,\"tags\":{\"rotate\":\"90\"}}],"
      "\"format\":{\"duration\":\"3.5\"}}'\n");
  // Writes something to its last argument, as ffmpeg would.
  writeRecorder(d / "ffmpeg", xcodeLog, "for last; do :; done\necho data > \"$last\"\n");
  auto engine = avutil::DefaultEngine(d / "ffmpeg", d / "ffprobe");

  auto [info, err] = engine->ProbeVideoInfo("/m/a b.mov");
  ASSERT_TRUE(err.IsNone()) << err.Text();
  ASSERT_EQ(info.Streams.size(), 1u);
  EXPECT_EQ(info.Streams[0].Tags.Rotate, "90");
  auto runs = readRuns(probeLog);
  ASSERT_EQ(runs.size(), 1u);
  // The path with a space arrives as a single argument, which shows that the command is not split
  // up as a shell line.
  EXPECT_EQ(runs[0], (std::vector<std::string>{
                         "-v", "quiet", "-select_streams", "v:0", "-show_entries",
                         "stream=width,height:stream_tags=rotate", "-of", "json", "/m/a b.mov"}));

  // Refers into info, and its address is handed to both calls below, so info has to stay alive and
  // unchanged until they return.
  const auto& s = info.Streams[0];
  const std::string still = d / "a_640_0.webp";
  ASSERT_TRUE(engine->XcodeVideoToImage("/m/a.mov", still, 640, 0, &s).IsNone());
  const std::string clip = d / "a_480_0.mp4";
  ASSERT_TRUE(engine->XcodeVideoToVideo(common::Context::Background(), "/m/a.mov", clip, 480, 0, &s)
                  .IsNone());
  auto xr = readRuns(xcodeLog);
  ASSERT_EQ(xr.size(), 2u);
  EXPECT_EQ(xr[0], (std::vector<std::string>{"-i", "/m/a.mov", "-y", "-an", "-vframes", "1", "-vf",
                                             "scale=-2:640, transpose=1,transpose=2", still}));
  // The still is written straight to its final path, but the last argument here is the hidden
  // name. That the clip can be read under its final name below shows it was moved there after the
  // run.
  EXPECT_EQ(xr[1],
            (std::vector<std::string>{
                "-i", "/m/a.mov", "-y", "-threads", "1", "-r", "24", "-max_muxing_queue_size",
                "99999", "-vf", "scale=-2:480, transpose=1,transpose=2", d / ".a_480_0.mp4"}));
  EXPECT_EQ(ReadFile(still), "data\n");
  EXPECT_EQ(ReadFile(clip), "data\n");
  EXPECT_TRUE(hiddenEntries(d.path()).empty());
}

TEST(Engine, FailuresCarryCommandLineAndOutput) {
  TempDir d;
  writeFile(d / "ffprobe", "#!/bin/sh\necho broken file >&2\nexit 1\n", true);
  // This fake leaves half a file at its output path before it fails, so there is something to
  // clean up.
  writeFile(d / "ffmpeg",
            "#!/bin/sh\nfor last; do :; done\necho half > \"$last\"\n"
            "echo no encoder >&2\nexit 1\n",
            true);
  auto engine = avutil::DefaultEngine(d / "ffmpeg", d / "ffprobe");
  auto [info, err] = engine->ProbeVideoInfo("/m/x.mp4");
  ASSERT_FALSE(err.IsNone());
  EXPECT_TRUE(info.Streams.empty());
  // The slash binds tighter than the plus, so this is the full path of the fake followed by its
  // first arguments, as they appear in the error text.
  EXPECT_NE(err.Text().find(d / "ffprobe" + " -v quiet"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("broken file"), std::string::npos) << err.Text();

  const std::string clip = d / "x_480_0.mp4";
  // An earlier clip lies at the target path, so a failed run that overwrote or removed it would be
  // noticed.
  writeFile(clip, "old");
  common::Error e =
      engine->XcodeVideoToVideo(common::Context::Background(), "/m/x.mp4", clip, 480, 0, nullptr);
  ASSERT_FALSE(e.IsNone());
  EXPECT_NE(e.Text().find("no encoder"), std::string::npos) << e.Text();
  EXPECT_EQ(ReadFile(clip), "old");  // untouched
  EXPECT_TRUE(hiddenEntries(d.path()).empty());
}

TEST_F(AvutilMedia, RealToolsProbeStillAndClip) {
  TempDir out;
  auto engine = avutil::DefaultEngine("ffmpeg", "ffprobe");
  auto [info, err] = engine->ProbeVideoInfo(clip());
  ASSERT_TRUE(err.IsNone()) << err.Text();
  ASSERT_EQ(info.Streams.size(), 1u);
  EXPECT_EQ(info.Streams[0].Width, 640u);
  EXPECT_EQ(info.Streams[0].Height, 360u);

  const std::string still = out / "clip_320_0.jpg";
  ASSERT_TRUE(engine->XcodeVideoToImage(clip(), still, 320, 0, &info.Streams[0]).IsNone());
  // The stream is landscape, so 320 is the width and the height follows from the ratio: 320 * 360
  // / 640 = 180. For the clip below, 480 * 360 / 640 = 270.
  EXPECT_EQ(videoSize(still), std::make_pair(320, 180));

  const std::string mp4 = out / "clip_480_0.mp4";
  common::Error e = engine->XcodeVideoToVideo(common::Context::Background(), clip(), mp4, 480, 0,
                                              &info.Streams[0]);
  ASSERT_TRUE(e.IsNone()) << e.Text();
  EXPECT_EQ(videoSize(mp4), std::make_pair(480, 270));
  EXPECT_TRUE(hiddenEntries(out.path()).empty());

  // A file ffprobe finds no video stream in: an empty list and no error.
  const std::string audio = out / "tone.m4a";
  ASSERT_TRUE(cmd::RunContext(common::Context::Background(), "ffmpeg",
                              {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.2", audio}));
  auto [ainfo, aerr] = engine->ProbeVideoInfo(audio);
  EXPECT_TRUE(aerr.IsNone()) << aerr.Text();
  EXPECT_TRUE(ainfo.Streams.empty());
}

// A clip run stops when the caller's context ends, and when its deadline passes.
TEST_F(AvutilMedia, HangingClipIsKilled) {
  const char* fakes = std::getenv("DIROD_FAKES_DIR");
  const std::string hang = fakes ? std::string(fakes) + "/ffmpeg_hang" : "tests/fakes/ffmpeg_hang";
  // Without this check a wrong path would let the test pass for the wrong reason, since starting a
  // program that does not exist fails as well.
  ASSERT_TRUE(fs::exists(hang)) << hang;
  TempDir out;
  const std::string master = out / "hang.mp4";
  fs::copy_file(clip(), master);

  {  // cancelled by the caller
    auto engine = avutil::DefaultEngine(hang, "ffprobe");
    const std::string preview = out / "hang_480_0.mp4";
    writeFile(preview, "old");
    auto [ctx, cancelCtx] = common::Context::WithCancel(common::Context::Background());
    // A lambda cannot capture a structured binding before C++20, so the cancel function is copied
    // into a plain variable for the thread.
    common::CancelFunc cancel = cancelCtx;
    // The cancel has to come from another thread, because the call below blocks this one until the
    // program has ended.
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    common::Error e = engine->XcodeVideoToVideo(ctx, master, preview, 480, 0, nullptr);
    canceller.join();
    EXPECT_FALSE(e.IsNone());
    // The cancel comes after 0.3 s. The wide margin allows for a slow machine and still tells a
    // killed program from one that was waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_EQ(ReadFile(preview), "old");
    EXPECT_TRUE(hiddenEntries(out.path()).empty());
  }
  {  // deadline: 1 s + 0 s per second of video
    // With nothing added per second, the clip limit is one second whatever the length of the
    // video: 1 s + 2 * 0 ms for the 2 s master. Stills have a limit of their own, which needs
    // lowering too.
    avutil::EngineLimits limits;
    limits.clipBase = 1s;
    limits.clipPerSecond = 0ms;
    limits.still = 1s;
    auto engine = avutil::DefaultEngine(hang, "ffprobe", limits);
    auto t0 = std::chrono::steady_clock::now();
    common::Error e = engine->XcodeVideoToVideo(common::Context::Background(), master,
                                                out / "hang_240_0.mp4", 240, 0, nullptr);
    EXPECT_FALSE(e.IsNone());
    // The context is never cancelled here, so the word "killed" shows that the time limit ended
    // the run and not some other failure.
    EXPECT_NE(e.Text().find("killed"), std::string::npos) << e.Text();
    e = engine->XcodeVideoToImage(master, out / "hang_75_0.jpg", 75, 0, nullptr);
    EXPECT_FALSE(e.IsNone());
    // Covers both runs, the clip and the still, each of which should stop after about one second.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_FALSE(fs::exists(out / "hang_240_0.mp4"));
    EXPECT_TRUE(hiddenEntries(out.path()).empty());
  }
}
