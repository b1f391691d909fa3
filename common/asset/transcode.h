// Same-size transcoding of an image master into another image format, as a preview file.
//
// The image work is done by libvips, which the process must have started (VIPS_INIT) before
// the first call; libvips exceptions never leave this file.
//
// Thread safety: no state of its own; any number of calls may run at once (libvips is
// thread-safe). Two calls for the same preview file each write a private temporary file and
// rename it into place, so the preview is never seen half-written.
#pragma once

#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace dirod::asset {

// Makes `previewPath` from `masterPath` at the master's own size, without its metadata
// ("jpeg-thumbnail-data", "exif-data", "xmp-data", "iptc-data", "icc-profile-data" and every
// parsed "exif-..." tag removed; the file keeps only the small EXIF block that libvips writes
// itself: orientation, resolution and size).
//  - Both paths must have an image extension (ext::IsImageFile): else "master asset %s is not
//    image" / "preview asset %s is not image".
//  - A non-empty preview file that exists is kept: success, nothing done. An empty one (a
//    transcode that broke off) is removed first (a failed removal is logged at warning level
//    "remove truncated preview file %s: %s" and the work goes on). A look-up failure other than
//    absence is success with nothing written.
//  - The preview folder is created with its parents and `dirPerm`; its failure is returned.
//  - The master is loaded by libvips' generic loader (the format is found from the content);
//    a load failure is returned with libvips' text.
//  - A preview extension of exactly "jpg" is saved as JPEG, every other one as WebP, with
//    libvips' default options. The data goes to a temporary file in the preview folder (opened
//    without following links) that is forced to disk and renamed over `previewPath`; a failed
//    save is logged at debug level "error transcode %s -> %s: %s", the temporary file removed
//    and the failure returned.
// `ctx` is the caller's request context (the work is not cut short by it).
common::Error XcodeImage(const common::Context& ctx, const std::string& masterPath,
                         const std::string& previewPath, uint32_t dirPerm);

}  // namespace dirod::asset
