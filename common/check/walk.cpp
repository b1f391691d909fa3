/*
 * Visits a folder tree depth first and lets a callback steer it. Each folder's names are read and
 * sorted in full and its descriptor closed before the callback sees the folder, so deep trees hold
 * no descriptors open. Entries are looked up one at a time just before their visit, which is why
 * one may have vanished by then. The callback's error travels up the recursion until a level
 * absorbs it or it becomes the result.
 */
#include "common/check/walk.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/dirs.h"
#include "common/files.h"

namespace dirod::check {

const common::Error SkipDir = common::Error::New("skip this directory");

namespace {

common::Error lstatInfo(const std::string& path, FileInfo& info) {
  if (::lstat(path.c_str(), &info.st) != 0) return common::SysError("lstat", path, errno);
  info.name = std::string(BaseName(path));
  return {};
}

// The names of the folder's entries in ascending byte order, or the listing's failure.
common::Result<std::vector<std::string>> readDirNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return common::SysError("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved before closedir, which may change errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) return common::SysError("readdirent", path, err);
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

common::Error walk(const std::string& path, const FileInfo& info, const WalkFunc& fn) {
  if (!info.IsDir()) return fn(path, &info, {});
  auto names = readDirNames(path);
  common::Error err1 = fn(path, &info, names.error());
  if (!names || err1.Failed()) return err1;
  for (const std::string& name : *names) {
    std::string child = common::PathJoin(path, name);
    FileInfo ci;
    if (common::Error e = lstatInfo(child, ci); e.Failed()) {
      common::Error r = fn(child, nullptr, e);
      if (r.Failed() && !r.SameAs(SkipDir)) return r;
      continue;
    }
    common::Error r = walk(child, ci, fn);
    // SkipDir from a folder stops here and the next sibling follows. From a file it is passed up
    // once more: returned for a/b/1.jpg, it leaves the loop over a/b and is absorbed in the loop
    // over a.
    if (r.Failed() && (!ci.IsDir() || !r.SameAs(SkipDir))) return r;
  }
  return {};
}

}  // namespace

std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

common::Error Walk(const std::string& root, const WalkFunc& fn) {
  FileInfo info;
  common::Error err;
  if (common::Error e = lstatInfo(root, info); e.Failed()) {
    err = fn(root, nullptr, e);
  } else {
    err = walk(root, info, fn);
  }
  if (err.SameAs(SkipDir)) return {};
  return err;
}

}  // namespace dirod::check
