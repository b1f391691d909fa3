/*
 * Keeps file moves and removals in step with a database transaction. InQueryWithFiles gives one
 * FileJournal to one InQuery step; the journal writes an entry per file operation to an intent
 * file, undoes the moves newest first when the step or its commit fails, and does the put-off
 * removals and moves once the commit has succeeded. When a process died in between,
 * RecoverFileJournal compares the row state stored in each entry with the database and either
 * undoes or completes the work. OpenFileJournal must run that recovery before SetJournalDir makes
 * the folder known, because journals created from then on put their own files there.
 */
#include "common/asset/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "common/cmd/cmd.h"
#include "common/dirs.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "common/mutex.h"

namespace dirod::asset {

using common::Error;
using common::Errorf;
using common::Result;
using Entry = FileJournal::Entry;
using Kind = FileJournal::Kind;

namespace {

// seqOf accepts only names with this ending, and the second suffix must stay this one plus ".tmp",
// which is what writeIntentFile appends; recovery deletes files by it.
constexpr std::string_view kIntentSuffix = ".intent";
constexpr std::string_view kTempSuffix = ".intent.tmp";
// The columns that committed() compares, in the order in which RecoverFileJournal scans them.
constexpr const char* kSelectRowState =
    "SELECT user_id, hash, year, month, day FROM asset WHERE id = ?";

// ---- the process's journal folder ---------------------------------------------------------------

common::Mutex gDirMu;
// Empty means that journals keep their entries in memory only. A FileJournal built without a
// folder copies the value once, so a later change does not reach a journal already in use.
std::string gDir GUARDED_BY(gDirMu);
// Starts at 1 because seqOf uses 0 for "not an intent file".
std::atomic<uint64_t> gNextSeq{1};

std::string journalDir() {
  common::MutexLock lock(gDirMu);
  return gDir;
}

// The sequence number of an intent file's name, 0 for other names.
uint64_t seqOf(std::string_view name) {
  // "00000000000000000042.intent" gives 42; "x42.intent" and "42.intent.tmp" give 0.
  if (!std::string_view(name).ends_with(kIntentSuffix)) return 0;
  name.remove_suffix(kIntentSuffix.size());
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  // from_chars stops at the first non-digit without an error, so the end pointer must be checked
  // too: "42a" would otherwise pass as 42. A number beyond 64 bits sets ec and gives 0 as well.
  if (ec != std::errc() || p != name.data() + name.size()) return 0;
  return v;
}

// ---- file helpers -------------------------------------------------------------------------------

Error syncDirChecked(const std::string& dir) {
  // A created or renamed name survives a power cut for certain only once its folder has been
  // synced; syncing the file alone does not cover the name.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return common::SysError("open", dir, errno);
  common::File d(fd, dir);
  return d.Sync();
}

// rename(2), or `mv` when source and destination lie on different file systems.
Error renameOrMv(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // Saved at once, since formatting and logging below may overwrite errno before it is compared
  // with EXDEV.
  const int err = errno;
  Error e = Errorf("rename %s %s: %s", from, to, common::ErrnoText(err));
  logger::Std().Warnf("rename %s to %s: %s", from, to, e.Text());
  // Only a move across file systems goes on to `mv`, which copies: the file then has a new inode,
  // and Move has to take its identity again.
  if (err != EXDEV) return e;
  return cmd::Exec("mv", {from, to});
}

// The file's birth time where the file system keeps one, else zero. With the inode it tells a
// file from a later one that got the inode number of a removed file.
struct timespec birthOf(const std::string& path) {
  struct statx sx {};
  // statx can succeed without supplying a birth time, so the mask bit is checked as well. Links
  // are not followed, in line with the lstat calls that fill the rest of the identity.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 ||
      (sx.stx_mask & STATX_BTIME) == 0) {
    return {};
  }
  return {static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)};
}

// `st` must come from an lstat of the same `path`, since the birth time is read by a second call
// on that path.
void setIdentity(Entry& e, const std::string& path, const struct stat& st) {
  e.dev = st.st_dev;
  e.ino = st.st_ino;
  e.size = st.st_size;
  e.birth = birthOf(path);
}

// Whether `st` (of `path`) is the file the entry saw. The device is compared only when known:
// entries read back from disk leave it out, since device numbers may change from one boot to
// the next.
bool sameFile(const Entry& e, const std::string& path, const struct stat& st) {
  if (e.dev != 0 && st.st_dev != e.dev) return false;
  // The size counts too: a file that has grown or shrunk since the entry was made is no longer
  // taken for the one the entry saw.
  if (st.st_ino != e.ino || st.st_size != e.size) return false;
  // Without a recorded birth time, inode and size alone decide.
  if (e.birth.tv_sec == 0 && e.birth.tv_nsec == 0) return true;
  const struct timespec b = birthOf(path);
  return b.tv_sec == e.birth.tv_sec && b.tv_nsec == e.birth.tv_nsec;
}

// What lies at `path`: nothing (false), a file (true, `st` filled), or a failure of the look-up.
Result<bool> look(const std::string& path, struct stat& st) {
  // lstat, so that a link whose target is missing still counts as something lying there.
  if (::lstat(path.c_str(), &st) == 0) return true;
  // A missing folder gives the same answer as a missing file. Callers for whom that matters ask
  // folderExists afterwards.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return common::SysError("stat", path, errno);
}

bool folderExists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder is accepted. Any failure of the call, a denied one
  // included, reads as "not there".
  return ::stat(parentDir(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- one intent as a line -----------------------------------------------------------------------

const char* kindName(Kind k) {
  // These words are the first field of a line on disk. Changing one makes decode reject the lines
  // already written with it, and readIntentFile then drops the rest of that file too.
  switch (k) {
    case Kind::kMoved:
      return "move";
    case Kind::kLinkRemoved:
      return "unlink";
    case Kind::kRemoveLater:
      return "remove-after";
    case Kind::kMoveLater:
      return "move-after";
  }
  return "";
}

std::optional<Kind> kindOf(std::string_view s) {
  // A new kind must be added here and in kindName's switch, or its lines can be written but not
  // read back.
  for (Kind k : {Kind::kMoved, Kind::kLinkRemoved, Kind::kRemoveLater, Kind::kMoveLater}) {
    if (s == kindName(k)) return k;
  }
  return std::nullopt;
}

// FNV-1a, 64 bits: enough to tell a line cut short or garbled from a whole one.
uint64_t checkSum(std::string_view s) {
  uint64_t h = 14695981039346656037ULL;
  // Taken as unsigned char because a signed byte of 0x80 or more would be sign-extended and alter
  // the upper bits of the sum.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Escapes tab, newline and backslash, so a raw tab in a line is always a separator and a raw
// newline always the end of an entry, whatever a path contains. A name holding a backslash
// followed by "t" is written with two backslashes and so does not come back as a tab.
void appendField(std::string& line, std::string_view f) {
  // Relies on the first field being non-empty, as the kind's word is; after an empty one the
  // separator would be missing and decode would find a field too few.
  if (!line.empty()) line += '\t';
  for (char c : f) {
    switch (c) {
      case '\\':
        line += "\\\\";
        break;
      case '\t':
        line += "\\t";
        break;
      case '\n':
        line += "\\n";
        break;
      default:
        line += c;
    }
  }
}

// The fields before the check sum. decode addresses them by position: 0 is the kind, 4 the hash, 8
// and 9 the paths, and the other fifteen are numbers. A change of order in encode needs the same
// change there.
constexpr size_t kFields = 19;

// kind, row id, present, user, hash, year, month, day, from, to, inode, size, times known,
// atime seconds and nanoseconds, mtime seconds and nanoseconds, birth time seconds and
// nanoseconds; then the check sum.
std::string encode(const Entry& e) {
  std::string line;
  auto num = [&](long long v) { appendField(line, std::to_string(v)); };
  appendField(line, kindName(e.kind));
  num(e.row.ID);
  num(e.row.Present ? 1 : 0);
  num(e.row.UserID);
  appendField(line, e.row.Hash);
  num(e.row.Year);
  num(e.row.Month);
  num(e.row.Day);
  appendField(line, e.from);
  appendField(line, e.to);
  // An inode number of 2^63 or more is written as a negative number; the cast back in decode
  // restores it.
  num(static_cast<long long>(e.ino));
  num(static_cast<long long>(e.size));
  num(e.haveTimes ? 1 : 0);
  num(e.atime.tv_sec);
  num(e.atime.tv_nsec);
  num(e.mtime.tv_sec);
  num(e.mtime.tv_nsec);
  num(e.birth.tv_sec);
  num(e.birth.tv_nsec);
  // The sum covers the escaped text without the tab that precedes the sum, which is exactly the
  // `body` decode cuts out.
  const std::string sum = fmt::format("{:016x}", checkSum(line));
  line += '\t';
  line += sum;
  line += '\n';
  return line;
}

// One line without its newline; nothing when it is not a whole, intact intent.
std::optional<Entry> decode(std::string_view line) {
  // Tabs inside fields are escaped, so the last raw tab is the one before the check sum.
  const auto tab = line.rfind('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const std::string_view body = line.substr(0, tab);
  if (line.substr(tab + 1) != fmt::format("{:016x}", checkSum(body))) return std::nullopt;
  // Starting with one field and adding one per tab keeps empty fields, such as the `from` of a
  // removal after the commit.
  std::vector<std::string> f(1);
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\t') {
      f.emplace_back();
    } else if (c == '\\' && i + 1 < body.size()) {
      const char n = body[++i];
      // Backslash with "t" or "n" gives tab or newline; any other character stands for itself,
      // which covers the doubled backslash.
      f.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n;
    } else {
      f.back() += c;
    }
  }
  if (f.size() != kFields) return std::nullopt;
  std::vector<long long> n(kFields, 0);
  for (size_t i : {1, 2, 3, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17, 18}) {
    auto [p, ec] = std::from_chars(f[i].data(), f[i].data() + f[i].size(), n[i]);
    // The whole field has to be a number; an empty field or trailing characters reject the entry.
    if (ec != std::errc() || p != f[i].data() + f[i].size()) return std::nullopt;
  }
  auto kind = kindOf(f[0]);
  if (!kind) return std::nullopt;
  // `dev` is not filled in, so sameFile skips the device for entries read from disk.
  Entry e;
  e.kind = *kind;
  e.row.ID = n[1];
  e.row.Present = n[2] != 0;
  e.row.UserID = n[3];
  e.row.Hash = f[4];
  e.row.Year = static_cast<int>(n[5]);
  e.row.Month = static_cast<int>(n[6]);
  e.row.Day = static_cast<int>(n[7]);
  e.from = f[8];
  e.to = f[9];
  e.ino = static_cast<ino_t>(n[10]);
  e.size = static_cast<off_t>(n[11]);
  e.haveTimes = n[12] != 0;
  e.atime = {static_cast<time_t>(n[13]), static_cast<long>(n[14])};
  e.mtime = {static_cast<time_t>(n[15]), static_cast<long>(n[16])};
  e.birth = {static_cast<time_t>(n[17]), static_cast<long>(n[18])};
  return e;
}

// Writes `entries` as the whole content of `path`: a temporary file forced to disk and renamed
// over it, the folder forced after.
Error writeIntentFile(const std::string& path, const std::vector<Entry>& entries) {
  // For a path ending in ".intent" this name ends in kTempSuffix, so recovery removes it if a
  // crash leaves it behind.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return common::SysError("open", tmp, errno);
  common::File f(fd, tmp);
  std::string all;
  for (const Entry& e : entries) all += encode(e);
  if (Error e = f.Write(all); e.Failed()) return e;
  // Must come before the rename: otherwise a power cut could leave the final name on a file whose
  // content never reached the disk, with the earlier content already gone.
  if (Error e = f.Sync(); e.Failed()) return e;
  if (Error e = f.Close(); e.Failed()) return e;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return common::SysError("rename", tmp, errno);
  return syncDirChecked(parentDir(path));
}

// ---- undoing and completing ---------------------------------------------------------------------

// Puts a moved file back, or re-creates a removed link. No error when there is nothing left to
// undo (the file is back at its place already, or at neither place while both folders exist:
// the latter is logged); a failure keeps the entry.
Error undoOne(const Entry& e) {
  struct stat at {};
  // For this kind `to` is the place of the link and `from` the text it points to.
  if (e.kind == Kind::kLinkRemoved) {
    Result<bool> there = look(e.to, at);
    if (!there) return there.error();
    if (*there) return Errorf("undo removal of link %s: another file lies there", e.to);
    if (::symlink(e.from.c_str(), e.to.c_str()) != 0) {
      return common::SysError("symlink", e.to, errno);
    }
    syncDir(parentDir(e.to));
    return {};
  }
  // The two kinds put off until after the commit have not touched any file yet, so there is
  // nothing to undo.
  if (e.kind != Kind::kMoved) return {};
  Result<bool> moved = look(e.to, at);
  if (!moved) return moved.error();
  if (!*moved || !sameFile(e, e.to, at)) {
    struct stat back {};
    Result<bool> home = look(e.from, back);
    if (!home) return home.error();
    if (*home && sameFile(e, e.from, back)) return {};  // never moved, or put back already
    if (!folderExists(e.from) && !folderExists(e.to)) {
      return Errorf("undo move %s -> %s: neither folder is there", e.from, e.to);
    }
    logger::Std().Warnf("undo move %s -> %s: the file is at neither place, nothing to undo", e.from,
                        e.to);
    return {};
  }
  struct stat other {};
  Result<bool> taken = look(e.from, other);
  if (!taken) return taken.error();
  // rename(2) would silently replace a file at the old place, so an occupied place is reported and
  // the entry kept.
  if (*taken) return Errorf("undo move %s -> %s: another file lies at %s", e.from, e.to, e.from);
  if (Error err = renameOrMv(e.to, e.from); err.Failed()) return err;
  // The times are those seen before the move. Failing to set them is only logged, because the file
  // itself is already back.
  if (e.haveTimes) {
    const struct timespec times[2] = {e.atime, e.mtime};
    if (::utimensat(AT_FDCWD, e.from.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      logger::Std().Warnf("restore times of %s: %s", e.from, common::ErrnoText(errno));
    }
  }
  syncDir(parentDir(e.from));
  syncDir(parentDir(e.to));
  return {};
}

// Does the work after a commit. No error when there is nothing left to do (the file is gone, or
// already moved, or another file lies at the place: the latter is logged); a failure keeps the
// entry.
Error doLater(const Entry& e) {
  // Where the file still lies while the work is not done: the source of a move, or the file to be
  // removed.
  const std::string& at = e.kind == Kind::kMoveLater ? e.from : e.to;
  struct stat st {};
  Result<bool> there = look(at, st);
  if (!there) return there.error();
  if (!*there) {
    // With its folder missing, the file's absence does not prove that the work was done, so the
    // entry is kept for a later try.
    if (!folderExists(at)) return Errorf("%s: folder is not there", at);
    return {};  // done already
  }
  if (!sameFile(e, at, st)) {
    logger::Std().Warnf("after commit: another file lies at %s, left as it is", at);
    return {};
  }
  if (e.kind == Kind::kRemoveLater) {
    if (::unlink(e.to.c_str()) != 0) return common::SysError("remove", e.to, errno);
    syncDir(parentDir(e.to));
    return {};
  }
  if (e.kind != Kind::kMoveLater) return {};
  if (Error err = renameOrMv(e.from, e.to); err.Failed()) return err;
  syncDir(parentDir(e.to));
  syncDir(parentDir(e.from));
  return {};
}

// Checks that `path`'s folder allows removing or creating entries.
Error folderWritable(const std::string& path, const std::function<Error(int)>& fail) {
  // Removing or renaming changes the folder, not the file, hence write and search permission on
  // the folder. `fail` turns errno into the caller's own wording.
  if (::access(parentDir(path).c_str(), W_OK | X_OK) != 0) return fail(errno);
  return {};
}

}  // namespace

// ---- shared helpers -----------------------------------------------------------------------------

std::string parentDir(const std::string& path) {
  // "a/b.jpg" gives "a", "b.jpg" gives "." and "/b.jpg" gives "/". A trailing slash is not
  // stripped first: "/a/b/" gives "/a/b".
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// For use after a file change that has already happened: a failed sync is logged, not returned.
// The intent files use syncDirChecked instead, since their writers must know whether the entry is
// on disk.
void syncDir(const std::string& dir) {
  if (Error e = syncDirChecked(dir); e.Failed())
    logger::Std().Warnf("sync folder %s: %s", dir, e.Text());
}

void testPause(const std::string& where) {
  // Opens a window between two file steps in which the process can be stopped. An unset,
  // non-numeric, zero or negative value means no pause.
  const char* v = std::getenv("DIROD_TEST_FILE_STEP_PAUSE_MS");
  if (v == nullptr) return;
  const long ms = std::strtol(v, nullptr, 10);
  if (ms <= 0) return;
  logger::Std().Infof("test pause %s", where);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- RowCheck -----------------------------------------------------------------------------------

RowCheck RowCheck::Holds(int64_t id, int64_t userID, std::string hash, int year, int month,
                         int day) {
  // The row as the step's commit will leave it. Recovery takes the step as committed only when
  // user, hash and all three date parts match, so these must be the new values, not those before
  // the step.
  return RowCheck{id, true, userID, std::move(hash), year, month, day};
}

// For a step that deletes the row: it counts as committed once no row has this id.
RowCheck RowCheck::Gone(int64_t id) {
  RowCheck r;
  r.ID = id;
  return r;
}

// ---- FileJournal --------------------------------------------------------------------------------

FileJournal::FileJournal() : dir_(journalDir()) {}

FileJournal::FileJournal(std::string dir) : dir_(std::move(dir)) {}

FileJournal::~FileJournal() {
  for (const Entry& e : entries_) {
    logger::Std().Errorf("file journal left with %s -> %s", e.from, e.to);
  }
  // Entries still here were neither undone nor completed, and a destructor cannot tell whether the
  // transaction committed. Their intent file is therefore left on disk for the next start to
  // decide.
  closeFile(entries_.empty());
}

// Applies to entries recorded from now on, as each copies the row when it is made; call it before
// the file operations. An entry with row id 0 counts as not committed at recovery: its move is
// undone and its put-off work is not done.
void FileJournal::BelongsTo(RowCheck row) { row_ = std::move(row); }

// Leaves the journal as if it had never had a file, so the next record() starts a new one. With
// `remove` false the file stays in the folder for recovery.
void FileJournal::closeFile(bool remove) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (remove && !path_.empty()) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      logger::Std().Warnf("remove file journal %s: %s", path_, common::ErrnoText(errno));
    }
  }
  path_.clear();
  written_ = 0;
}

// Puts the entry on disk first and into entries_ second. Callers change the file afterwards where
// they can, so a crash between the two leaves an intent whose undo finds the file still at its
// place.
Error FileJournal::record(const Entry& e) {
  if (!dir_.empty()) {
    bool created = false;
    // The file is created with the first entry, so a step without file work leaves none. O_EXCL
    // makes a name that is already taken fail with EEXIST, and the loop goes on to the next
    // number.
    while (fd_ < 0) {
      // Twenty digits hold the largest 64-bit number, so sorting the names as text, as recovery
      // does, sorts them by number.
      path_ = common::PathJoin(dir_, fmt::format("{:020}{}", gNextSeq.fetch_add(1), kIntentSuffix));
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
      if (fd_ < 0 && errno != EEXIST) {
        Error err = common::SysError("open", path_, errno);
        path_.clear();
        return err;
      }
      created = true;
    }
    common::File f(fd_, path_);
    const std::string line = encode(e);
    Error err = f.Write(line);
    if (err.IsNone()) err = f.Sync();
    // Needed only for a new file: later lines add no name to the folder.
    if (err.IsNone() && created) err = syncDirChecked(dir_);
    // Takes the descriptor back from the File, so that it stays open for the next line.
    fd_ = f.Release();
    if (err.Failed()) {
      // A line cut short would hide every later one: the file keeps its whole lines only.
      if (::ftruncate(fd_, written_) != 0) {
        logger::Std().Errorf("truncate file journal %s: %s", path_, common::ErrnoText(errno));
      }
      return err;
    }
    // The length of the whole lines written so far, to which a failed write is cut back.
    written_ += static_cast<off_t>(line.size());
  }
  entries_.push_back(e);
  return {};
}

// Makes the file match entries_ after entries were dropped or changed; with none left the file is
// removed.
Error FileJournal::rewrite() {
  if (dir_.empty()) return {};
  if (entries_.empty()) {
    closeFile(true);
    return {};
  }
  if (path_.empty()) {
    path_ = common::PathJoin(dir_, fmt::format("{:020}{}", gNextSeq.fetch_add(1), kIntentSuffix));
  }
  // The rename in writeIntentFile puts a new file under the name. Lines appended through the old
  // descriptor would go to a file that no longer has one.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (Error e = writeIntentFile(path_, entries_); e.Failed()) {
    logger::Std().Errorf("rewrite file journal %s: %s", path_, e.Text());
    return e;
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  struct stat st {};
  // Must equal the new file's length, because record() truncates to it after a failed write.
  written_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  return {};
}

// Follows the moves in the order they were made: after a -> b and b -> c, "a" gives "c". One pass
// is enough, since a later move starts where an earlier one ended.
std::string FileJournal::Locate(const std::string& path) const {
  std::string cur = path;
  for (const Entry& e : entries_) {
    if (e.kind == Kind::kMoved && e.from == cur) cur = e.to;
  }
  return cur;
}

Error FileJournal::Move(const std::string& from, const std::string& to) {
  // The caller may keep using the name from before the step; a file already moved by this journal
  // is taken from where it lies now.
  const std::string cur = Locate(from);
  Entry e;
  e.kind = Kind::kMoved;
  e.from = cur;
  e.to = to;
  e.row = row_;
  struct stat before {};
  if (::lstat(cur.c_str(), &before) == 0) {
    setIdentity(e, cur, before);
    e.haveTimes = true;
    e.atime = before.st_atim;
    e.mtime = before.st_mtim;
    // Recorded before the rename, and nothing is moved if that fails, so the move cannot outlive a
    // crash without a trace on disk.
    if (Error err = record(e); err.Failed()) return err;
    if (Error err = renameOrMv(cur, to); err.Failed()) {
      entries_.pop_back();  // its line stays: at start-up it finds the file where it was
      return err;
    }
  } else {
    // Nothing to look at: the rename reports the failure in its own words.
    if (Error err = renameOrMv(cur, to); err.Failed()) return err;
  }
  // The folder that gained the name is synced before the one that lost it; the other order could
  // leave only the loss on disk after a power cut.
  syncDir(parentDir(to));
  syncDir(parentDir(cur));
  struct stat after {};
  if (::lstat(to.c_str(), &after) != 0) return common::SysError("stat", to, errno);
  if (!e.haveTimes) {
    setIdentity(e, to, after);
    if (Error err = record(e); err.Failed()) logger::Std().Errorf("file journal: %s", err.Text());
  } else if (!sameFile(entries_.back(), to, after)) {
    // The recorded inode belongs to the source that `mv` removed. Without the new identity, also
    // rewritten on disk, undoOne would not recognise the file and would leave it where it is.
    setIdentity(entries_.back(), to, after);  // copied by `mv`: a new file
    (void)rewrite();
  }
  testPause("after move " + to);
  return {};
}

Error FileJournal::RemoveLink(const std::string& path, const std::string& target) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return common::SysError("remove", path, errno);
  Entry e;
  e.kind = Kind::kLinkRemoved;
  // undoOne passes `from` to symlink as it stands, so `target` has to be the link's own text.
  e.from = target;
  e.to = path;
  e.row = row_;
  setIdentity(e, path, st);
  if (Error err = record(e); err.Failed()) return err;
  if (::unlink(path.c_str()) != 0) {
    const int errnum = errno;
    // The link is still there, and undoing the entry would report it as another file in the way.
    // The line on disk does no harm: recovery re-creates a link only where nothing lies.
    entries_.pop_back();
    return common::SysError("remove", path, errnum);
  }
  return {};
}

Error FileJournal::RemoveAfterCommit(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return common::SysError("stat", path, errno);
  // Checked now, while an error can still fail the step; after the commit a failure can only be
  // logged and tried again at the next start.
  if (Error e = folderWritable(path, [&](int n) { return common::SysError("remove", path, n); });
      e.Failed()) {
    return e;
  }
  Entry e;
  e.kind = Kind::kRemoveLater;
  e.to = path;
  e.row = row_;
  setIdentity(e, path, st);
  return record(e);
}

Error FileJournal::MoveAfterCommit(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return common::SysError("stat", from, errno);
  auto denied = [&](int n) { return Errorf("rename %s %s: %s", from, to, common::ErrnoText(n)); };
  if (Error e = folderWritable(from, denied); e.Failed()) return e;
  // Also catches a destination folder that does not exist.
  if (Error e = folderWritable(to, denied); e.Failed()) return e;
  Entry e;
  e.kind = Kind::kMoveLater;
  e.from = from;
  e.to = to;
  e.row = row_;
  setIdentity(e, from, st);
  return record(e);
}

// Undoes the entries from index `mark` on: with 5 entries and mark 2, entries 4, 3 and 2 go in
// that order, and 0 and 1 stay. Newest first is required, since after a -> b and b -> c the file
// must go back to b before it can go back to a.
Error FileJournal::UndoTo(size_t mark) {
  if (mark >= entries_.size()) return {};
  Error first;
  std::vector<Entry> kept;
  for (size_t i = entries_.size(); i-- > mark;) {
    const Entry& e = entries_[i];
    // Put-off removals and moves come back without an error and so are simply dropped.
    if (Error err = undoOne(e); err.Failed()) {
      logger::Std().Errorf("unable to put back %s (now %s): %s", e.from, e.to, err.Text());
      if (first.IsNone()) first = err;
      kept.push_back(e);
    }
  }
  // Collected newest first; Locate and a later undo need them oldest first again.
  std::reverse(kept.begin(), kept.end());
  entries_.resize(mark);
  entries_.insert(entries_.end(), std::make_move_iterator(kept.begin()),
                  std::make_move_iterator(kept.end()));
  (void)rewrite();
  return first;
}

// Call only after the transaction has committed. An error returned here does not mean that the
// transaction failed, only that some file work is still to be done.
Error FileJournal::Commit() {
  Error first;
  std::vector<Entry> kept;
  for (const Entry& e : entries_) {
    // Finished moves and removed links become final by being left out of `kept`.
    if (e.kind != Kind::kRemoveLater && e.kind != Kind::kMoveLater) continue;
    if (Error err = doLater(e); err.Failed()) {
      logger::Std().Errorf("after commit: %s", err.Text());
      if (first.IsNone()) first = err;
      kept.push_back(e);
    }
  }
  entries_ = std::move(kept);
  if (!entries_.empty()) {
    if (rewrite().IsNone() && !path_.empty()) {
      logger::Std().Errorf("file journal %s: %d entries left for the next start", path_,
                           static_cast<int>(entries_.size()));
    }
    // The file stays for the next start, while the entries are cleared so that the destructor does
    // not report them again.
    closeFile(false);
    entries_.clear();
    return first;
  }
  closeFile(true);
  return first;
}

Error InQueryWithFiles(dbx::DB& db, const common::Context& ctx, const FileStep& step) {
  FileJournal files;
  Error err = db.InQuery(ctx, [&](const common::Context& c, dbx::Tx& tx) -> Error {
    Error e = step(c, tx, files);
    if (e.Failed()) (void)files.Undo();  // still inside the step: no other step runs meanwhile
    return e;
  });
  // After a failed step this is the second call; entries already put back have left the journal,
  // so only those that failed are tried again.
  if (err.Failed()) {
    (void)files.Undo();  // the COMMIT failed after a successful step
  } else {
    // A crash from here on loses nothing that was recorded on disk: recovery finds the rows as the
    // entries describe them and finishes the put-off work.
    if (!files.Empty()) testPause("after commit");
    (void)files.Commit();
  }
  return err;
}

// ---- the journal folder and start-up ------------------------------------------------------------

void SetJournalDir(const std::string& dir) {
  uint64_t next = 1;
  if (!dir.empty()) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      // Files 7 and 12 left in the folder make the next number 13. New files must sort after old
      // ones because recovery takes the highest number as the newest step.
      next = std::max(next, seqOf(entry.path().filename().string()) + 1);
    }
  }
  common::MutexLock lock(gDirMu);
  gDir = dir;
  uint64_t cur = gNextSeq.load();
  // Only ever raises the counter. On failure the exchange reloads `cur`, so numbers taken
  // meanwhile by other threads are respected.
  while (cur < next && !gNextSeq.compare_exchange_weak(cur, next)) {
  }
}

namespace {

// One file holds the entries of one FileJournal, that is of one step.
struct IntentFile {
  std::string path;
  std::vector<Entry> entries;
};

// The row's state as the database holds it: nothing when there is no row.
using RowStates = std::map<int64_t, std::optional<RowCheck>>;

// Whether the database shows the outcome the step was to leave. If the entry expects day 4 and the
// row still says day 3, the step did not commit and its move is undone.
bool committed(const RowCheck& want, const RowStates& rows) {
  if (want.ID == 0) return false;
  auto it = rows.find(want.ID);
  if (it == rows.end()) return false;
  const std::optional<RowCheck>& got = it->second;
  // A deletion is confirmed by the row's absence.
  if (!want.Present) return !got;
  return got && got->UserID == want.UserID && got->Hash == want.Hash && got->Year == want.Year &&
         got->Month == want.Month && got->Day == want.Day;
}

Result<std::vector<Entry>> readIntentFile(const std::string& path, RecoveryReport& report) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return common::SysError("open", path, errno);
  common::File f(fd, path);
  std::string text;
  char buf[8192];
  for (;;) {
    Result<size_t> n = f.Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    text.append(buf, *n);
  }
  std::vector<Entry> out;
  size_t pos = 0;
  int line = 0;
  while (pos < text.size()) {
    ++line;
    const size_t nl = text.find('\n', pos);
    std::optional<Entry> e;
    // A last piece without a newline was cut short while being written and is not decoded at all.
    if (nl != std::string::npos) e = decode(std::string_view(text).substr(pos, nl - pos));
    if (!e) {
      logger::Std().Warnf("file journal %s: entry %d is cut short, ignored with the rest", path,
                          line);
      // Reading stops at the first bad line; the entries before it are still used.
      ++report.Torn;
      break;
    }
    out.push_back(std::move(*e));
    pos = nl + 1;
  }
  return out;
}

// Carries out one step's intents; the entries left, in their order.
std::vector<Entry> recoverStep(const IntentFile& file, const RowStates& rows,
                               RecoveryReport& report) {
  const std::vector<Entry>& all = file.entries;
  // Marked by index because the two passes below run in opposite directions, while the entries
  // left must keep their recorded order.
  std::vector<bool> left(all.size(), false);
  auto keep = [&](size_t i, const Error& err) {
    logger::Std().Errorf("file journal %s: %s -> %s of asset %d: %s", file.path, all[i].from,
                         all[i].to, all[i].row.ID, err.Text());
    ++report.Kept;
    left[i] = true;
  };
  // Moves of steps that did not commit, newest first; a removed link comes back wherever its
  // place is free (a step that committed had put the file there).
  for (size_t i = all.size(); i-- > 0;) {
    const Entry& e = all[i];
    struct stat st {};
    if (e.kind == Kind::kMoved && !committed(e.row, rows)) {
      // Looked up before undoOne, which also succeeds when there is nothing to undo; only a file
      // really moved back is logged and counted.
      const bool there = ::lstat(e.to.c_str(), &st) == 0 && sameFile(e, e.to, st);
      if (Error err = undoOne(e); err.Failed()) {
        keep(i, err);
      } else if (there) {
        logger::Std().Infof("file journal: moved %s back to %s (asset %d not committed)", e.to,
                            e.from, e.row.ID);
        ++report.Undone;
      }
    } else if (e.kind == Kind::kLinkRemoved && ::lstat(e.to.c_str(), &st) != 0) {
      if (Error err = undoOne(e); err.Failed()) {
        keep(i, err);
      } else {
        logger::Std().Infof("file journal: link %s -> %s made again", e.to, e.from);
        ++report.Undone;
      }
    }
  }
  // Work after the commit of steps that committed, in order.
  for (size_t i = 0; i < all.size(); ++i) {
    const Entry& e = all[i];
    // Put-off work of a step that did not commit is dropped here: its files were never touched.
    if ((e.kind != Kind::kRemoveLater && e.kind != Kind::kMoveLater) || !committed(e.row, rows)) {
      continue;
    }
    const std::string& at = e.kind == Kind::kMoveLater ? e.from : e.to;
    struct stat st {};
    const bool there = ::lstat(at.c_str(), &st) == 0 && sameFile(e, at, st);
    if (Error err = doLater(e); err.Failed()) {
      keep(i, err);
    } else if (there) {
      if (e.kind == Kind::kMoveLater) {
        logger::Std().Infof("file journal: moved %s to %s (asset %d committed)", e.from, e.to,
                            e.row.ID);
      } else {
        logger::Std().Infof("file journal: removed %s (asset %d committed)", e.to, e.row.ID);
      }
      ++report.Completed;
    }
  }
  std::vector<Entry> kept;
  for (size_t i = 0; i < all.size(); ++i) {
    if (left[i]) kept.push_back(all[i]);
  }
  return kept;
}

}  // namespace

Result<RecoveryReport> RecoverFileJournal(const common::Context& ctx, dbx::DB& db,
                                          const std::string& dir) {
  RecoveryReport report;
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return common::SysError("open", dir, ec.value());
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // Tested before seqOf, which gives 0 for such a name and would leave the file lying there.
    if (std::string_view(name).ends_with(kTempSuffix)) {
      // A rewrite that did not finish: the file it was to replace is still whole.
      (void)::unlink(entry.path().c_str());
    } else if (seqOf(name) != 0) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<IntentFile> files;
  RowStates rows;
  for (const std::string& name : names) {
    IntentFile f{common::PathJoin(dir, name), {}};
    Result<std::vector<Entry>> entries = readIntentFile(f.path, report);
    // An unreadable file does not stop the recovery of the others; it stays in the folder and is
    // counted as kept.
    if (!entries) {
      logger::Std().Errorf("file journal %s: %s, left for the next start", f.path,
                           entries.error().Text());
      ++report.Kept;
      continue;
    }
    f.entries = std::move(*entries);
    for (const Entry& e : f.entries) {
      // Inserts the id with an empty state, so that each row is queried once however many entries
      // name it.
      if (e.row.ID != 0) rows[e.row.ID];
    }
    files.push_back(std::move(f));
  }
  report.Steps = static_cast<int>(files.size());
  if (files.empty()) return report;
  // All row states are read before any file is touched; if the query fails, every intent file
  // stays whole for the next start.
  Error err = db.InQuery(ctx, [&](const common::Context&, dbx::Tx& tx) -> Error {
    for (auto& [id, state] : rows) {
      RowCheck got;
      got.ID = id;
      got.Present = true;
      Error e =
          tx.QueryRow(kSelectRowState, id).Scan(got.UserID, got.Hash, got.Year, got.Month, got.Day);
      // No row is a valid answer, the one a deletion expects; any other failure ends the recovery.
      if (e.Failed() && !common::IsErrNoRows(e)) return e;
      state = e.Failed() ? std::nullopt : std::optional<RowCheck>(std::move(got));
    }
    return {};
  });
  if (err.Failed()) return err;
  // Newest step first: a later step's moves of the same file are undone before an earlier one's.
  for (auto f = files.rbegin(); f != files.rend(); ++f) {
    std::vector<Entry> kept = recoverStep(*f, rows, report);
    if (kept.empty()) {
      // Removed only after its work is done. A crash just before this repeats the step at the next
      // start, where undoOne and doLater find finished work and do nothing.
      if (::unlink(f->path.c_str()) != 0 && errno != ENOENT) {
        logger::Std().Warnf("remove file journal %s: %s", f->path, common::ErrnoText(errno));
      }
    } else if (Error e = writeIntentFile(f->path, kept); e.Failed()) {
      // The old file is then still in place with all its entries; those already dealt with are
      // recognised as done next time.
      logger::Std().Errorf("rewrite file journal %s: %s", f->path, e.Text());
    }
  }
  return report;
}

Error OpenFileJournal(const common::Context& ctx, dbx::DB& db, const std::string& dir,
                      uint32_t dirPerm) {
  if (Error e = common::MkdirAll(dir, dirPerm); e.Failed()) return e;
  // Comes before SetJournalDir, so that no journal of this process has a file in the folder that
  // recovery could take for a leftover.
  Result<RecoveryReport> r = RecoverFileJournal(ctx, db, dir);
  if (!r) return r.error();
  if (r->Steps > 0 || r->Torn > 0) {
    logger::Std().Infof(
        "file journal %s: %d steps, %d moves undone, %d completed, %d kept, %d torn entries "
        "ignored",
        dir, r->Steps, r->Undone, r->Completed, r->Kept, r->Torn);
  }
  SetJournalDir(dir);
  return {};
}

}  // namespace dirod::asset
