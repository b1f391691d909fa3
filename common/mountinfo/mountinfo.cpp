#include "common/mountinfo/mountinfo.h"

#include <sys/vfs.h>

#include <cerrno>
#include <cstring>

namespace dirod::mountinfo {

uint64_t BlocksToMiB(uint64_t blocks, uint64_t blockSize) { return (blocks * blockSize) >> 20; }

common::Result<MountSize> GetMountDir(const std::string& folder, const std::string& name) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) {
    const int e = errno;
    const char* d = strerrordesc_np(e);
    std::string text = d != nullptr ? d : "errno " + std::to_string(e);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
      text[0] = static_cast<char>(text[0] + 32);
    return common::Error::New(std::move(text));
  }
  MountSize m;
  m.Dir = name;
  m.FreeSize = BlocksToMiB(fs.f_bfree, static_cast<uint64_t>(fs.f_bsize));
  m.TotalSize = BlocksToMiB(fs.f_blocks, static_cast<uint64_t>(fs.f_bsize));
  return m;
}

}  // namespace dirod::mountinfo
