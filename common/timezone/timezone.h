// The time-zone names the host knows: every file under the host's zone folder, relative to it
// ("Europe/Paris", "UTC"), read anew on every call.
//
// Only Linux is supported (its zone folder is /usr/share/zoneinfo/); elsewhere List fails with
// "Unsupported platform: <system>".
//
// Thread safety: no state; any thread may call these at any time.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace dirod::timezone {

// The zone names in walk order (depth first, each folder's entries in byte order). Every file is
// listed, whether or not it holds a zone. A failure met during the walk is returned.
common::Result<std::vector<std::string>> List();

// The pieces of List, for tests.
// True when `path` itself is a symbolic link (not followed).
common::Result<bool> isLink(const std::string& path);
// `path` with every symbolic link resolved while the path itself is one; any other path as it
// is. A failing look-up is returned.
common::Result<std::string> resolvLink(const std::string& path);
// The file names under `dir` (after resolvLink) relative to it.
common::Result<std::vector<std::string>> listZoneDir(const std::string& dir);

}  // namespace dirod::timezone
