// A recursive folder walk with the rules of Go's filepath.Walk.
//
// Walk(root, fn) looks `root` up without following a link (lstat) and calls fn for it and for
// every entry below it, depth first, the entries of each folder in ascending byte order of their
// names. Symbolic links are reported as what they are and never followed. The callback sees:
//   - (path, info, no error) for an entry that could be looked up;
//   - (path, info of the folder, listing error) for a folder that cannot be listed: whatever fn
//     returns, the walk does not enter it;
//   - (path, null, look-up error) for an entry that vanished between its folder's listing and
//     its look-up (or for a root that cannot be looked up).
// fn returns no error to go on, SkipDir to skip the folder it was called for (called for a file,
// the rest of that file's folder), or another error, which ends the walk and is Walk's result.
// SkipDir at the top is no failure. Failures read "open PATH: reason" and "lstat PATH: reason".
//
// Thread safety: no state; call from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace dirod::check {

// What Walk knows of one entry (from lstat).
struct FileInfo {
  std::string name;  // the last element of the path
  struct stat st {};
  bool IsDir() const { return S_ISDIR(st.st_mode); }
  int64_t Size() const { return static_cast<int64_t>(st.st_size); }
};

// The sentinel that skips a folder.
extern const common::Error SkipDir;

using WalkFunc = std::function<common::Error(const std::string& path, const FileInfo* info,
                                             const common::Error& err)>;

common::Error Walk(const std::string& root, const WalkFunc& fn);

// The last element of `path` as Go's filepath.Base ("." for "", "/" for "/").
std::string_view BaseName(std::string_view path);

// True when the file or folder name is empty or begins with ".".
inline bool IsHiddenFile(std::string_view name) { return name.empty() || name.front() == '.'; }

}  // namespace dirod::check
