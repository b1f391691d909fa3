// The consistency check: compares every covered user's master and preview trees with a copy of
// the asset index and reports, in text, what disagrees.
//
// What it owns. One Runner per daemon (the Handler's ccheckRunner) keeps the results of the last
// run: the users' names, the times, per user the totals [files in the master tree, live-photo
// stills among them, assets in the index copy] and per user 17 lists of findings, one per Kind.
// A run (Start) walks every user's master tree, reading each master file's facts from its path
// and content, pairs live-photo archives with their stills and looks for stills with equal
// content; then it compares the index copy with the files (the database pass, which also deletes
// empty preview files: the only change a run makes on disk) and the files with the index copy
// (the file-system pass). Report turns the last results into text.
//
// Order. Users are walked in the order given; every folder's entries in ascending byte order of
// their names (Walk, walk.h). Tables that the design leaves unordered are visited in a fixed
// order here (users and years ascending, file records in walk order, stills by their live-photo
// key), so two runs over the same library give the same report byte for byte, whatever the
// number of hashing threads.
//
// Results. A run builds its results privately and publishes them as one immutable snapshot when
// Start returns: after a completed run all of them; after a failed walk the new start time and
// names, 17 empty lists per given user and the totals of the users walked before the failure,
// with the end time and durations of the previous completed run; after a cancelled run (the
// context ended: shutdown) nothing. Report reads one snapshot, so a report beside a run shows the
// previous run's results whole.
//
// Threads. Start is called by one task at a time (the maintenance loop); it hashes files and
// runs exiftool on a bounded pool of threads of its own (Options::hashThreads) and a resident
// exiftool pool of its own, and applies their results in walk order. Report and Snapshot may be
// called from any thread at any time, also while a run is in progress.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/asset/memdb.h"
#include "common/context.h"
#include "common/error.h"
#include "common/exif/exiftool.h"
#include "common/exif/tags.h"
#include "common/logger/logger.h"
#include "common/mutex.h"
#include "common/timefmt.h"
#include "common/user/user.h"

namespace dirod::check {

// ---- Kinds of finding -------------------------------------------------------------------------

enum Kind : int {
  GeneralError = 0,
  LivePhotoZIPNotExist = 1,
  LivePhotoImageNotExist = 2,
  LivePhotoImageDuplicate = 3,
  LivePhotoImageZeroSize = 4,
  AssetZeroSize = 5,
  AssetMissInFS = 6,
  AssetMissInDB = 7,
  AssetDateDiff = 8,
  AssetExtDiff = 9,
  AssetPathDiff = 10,
  AssetHashDuplicate = 11,
  UserMissInFS = 12,
  UserMissInDB = 13,
  PreviewMiss = 14,
  MasterDirMiss = 15,
  PreviewDirMiss = 16,
};
inline constexpr int kKinds = 17;

// The kind's name ("GeneralError" ... "PreviewDirMiss"); "" for an id outside 0-16.
std::string_view KindName(int kind);
// The kind's title in the report ("General check" ...); "unknown check" outside 0-16.
std::string_view KindTitle(int kind);

// ---- Records ----------------------------------------------------------------------------------

// One finding. Fields a finding does not use stay empty.
struct InconsistentAsset {
  int64_t UserID = 0;
  std::string Asset1Name;
  std::string Asset1Path;
  std::string Asset1Hash;
  std::string Asset1Error;  // a failed step's text, or the expected value (kinds 8 and 9)
  std::shared_ptr<const exif::Tags> Asset1Tags;  // never filled by the check
  std::string Asset2Name;
  std::string Asset2Path;
  std::string Asset2Hash;
  std::string Asset2Error;  // never filled by the check

  // The default text form: the field values in declaration order between braces, separated by
  // single blanks, empty texts as nothing and the absent tags as "<nil>":
  // "{3 20200105_5 /h/20200105_5.jpg abc  <nil>    }".
  std::string String() const;

  friend bool operator==(const InconsistentAsset&, const InconsistentAsset&) = default;
};

// The facts of one master file (the walk) or of one index asset (the file-system pass).
struct AssetFileInfo {
  std::string Path;
  std::string nameNoExt;  // up to the first "."; for a still its live-photo key
  std::string extension;  // between the first and the second "."; lower case from the walk
  int64_t Year = 0;
  int64_t Month = 0;
  int64_t Day = 0;
  int64_t ID = 0;
  int eid = 0;
  std::string Hash;
  bool dbMatches = false;
  bool dbExists = false;
};

// The facts of the master file at `path` (extractAssetMeta): name, extension, dated folders,
// extension id, content hash (stills and ".zip" by their archive hashes always; QuickTime by its
// origin-hash tag through `readTags`, else by content, and everything else by content, both only
// with `hashing`) and the id of the name; the first failing step's error. `warnings` receives the
// check-log warnings of the step (a failed exiftool run), in order.
using TagReader = std::function<common::Result<exif::Tags>(const std::string& path)>;
common::Result<AssetFileInfo> extractAssetMeta(const std::string& path, bool hashing,
                                               const TagReader& readTags,
                                               std::vector<std::string>* warnings);

// The index copy: user id -> year -> 12 months -> day slots -> assets (Memdb::GetAssetsList).
using IndexCopy = asset::AssetsList;

// A text sink: each call is one piece of text; a failure is returned.
using TextWriter = std::function<common::Error(std::string_view)>;

// What a run leaves (see "Results" at the top).
struct Results {
  std::map<int64_t, std::string> usernames;
  common::Time Begin;
  common::Time End;
  common::Duration ScanDuration{0};
  common::Duration CheckDuration{0};
  std::map<int64_t, std::array<int64_t, 3>> TotalScan;
  std::map<int64_t, std::array<std::vector<InconsistentAsset>, kKinds>> BadAssets;
};

// The check Runner.
class Runner {
 public:
  struct Options {
    // Threads that hash files and run exiftool; 0 picks a small default for the machine.
    std::size_t hashThreads = 0;
    // The time limit of one exiftool run.
    std::chrono::milliseconds exifTimeLimit = exif::kExiftoolTimeLimit;
  };

  // `exiftool`: the program that reads QuickTime origin tags; `logger`: the check log, which
  // receives every message of a run. The empty-preview removal warnings go to the main log.
  Runner(std::string exiftool, std::shared_ptr<logger::Logger> logger);
  Runner(std::string exiftool, std::shared_ptr<logger::Logger> logger, Options opts);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // One run over `users` (their ID, Name and HomeDir; the caller passes the non-bot users) and
  // the private `index` copy, to which it adds an empty entry for every given user without one.
  // Fails only when a master folder cannot be listed (that listing's error) or `ctx` ends
  // (its error, between entries); everything else becomes a finding. See "Results" above for
  // what each outcome publishes.
  common::Error Start(const common::Context& ctx, const std::vector<user::User>& users,
                      IndexCopy& index);

  // Writes the last results (Report below). Any thread.
  void Report(const TextWriter& w, bool plain) const;

  // The last published results (empty before the first run). Any thread.
  std::shared_ptr<const Results> Snapshot() const EXCLUDES(mu_);

 private:
  struct Run;
  void publish(std::shared_ptr<const Results> r) EXCLUDES(mu_);

  // ---- constant after construction
  const std::string exiftool_;
  const std::shared_ptr<logger::Logger> logger_;
  const Options opts_;

  // ---- guarded by mu_
  mutable common::Mutex mu_;
  std::shared_ptr<const Results> results_ GUARDED_BY(mu_);
};

// ---- Report -----------------------------------------------------------------------------------

// The report of `r` into `w`: in full form (not `plain`) the header, the totals, the "----> "
// markers and tab-indented listings; in plain form only the per-user parts without markers and
// tabs. Every piece of text is one write; write errors are ignored.
void Report(const Results& r, const TextWriter& w, bool plain);

// The line of one finding of kind `kind` and its folder listings; the first write or listing
// error is returned (a second listing is then not made).
common::Error DebugAsset(const TextWriter& w, int kind, const InconsistentAsset& f, bool indent);

// The folder line, then every entry below `folder` (the folder itself included) whose name
// begins with `prefix`, as "NAME SIZE YYYY-MM-DDTHH:MM:SSZ" (local clock time), or
// "!!! NOT FOUND". A walk or write error ends the listing and is returned.
common::Error outputAsset(const TextWriter& w, std::string_view prefix, const std::string& folder,
                          bool indent);

}  // namespace dirod::check
