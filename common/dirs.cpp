/*
 * Builds slash-separated paths as text and makes folders on disk. The path getters hand their
 * elements to PathJoin, whose joined text ends in PathClean, so their results depend on the
 * arguments alone and the folders need not exist. The two operations that take a perm build their
 * paths the same way and pass them to MkdirAll, which climbs until it meets an existing folder or
 * runs out of parents, then creates folders on the way back down.
 */
#include "common/dirs.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/files.h"

namespace dirod::common {

// Works element by element and keeps `out` clean after each, so ".." only has to cut the last one:
// "a/b/c" followed by ".." is cut at index 3 to "a/b".
std::string PathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Length of `out` below which ".." may not back up: past the root, or past leading ".."s.
  size_t dotdot = out.size();
  size_t i = 0;
  const size_t n = path.size();
  while (i < n) {
    // Takes a final "." too, so the next test can read path[i + 1] without passing the end.
    if (path[i] == '/' || (path[i] == '.' && (i + 1 == n || path[i + 1] == '/'))) {
      ++i;  // an empty or "." element
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || path[i + 2] == '/')) {
      i += 2;
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // "/a/.." stops at w = 1 and keeps the root slash; "a/.." shrinks to nothing and comes
        // back as ".".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Raising the floor keeps this ".." from being cut by the next one: "../.." stays whole.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < n && path[i] != '/') out.push_back(path[i++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string PathJoinList(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  // PathClean would turn the empty text into ".".
  if (!any) return "";
  return PathClean(joined);
}

Error MkdirAll(const std::string& path, uint32_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  // Make the parent first (trailing separators and the last element skipped).
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // For "/a/b/", end is 4, sep 3 and parentEnd 2, so the parent is "/a"; for "/a", parentEnd is 0
  // and the recursion stops.
  size_t sep = end;
  while (sep > 0 && path[sep - 1] != '/') --sep;
  size_t parentEnd = sep;
  while (parentEnd > 0 && path[parentEnd - 1] == '/') --parentEnd;
  if (parentEnd > 0) {
    if (auto err = MkdirAll(path.substr(0, parentEnd), perm); err.Failed()) return err;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    // Saved first because lstat may overwrite errno.
    const int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, e);
  }
  return {};
}

std::string GetCertDir(std::string_view base) { return PathJoin(base, "etc", "cert"); }

std::string GetLogDir(std::string_view base) { return PathJoin(base, "var", "log"); }

std::string GetSambaUserHomeDir(std::string_view base, std::string_view user) {
  return PathJoin(base, "home", user);
}

std::string GetUserConfDir(std::string_view folder, std::string_view user) {
  return PathJoin(folder, user, ".zuvi");
}

std::string GetScanImportLogFilename(std::string_view logDir, std::string_view importDir) {
  std::string name = "import";
  // Keeps the folder in one path element: "/mnt/a" gives "import_mnt_a.log".
  for (char c : importDir) name.push_back(c == '/' ? '_' : c);
  name += ".log";
  return PathJoin(logDir, name);
}

std::string GetUserBackupDBDir(std::string_view home) { return PathJoin(home, ".zuvi", "db"); }

std::pair<std::string, std::string> GetUserPhotoDir(std::string_view home) {
  return {PathJoin(home, "Photos", "master"), PathJoin(home, "Photos", "preview")};
}

std::string GetUserPhotoSharedDir(std::string_view home) {
  return PathJoin(home, "Photos", "share");
}

std::string NormalDatedDirName(std::string_view folder, int year, int month, int day) {
  return PathJoin(folder, fmt::format("{}", year), fmt::format("{:02d}", month),
                  fmt::format("{:02d}", day));
}

std::tuple<std::string, std::string, Error> GetUserPhotoMasterPreviewDirCreate(
    std::string_view home, int year, int month, int day, uint32_t perm) {
  auto [masterRoot, previewRoot] = GetUserPhotoDir(home);
  std::string master = NormalDatedDirName(masterRoot, year, month, day);
  std::string preview = NormalDatedDirName(previewRoot, year, month, day);
  if (perm == 0) return {std::move(master), std::move(preview), Error()};
  if (auto err = MkdirAll(master, perm); err.Failed()) return {"", "", err};
  Error err = MkdirAll(preview, perm);
  return {std::move(master), std::move(preview), err};
}

std::pair<std::string, Error> GetUserPhotoTrashDir(std::string_view home, int year, int month,
                                                   int day, uint32_t perm) {
  std::string trash = PathJoin(home, "Photos", "dirodTrash");
  // The second MkdirAll would make this folder as well; the separate call lets its failure return
  // an empty path.
  if (auto err = MkdirAll(trash, perm); err.Failed()) return {"", err};
  std::string dated = NormalDatedDirName(trash, year, month, day);
  Error err = MkdirAll(dated, perm);
  return {std::move(dated), err};
}

}  // namespace dirod::common
