/*
 * Reads a folder's file system block counts with statfs and converts them to MiB.
 */
#include "common/mountinfo/mountinfo.h"

#include <sys/vfs.h>

#include <cerrno>
#include <cstring>

namespace dirod::mountinfo {

// Shifting by 20 divides by 1,048,576: 1000 blocks of 4096 bytes are 4,096,000 bytes, giving 3.
uint64_t BlocksToMiB(uint64_t blocks, uint64_t blockSize) { return (blocks * blockSize) >> 20; }

common::Result<MountSize> GetMountDir(const std::string& folder, const std::string& name) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) {
    return common::Error::New(common::ErrnoText(errno));
  }
  MountSize m;
  m.Dir = name;
  m.FreeSize = BlocksToMiB(fs.f_bfree, static_cast<uint64_t>(fs.f_bsize));
  m.TotalSize = BlocksToMiB(fs.f_blocks, static_cast<uint64_t>(fs.f_bsize));
  return m;
}

}  // namespace dirod::mountinfo
