// The video tools behind one interface: ffprobe tells the size and rotation of a video's first
// video stream; ffmpeg (or avconv) makes a still image or a short re-encoded clip of a master at
// a preview size.
//
// The daemon builds one Engine at start-up (DefaultEngine) from the program paths it found and
// hands it to the preview runner. Every run goes through the command runner (common/cmd): no
// shell, output captured, and a time limit after which the program is killed and the call fails:
//   probe         EngineLimits::probe (kProbeTimeLimit)
//   still image   EngineLimits::still (kStillTimeLimit)
//   clip          EngineLimits::clipBase + EngineLimits::clipPerSecond x the video's duration
//                 (read with a second, short ffprobe run); EngineLimits::clipUnknown when the
//                 duration cannot be read
// A run that the system refuses for lack of memory (common::ErrNoMemory) is tried again one
// second later, up to ten runs (common::RetryIfKnownError); every failed run is logged there
// as a warning.
//
// Outputs: the preview path's extension alone tells ffmpeg what to write. A clip is written to
// the hidden name "." + file name in the preview's folder and renamed into place when complete;
// on every way out the hidden file is removed. A still image is written straight to the given
// path (the preview runner passes a private temporary name of its own).
//
// Thread safety: an Engine holds only constant paths and limits; any number of calls may run at
// once from any threads, each with its own process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace dirod::avutil {

struct MediaTags {
  std::string Rotate;  // "rotate"
};

// One video stream as ffprobe reports it; absent keys leave 0 and "".
struct MediaStream {
  std::uint64_t Width = 0;   // "width"
  std::uint64_t Height = 0;  // "height"
  MediaTags Tags;            // "tags"
};

struct VideoProbeInfo {
  std::vector<MediaStream> Streams;  // "streams"; at most the first video stream
};

// Reads ffprobe's JSON output. Other keys are ignored. A value of the wrong kind (a negative or
// fractional size, a rotate tag that is not text, a stream that is not an object) or text that
// is not a JSON object gives an error together with what could be filled.
std::pair<VideoProbeInfo, common::Error> DecodeProbeInfo(std::string_view json);

// The scale numbers and the rotation filter for a request of width x height (0 = free) and the
// probed stream (may be null): a 0 side becomes -2; with a stream whose Rotate is "90" or "270"
// the numbers are swapped when the stream is wider than high, with any other Rotate (also "180")
// when it is higher than wide; "90", "180" and "270" add the filter "transpose=1,transpose=2".
struct ScaleRotate {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string rotateFilter;  // "" for none
};
ScaleRotate checkRotate(std::uint64_t width, std::uint64_t height, const MediaStream* stream);

// "scale=W:H", followed by ", " and the rotation filter when there is one.
std::string VideoFilter(const ScaleRotate& sr);

// The hidden output of a clip: PREVIEW's folder joined with "." and PREVIEW's file name.
std::string HiddenClipPath(const std::string& previewPath);

inline constexpr std::chrono::milliseconds kProbeTimeLimit = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kStillTimeLimit = std::chrono::seconds(120);
inline constexpr std::chrono::milliseconds kClipTimeLimitBase = std::chrono::minutes(5);
// Allowed encoding time per second of video: a slow home server at one thread.
inline constexpr std::chrono::milliseconds kClipTimeLimitPerSecond = std::chrono::seconds(4);
inline constexpr std::chrono::milliseconds kClipTimeLimitUnknown = std::chrono::hours(1);

struct EngineLimits {
  std::chrono::milliseconds probe = kProbeTimeLimit;
  std::chrono::milliseconds still = kStillTimeLimit;
  std::chrono::milliseconds clipBase = kClipTimeLimitBase;
  std::chrono::milliseconds clipPerSecond = kClipTimeLimitPerSecond;
  std::chrono::milliseconds clipUnknown = kClipTimeLimitUnknown;

  // The limit of a clip of a video lasting `seconds` (negative: unknown).
  std::chrono::milliseconds ClipLimit(double seconds) const;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Runs ffprobe -v quiet -select_streams v:0 -show_entries
  // stream=width,height:stream_tags=rotate -of json PATH. A failed run gives an empty record
  // and the run's error; otherwise the decoded record together with the decoding error, if any.
  // No video stream: an empty Streams list and no error.
  virtual std::pair<VideoProbeInfo, common::Error> ProbeVideoInfo(const std::string& path) = 0;

  // Writes the first frame of `master`, scaled, to `preview` (replacing it):
  //   ffmpeg -i MASTER -y -an -vframes 1 -vf FILTER PREVIEW
  // The run cannot be cancelled; its time limit bounds it. Nothing is removed after a failure.
  virtual common::Error XcodeVideoToImage(const std::string& master, const std::string& preview,
                                          std::uint64_t width, std::uint64_t height,
                                          const MediaStream* stream) = 0;

  // Writes a re-encoded clip of `master` to `preview` (replacing it), through the hidden name:
  //   ffmpeg -i MASTER -y -threads 1 -r 24 -max_muxing_queue_size 99999 -vf FILTER .PREVIEW
  // then renames the hidden file to `preview`. Ending `ctx` kills the run. On failure the
  // preview path is untouched and no hidden file is left.
  virtual common::Error XcodeVideoToVideo(const common::Context& ctx, const std::string& master,
                                          const std::string& preview, std::uint64_t width,
                                          std::uint64_t height, const MediaStream* stream) = 0;
};

// The engine over the given transcoding program (ffmpeg or avconv) and ffprobe.
std::shared_ptr<Engine> DefaultEngine(std::string transcodeApp, std::string probeApp,
                                      EngineLimits limits = {});

}  // namespace dirod::avutil
