// The file journal of database steps: the file moves and removals of one step, undone when the
// step does not commit and completed when it does, kept on disk so that a step cut short by a
// killed process is put right at the next start.
//
// Kinds of file work (each belongs to one asset row, see RowCheck):
//  - a move before the commit (Move; a removed symbolic link, RemoveLink): done at once inside
//    the step; undone when the step fails, is run again because the database was busy, or its
//    COMMIT fails (newest first, file times restored, a removed link re-created);
//  - a removal or a move after the commit (RemoveAfterCommit, MoveAfterCommit): checked inside
//    the step (the file is there, its folders allow the change), only recorded, and done once
//    the step has committed; a step that does not commit leaves the file in place.
// Undoing and completing check that the file at the recorded place is still the very file the
// step saw there (inode, size and birth time; within one process also the device), and never put a
// file over another one when moving back, so a file that a later step put at the same path is never
// taken away.
//
// On disk. A journal that has a folder (SetJournalDir at start-up, or the constructor's)
// writes each intent as one line of its own file DIR/SEQUENCE.intent, forced to the disk (the
// file, and the folder when the file is new) before the file is touched. The line names the
// kind, both paths, the identity and times of the file, and the asset row with the state the row
// has once the step has committed. The file is removed when the step is done; what could not be
// done stays in it. A line that was cut short (no newline, or its check sum does not match) ends
// the file: the work it describes never started.
//
// At start-up, before the store is used, RecoverFileJournal reads every such file, newest step
// first, and looks at each intent's asset row: in the state the step would have left it means
// the step committed, and its work after the commit is completed (a deleted asset's master goes
// to the trash, its previews are removed); any other state means it did not, and its moves are
// undone (an upload's master goes back to its partial-upload file, where a resume finds it).
//
// Thread safety: a FileJournal belongs to one step (one thread). SetJournalDir is called once
// at start-up before any step runs; the rest may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"

namespace dirod::asset {

// The asset row that file work belongs to, and the row's state once the step has committed:
// present with this owner, hash and date (year, month, day columns), or absent. A check with
// ID 0 names no row; its work counts as not committed at start-up.
struct RowCheck {
  int64_t ID = 0;
  bool Present = false;
  int64_t UserID = 0;
  std::string Hash;
  int Year = 0, Month = 0, Day = 0;

  // The row holds this owner, hash and date after the commit (a creation, a re-date).
  static RowCheck Holds(int64_t id, int64_t userID, std::string hash, int year, int month, int day);
  // The row is gone after the commit (a deletion).
  static RowCheck Gone(int64_t id);
};

class FileJournal {
 public:
  // A journal in the process's journal folder (SetJournalDir); in memory only when none is set.
  FileJournal();
  // A journal in `dir`; "" keeps it in memory only.
  explicit FileJournal(std::string dir);
  FileJournal(const FileJournal&) = delete;
  FileJournal& operator=(const FileJournal&) = delete;
  // Entries neither committed nor undone are logged at error level with their paths; their
  // file on disk stays for the next start.
  ~FileJournal();

  // The row the file work recorded from now on belongs to.
  void BelongsTo(RowCheck row);

  // Renames `from` to `to` (an existing `to` is replaced; across file systems with `mv`),
  // recorded first, and forces both folders to disk. `from` is first located (Locate). Failures:
  // writing the intent, the rename's ("rename FROM TO: reason") or `mv`'s; the file is not moved
  // then.
  common::Error Move(const std::string& from, const std::string& to);
  // Removes the symbolic link `path` to `target`, recorded first. Failures: writing the intent,
  // the removal's ("remove PATH: reason").
  common::Error RemoveLink(const std::string& path, const std::string& target);
  // Records `path` for removal after the commit. Refused when `path` cannot be looked up
  // ("stat PATH: reason"), its folder denies removing ("remove PATH: permission denied") or the
  // intent cannot be written.
  common::Error RemoveAfterCommit(const std::string& path);
  // Records the move of `from` to `to` after the commit (an existing `to` is then replaced).
  // Refused as RemoveAfterCommit is, or when the folder of `to` denies creating
  // ("rename FROM TO: permission denied").
  common::Error MoveAfterCommit(const std::string& from, const std::string& to);

  // Where the file that was at `path` when the step began lies now: the end of the recorded
  // moves that lead from `path` and were not undone, else `path`.
  std::string Locate(const std::string& path) const;
  bool Empty() const { return entries_.empty(); }

  // Puts every moved file back, newest first, and forgets the work after the commit. Entries
  // that cannot be undone are logged at error level and kept; the first such failure is
  // returned.
  common::Error Undo() { return UndoTo(0); }
  // A point of the journal to undo back to: the entries recorded so far.
  size_t Mark() const { return entries_.size(); }
  // Undo of the entries recorded after `mark` only (a part of a step that is given up while
  // the rest goes on, as a savepoint rolled back); the entries before it stay.
  common::Error UndoTo(size_t mark);
  // The step has committed: does the work after the commit (failures logged at error level and
  // kept on disk for the next start; the first is returned) and forgets everything.
  common::Error Commit();

  enum class Kind { kMoved, kLinkRemoved, kRemoveLater, kMoveLater };
  struct Entry {
    Kind kind = Kind::kMoved;
    std::string from;  // kMoved, kMoveLater: the file's place; kLinkRemoved: the link's target
    std::string to;    // kMoved, kMoveLater: its new place; kLinkRemoved, kRemoveLater: the path
    dev_t dev = 0;     // identity of the file (at `to` for kMoved, else at the path it lies)
    ino_t ino = 0;
    off_t size = 0;
    struct timespec birth {};  // zero where the file system keeps no birth time
    bool haveTimes = false;
    struct timespec atime {};  // kMoved: the file's times before the move
    struct timespec mtime {};
    RowCheck row;
  };

 private:
  common::Error record(const Entry& e);
  common::Error rewrite();
  void closeFile(bool remove);

  std::string dir_;
  std::string path_;  // this step's intent file, once one was written
  int fd_ = -1;
  off_t written_ = 0;  // length of the intent file's whole lines
  RowCheck row_;
  std::vector<Entry> entries_;
};

// One database step with its file journal: runs `step` through db.InQuery with a fresh
// journal. When the step fails (a busy database included, before its next run) its file work
// is undone at once, inside the step; when the COMMIT fails it is undone after; after a commit
// the work after the commit is done. The result is InQuery's.
using FileStep = std::function<common::Error(const common::Context&, dbx::Tx&, FileJournal&)>;
common::Error InQueryWithFiles(dbx::DB& db, const common::Context& ctx, const FileStep& step);

// Makes `dir` the journal folder of every FileJournal made from now on ("" for memory only).
// New intent files sort after those already in the folder.
void SetJournalDir(const std::string& dir);

// What RecoverFileJournal did.
struct RecoveryReport {
  int Steps = 0;      // intent files read
  int Undone = 0;     // moves of steps that did not commit put back
  int Completed = 0;  // removals and moves after a commit done
  int Kept = 0;       // intents that could not be carried out, left for the next start
  int Torn = 0;       // lines cut short and ignored
};

// Puts right what the steps recorded in `dir` left (see the top of this file), logging each
// action at info level and each failure at error level; intent files whose work is all done
// are removed, the others keep what is left (an intent file that cannot be read is logged and
// counted as kept). Failures: listing the folder, the database's.
common::Result<RecoveryReport> RecoverFileJournal(const common::Context& ctx, dbx::DB& db,
                                                  const std::string& dir);

// Start-up: creates `dir` with `dirPerm`, recovers it (info line "file journal %s: %d steps,
// %d moves undone, %d completed, %d kept, %d torn entries ignored" when there was something)
// and makes it the journal folder. Failures: the folder's and RecoverFileJournal's.
common::Error OpenFileJournal(const common::Context& ctx, dbx::DB& db, const std::string& dir,
                              uint32_t dirPerm);

// Shared with the store: the folder part of `path`; forcing a folder's entries to disk (a
// failure is only logged).
std::string parentDir(const std::string& path);
void syncDir(const std::string& dir);

// Tests only: with DIROD_TEST_FILE_STEP_PAUSE_MS set to a number of milliseconds, a step
// pauses that long after each move before its commit and after its commit before the work
// after the commit, with an info line "test pause %s" ("after move PATH" or "after commit")
// first, so that a test can stop the process in those windows. Without the variable nothing
// pauses.
void testPause(const std::string& where);

}  // namespace dirod::asset
