// The WebDAV view's folders and files; see webdav_fs.h.
#include "handler/webdav_fs.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>

#include "common/album/album.h"
#include "common/asset/memdb.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/logger/logger.h"
#include "common/strings.h"

namespace dirod::handler {

using common::Error;
using common::Result;
using webdav::Clock;
using webdav::ErrNotExist;

namespace {

// What the view never shows: the files desktop systems leave in every folder they open.
bool isKnownOSFile(std::string_view name) { return name == "desktop.ini" || name == "Thumbs.db"; }

// Tags the error with ErrNotExist, so that a caller can tell "no such path" from a real failure
// whatever the text says.
Error notExist(const std::string& text) { return Error::Tagged(ErrNotExist, text); }

// Compares exact bytes, so "b.zip" counts as a bundle and "b.ZIP" as a plain file.
bool hasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// A decimal date part as the number parser reads it (a sign is accepted); no number: none.
std::optional<int> parseNumber(std::string_view text) {
  // The 32-bit limit makes the cast to int below lossless; "07" gives 7, and text that is no
  // number gives none.
  auto n = common::Atoi(text, 32);
  if (!n) return std::nullopt;
  return static_cast<int>(*n);
}

bool validMonth(int month) { return month >= 1 && month <= 12; }
// validMonth has to come first: it keeps the index month - 1 within the day table, so month 0 or
// 13 ends the test before the table is read.
bool validDay(int month, int day) {
  return validMonth(month) && day >= 1 && day <= asset::kDaysInMonth[month - 1];
}

// Pads to the width of the month and day folders on disk: 7 becomes "07", 12 stays "12".
std::string twoDigits(int n) { return fmt::format("{:02d}", n); }

// Adds seconds and nanoseconds before converting, so the fraction survives as far as the
// resolution of Clock allows.
Clock::time_point mtimeOf(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Cuts at each slash and keeps empty parts: "ann/Photos" gives "ann" and "Photos", and "a//b"
// gives "a", "" and "b". Empty input gives one empty part, so the result has at least one element
// and open() may call back() on it.
std::vector<std::string> splitPath(std::string_view rest) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto slash = rest.find('/', start);
    if (slash == std::string_view::npos) {
      parts.emplace_back(rest.substr(start));
      return parts;
    }
    parts.emplace_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
}

// Joins the half-open range [from, to) with slashes. For the parts ann, Albums, Trips, Rome the
// range 2 to 4 gives "Trips/Rome"; an empty range gives an empty string.
std::string joinParts(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

// The kind of an archive member from its name: the extension id, or none for an unknown one.
std::optional<int> memberKind(std::string_view name) {
  // The text after the last dot decides, in lower case: "IMG.HEIC" is looked up as "heic".
  const auto dot = name.rfind('.');
  const std::string ext =
      dot == std::string_view::npos ? "" : common::AsciiLower(name.substr(dot + 1));
  auto id = ext::GetExtID(ext);
  if (!id) return std::nullopt;
  return *id;
}

// ---- archives ----------------------------------------------------------------------------------

// minizip's open function over a descriptor the view opened itself (never by a path name).
voidpf openDescriptor(voidpf opaque, const void* /*filename*/, int mode) {
  // The view only reads archives, so any other access mode is refused; a null return makes
  // minizip's open fail.
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  // Duplicates the descriptor because minizip closes its stream with fclose, which also closes the
  // descriptor under it. The archive's own File keeps the original and closes that one itself.
  // Both share one file offset, so nothing else may read or seek the original while the archive is
  // in use.
  const int fd = ::fcntl(*static_cast<int*>(opaque), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "rb");
  // A failed fdopen does not take over the descriptor, so the duplicate has to be closed here.
  if (f == nullptr) ::close(fd);
  return f;
}

// One open archive; closed with its member when it goes away.
class archive {
 public:
  // Takes the descriptor of the archive file.
  static Result<std::unique_ptr<archive>> Open(common::File file, const std::string& name) {
    // The object is put on the heap before minizip sees it, because the opaque pointer set below
    // is the address of its fd_ field and must not move. Deleting the copy operations protects the
    // same address.
    auto a = std::unique_ptr<archive>(new archive(std::move(file), name));
    // Fills in the stdio callbacks first, then replaces the open step alone. The remaining
    // callbacks work on a FILE*, which is what openDescriptor returns. The name given to
    // unzOpen2_64 serves as text for messages, not as a path.
    fill_fopen64_filefunc(&a->funcs_);
    a->funcs_.zopen64_file = &openDescriptor;
    a->funcs_.opaque = &a->fd_;
    a->zip_ = unzOpen2_64(name.c_str(), &a->funcs_);
    if (a->zip_ == nullptr) return common::Errorf("zip: %s is not a valid zip file", name);
    return a;
  }
  // Runs before the members are destroyed, so minizip lets go of its stream while file_ is still
  // open. A null zip_ means that opening failed and there is nothing to close but file_, which
  // closes itself. The current member is closed before the archive because that call reports the
  // checksum result.
  ~archive() {
    if (zip_ == nullptr) return;
    if (memberOpen_) {
      // A member read to its end is checked against its CRC here.
      if (int rc = unzCloseCurrentFile(zip_); rc != UNZ_OK) {
        logger::Std().Warnf(
            "close zip subfile %s.%s fail: %s", name_, member_,
            rc == UNZ_CRCERROR ? "zip: checksum error" : fmt::format("zip: error {}", rc));
      }
    }
    unzClose(zip_);
  }
  archive(const archive&) = delete;
  archive& operator=(const archive&) = delete;

  struct member {
    std::string name;
    std::int64_t size = 0;
    Clock::time_point modTime;
  };

  // Every member in the archive's order; `visit` returns false to stop at the current one.
  template <class F>
  Error Each(F visit) {
    // Stopping early leaves minizip positioned on the member just visited; openLivePhotoSingleFile
    // relies on this to open the member it found without a second search.
    for (int rc = unzGoToFirstFile(zip_); rc != UNZ_END_OF_LIST_OF_FILE;
         rc = unzGoToNextFile(zip_)) {
      if (rc != UNZ_OK) return common::Errorf("zip: error %d", rc);
      auto m = current();
      if (!m) return m.error();
      if (!visit(*m)) return {};
    }
    return {};
  }

  // Opens the current member for reading (again, from its start).
  Error OpenCurrent(const std::string& member) {
    // The name is kept for the warning in the destructor and selects nothing: the member opened is
    // the one the archive is positioned on.
    member_ = member;
    if (memberOpen_) unzCloseCurrentFile(zip_);
    // Cleared before the new open, so that after a failure the destructor does not close a member
    // that is not open.
    memberOpen_ = false;
    if (int rc = unzOpenCurrentFile(zip_); rc != UNZ_OK) return common::Errorf("zip: error %d", rc);
    memberOpen_ = true;
    return {};
  }
  // Returns 0 at the end of the member. One call yields at most 1 MiB, which keeps the count
  // within minizip's unsigned length and int result, so a caller has to loop to fill a larger
  // buffer.
  Result<std::size_t> Read(std::span<char> out) {
    const std::size_t want = std::min<std::size_t>(out.size(), 1 << 20);
    const int n = unzReadCurrentFile(zip_, out.data(), static_cast<unsigned>(want));
    if (n < 0) return common::Errorf("zip: read error %d", n);
    return static_cast<std::size_t>(n);
  }

 private:
  archive(common::File file, std::string name)
      : name_(std::move(name)), file_(std::move(file)), fd_(file_.Fd()) {}

  // Reads the facts of the member the archive stands on. The name and the extra field each have a
  // 1024-byte buffer, and minizip reports their full lengths, so both are limited to the buffer
  // size before use; a longer name comes back cut.
  Result<member> current() {
    unz_file_info64 info{};
    std::string name(1024, '\0');
    std::array<char, 1024> extra{};
    int rc = unzGetCurrentFileInfo64(zip_, &info, name.data(), static_cast<uLong>(name.size()),
                                     extra.data(), static_cast<uLong>(extra.size()), nullptr, 0);
    if (rc != UNZ_OK) return common::Errorf("zip: error %d", rc);
    name.resize(std::min<std::size_t>(info.size_filename, name.size()));
    member m;
    m.name = std::move(name);
    m.size = static_cast<std::int64_t>(info.uncompressed_size);
    m.modTime = memberTime(
        info,
        std::string_view(extra.data(), std::min<std::size_t>(info.size_file_extra, extra.size())));
    return m;
  }

  // The extended timestamp (extra field 0x5455) when the member has one, else the MS-DOS time
  // read as UTC.
  static Clock::time_point memberTime(const unz_file_info64& info, std::string_view extra) {
    std::size_t i = 0;
    // Walks the extra field as records of a two-byte id, a two-byte length and the data, low byte
    // first. A record that claims more bytes than are left ends the walk, and the MS-DOS time is
    // used instead.
    while (i + 4 <= extra.size()) {
      const auto u8 = [&](std::size_t k) {
        return static_cast<unsigned>(static_cast<unsigned char>(extra[k]));
      };
      const unsigned id = u8(i) | (u8(i + 1) << 8);
      const std::size_t len = u8(i + 2) | (u8(i + 3) << 8);
      if (i + 4 + len > extra.size()) break;
      // Bit 0 of the flag byte says that a modification time follows, and five bytes are the flag
      // and the four time bytes. For the bytes 55 54 05 00 01 the id is 0x5455, the length 5 and
      // the flag 1, so the seconds are read from offsets 5 to 8.
      if (id == 0x5455 && len >= 5 && (u8(i + 4) & 1) != 0) {
        const std::uint32_t t = u8(i + 5) | (u8(i + 6) << 8) | (u8(i + 7) << 16) |
                                (static_cast<std::uint32_t>(u8(i + 8)) << 24);
        // The cast through int32_t keeps the sign, so times before 1970 come out right: 0xFFFFFFFF
        // is one second before the epoch.
        return Clock::from_time_t(static_cast<std::time_t>(static_cast<std::int32_t>(t)));
      }
      i += 4 + len;
    }
    std::tm tm{};
    // minizip gives the full year and counts months from 0, whereas struct tm wants years since
    // 1900; only the year needs converting, as 2023 becomes 123.
    tm.tm_year = static_cast<int>(info.tmu_date.tm_year) - 1900;
    tm.tm_mon = static_cast<int>(info.tmu_date.tm_mon);
    tm.tm_mday = static_cast<int>(info.tmu_date.tm_mday);
    tm.tm_hour = static_cast<int>(info.tmu_date.tm_hour);
    tm.tm_min = static_cast<int>(info.tmu_date.tm_min);
    tm.tm_sec = static_cast<int>(info.tmu_date.tm_sec);
    // timegm reads the fields as UTC, so the result does not change with the time zone of the
    // host.
    return Clock::from_time_t(::timegm(&tm));
  }

  std::string name_;    // the archive's file name
  std::string member_;  // the member opened last
  common::File file_;
  // Declared after file_ because members are initialised in declaration order, and the constructor
  // takes this value from file_ once the file has been moved in. It is borrowed; file_ owns the
  // descriptor.
  int fd_;
  zlib_filefunc64_def funcs_{};
  unzFile zip_ = nullptr;
  // True while a member is open in zip_; it tells OpenCurrent and the destructor whether there is
  // one to close.
  bool memberOpen_ = false;
};

}  // namespace

// ---- the objects handed to the server ----------------------------------------------------------

// A folder (its entries are names; their facts come from Stat of their own paths), an opened
// master file, or an opened member of a live-photo bundle.
class zuviFile : public webdav::File {
 public:
  // Serves real directories as well as folders that exist only in the view, such as the root,
  // albums and bundles. When a path is merely looked up, the entries are left empty.
  static std::unique_ptr<zuviFile> Folder(std::string name, std::vector<std::string> entries) {
    auto f = std::unique_ptr<zuviFile>(new zuviFile());
    f->isDir_ = true;
    f->name_ = std::move(name);
    f->files_ = std::move(entries);
    return f;
  }
  // Takes ownership of the open file; the size and time come from the caller's fstat of that same
  // descriptor.
  static std::unique_ptr<zuviFile> Master(std::string name, common::File file,
                                          const struct stat& st) {
    auto f = std::unique_ptr<zuviFile>(new zuviFile());
    f->name_ = std::move(name);
    f->file_ = std::move(file);
    f->size_ = st.st_size;
    f->modTime_ = mtimeOf(st);
    return f;
  }
  // A file known by its facts only (Stat of a master or member).
  static std::unique_ptr<zuviFile> Facts(std::string name, std::int64_t size,
                                         Clock::time_point modTime) {
    auto f = std::unique_ptr<zuviFile>(new zuviFile());
    f->name_ = std::move(name);
    f->size_ = size;
    f->modTime_ = modTime;
    return f;
  }
  // The archive must already have this member open at its start, since pos_ begins at 0 and Read
  // goes straight to the archive.
  static std::unique_ptr<zuviFile> Member(std::string name, std::unique_ptr<archive> parent,
                                          std::int64_t size, Clock::time_point modTime) {
    auto f = Facts(std::move(name), size, modTime);
    f->parent_ = std::move(parent);
    return f;
  }

  // A folder leaves size and modification time at their defaults, because the view keeps neither
  // for folders.
  webdav::FileInfo Stat() const override {
    webdav::FileInfo fi;
    fi.name = name_;
    fi.isDir = isDir_;
    if (!isDir_) {
      fi.size = size_;
      fi.modTime = modTime_;
    }
    return fi;
  }
  std::vector<std::string> Readdir() override { return files_; }

  Result<std::size_t> Read(std::span<char> out) override {
    // The kind of object is found from what it holds: an open file reads from disk, an archive
    // inflates its member, a folder reads as empty. An object made by Facts has no source and
    // gives an error.
    if (file_.IsOpen()) return file_.Read(out.data(), out.size());
    if (parent_) {
      auto n = parent_->Read(out);
      // pos_ has to follow each successful read, because minizip's stream cannot jump and Seek
      // works out from pos_ how much to skip.
      if (n) pos_ += static_cast<std::int64_t>(*n);
      return n;
    }
    if (isDir_) return std::size_t{0};
    return common::Errorf("%s not opened yet", name_);
  }

  // A member seeks for real: forward by inflating, backward by reading it again from its start.
  Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    if (isDir_) return std::int64_t{0};
    if (file_.IsOpen()) {
      const off_t at = ::lseek(file_.Fd(), offset, whence);
      if (at < 0) return common::SysError("seek", name_, errno);
      return static_cast<std::int64_t>(at);
    }
    if (!parent_) return common::Errorf("%s not opened yet", name_);
    // SEEK_SET needs no adjustment. With size_ 100 and pos_ 80, an offset of -50 from the current
    // position gives target 30, and an offset of -10 from the end gives 90.
    std::int64_t target = offset;
    if (whence == SEEK_CUR) target = pos_ + offset;
    if (whence == SEEK_END) target = size_ + offset;
    if (target < 0) return common::Errorf("seek %s: invalid offset", name_);
    // A target past the end stops at the end, unlike lseek on a master file, which may go beyond
    // it.
    target = std::min(target, size_);
    // Going back means inflating again: from pos_ 80 to target 30 the member is reopened, pos_
    // becomes 0 and 30 bytes are read and dropped. The cost of a seek therefore grows with the
    // distance inflated.
    if (target < pos_) {
      if (Error err = parent_->OpenCurrent(name_); err.Failed()) return err;
      pos_ = 0;
    }
    std::vector<char> skip(64 * 1024);
    while (pos_ < target) {
      const auto want =
          static_cast<std::size_t>(std::min<std::int64_t>(target - pos_, skip.size()));
      auto n = parent_->Read(std::span<char>(skip.data(), want));
      if (!n) return n.error();
      // The data ended before the size in the archive's directory was reached; the position really
      // reached is returned instead of looping forever.
      if (*n == 0) break;
      pos_ += static_cast<std::int64_t>(*n);
    }
    return pos_;
  }

  // Gives the descriptor of an opened master file; -1 means that there is none, as for folders,
  // bundle members and objects that carry facts only.
  int Fd() const override { return file_.IsOpen() ? file_.Fd() : -1; }

  const std::vector<std::string>& Entries() const { return files_; }
  const std::string& Name() const { return name_; }

 private:
  zuviFile() = default;

  bool isDir_ = false;
  std::string name_;
  common::File file_;                // an opened master file
  std::vector<std::string> files_;   // a folder's entries
  std::unique_ptr<archive> parent_;  // an opened member's archive (positioned on the member)
  std::int64_t size_ = 0;
  Clock::time_point modTime_{};
  std::int64_t pos_ = 0;  // an opened member's read position
};

// The day folders opened during one request, each level kept for the next look-up.
struct myFS::dayDirs {
  // Each level is opened relative to the one above it. The numbers tell which folder a level holds
  // and mean something only while the File beside them is open.
  common::File home;
  common::File master;  // HOME/Photos/master
  int year = 0;
  common::File yearDir;
  int month = 0;
  common::File monthDir;
  int day = 0;
  common::File dayDir;
};

// ---- myFS --------------------------------------------------------------------------------------

myFS::myFS(dbx::DB& db, asset::Memdb* memdb, webdavUser user, int layout)
    : db_(db),
      memdb_(memdb),
      user_(std::move(user)),
      layout_(layout),
      dirs_(std::make_unique<dayDirs>()) {}

// Defined here because dirs_ is a unique_ptr to dayDirs, whose full definition the destructor
// needs and which is given in this file.
myFS::~myFS() = default;

// Builds the name under which a file is stored and shown: 2023, 7, 4 and "a.jpg" give
// "20230704_a.jpg". ParseNormalizedAssetName has to read the date back out of it, since
// isAssetExist finds the day folder that way.
std::string myFS::DateName(int year, int month, int day, std::string_view assetName) {
  return fmt::format("{}{:02d}{:02d}_{}", year, month, day, assetName);
}

// Passes false for list, so folder contents are not gathered and master files and bundle members
// are not opened for reading; the type, size and time are enough.
Result<webdav::FileInfo> myFS::Stat(const common::Context& ctx, const std::string& path) {
  auto f = open(ctx, path, false);
  if (!f) return common::Wrapf(f.error(), "Stat %s", path);
  return (*f)->Stat();
}

// Passes true for list: a folder comes with its entries and a file comes ready to read.
Result<std::unique_ptr<webdav::File>> myFS::OpenFile(const common::Context& ctx,
                                                     const std::string& path) {
  auto f = open(ctx, path, true);
  if (!f) return common::Wrapf(f.error(), "OpenFiles %s", path);
  return std::unique_ptr<webdav::File>(std::move(*f));
}

// Common entry of Stat and OpenFile. It splits the path, checks that it lies under the caller's
// own name and hands it to the Photos or the Albums branch. The list flag travels down to the
// leaves, where it means "gather the entries" for a folder and "open the content" for a file.
Result<std::unique_ptr<zuviFile>> myFS::open(const common::Context& ctx, const std::string& path,
                                             bool list) {
  // The root: the caller's own folder only.
  if (path == "/" || path.empty()) {
    return zuviFile::Folder(
        "/", list ? std::vector<std::string>{user_.Name} : std::vector<std::string>{});
  }
  std::string_view rest(path);
  // One slash is dropped at each end, so "/ann/Photos/" and "/ann/Photos" give the same two parts.
  if (rest.back() == '/') rest.remove_suffix(1);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const std::vector<std::string> parts = splitPath(rest);
  const std::string& last = parts.back();
  // Hidden names and system files are refused before any look-up. Only the last part is tested
  // here.
  if (last.empty() || last.front() == '.' || isKnownOSFile(last)) {
    return notExist("Not implemented");
  }
  // The folder of another user gets the same answer as a name that does not exist.
  if (parts[0] != user_.Name) return notExist("Not implemented");
  if (parts.size() == 1) {
    return zuviFile::Folder(
        parts[0], list ? std::vector<std::string>{"Photos", "Albums"} : std::vector<std::string>{});
  }
  if (parts[1] == "Photos") return openPhotos(parts, list);
  if (parts[1] == "Albums") return openAlbums(ctx, parts, list);
  return notExist("Not implemented");
}

// ---- Photos ------------------------------------------------------------------------------------

Result<std::unique_ptr<zuviFile>> myFS::openPhotos(const std::vector<std::string>& parts,
                                                   bool list) {
  // The parts are the user name, "Photos", then what the layout dictates. For one file the paths
  // are 2023/07/04/20230704_a.jpg by day, 2023/07/20230704_a.jpg by month and 2023/20230704_a.jpg
  // by year. On disk it stays in the day folder, so the flatter layouts take the missing date
  // parts from the file name. A bundle adds one more level for its members.
  const std::size_t n = parts.size();
  if (n == 2) return openUserPhotos(list);
  // Without the index the Photos folder still opens, but empty. The year, month and day folders
  // use memdb_ without a test of their own and depend on this check.
  if (memdb_ == nullptr) return notExist("no index of dates");
  auto year = parseNumber(parts[2]);
  if (!year) return notExist("invalid year " + parts[2]);

  // The date of a date-named file; none for another name.
  auto dateOf = [](const std::string& name) -> std::optional<ext::NormalizedAssetName> {
    auto d = ext::ParseNormalizedAssetName(name);
    if (!d) return std::nullopt;
    return *d;
  };

  switch (layout_) {
    case kLayoutYearMonth: {
      if (n == 3) return openUserPhotosYear(*year, parts[2], false, list);
      auto month = parseNumber(parts[3]);
      if (!month || !validMonth(*month)) return notExist("invalid month " + parts[3]);
      if (n == 4) return openUserPhotosMonth(*year, *month, true, list);
      auto d = dateOf(parts[4]);
      if (!d) return notExist("non-normalized asset name: " + parts[4]);
      if (n == 5) {
        // A bundle is located by the full date in its name; a plain file below takes year and
        // month from the path and the day alone from the name.
        if (hasSuffix(parts[4], ".zip"))
          return openLivePhoto(d->Year, d->Month, d->Day, parts[4], list);
        if (!validDay(*month, d->Day)) return notExist("invalid day");
        return openUserPhotoDayAsset(*year, *month, d->Day, parts[4], list);
      }
      // One part below a bundle is a member of it: 2023/07/20230704_b.zip/IMG.jpg makes six parts
      // in all.
      if (n == 6 && hasSuffix(parts[4], ".zip")) {
        return openLivePhotoSingleFile(d->Year, d->Month, d->Day, parts[4], parts[5], list);
      }
      return notExist("Not implemented");
    }
    case kLayoutYear: {
      if (n == 3) return openUserPhotosYear(*year, parts[2], true, list);
      auto d = dateOf(parts[3]);
      if (!d) return notExist("non-normalized asset name: " + parts[3]);
      if (n == 4) {
        if (hasSuffix(parts[3], ".zip"))
          return openLivePhoto(d->Year, d->Month, d->Day, parts[3], list);
        return openUserPhotoDayAsset(d->Year, d->Month, d->Day, parts[3], list);
      }
      if (n == 5 && hasSuffix(parts[3], ".zip")) {
        return openLivePhotoSingleFile(d->Year, d->Month, d->Day, parts[3], parts[4], list);
      }
      return notExist("Not implemented");
    }
    // Handles the year, month and day layout and also any stored layout number that matches
    // neither case above.
    default: {
      if (n == 3) return openUserPhotosYear(*year, parts[2], false, list);
      auto month = parseNumber(parts[3]);
      if (!month || !validMonth(*month)) return notExist("invalid month " + parts[3]);
      if (n == 4) return openUserPhotosMonth(*year, *month, false, list);
      auto day = parseNumber(parts[4]);
      if (!day || !validDay(*month, *day)) return notExist("invalid day " + parts[4]);
      if (n == 5) {
        // A day folder is the folder on disk: one that is missing or a link does not open.
        if (auto dir = dayDir(*year, *month, *day); !dir) return dir.error();
        return openUserPhotosDay(*year, *month, *day, list);
      }
      // A bundle needs no case here, because openUserPhotoDayAsset passes names ending in ".zip"
      // on to openLivePhoto.
      if (n == 6) return openUserPhotoDayAsset(*year, *month, *day, parts[5], list);
      if (n == 7 && hasSuffix(parts[5], ".zip")) {
        return openLivePhotoSingleFile(*year, *month, *day, parts[5], parts[6], list);
      }
      return notExist("Not implemented");
    }
  }
}

std::unique_ptr<zuviFile> myFS::openUserPhotos(bool list) {
  std::vector<std::string> entries;
  if (list && memdb_ != nullptr) {
    std::vector<int> years;
    {
      // The guard lives in this inner block, so the index is unlocked before the entries are
      // built.
      auto g = memdb_->Lock();
      years = memdb_->GetYears(g, user_.ID);
    }
    for (int y : years) entries.push_back(std::to_string(y));
  }
  return zuviFile::Folder("Photos", std::move(entries));
}

// With allFiles the year folder holds the files of all its days, otherwise its month folders. The
// folder keeps the name given in the path, while the month and day folders are named from their
// numbers.
std::unique_ptr<zuviFile> myFS::openUserPhotosYear(int year, const std::string& name, bool allFiles,
                                                   bool list) {
  std::vector<std::string> entries;
  if (!list) return zuviFile::Folder(name, std::move(entries));
  if (!allFiles) {
    std::vector<int> months;
    {
      auto g = memdb_->Lock();
      months = memdb_->GetMonths(g, user_.ID, year);
    }
    for (int m : months) entries.push_back(twoDigits(m));
    return zuviFile::Folder(name, std::move(entries));
  }
  // Every file of the year: the names are copied under the index lock, tested after it.
  std::vector<std::string> names;
  {
    // One lock covers the whole walk over months and days, so the names come from a single state
    // of the index.
    auto g = memdb_->Lock();
    for (int m : memdb_->GetMonths(g, user_.ID, year)) {
      for (int d : memdb_->GetDays(g, user_.ID, year, m)) {
        for (const std::string& a : memdb_->GetDayAssets(g, user_.ID, year, m, d)) {
          names.push_back(DateName(year, m, d, a));
        }
      }
    }
  }
  std::string out;
  for (std::string& f : names) {
    // The index may name files that are no longer on disk; those are left out, and isAssetExist
    // logs why.
    if (!isAssetExist(f)) continue;
    // The text is built before the name is moved into entries, as the moved-from string may not be
    // used afterwards.
    out += fmt::format("---- exist name: {}\n", f);
    entries.push_back(std::move(f));
  }
  // The finished folder record, as the year listing has always printed it.
  std::string record = "&{true " + name + "  <nil> <nil> [";
  // The entries are separated by single spaces. The size and the date in this text are fixed and
  // say nothing about the file.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) record += ' ';
    record += "{" + entries[i] + " 0 0001-01-01 00:00:00 +0000 UTC <nil>}";
  }
  record += "] <nil> <nil> [] 0}";
  out += "---- return photos: " + record + "\n";
  // Both kinds of lines are collected and written in one call, so output of other requests does
  // not fall between them; the flush makes them appear at once even when stdout is buffered.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return zuviFile::Folder(name, std::move(entries));
}

// With allFiles the month folder holds files from all its days, otherwise the day folders. Day
// names go straight into entries under the lock, since they need no disk test, while file names
// wait in a second list.
std::unique_ptr<zuviFile> myFS::openUserPhotosMonth(int year, int month, bool allFiles, bool list) {
  std::vector<std::string> entries;
  if (list) {
    std::vector<std::string> names;
    {
      auto g = memdb_->Lock();
      for (int d : memdb_->GetDays(g, user_.ID, year, month)) {
        if (!allFiles) {
          entries.push_back(twoDigits(d));
          continue;
        }
        for (const std::string& a : memdb_->GetDayAssets(g, user_.ID, year, month, d)) {
          names.push_back(DateName(year, month, d, a));
        }
      }
    }
    // The disk is tested after the lock is released.
    for (std::string& f : names) {
      if (isAssetExist(f)) entries.push_back(std::move(f));
    }
  }
  return zuviFile::Folder(twoDigits(month), std::move(entries));
}

std::unique_ptr<zuviFile> myFS::openUserPhotosDay(int year, int month, int day, bool list) {
  std::vector<std::string> entries;
  if (list) {
    std::vector<std::string> assets;
    {
      auto g = memdb_->Lock();
      assets = memdb_->GetDayAssets(g, user_.ID, year, month, day);
    }
    // Runs after the lock is released, so a slow disk does not hold up other users of the index.
    for (const std::string& a : assets) {
      std::string f = DateName(year, month, day, a);
      if (isAssetExist(f)) entries.push_back(std::move(f));
    }
  }
  return zuviFile::Folder(twoDigits(day), std::move(entries));
}

// Opens HOME/Photos/master/YYYY/MM/DD one level at a time and keeps the levels in dirs_, so files
// of the same day need no new opens. The returned descriptor belongs to dirs_: the caller must not
// close it, and a later call for another date closes it.
Result<int> myFS::dayDir(int year, int month, int day) {
  dayDirs& d = *dirs_;
  auto openAt = [](int dirfd, const std::string& name, bool follow) -> Result<common::File> {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // With O_NOFOLLOW a link in place of a folder fails to open, so a path cannot lead out of the
    // master tree through one.
    if (!follow) flags |= O_NOFOLLOW;
    const int fd = dirfd < 0 ? ::open(name.c_str(), flags) : ::openat(dirfd, name.c_str(), flags);
    if (fd < 0) {
      // Saved at once, because later calls may overwrite errno.
      const int e = errno;
      // A folder that is missing, is not a directory, is a link or may not be read counts as not
      // existing. Other errors, such as running out of descriptors, are passed on as they are.
      if (e == ENOENT || e == ENOTDIR || e == ELOOP || e == EACCES) {
        return notExist(common::SysError("open", name, e).Text());
      }
      return common::SysError("open", name, e);
    }
    return common::File(fd, name);
  };
  if (!d.home.IsOpen()) {
    // The home folder itself may lie on a linked mount; nothing below it is followed.
    auto h = openAt(-1, user_.HomeDir, true);
    if (!h) return h.error();
    // Kept open even if a folder below fails. A later call then skips this block, finds master
    // closed and answers that there is no master folder, without trying the disk again.
    d.home = std::move(*h);
    auto p = openAt(d.home.Fd(), "Photos", false);
    if (!p) return p.error();
    auto m = openAt(p->Fd(), "master", false);
    if (!m) return m.error();
    d.master = std::move(*m);
  }
  if (!d.master.IsOpen()) return notExist("no master folder");
  if (!d.yearDir.IsOpen() || d.year != year) {
    // A change of year closes the levels below it as well. The month number could be equal in both
    // years, and the comparison below would then go on using the old year's folder.
    d.monthDir = common::File();
    d.dayDir = common::File();
    d.yearDir = common::File();
    auto y = openAt(d.master.Fd(), std::to_string(year), false);
    if (!y) return y.error();
    d.yearDir = std::move(*y);
    d.year = year;
  }
  if (!d.monthDir.IsOpen() || d.month != month) {
    // The day has to be closed with the month: after 2023/07/04, a request for 2023/08/04 has the
    // same day number and would otherwise get July's folder.
    d.dayDir = common::File();
    d.monthDir = common::File();
    auto m = openAt(d.yearDir.Fd(), twoDigits(month), false);
    if (!m) return m.error();
    d.monthDir = std::move(*m);
    // The number is stored only after the open succeeded; after a failure the level stays closed
    // and the next call tries it again.
    d.month = month;
  }
  if (!d.dayDir.IsOpen() || d.day != day) {
    d.dayDir = common::File();
    auto dd = openAt(d.monthDir.Fd(), twoDigits(day), false);
    if (!dd) return dd.error();
    d.dayDir = std::move(*dd);
    d.day = day;
  }
  return d.dayDir.Fd();
}

// Finds the file from its name alone, through the date at its start. Each failure, from a bad name
// to a missing folder, is logged and answered with false, so a listing drops that entry and goes
// on.
bool myFS::isAssetExist(const std::string& name) {
  auto date = ext::ParseNormalizedAssetName(name);
  if (!date) {
    logger::Std().Warnf("while checking asset exist, parsing asset name %s: %s", name,
                        date.error().Text());
    return false;
  }
  if (!validDay(date->Month, date->Day)) {
    logger::Std().Warnf("while checking asset exist, get asset dir %s: invalid date", name);
    return false;
  }
  auto dir = dayDir(date->Year, date->Month, date->Day);
  if (!dir) {
    logger::Std().Warnf("while checking asset exist, get asset dir %s: %s", name,
                        dir.error().Text());
    return false;
  }
  struct stat st {};
  // Looks at the entry itself and not at a link's target, so a symbolic link fails the
  // regular-file test below.
  if (::fstatat(*dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    logger::Std().Warnf("checking asset stat %s: %s", name,
                        common::SysError("stat", name, errno).Text());
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    logger::Std().Warnf("checking asset stat %s: not a regular file", name);
    return false;
  }
  return true;
}

// Opens or describes one stored file of a day. The date is checked again because the year layout
// and the album branch pass on a date read from the file name.
Result<std::unique_ptr<zuviFile>> myFS::openUserPhotoDayAsset(int year, int month, int day,
                                                              const std::string& name, bool list) {
  if (!validDay(month, day)) return notExist("invalid date");
  if (hasSuffix(name, ".zip")) return openLivePhoto(year, month, day, name, list);
  auto dir = dayDir(year, month, day);
  if (!dir) return dir.error();
  if (!list) {
    struct stat st {};
    // A look-up needs no descriptor for the file; size and time come straight from the day folder.
    if (::fstatat(*dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return notExist("no file " + name);
    }
    return zuviFile::Facts(name, st.st_size, mtimeOf(st));
  }
  // O_NONBLOCK keeps the open from hanging on a named pipe; it has no effect on reading regular
  // files.
  const int fd = ::openat(*dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return notExist(common::SysError("open", name, errno).Text());
  common::File file(fd, name);
  struct stat st {};
  // Tests the opened descriptor and not the name, so the file checked is the file that will be
  // read, even if the name is replaced in between. Returning here closes it through the File
  // object.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return notExist("no file " + name);
  return zuviFile::Master(name, std::move(file), st);
}

// ---- live-photo bundles ------------------------------------------------------------------------

Result<std::unique_ptr<zuviFile>> myFS::openLivePhoto(int year, int month, int day,
                                                      const std::string& name, bool list) {
  // Presents a bundle as a folder of its members. The archive is opened even for a look-up, so a
  // damaged one is reported as not existing instead of showing as an empty folder. It is closed
  // again on return, and the folder keeps names only.
  if (!validDay(month, day)) return notExist("invalid date");
  auto dir = dayDir(year, month, day);
  if (!dir) return dir.error();
  const int fd = ::openat(*dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return notExist(common::SysError("open", name, errno).Text());
  common::File file(fd, name);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return notExist("no file " + name);
  auto zip = archive::Open(std::move(file), name);
  if (!zip) return notExist(zip.error().Text());
  std::vector<std::string> entries;
  if (list) {
    Error err = (*zip)->Each([&](const archive::member& m) {
      // Returning true goes on with the next member; names with a slash are skipped because the
      // view shows a bundle as one flat level.
      if (m.name.find('/') != std::string::npos || m.name.empty()) return true;  // a sub-folder
      auto kind = memberKind(m.name);
      if (!kind) {
        logger::Std().Warnf("live photo %s embedded unrecognized file %s", name, m.name);
      } else if (*kind == 9 || *kind == 10) {
        logger::Std().Warnf("live photo %s embedded not supported file %s", name, m.name);
      } else {
        entries.push_back(m.name);
      }
      return true;
    });
    if (err.Failed()) return notExist(err.Text());
  }
  return zuviFile::Folder(name, std::move(entries));
}

Result<std::unique_ptr<zuviFile>> myFS::openLivePhotoSingleFile(int year, int month, int day,
                                                                const std::string& archiveName,
                                                                const std::string& memberName,
                                                                bool open) {
  // Finds one member by its exact name and either describes it or hands it over open for reading.
  // Here the flag is called open, but it is the same list value that the callers received.
  if (!validDay(month, day)) return notExist("invalid date");
  auto dir = dayDir(year, month, day);
  if (!dir) return dir.error();
  const int fd =
      ::openat(*dir, archiveName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return notExist(common::SysError("open", archiveName, errno).Text());
  common::File file(fd, archiveName);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return notExist("no file " + archiveName);
  auto zip = archive::Open(std::move(file), archiveName);
  if (!zip) return notExist(zip.error().Text());
  std::optional<archive::member> found;
  Error err = (*zip)->Each([&](const archive::member& m) {
    // The first match wins if an archive holds the same name twice. The member is copied because
    // the visited one lives only for the duration of the call.
    if (m.name != memberName) return true;
    found = m;
    return false;  // the archive stays on this member
  });
  if (err.Failed()) return notExist(err.Text());
  if (!found) return Error::Tagged(ErrNotExist, common::ErrAssetNotExistForUser.Text());
  if (!open) return zuviFile::Facts(found->name, found->size, found->modTime);
  // Has to come before the archive is moved into the file object: Each stopped on this member, so
  // opening the current one gives the content that belongs to the facts in found.
  if (Error e = (*zip)->OpenCurrent(found->name); e.Failed()) return notExist(e.Text());
  return zuviFile::Member(found->name, std::move(*zip), found->size, found->modTime);
}

// ---- Albums ------------------------------------------------------------------------------------

Result<const std::vector<myFS::albumPath>*> myFS::userAlbums(const common::Context& ctx) {
  // The list is read from the database once per myFS object, which serves a single request. The
  // returned pointer refers to the stored list and stays valid as long as the object, since the
  // list is not replaced once set.
  if (albums_) return &*albums_;
  album::Albums list;
  Error err = db_.InRead(ctx, [&](const common::Context& c, dbx::Tx& tx) -> Error {
    auto res = album::ListAlbums(tx, user_.ID);
    if (!res) return res.error();
    list = std::move(*res);
    return {};
  });
  // Nothing is stored after a failure, so the next call asks the database again.
  if (err.Failed()) return err;
  std::vector<albumPath> out;
  for (const album::Album& a : list.Albums) {
    std::string_view p = a.Title;
    // At most one slash is removed at each end: the title "/Trips/Rome/" becomes the path
    // "Trips/Rome", in the form joinParts produces.
    if (p.starts_with('/')) p.remove_prefix(1);
    if (p.ends_with('/')) p.remove_suffix(1);
    out.push_back(albumPath{a.ID, std::string(p)});
  }
  albums_ = std::move(out);
  return &*albums_;
}

Result<myFS::folderMatch> myFS::isDirInAlbum(const common::Context& ctx,
                                             const std::string& folder) {
  // Tells whether a path below Albums is an album, a folder made up by the slashes in album
  // titles, or neither. An exact match gives its id and no sub-folders; with neither, both results
  // stay empty.
  auto albums = userAlbums(ctx);
  if (!albums) return albums.error();
  folderMatch m;
  std::set<std::string> subs;
  // Of albums that share a path (titles "Summer" and "/Summer/"), the later in title order.
  for (const albumPath& a : **albums) {
    if (a.path == folder) m.albumID = a.id;
  }
  if (m.albumID > 0) return m;
  for (const albumPath& a : **albums) {
    // The length test comes first, so that reading the character after the prefix stays in range.
    // That character must be a slash: for the folder "Trips", the path "Trips/Rome" belongs to it
    // and "Tripster/Rome" does not.
    if (a.path.size() <= folder.size() || a.path.compare(0, folder.size(), folder) != 0 ||
        a.path[folder.size()] != '/') {
      continue;
    }
    const std::string_view rest = std::string_view(a.path).substr(folder.size() + 1);
    // Keeps just the next segment: below "Trips", the albums "Trips/2023/May" and
    // "Trips/2023/June" both give "2023". The set removes the repeat and sorts the names.
    subs.emplace(rest.substr(0, rest.find('/')));
  }
  m.subFolders.assign(subs.begin(), subs.end());
  return m;
}

Result<std::unique_ptr<zuviFile>> myFS::openUserAlbumByID(const common::Context& ctx,
                                                          const std::string& folder,
                                                          int64_t albumID, bool list) {
  std::vector<std::string> entries;
  if (list) {
    // The names are copied out inside the read step and tested on disk after it, so the database
    // is not held during the file checks.
    std::vector<std::string> names;
    Error err = db_.InRead(ctx, [&](const common::Context& c, dbx::Tx& tx) -> Error {
      auto res = album::ListAssetIDsWithDate(tx, albumID);
      if (!res) return res.error();
      names = std::move(*res);
      return {};
    });
    if (err.Failed()) return err;
    for (std::string& f : names) {
      if (isAssetExist(f)) entries.push_back(std::move(f));
    }
  }
  return zuviFile::Folder(folder, std::move(entries));
}

Result<std::unique_ptr<zuviFile>> myFS::openAlbums(const common::Context& ctx,
                                                   const std::vector<std::string>& parts,
                                                   bool list) {
  const std::size_t n = parts.size();
  if (n == 2) {
    // The albums folder: the first segments of the album paths, in title order.
    std::vector<std::string> entries;
    if (list) {
      auto albums = userAlbums(ctx);
      if (!albums) return albums.error();
      std::set<std::string> seen;
      for (const albumPath& a : **albums) {
        std::string first = a.path.substr(0, a.path.find('/'));
        // The set only detects repeats; the vector keeps the order in which the first segments
        // appear, which the set would sort.
        if (seen.insert(first).second) entries.push_back(std::move(first));
      }
    }
    return zuviFile::Folder("Albums", std::move(entries));
  }
  // Counts the parts below Albums. They are tried in turn as an album, as a folder above albums,
  // as a file in an album and as a member of a bundle in an album, so an album path wins over a
  // file of the same name.
  const std::size_t k = n - 2;
  const std::string folder = joinParts(parts, 2, n);
  auto match = isDirInAlbum(ctx, folder);
  if (!match) return match.error();
  if (match->albumID > 0) return openUserAlbumByID(ctx, folder, match->albumID, list);
  if (!match->subFolders.empty()) {
    return zuviFile::Folder(parts.back(),
                            list ? std::move(match->subFolders) : std::vector<std::string>{});
  }
  // A single part has no album above it, so it cannot be a file either.
  if (k == 1) return notExist("Not implemented");
  // A file of an album, or a member of a bundle in an album.
  const std::string& f = parts.back();
  auto parent = isDirInAlbum(ctx, joinParts(parts, 2, n - 1));
  if (!parent) return parent.error();
  if (parent->albumID > 0) {
    // An album path holds no date, so the day folder is found from the date in the file name.
    auto d = ext::ParseNormalizedAssetName(f);
    if (!d) return notExist(d.error().Text());
    if (hasSuffix(f, ".zip")) return openLivePhoto(d->Year, d->Month, d->Day, f, list);
    return openUserPhotoDayAsset(d->Year, d->Month, d->Day, f, list);
  }
  // Needs at least an album, a bundle and a member. For Trips/20230704_b.zip/IMG.jpg the count is
  // 3, the album path is "Trips", and the date comes from the name of the bundle.
  if (k >= 3 && hasSuffix(parts[n - 2], ".zip")) {
    auto grand = isDirInAlbum(ctx, joinParts(parts, 2, n - 2));
    if (!grand) return grand.error();
    if (grand->albumID > 0) {
      auto d = ext::ParseNormalizedAssetName(parts[n - 2]);
      if (!d) return notExist(d.error().Text());
      return openLivePhotoSingleFile(d->Year, d->Month, d->Day, parts[n - 2], f, list);
    }
  }
  return notExist("Not implemented");
}

}  // namespace dirod::handler
