// Reading the metadata of one media file with exiftool.
//
// NewTags runs exiftool once on a file and decodes the JSON it writes into a Tags value
// (common/exif/tags.h): the typed rows the getters read and the whole output as RawTags. It
// keeps no state between readings and logs nothing.
//
// exiftool is slow work: call NewTags before a database step, never inside one, and hand the
// Tags to the step (the camera rows of common/exif/camera.h are written from them there).
//
// When a default Pool (common/exif/pool.h) for the same program is set, NewTags reads through
// one of its resident processes instead of starting exiftool, with the same results.
//
// Every run has a time limit (kExiftoolTimeLimit unless the caller names one) and ends with
// the caller's context: a run past either is killed, with its whole process group, and the
// reading fails with an error that says so.
//
// Thread safety: each reading works in a temporary folder of its own, so any number of
// readings may run at once from any threads. The Tags value returned belongs to the caller.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/exif/tags.h"

namespace dirod::exif {

// How long one exiftool run may take. exiftool reads only the metadata blocks of a file, which
// takes well under a second even for large videos; a run this long is stuck.
inline constexpr std::chrono::milliseconds kExiftoolTimeLimit = std::chrono::minutes(2);

// Reads `filename` with the program `exiftool` (a path, or a name looked up on PATH); `ext` is
// the file kind without a dot, or empty. exiftool is run without a shell as
//     exiftool -n -c '%.10f' -j -w <tmp>/output%c.json <filename>
// in a fresh folder "exif..." of the system's temporary directory, which is removed on every
// way out. Outcomes:
//   - the Tags value, with `extension` = ext and no creation time cached yet;
//   - the temporary folder cannot be made: that error;
//   - exiftool missing, failing or killed: "exiftool analysis <filename> got <output>: <cause>",
//     where the output is what exiftool printed (standard output and error together) and the
//     cause reads like "exit status 1"; past the time limit the cause is
//     "exiftool ran longer than <limit> and was killed: context deadline exceeded" (the error
//     Is common::ErrDeadlineExceeded); when `ctx` ended first, the context's error;
//   - exiftool wrote no JSON file: the file error;
//   - the JSON is no list of objects, or a known key holds a value of the wrong kind (a number
//     under "Model", text under "ImageWidth" ...): "<the whole JSON text>: <decoder's error>".
common::Result<Tags> NewTags(const common::Context& ctx, const std::string& filename,
                             const std::string& exiftool, const std::string& ext,
                             std::chrono::milliseconds timeLimit = kExiftoolTimeLimit);
// NewTags with a context that never ends and the default time limit.
common::Result<Tags> NewTags(const std::string& filename, const std::string& exiftool,
                             const std::string& ext);

// The decoding half of NewTags: exiftool's JSON text `content` into a Tags value for
// `filename` and `ext`, with NewTags' decoding failures. A number that is no finite 64-bit
// float (1e400) fails as well, since it could not be stored.
common::Result<Tags> DecodeTags(std::string_view content, const std::string& filename,
                                const std::string& ext);

}  // namespace dirod::exif
