// Helpers shared by the scan routes (scan.cpp) and the import of scanned files
// (scan_import.cpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"

namespace dirod::handler {

// How often the scan and import tasks write a progress line.
inline constexpr std::chrono::seconds kScanProgressEvery{60};

// "2006-01-02T15:04:05Z" of the time in its own zone (not converted), as the scan lines write it.
std::string scanTimeText(const common::Time& t);
// A name with every "/" replaced by "_" (the names of the files in var).
std::string scanFileName(std::string_view name);
// The lower-case extension of a file name with its dot; "" without one.
std::string lowerDotExt(std::string_view name);
// realpath(3) of `path`; "realpath PATH: reason".
common::Result<std::string> realPath(const std::string& path);
// `path` is `folder` or below it (both absolute and resolved).
bool isInside(const std::string& path, const std::string& folder);
// ErrBadRequest unless `path` resolves (links followed) to `mountDir` or below, and outside every
// folder of `excluded` that resolves.
common::Error checkAllowedFolder(const std::string& path, const std::string& mountDir,
                                 const std::vector<std::string>& excluded);
// Creates or truncates `path` (never through a symbolic link) with `perm` and writes `data`;
// `flags` is O_WRONLY or O_RDWR.
common::Error writeFileNoFollow(const std::string& path, std::string_view data, mode_t perm,
                                int flags);

}  // namespace dirod::handler
