// The pieces of one exiftool reading shared by the one-shot run (exiftool.cpp) and the
// resident processes (pool.cpp): the temporary folder, the arguments, the failure texts.
// Internal to package exif.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/exif/tags.h"

namespace dirod::exif::detail {

// A fresh folder "<tmp>/exifXXXXXX" (mode 0700), or "mkdir <template>: <reason>".
common::Result<std::string> MakeTempDir();

// Removes a folder and everything in it when the scope ends.
class RemoveAllOnExit {
 public:
  explicit RemoveAllOnExit(std::string dir) : dir_(std::move(dir)) {}
  RemoveAllOnExit(const RemoveAllOnExit&) = delete;
  RemoveAllOnExit& operator=(const RemoveAllOnExit&) = delete;
  ~RemoveAllOnExit();

 private:
  std::string dir_;
};

// The whole content of a file, or "open|read PATH: reason".
common::Result<std::string> ReadWholeFile(const std::string& path);

// exiftool's arguments for one reading: -n -c '%.10f' -j -w <output>%c.json <filename>, where
// `output` is "<folder>/output".
std::vector<std::string> Arguments(const std::string& output, const std::string& filename);

// "exiftool analysis <filename> got <output>: <cause>".
common::Error AnalysisFailure(const std::string& filename, std::string_view output,
                              const common::Error& cause);

// The cause of a run given up at its limit: "exiftool ran longer than <limit> and was killed:
// context deadline exceeded" (Is common::ErrDeadlineExceeded).
common::Error PastLimit(std::chrono::milliseconds limit);

// One reading by a process of its own, exiftool's arguments as its argument vector.
common::Result<Tags> OneShot(const common::Context& ctx, const std::string& filename,
                             const std::string& exiftool, const std::string& ext,
                             std::chrono::milliseconds timeLimit);

}  // namespace dirod::exif::detail
