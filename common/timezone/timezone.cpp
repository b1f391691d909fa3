/*
 * Lists the files below a folder as names relative to it. List passes the host's zone folder to
 * listZoneDir, which resolves a linked root through resolvLink and lets walk recurse, adding to
 * one shared vector. The first failure ends the walk and becomes the result, so a partly filled
 * list is not returned.
 */
#include "common/timezone/timezone.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace dirod::timezone {

namespace {

using common::Errorf;

#if defined(__linux__)
constexpr const char* kZoneDir = "/usr/share/zoneinfo/";
#else
constexpr const char* kZoneDir = nullptr;
#endif

// Walks `path` depth first without following links, adding every entry that is no folder.
common::Error walk(const std::string& path, bool isDir, const std::string& root,
                   std::vector<std::string>& names) {
  if (!isDir) {
    // root is a prefix of path, so cutting its length leaves the relative name: "/z" and
    // "/z/Europe/Paris" leave "/Europe/Paris", whose slash goes next. A root that is itself a file
    // gives an empty name.
    std::string name = path.substr(std::min(root.size(), path.size()));
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    names.push_back(std::move(name));
    return {};
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return Errorf("open %s: %s", path, common::ErrnoText(errno));
  std::vector<std::string> entries;
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      entries.emplace_back(e->d_name);
    }
    // readdir returns null both at the end and on failure, and errno alone tells them apart, so it
    // is cleared again after the loop body.
    errno = 0;
  }
  if (errno != 0) return Errorf("readdirent %s: %s", path, common::ErrnoText(errno));
  // Closed before recursing, so one folder is open at a time however deep the tree is.
  dir.reset();
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    std::string child = path;
    if (child.empty() || child.back() != '/') child += '/';
    child += entry;
    struct stat st {};
    // A link to a folder is reported as a link and becomes a plain name, so a cycle of links
    // cannot trap the recursion.
    if (::lstat(child.c_str(), &st) != 0)
      return Errorf("lstat %s: %s", child, common::ErrnoText(errno));
    if (auto err = walk(child, S_ISDIR(st.st_mode), root, names); err.Failed()) return err;
  }
  return {};
}

}  // namespace

common::Result<bool> isLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return Errorf("lstat %s: %s", path, common::ErrnoText(errno));
  return S_ISLNK(st.st_mode);
}

common::Result<std::string> resolvLink(const std::string& path) {
  std::string p = path;
  for (;;) {
    auto link = isLink(p);
    if (!link) return link.error();
    if (!*link) return p;
    // realpath allocates its result with malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> real(::realpath(p.c_str(), nullptr), std::free);
    if (!real) return Errorf("lstat %s: %s", p, common::ErrnoText(errno));
    p = real.get();
  }
}

common::Result<std::vector<std::string>> listZoneDir(const std::string& dir) {
  auto root = resolvLink(dir);
  if (!root) return root.error();
  struct stat st {};
  if (::lstat(root->c_str(), &st) != 0)
    return Errorf("lstat %s: %s", *root, common::ErrnoText(errno));
  std::vector<std::string> names;
  if (auto err = walk(*root, S_ISDIR(st.st_mode), *root, names); err.Failed()) return err;
  return names;
}

common::Result<std::vector<std::string>> List() {
  if (kZoneDir == nullptr) {
#if defined(__APPLE__)
    return Errorf("Unsupported platform: %s", "darwin");
#else
    return Errorf("Unsupported platform: %s", "unknown");
#endif
  }
  return listZoneDir(kZoneDir);
}

}  // namespace dirod::timezone
