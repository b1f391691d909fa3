// The WebDAV view's virtual file system: one signed-in user's originals as folders.
//
//   /                       the caller's own folder only
//   /u                      Photos, Albums
//   /u/Photos/...           layout 0: Y/MM/DD/file; layout 1: Y/MM/file; layout 2: Y/file
//   /u/Albums/...           the album titles as folder paths ("/" in a title nests), each
//                           album's date-named files
//   .../NAME.zip/member     a live-photo bundle is a folder of its members (HEIC/HEIF and
//                           unknown kinds are not listed but open by name)
//
// A myFS is made for one request: the caller (from the sign-in), the layout (read from the
// settings for this request) and the index and database handles. Everything it answers comes
// from the index, the database and the disk at that moment; nothing is kept between requests.
// Within its request it keeps the user's album list once read and the day folders it opened.
//
// Rules it keeps:
//   - Stat answers for exactly what OpenFile would open: a path that does not open is
//     ErrNotExist (404) for both; a database failure is a plain failure (500).
//   - Another user's name as the first part, a second part other than Photos and Albums, a last
//     part beginning with "." or named "desktop.ini" or "Thumbs.db": ErrNotExist.
//   - Month outside 1-12, day beyond its month's slots (February has 29), a date part that is
//     no number: ErrNotExist. Without the index, Photos is empty and everything below it is
//     ErrNotExist.
//   - From the user's home folder down (Photos/master/Y/MM/DD and the file) no symbolic link
//     is followed: a link is ErrNotExist. No folder is created.
//   - A listed file is tested on disk; a missing one is left out with a warning.
//
// Thread safety: belongs to one request's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "common/webdav/webdav.h"

namespace dirod::dbx {
class DB;
}
namespace dirod::asset {
class Memdb;
}

namespace dirod::handler {

// The user the view is made for.
struct webdavUser {
  int64_t ID = 0;
  std::string Name;
  std::string HomeDir;
};

// Layouts of Photos.
inline constexpr int kLayoutYearMonthDay = 0;
inline constexpr int kLayoutYearMonth = 1;
inline constexpr int kLayoutYear = 2;

// The folders and files handed to the server.
class zuviFile;

class myFS final : public webdav::FileSystem {
 public:
  // `memdb` null: the daemon runs without the index.
  myFS(dbx::DB& db, asset::Memdb* memdb, webdavUser user, int layout);
  ~myFS() override;

  common::Result<webdav::FileInfo> Stat(const common::Context& ctx,
                                        const std::string& path) override;
  common::Result<std::unique_ptr<webdav::File>> OpenFile(const common::Context& ctx,
                                                         const std::string& path) override;

  // The date-named file name "%d%02d%02d_%s".
  static std::string DateName(int year, int month, int day, std::string_view assetName);

 private:
  struct dayDirs;
  struct albumPath {
    int64_t id = 0;
    std::string path;
  };
  struct folderMatch {
    int64_t albumID = -1;
    std::vector<std::string> subFolders;
  };

  // OpenFile (`list`: with the folder's entries) or Stat (without).
  common::Result<std::unique_ptr<zuviFile>> open(const common::Context& ctx,
                                                 const std::string& path, bool list);

  common::Result<std::unique_ptr<zuviFile>> openPhotos(const std::vector<std::string>& parts,
                                                       bool list);
  common::Result<std::unique_ptr<zuviFile>> openAlbums(const common::Context& ctx,
                                                       const std::vector<std::string>& parts,
                                                       bool list);

  // Folders of the dated tree.
  std::unique_ptr<zuviFile> openUserPhotos(bool list);
  std::unique_ptr<zuviFile> openUserPhotosYear(int year, const std::string& name, bool allFiles,
                                               bool list);
  std::unique_ptr<zuviFile> openUserPhotosMonth(int year, int month, bool allFiles, bool list);
  std::unique_ptr<zuviFile> openUserPhotosDay(int year, int month, int day, bool list);
  // The master file, or the bundle folder of a ".zip" name.
  common::Result<std::unique_ptr<zuviFile>> openUserPhotoDayAsset(int year, int month, int day,
                                                                  const std::string& name,
                                                                  bool list);
  // Whether the master file of a date-named file exists (a regular file, no link).
  bool isAssetExist(const std::string& name);

  // Live-photo bundles.
  common::Result<std::unique_ptr<zuviFile>> openLivePhoto(int year, int month, int day,
                                                          const std::string& name, bool list);
  common::Result<std::unique_ptr<zuviFile>> openLivePhotoSingleFile(int year, int month, int day,
                                                                    const std::string& archive,
                                                                    const std::string& member,
                                                                    bool open);

  // Albums.
  common::Result<const std::vector<albumPath>*> userAlbums(const common::Context& ctx);
  common::Result<folderMatch> isDirInAlbum(const common::Context& ctx, const std::string& folder);
  common::Result<std::unique_ptr<zuviFile>> openUserAlbumByID(const common::Context& ctx,
                                                              const std::string& folder,
                                                              int64_t albumID, bool list);

  // The day folder HOME/Photos/master/Y/MM/DD, opened without following links (kept for the
  // request); ErrNotExist when it is missing or a link.
  common::Result<int> dayDir(int year, int month, int day);

  dbx::DB& db_;
  asset::Memdb* memdb_;
  webdavUser user_;
  int layout_;
  std::optional<std::vector<albumPath>> albums_;
  std::unique_ptr<dayDirs> dirs_;
};

}  // namespace dirod::handler
