// Steps shared by the runner's files; not part of the package's face.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/types/asset.h"

namespace dirod::preview {

// The file test before every write. A file that cannot be examined (missing included) makes the
// folder with its missing parents (`folderPerm`) and gives false with that creation's error; a
// file of a size other than 0 gives true; an empty file is removed and gives false (a failed
// removal is logged as "remove truncated file %s: %s" and returned).
common::Result<bool> checkFile(const std::string& folder, const std::string& file,
                               std::uint32_t folderPerm);

// A private hidden name in the folder of `finalPath` that keeps its extension:
// DIR/.<name without extension>.tmp-<12 random characters>.<extension>.
std::string tempNameFor(const std::string& finalPath);

// Runs `make` with a fresh temporary name (tempNameFor) and, when it succeeds and left a
// non-empty file there, flushes that file to disk and renames it to `finalPath`. On any failure
// the temporary file is removed and `finalPath` is untouched.
common::Error writeThroughTemp(const std::string& finalPath,
                               const std::function<common::Error(const std::string& tmp)>& make);

// Go's %v of a job, for log lines: {W H master folder prefix genVideo isWebp stream tags}.
std::string describeRequest(const types::PreviewRequest& req);

}  // namespace dirod::preview
