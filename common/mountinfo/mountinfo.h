// Free and total size of the file system a folder lives on. No mount lookup is done: the folder
// is asked for its file system's statistics and nothing else.
//
// Thread safety: no state; any thread may call it at any time.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace dirod::mountinfo {

// The sizes GetMountDir reports, in whole MiB (rounded down).
struct MountSize {
  std::string Dir;         // the name the caller gave
  uint64_t FreeSize = 0;   // all free blocks, those kept for the super-user included
  uint64_t TotalSize = 0;  // all blocks
};

// The sizes of the file system of `folder`, with Dir set to `name`; a failing look-up (a
// missing folder, say) is returned as the bare system error text.
common::Result<MountSize> GetMountDir(const std::string& folder, const std::string& name);

// blocks × blockSize in whole MiB (rounded down).
uint64_t BlocksToMiB(uint64_t blocks, uint64_t blockSize);

}  // namespace dirod::mountinfo
