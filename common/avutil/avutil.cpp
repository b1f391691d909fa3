/*
 * Runs a probe and a transcoding program to measure videos and to make stills and clips, and
 * decodes the probe's JSON into stream records. A record from ProbeVideoInfo can be handed to the
 * two Xcode calls, where checkRotate and VideoFilter combine it with the requested size into the
 * filter text. Decoding goes on after a bad value and reports the first error beside what it could
 * fill. A clip takes more steps than a still: its duration is read to set the time limit, and the
 * finished file is renamed into place.
 */
#include "common/avutil/avutil.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/cmd/cmd.h"
#include "common/dirs.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "common/retry.h"
#include "common/scope.h"

namespace dirod::avutil {
namespace {

// Reads an unsigned size; a missing or null value leaves `out` alone.
common::Error readSize(const nlohmann::json& obj, const char* key, std::uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // The parser stores non-negative whole numbers as unsigned; the second test also admits a signed
  // value that is not negative. So 1920 passes, while -1, 1920.0 and the text "1920" are refused.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    return common::Errorf("json: cannot unmarshal %s into field MediaStream.%s of type uint64",
                          it->dump(), key);
  }
  out = it->get<std::uint64_t>();
  return {};
}

// Works through the other fields after one has failed, so a bad value costs only itself:
// {"width":-1,"height":720} leaves Width 0, sets Height to 720 and returns the error about width.
// A null stream counts as an empty one.
common::Error decodeStream(const nlohmann::json& s, MediaStream& out) {
  if (s.is_null()) return {};
  if (!s.is_object()) {
    return common::Errorf("json: cannot unmarshal %s into Go value of type avutil.MediaStream",
                          s.type_name());
  }
  common::Error first;
  auto keep = [&](common::Error e) {
    if (e.Failed() && first.IsNone()) first = std::move(e);
  };
  keep(readSize(s, "width", out.Width));
  keep(readSize(s, "height", out.Height));
  if (auto t = s.find("tags"); t != s.end() && !t->is_null()) {
    if (!t->is_object()) {
      keep(common::Errorf("json: cannot unmarshal %s into field MediaStream.tags", t->type_name()));
    } else if (auto r = t->find("rotate"); r != t->end() && !r->is_null()) {
      if (r->is_string()) {
        out.Tags.Rotate = r->get<std::string>();
      } else {
        keep(common::Errorf("json: cannot unmarshal %s into field MediaTags.rotate of type string",
                            r->type_name()));
      }
    }
  }
  return first;
}

// The video's duration in seconds from ffprobe's format record; negative when unknown.
double probeDuration(const std::string& probeApp, const std::string& path,
                     std::chrono::milliseconds limit) {
  auto out = cmd::RunContext(
      common::Context::Background(), probeApp,
      {"-v", "quiet", "-show_entries", "format=duration", "-of", "json", path}, limit);
  if (!out) {
    logger::Std().Debugf("read duration of %s: %s", path, out.error().Text());
    return -1;
  }
  try {
    auto j = nlohmann::json::parse(*out);
    const auto& d = j.at("format").at("duration");
    // The duration may be text or a number: "12.5" and 12.5 both give 12.5. stod throws on text
    // such as "N/A", which ends in the catch below, as a missing key does. It accepts "inf" and
    // "nan", which the next test turns into unknown.
    double secs = d.is_string() ? std::stod(d.get<std::string>()) : d.get<double>();
    return std::isfinite(secs) && secs >= 0 ? secs : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

class ffmpeg final : public Engine {
 public:
  ffmpeg(std::string transcodeApp, std::string probeApp, EngineLimits limits)
      : transcodeApp_(std::move(transcodeApp)), probeApp_(std::move(probeApp)), limits_(limits) {}

  // The retry covers only the program run. Decoding comes after it, so output that cannot be
  // decoded is reported at once and causes no further run.
  std::pair<VideoProbeInfo, common::Error> ProbeVideoInfo(const std::string& path) override {
    const std::string logText = fmt::sprintf("while probe video %s", path);
    std::string output;
    auto ran = common::RetryIfKnownError(logText, [&]() -> common::Error {
      auto r = cmd::RunContext(common::Context::Background(), probeApp_,
                               {"-v", "quiet", "-select_streams", "v:0", "-show_entries",
                                "stream=width,height:stream_tags=rotate", "-of", "json", path},
                               limits_.probe);
      if (!r) return r.error();
      output = std::move(*r);
      return {};
    });
    if (!ran) return {VideoProbeInfo{}, ran.error()};
    return DecodeProbeInfo(output);
  }

  common::Error XcodeVideoToImage(const std::string& master, const std::string& preview,
                                  std::uint64_t width, std::uint64_t height,
                                  const MediaStream* stream) override {
    const ScaleRotate sr = checkRotate(width, height, stream);
    const std::string vf = VideoFilter(sr);
    logger::Std().Infof("generate video's image preview %s - %s", preview, vf);
    const std::vector<std::string> args = {"-i", master, "-y", "-an",  "-vframes",
                                           "1",  "-vf",  vf,   preview};
    const std::string logText = fmt::sprintf("while generating %s for video %s with size %dx%d", vf,
                                             preview, sr.width, sr.height);
    auto ran = common::RetryIfKnownError(
        logText, [&] { return cmd::Exec(transcodeApp_, args, limits_.still); });
    return ran.error();
  }

  common::Error XcodeVideoToVideo(const common::Context& ctx, const std::string& master,
                                  const std::string& preview, std::uint64_t width,
                                  std::uint64_t height, const MediaStream* stream) override {
    const ScaleRotate sr = checkRotate(width, height, stream);
    const std::string vf = VideoFilter(sr);
    // The hidden name keeps the preview's extension, by which the transcoder picks the format, and
    // its folder, so the final rename stays within one directory. It is declared before the
    // cleanup, which refers to it and must run before it is destroyed.
    const std::string hidden = HiddenClipPath(preview);
    // Whatever a failed or cancelled run left under the hidden name goes; after the rename
    // there is nothing left to remove.
    common::ScopeExit cleanup([&hidden] { removeAll(hidden); });

    logger::Std().Infof("generate video preview %s - %s", preview, vf);
    const std::string logText = fmt::sprintf("while generating %s for video %s with size %dx%d", vf,
                                             preview, sr.width, sr.height);
    // Worked out once, before the retries, and then granted in full to each try.
    const auto limit = limits_.ClipLimit(probeDuration(probeApp_, master, limits_.probe));
    const std::vector<std::string> args = {"-i",    master, "-y", "-threads",
                                           "1",     "-r",   "24", "-max_muxing_queue_size",
                                           "99999", "-vf",  vf,   hidden};
    auto ran = common::RetryIfKnownError(logText, [&]() -> common::Error {
      return cmd::RunContext(ctx, transcodeApp_, args, limit).error();
    });
    if (!ran) return ran.error();
    if (std::rename(hidden.c_str(), preview.c_str()) != 0) {
      return common::SysError("rename", hidden + " " + preview, errno);
    }
    return {};
  }

 private:
  // Constant after construction.
  const std::string transcodeApp_;
  const std::string probeApp_;
  const EngineLimits limits_;
};

}  // namespace

std::pair<VideoProbeInfo, common::Error> DecodeProbeInfo(std::string_view text) {
  VideoProbeInfo info;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return {info, common::Errorf("decode probe output: %s", e.what())};
  }
  if (j.is_null()) return {info, {}};
  if (!j.is_object()) {
    return {info, common::Errorf("json: cannot unmarshal %s into Go value of type "
                                 "avutil.VideoProbeInfo",
                                 j.type_name())};
  }
  auto s = j.find("streams");
  if (s == j.end() || s->is_null()) return {info, {}};
  if (!s->is_array()) {
    return {info, common::Errorf("json: cannot unmarshal %s into field VideoProbeInfo.streams",
                                 s->type_name())};
  }
  common::Error first;
  for (const auto& item : *s) {
    MediaStream ms;
    common::Error e = decodeStream(item, ms);
    if (e.Failed() && first.IsNone()) first = e;
    // Added even when it failed to decode, so positions in Streams match those in the JSON array.
    info.Streams.push_back(std::move(ms));
  }
  return {info, first};
}

// Example: a request of 320x240 for a 1920x1080 stream with Rotate "90" gives 240 and 320, because
// the stream is wider than high; without a rotation the same stream leaves 320 and 240. Equal
// sides never swap, as the comparisons are strict.
ScaleRotate checkRotate(std::uint64_t width, std::uint64_t height, const MediaStream* stream) {
  ScaleRotate r;
  // ffmpeg reads -2 as a side to derive from the other one, keeping the aspect ratio and an even
  // number. It is put in before the swap, so a free side moves along: 320x0 swapped becomes -2 and
  // 320.
  r.width = width == 0 ? -2 : static_cast<std::int64_t>(width);
  r.height = height == 0 ? -2 : static_cast<std::int64_t>(height);
  if (stream == nullptr) return r;
  const std::string& rot = stream->Tags.Rotate;
  bool swap = false;
  if (rot == "90" || rot == "270") {
    swap = stream->Width > stream->Height;
    r.rotateFilter = "transpose=1,transpose=2";
  } else if (rot == "180") {
    swap = stream->Width < stream->Height;
    r.rotateFilter = "transpose=1,transpose=2";
  } else {
    swap = stream->Width < stream->Height;
  }
  if (swap) std::swap(r.width, r.height);
  return r;
}

// For 240 and -2 with a rotation the text is "scale=240:-2, transpose=1,transpose=2"; the comma
// chains the filters, so scaling comes first.
std::string VideoFilter(const ScaleRotate& sr) {
  std::string vf = fmt::format("scale={}:{}", sr.width, sr.height);
  if (!sr.rotateFilter.empty()) vf += ", " + sr.rotateFilter;
  return vf;
}

std::string HiddenClipPath(const std::string& previewPath) {
  std::string_view p = previewPath;
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return "." + previewPath;
  // A slash at position 0 would leave an empty folder, hence the explicit "/": "/b.mp4" splits
  // into "/" and ".b.mp4", and "/a/b.mp4" into "/a" and ".b.mp4".
  std::string_view dir = slash == 0 ? std::string_view("/") : p.substr(0, slash);
  return common::PathJoin(dir, "." + std::string(p.substr(slash + 1)));
}

std::chrono::milliseconds EngineLimits::ClipLimit(double seconds) const {
  // Written as a negation so that NaN, for which the comparison is false, also counts as unknown.
  if (!(seconds >= 0)) return clipUnknown;
  seconds = std::min(seconds, 1e6);  // keeps the product finite
  // With the default limits a video of 90 s gets 300000 ms + 4000 ms x 90 = 660000 ms, or 11
  // minutes.
  auto extra = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double, std::milli>(clipPerSecond.count() * seconds));
  return clipBase + extra;
}

std::shared_ptr<Engine> DefaultEngine(std::string transcodeApp, std::string probeApp,
                                      EngineLimits limits) {
  // Neither path is tried here; a wrong one shows up as a failed run later.
  return std::make_shared<ffmpeg>(std::move(transcodeApp), std::move(probeApp), limits);
}

}  // namespace dirod::avutil
