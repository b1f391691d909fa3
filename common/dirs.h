// Where the daemon's files lie.
//
// Every path here is built with PathJoin: the elements are joined with "/" and the result is
// cleaned (repeated separators collapse, "." elements drop, ".." removes the element before it,
// empty elements add nothing, no trailing separator). Dated folders are FOLDER/YYYY/MM/DD with
// the year unpadded and month and day in at least two digits (2020/01/05, 999/12/31).
//
// Layout under the base directory BASE:
//   BASE/etc/cert            ACME certificate cache          GetCertDir
//   BASE/etc/admin.json      admin token (see admintoken.h)
//   BASE/var/log             default log folder              GetLogDir
//   BASE/home/USER           home of a bot user              GetSambaUserHomeDir
// and under a user's home HOME:
//   HOME/.zuvi/db            database replica                GetUserBackupDBDir
//   HOME/Photos/master, HOME/Photos/preview                  GetUserPhotoDir
//   HOME/Photos/share                                        GetUserPhotoSharedDir
//   HOME/Photos/dirodTrash/YYYY/MM/DD                        GetUserPhotoTrashDir
//
// Folder creation (MkdirAll and the two ...Create/Trash operations) makes the folder and every
// missing parent with the given permission (less the process's file-creation mask); folders that
// exist are left as they are and are no failure, so two tasks creating the same folders at once
// both succeed. Failures are texts in the form "mkdir PATH: reason".
//
// Thread safety: no state; call from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/error.h"

namespace dirod::common {

// Lexical clean of a slash-separated path: "" gives ".", "a//b/./c/.." gives "a/b",
// "/../x" gives "/x", "../x" stays "../x".
std::string PathClean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all elements empty gives "".
std::string PathJoinList(std::initializer_list<std::string_view> elems);
template <class... Parts>
std::string PathJoin(const Parts&... parts) {
  return PathJoinList({std::string_view(parts)...});
}

// Creates `path` and its missing parents with `perm`. An existing folder is no failure; an
// existing non-folder is ("mkdir PATH: not a directory").
Error MkdirAll(const std::string& path, uint32_t perm);

// Base-directory paths.
std::string GetCertDir(std::string_view base);                                  // BASE/etc/cert
std::string GetLogDir(std::string_view base);                                   // BASE/var/log
std::string GetSambaUserHomeDir(std::string_view base, std::string_view user);  // BASE/home/USER
std::string GetUserConfDir(std::string_view folder, std::string_view user);     // FOLDER/USER/.zuvi
// LOGDIR/importX.log with X the import folder with every "/" replaced by "_".
std::string GetScanImportLogFilename(std::string_view logDir, std::string_view importDir);

// Per-user paths.
std::string GetUserBackupDBDir(std::string_view home);  // HOME/.zuvi/db
// (HOME/Photos/master, HOME/Photos/preview)
std::pair<std::string, std::string> GetUserPhotoDir(std::string_view home);
std::string GetUserPhotoSharedDir(std::string_view home);  // HOME/Photos/share
// FOLDER/YYYY/MM/DD
std::string NormalDatedDirName(std::string_view folder, int year, int month, int day);

// (HOME/Photos/master/YYYY/MM/DD, HOME/Photos/preview/YYYY/MM/DD, error).
// With perm 0 nothing is created and both paths come back with no error. Otherwise the master
// day folder is created first; its failure gives two empty paths. Then the preview day folder is
// created; its failure comes back together with both paths.
std::tuple<std::string, std::string, Error> GetUserPhotoMasterPreviewDirCreate(
    std::string_view home, int year, int month, int day, uint32_t perm);

// (HOME/Photos/dirodTrash/YYYY/MM/DD, error). Creates HOME/Photos/dirodTrash (its failure
// gives an empty path), then the day folder, whose failure comes back with the path. A perm of
// 0 is not special here.
std::pair<std::string, Error> GetUserPhotoTrashDir(std::string_view home, int year, int month,
                                                   int day, uint32_t perm);

}  // namespace dirod::common
