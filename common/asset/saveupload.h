// The upload procedure: one uploaded file from its claimed hash to a stored asset, and how much
// of an upload the store already holds.
//
// SaveUpload runs the whole upload of POST /asset/{sha1}, POST /asset?sha1= and PATCH
// /asset/{sha1} once the caller has checked the claim (ValidUploadClaim), the user and the disk:
//  1. the extension must be known (ErrNotImplementedFormat, extra text "extension: EXT");
//  2. an asset of the same content already held by the user is the Duplicate outcome (the
//     index is asked first, under its lock, then the database, without leaving the lock);
//  3. one slot of the fair upload limit, waited for at most `slotWait` (then ErrTryLater and
//     an info line "no upload slot for USER within WAIT"; the request's end gives its error),
//     then the preview runner is paused; both are held by the outcome until it is destroyed
//     (the pause given back first, then the slot), so that the caller replies first;
//  4. the body streams into the user's partial-upload file while it is hashed (upload.h; a
//     mov made from other content names its own hash in `fileSHA` and is checked against the
//     origin tag exiftool finds in it; a live photo is a zip archive with its still);
//  5. the EXIF tags are read before any database step (a reader past its deadline fails the
//     upload, any other reading failure only logs "extract exifTags: ...");
//  6. the date: `createTime`, else the EXIF creation time, else `modifiedTime`, else
//     ErrNoCreateTime; the position from the tags (888 when unknown);
//  7. one database step with its file journal creates the row, moves the file into the dated
//     master folder and writes the EXIF and camera rows; the partial file's lock is given back
//     after the step; a content that became a duplicate meanwhile is the Duplicate outcome;
//  8. after the commit the index learns the asset.
// Failures are the Failed outcome with the error and the extra text of its reply. Nothing is
// written to the store before step 7; a failure of steps 4 to 7 leaves the partial-upload file
// with the bytes received, so that the client can resume.
//
// FinishUpload is the part that follows the reply: the asset summary is counted, the previews
// of a stored asset (not of an encrypted one) are queued, and the holds are given back.
//
// Thread safety: no state of its own; any number of uploads may run at once on any threads
// (the index, the slots and the database guard themselves).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/asset/upload.h"
#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/exif/tags.h"
#include "common/sync/sync.h"
#include "common/types/asset.h"

namespace dirod::asset {

class Memdb;

// Reads the EXIF tags of the file at `path` whose extension is `ext`.
using ExifReader = std::function<common::Result<exif::Tags>(
    const common::Context& ctx, const std::string& path, const std::string& ext)>;

// The EXIF reader over exiftool (or the resident pool of the same program).
ExifReader ExiftoolReader(std::string exiftool);

// What an upload needs of the daemon. The references must outlive every call.
struct UploadDeps {
  UploadDeps(dbx::DB& db, const common::Context& ctx, sync::FairSlots& slots)
      : db(db), ctx(ctx), slots(slots) {}

  dbx::DB& db;
  const common::Context& ctx;                // the daemon's: database steps and EXIF reading
  Memdb* memdb = nullptr;                    // null when the daemon runs without the index
  sync::FairSlots& slots;                    // the upload limit, shared fairly between users
  std::chrono::nanoseconds slotWait{};       // the longest wait for a slot
  types::PreviewRunner* previews = nullptr;  // null when previews are not made
  ExifReader readExif;
  uint32_t folderPerm = 0750;
  uint32_t filePerm = 0644;
  bool webpPreviews = true;
  // Counts an asset into the summary of the user's assets: user, extension id, count, bytes,
  // and the epoch that `summaryEpoch` gave inside the creating step (UINT64_MAX without one).
  std::function<void(int64_t, int, int64_t, int64_t, uint64_t)> countAsset;
  // Read inside the creating step, for countAsset; null: no epochs.
  std::function<uint64_t()> summaryEpoch;
};

// One upload as the request states it.
struct UploadRequest {
  explicit UploadRequest(const common::Context& ctx) : ctx(ctx) {}

  const common::Context& ctx;  // the request's: ends the wait for a slot
  int64_t userID = 0;
  int64_t deviceID = 0;
  std::string userName;
  types::LastSavedAsset claim;  // FinalSHA, and CurrSize and CurrSHA of a resume
  std::string ext;              // the "ext" query value
  std::string fileSHA;          // "filesha": the own hash of a mov made from other content
  std::string createTime;       // "createtime"
  std::string modifiedTime;     // "modifiedtime"
};

// The upload slot and the preview pause of one upload: given back when destroyed or by
// Release, the pause first.
class UploadHolds {
 public:
  UploadHolds() = default;
  UploadHolds(UploadHolds&& other) noexcept;
  UploadHolds& operator=(UploadHolds&& other) noexcept;
  UploadHolds(const UploadHolds&) = delete;
  UploadHolds& operator=(const UploadHolds&) = delete;
  ~UploadHolds() { Release(); }

  void HoldSlot(sync::FairSlots& slots, int64_t owner);
  void HoldPause(types::PreviewRunner& runner);
  void Release();

 private:
  sync::FairSlots* slots_ = nullptr;
  int64_t owner_ = 0;
  types::PreviewRunner* paused_ = nullptr;
};

// The end of one upload.
class UploadOutcome {
 public:
  enum class Kind {
    Stored,     // `asset` is the new asset: reply 200 with it
    Duplicate,  // `asset` is the asset of the same content: reply 409 with it
    Failed,     // reply the error `err`, with `context` as its extra text when not empty
  };

  Kind kind = Kind::Failed;
  types::Asset asset;
  common::Error err;
  std::string context;

  // Stored only: what FinishUpload needs.
  int64_t userID = 0;
  int extID = 0;
  std::string extText;
  int64_t size = 0;
  uint64_t summaryEpoch = UINT64_MAX;
  std::string storedPath;
  std::string previewDir;

  UploadHolds holds;  // the slot and the pause, from step 3 on

  static UploadOutcome Fail(common::Error err, std::string context = {});
};

// A claim the upload routes take: a FinalSHA of 40 hexadecimal digits, and either a new upload
// (CurrSize 0, no CurrSHA) or a resume naming a positive size and a 40-byte SHA-1.
bool ValidUploadClaim(const types::LastSavedAsset& claim);
// The claim as the log shows it: "{FINAL CURR SIZE}".
std::string UploadClaimText(const types::LastSavedAsset& claim);

// Runs an upload (steps above); `req.claim` must be ValidUploadClaim. `body` is closed on
// every way out.
UploadOutcome SaveUpload(const UploadDeps& deps, const UploadRequest& req, BodySource& body);

// After the reply: counts and queues the previews of a Stored outcome, then gives back the
// holds of any outcome.
void FinishUpload(const UploadDeps& deps, UploadOutcome& out);

// How much of the content `sha1` (which must be valid) user `userID` holds: the stored asset,
// part of an upload (HeldSize bytes hashing to HeldSHA), or nothing. The partial file is read
// after the database step. A partial file being written gives ErrTryLater.
struct HeldUpload {
  enum class State { Stored, Partial, None };
  State state = State::None;
  int64_t HeldSize = 0;
  std::string HeldSHA;
};
common::Result<HeldUpload> GetHeldUpload(dbx::DB& db, const common::Context& ctx, int64_t userID,
                                         const std::string& sha1);

}  // namespace dirod::asset
