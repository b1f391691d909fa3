/*
 * Takes an upload from its claim to a stored asset. SaveUpload looks for the content in the index
 * or database, takes a slot, pauses previews, saves the body, reads tags and date, creates row and
 * files in one journaled step and then updates the index. The caller replies and passes the
 * outcome to FinishUpload, which counts the asset, asks for previews and lets go of the slot and
 * pause that the outcome carried. GetHeldUpload tells separately whether a content is stored,
 * partly there or absent.
 */
#include "common/asset/saveupload.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "common/asset/journal.h"
#include "common/asset/livephoto.h"
#include "common/asset/lookup.h"
#include "common/asset/memdb.h"
#include "common/asset/paths.h"
#include "common/asset/store.h"
#include "common/errors.h"
#include "common/exif/camera.h"
#include "common/exif/exiftool.h"
#include "common/ext/ext.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "common/user/user.h"

namespace dirod::asset {

using common::Error;

namespace {

// Serves log lines only, so a marshalling failure gives "[]" instead of an error.
std::string rawTagsText(const exif::RawTags& raw) {
  auto text = json::Marshal(raw);
  return text ? *text : std::string("[]");
}

// The stored partial-upload file, the live photo's still and the tags when they were read.
struct savedFile {
  // Carries the upload's Lock, which SaveUpload keeps until the creating step is over.
  SavedUpload upload;
  // Set only for a mov with its own "filesha"; otherwise empty, and SaveUpload reads the tags
  // itself.
  std::optional<exif::Tags> tags;
};

// The asset of the same content the user already holds, if any. With the index, its lock is
// held through the database look-up, so that no index change of another request falls between.
common::Result<std::optional<types::Asset>> findExisting(const UploadDeps& deps, int64_t userID,
                                                         const std::string& hash) {
  auto lookup = [&]() -> common::Result<std::optional<types::Asset>> {
    std::optional<types::Asset> found;
    Error err = deps.db.InQuery(deps.ctx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
      // The step may run again, and an asset found by an earlier run must not survive into the
      // next.
      found.reset();
      auto id = GetAssetIDByHash(tx, userID, hash);
      if (!id) {
        // Not holding the content is the normal answer here: the step succeeds and `found` stays
        // empty.
        if (id.error().Is(common::ErrAssetNotExistForUser)) return {};
        return id.error();
      }
      auto name = ext::MkAssetNameByID(id->ID, id->ExtID);
      if (!name) return name.error();
      // Only the name is filled in, so a duplicate found in the database carries less than one
      // copied from the index.
      types::Asset a;
      a.Name = *name;
      found = std::move(a);
      return {};
    });
    if (err.Failed()) return err;
    if (found) {
      logger::Std().Warnf("%d - %s not exist in memdb, but exist in asset db", userID, hash);
    }
    return found;
  };
  if (deps.memdb == nullptr) return lookup();
  auto g = deps.memdb->Lock();
  if (auto hit = deps.memdb->ExistByHash(g, userID, hash)) return std::optional<types::Asset>(*hit);
  return lookup();
}

// The body into the partial-upload file; a mov made from other content ("filesha") is checked
// against its own bytes and then against the origin tag exiftool finds in it.
common::Result<savedFile> saveValidatingSHA(const UploadDeps& deps, types::LastSavedAsset saved,
                                            const std::string& filesha, const std::string& home,
                                            const std::string& extText, BodySource& body) {
  Sha1 hasher;
  savedFile out;
  if (extText == "zip") {
    auto up = SaveLivephoto(home, saved, body, hasher, deps.folderPerm, deps.filePerm);
    if (!up) return up.error();
    out.upload = std::move(*up);
    return out;
  }
  if (extText == "mov" && !filesha.empty()) {
    if (!IsValidSHA1(filesha)) {
      // No save has been called yet, and SaveUpload has already given up its own closing of the
      // body, so this way out must close it.
      body.Close();
      return common::ErrBadRequest;
    }
    // Kept before the field is overwritten. With claim A and filesha B, the bytes are saved and
    // checked as B, the origin tag must then read A, and the asset is still recorded under A.
    const std::string contentSHA = saved.FinalSHA;
    saved.FinalSHA = filesha;
    auto up = SaveAsset(home, saved, body, hasher, deps.folderPerm, deps.filePerm);
    if (!up) return up.error();
    out.upload = std::move(*up);
    auto tags = deps.readExif(deps.ctx, out.upload.Path, extText);
    if (!tags) return tags.error();
    std::string origin = tags->GetZuviOriginSHA();
    // Without the tag nothing ties these bytes to the claimed content, so the upload is refused.
    if (origin.empty()) return common::ErrAssetZuviOriginSHANotFound;
    if (origin != contentSHA) {
      return common::Errorf("ValidateQuendraxOriginSHA read SHA: %s, but expect %s", origin,
                            contentSHA);
    }
    // Handed on so that SaveUpload does not run the reader a second time on the same file.
    out.tags = std::move(*tags);
    return out;
  }
  auto up = SaveAsset(home, saved, body, hasher, deps.folderPerm, deps.filePerm);
  if (!up) return up.error();
  out.upload = std::move(*up);
  return out;
}

// Date and position of the asset: "createtime", else the EXIF creation time, else
// "modifiedtime"; the position from the tags (888 when unknown).
Error dateAsset(types::Asset& a, std::optional<exif::Tags>& tags, const std::string& createtime,
                const std::string& modifiedtime) {
  common::Time t;
  if (!createtime.empty()) {
    auto parsed = common::ParseLayout(common::kLayoutZuvi, createtime);
    // A "createtime" that does not parse fails the upload, while an unreadable EXIF time below is
    // only logged and falls through to "modifiedtime".
    if (!parsed) return parsed.error();
    t = parsed->UTC();
  } else if (tags) {
    auto ct = tags->GetCreateTime();
    if (!ct) {
      logger::Std().Warnf("probe %s's create time got %s",
                          std::filesystem::path(tags->Filename()).filename().string(),
                          ct.error().Text());
    } else {
      t = *ct;
    }
  }
  // A zero time means that no source has given a date yet, including tags whose creation time came
  // back zero.
  if (t.IsZero()) {
    if (modifiedtime.empty()) {
      logger::Std().Warnf("No create time for %s-%s", a.Name, a.Hash);
      return common::ErrNoCreateTime;
    }
    auto parsed = common::ParseLayout(common::kLayoutZuvi, modifiedtime);
    if (!parsed) {
      logger::Std().Warnf("Invalid last modified time for %s-%s: %s", a.Name, a.Hash,
                          parsed.error().Text());
      return common::ErrNoCreateTime;
    }
    t = parsed->UTC();
  }
  a.Date = t;
  if (tags) {
    // The tags take the chosen date too, as it may have come from "createtime" or "modifiedtime"
    // instead of from them.
    tags->SetCreateTime(t);
    a.Latitude = tags->GetLatitude();
    a.Longitude = tags->GetLongitude();
  } else {
    a.Latitude = exif::kNoPosition;
    a.Longitude = exif::kNoPosition;
  }
  return {};
}

// The EXIF and camera rows of a new asset, in its creating step.
Error writeTagRows(dbx::Tx& tx, const types::Asset& row, const exif::Tags& tags) {
  // The id is read back from the asset's name, so CreateAsset must have filled `row` first.
  auto id = ext::GetAssetIDByName(row.Name);
  if (!id) return id.error();
  if (Error e = exif::InsertAssetEXIF(tx, *id, tags.RawTags); e.Failed()) return e;
  std::string make = tags.GetMake();
  // Without a make there is no camera to link, and the step still succeeds with the EXIF row
  // alone. An empty model is only logged, and the link is made.
  if (make.empty()) {
    logger::Std().Errorf("failed to get asset %s's make: %s", row.Name, rawTagsText(tags.RawTags));
    return {};
  }
  std::string model = tags.GetModel();
  if (model.empty()) {
    logger::Std().Warnf("asset %s's camera model is empty: %s", row.Name,
                        rawTagsText(tags.RawTags));
  }
  auto makeID = exif::InsertOrGetCameraMakeID(tx, make, model);
  if (!makeID) return makeID.error();
  return exif::AssociateAssetWithCameraMake(tx, *id, *makeID);
}

}  // namespace

ExifReader ExiftoolReader(std::string exiftool) {
  // The program path is moved into the closure, so the reader does not depend on the caller's
  // string.
  return [exiftool = std::move(exiftool)](const common::Context& ctx, const std::string& path,
                                          const std::string& ext) {
    return exif::NewTags(ctx, path, exiftool, ext);
  };
}

// The source is left with null pointers, so its Release does nothing and the slot and pause are
// given back once. owner_ can simply be copied, as it counts only together with slots_.
UploadHolds::UploadHolds(UploadHolds&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)),
      owner_(other.owner_),
      paused_(std::exchange(other.paused_, nullptr)) {}

UploadHolds& UploadHolds::operator=(UploadHolds&& other) noexcept {
  if (this != &other) {
    // What this object still holds must be given back before it is overwritten, or that slot and
    // pause would be lost. The self-test keeps a self-move from dropping its own holds.
    Release();
    slots_ = std::exchange(other.slots_, nullptr);
    owner_ = other.owner_;
    paused_ = std::exchange(other.paused_, nullptr);
  }
  return *this;
}

// Only records a slot the caller has already acquired. It does not release an earlier one, so the
// object must hold none.
void UploadHolds::HoldSlot(sync::FairSlots& slots, int64_t owner) {
  slots_ = &slots;
  owner_ = owner;
}

void UploadHolds::HoldPause(types::PreviewRunner& runner) {
  runner.Pause();
  paused_ = &runner;
}

void UploadHolds::Release() {
  // Each pointer is cleared before its call, so a second Release does nothing.
  if (paused_ != nullptr) std::exchange(paused_, nullptr)->Resume();
  if (slots_ != nullptr) std::exchange(slots_, nullptr)->Release(owner_);
}

UploadOutcome UploadOutcome::Fail(Error err, std::string context) {
  UploadOutcome out;
  out.kind = Kind::Failed;
  out.err = std::move(err);
  out.context = std::move(context);
  return out;
}

// A fresh upload claims size 0 with an empty CurrSHA; a resumed one claims, say, 500 with 40
// characters. Size 0 with a hash, 500 without one and a negative size are refused.
bool ValidUploadClaim(const types::LastSavedAsset& s) {
  if (!IsValidSHA1(s.FinalSHA)) return false;
  if (s.CurrSize == 0) return s.CurrSHA.empty();
  return s.CurrSize > 0 && s.CurrSHA.size() == 40;
}

// A fresh claim has no CurrSHA and so shows two spaces before the 0.
std::string UploadClaimText(const types::LastSavedAsset& s) {
  return fmt::sprintf("{%s %s %d}", s.FinalSHA, s.CurrSHA, s.CurrSize);
}

UploadOutcome SaveUpload(const UploadDeps& deps, const UploadRequest& req, BodySource& body) {
  // The body is closed on every way out; a save closes it itself.
  struct closeBody {
    // A pointer, so that setting it to null hands the closing over to the save.
    BodySource* b;
    ~closeBody() {
      if (b != nullptr) b->Close();
    }
  } closer{&body};

  if (!ValidUploadClaim(req.claim)) return UploadOutcome::Fail(common::ErrBadRequest);
  // Lowered once, because the later comparisons with "zip" and "mov" are exact: "MOV" must take
  // the same way as "mov".
  const std::string extText = common::AsciiLower(req.ext);
  auto extID = ext::GetExtID(extText);
  if (!extID) return UploadOutcome::Fail(common::ErrNotImplementedFormat, "extension: " + extText);
  const int64_t userID = req.userID;
  const std::string& finalSHA = req.claim.FinalSHA;

  // 2. The same content already held.
  {
    // Asked before the slot, so a duplicate neither waits for one nor has its body read.
    auto existing = findExisting(deps, userID, finalSHA);
    if (!existing) {
      logger::Std().Warnf("%d - %s validate exist: %s", userID, finalSHA, existing.error().Text());
      return UploadOutcome::Fail(existing.error());
    }
    if (*existing) {
      UploadOutcome out;
      out.kind = UploadOutcome::Kind::Duplicate;
      out.asset = std::move(**existing);
      return out;
    }
  }

  // 3. A slot, then the pause.
  UploadHolds holds;
  // The wait follows the request's context, while the database steps and the tag reader run under
  // deps.ctx.
  switch (deps.slots.Acquire(req.ctx, userID, deps.slotWait)) {
    case sync::FairSlots::Outcome::Taken:
      holds.HoldSlot(deps.slots, userID);
      break;
    case sync::FairSlots::Outcome::TimedOut:
      logger::Std().Infof("no upload slot for %s within %s", req.userName,
                          common::DurationString(deps.slotWait));
      return UploadOutcome::Fail(common::ErrTryLater);
    case sync::FairSlots::Outcome::Canceled:
      return UploadOutcome::Fail(req.ctx.Err());
  }
  if (deps.previews != nullptr) holds.HoldPause(*deps.previews);
  // Every failure from here on keeps the holds until the caller has replied.
  auto fail = [&](Error err, std::string context) {
    // The holds are moved out, so this may be called only once and its result must be returned at
    // once.
    UploadOutcome out = UploadOutcome::Fail(std::move(err), std::move(context));
    out.holds = std::move(holds);
    return out;
  };

  types::Asset a;
  a.Hash = finalSHA;
  std::string home;
  Error err = deps.db.InQuery(deps.ctx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    auto dir = user::GetHomedir(tx, userID);
    if (!dir) return dir.error();
    home = std::move(*dir);
    return {};
  });
  if (err.Failed()) {
    return fail(err, fmt::sprintf("get %s home dir for import %s", req.userName, finalSHA));
  }

  // 4. The body.
  closer.b = nullptr;
  auto stored = saveValidatingSHA(deps, req.claim, req.fileSHA, home, extText, body);
  if (!stored) return fail(stored.error(), "save asset " + finalSHA);
  std::optional<exif::Tags>& tags = stored->tags;
  // These references point into `stored`, which must stay in place until the creating step is
  // done.
  const std::string& file = stored->upload.Path;
  const std::string& still = stored->upload.StillPath;

  // 5. The tags.
  if (!tags) {
    // For a live photo the saved file is the archive, so the tags are read from its still.
    const std::string& tagged = *extID == ext::kLivePhotoExtID ? still : file;
    auto read = deps.readExif(deps.ctx, tagged, extText);
    // Any failure other than the deadline leaves the tags empty: the date must then come from the
    // request, and no EXIF or camera rows are written.
    if (read) {
      tags = std::move(*read);
    } else {
      logger::Std().Warnf("extract exifTags: %s", read.error().Text());
      // A stuck exiftool is killed at its deadline; the upload fails instead of being stored
      // with a guessed date.
      if (read.error().Is(common::ErrDeadlineExceeded)) {
        return fail(read.error(), "extract exif tags " + finalSHA);
      }
    }
  }

  // 6. The date.
  if (Error e = dateAsset(a, tags, req.createTime, req.modifiedTime); e.Failed()) {
    return fail(e, "validate asset time " + finalSHA);
  }

  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return fail(common::Errorf("stat %s: %s", file, std::strerror(errno)),
                "create asset " + finalSHA);
  }
  const int64_t size = st.st_size;
  if (size == 0) return fail(Error::New("empty size"), "create asset " + finalSHA);

  // 7. The creating step.
  CreatedAsset created;
  // Stays at the highest value when deps has no summaryEpoch; FinishUpload passes it on to
  // countAsset.
  uint64_t epoch = UINT64_MAX;
  err = InQueryWithFiles(
      deps.db, deps.ctx, [&](const common::Context& ctx, dbx::Tx& tx, FileJournal& files) -> Error {
        types::Asset row = a;  // a run again starts from the asset as built before the step
        auto res = CreateAsset(tx, files, userID, req.deviceID, *extID, file, still, row,
                               deps.folderPerm, true);
        if (!res) return res.error();
        // Written in the same step as the asset, so a failure here rolls the new asset back as
        // well.
        if (tags) {
          if (Error e = writeTagRows(tx, row, *tags); e.Failed()) return e;
        }
        // The outer variables are set only once all writes have succeeded, so a failed run leaves
        // `a` as it was built.
        created = std::move(*res);
        a = std::move(row);
        if (deps.summaryEpoch) epoch = deps.summaryEpoch();
        return {};
      });
  // The lock must cover the whole creating step, which works on the saved file; it is released on
  // failure too.
  stored->upload.Lock.Release();
  if (err.Failed()) {
    // Another upload of the same content can finish between the first look-up and this step, so
    // this counts as a duplicate, not as a failure.
    if (err.Is(common::ErrDuplicate)) {
      UploadOutcome out;
      out.kind = UploadOutcome::Kind::Duplicate;
      out.asset = std::move(a);
      out.holds = std::move(holds);
      return out;
    }
    return fail(err, "create asset " + finalSHA);
  }

  // 8. The index.
  if (deps.memdb != nullptr) {
    // Entered only after the commit, so the index does not list an asset that was rolled back.
    auto g = deps.memdb->Lock();
    (void)deps.memdb->Insert(g, a, userID, a.Date.Year(), a.Date.Month(), a.Date.Day());
  }

  UploadOutcome out;
  out.kind = UploadOutcome::Kind::Stored;
  out.asset = std::move(a);
  out.userID = userID;
  out.extID = *extID;
  out.extText = extText;
  out.size = size;
  out.summaryEpoch = epoch;
  out.storedPath = std::move(created.StoredPath);
  out.previewDir = std::move(created.PreviewDir);
  out.holds = std::move(holds);
  return out;
}

void FinishUpload(const UploadDeps& deps, UploadOutcome& out) {
  if (out.kind == UploadOutcome::Kind::Stored) {
    // A map update under its own lock: done here, after the reply, rather than in a task.
    if (deps.countAsset) deps.countAsset(out.userID, out.extID, 1, out.size, out.summaryEpoch);
    // One leading dot is dropped, so ".enc" and "enc" are both kept from preview making.
    std::string_view kind = out.extText;
    if (!kind.empty() && kind.front() == '.') kind.remove_prefix(1);
    if (kind != "enc" && deps.previews != nullptr) {
      // Asked for while this upload's pause still holds; the Release below resumes the runner.
      deps.previews->Generate(out.storedPath, out.previewDir, "", out.extText,
                              {.webp = deps.webpPreviews});
    }
  }
  // Reached for each kind of outcome, since duplicates and failures can carry a slot and a pause
  // too.
  out.holds.Release();
}

common::Result<HeldUpload> GetHeldUpload(dbx::DB& db, const common::Context& ctx, int64_t userID,
                                         const std::string& sha1) {
  HeldUpload held;
  std::string home;
  Error err = db.InRead(ctx, [&](const common::Context& c, dbx::Tx& tx) -> Error {
    // Reset at the start because the step may run more than once.
    held.state = HeldUpload::State::None;
    auto id = GetAssetIDByHash(tx, userID, sha1);
    if (id) {
      held.state = HeldUpload::State::Stored;
      return {};
    }
    // Only "not held" goes on to the partial file; other failures end the step.
    if (!id.error().Is(common::ErrAssetNotExistForUser)) return id.error();
    auto dir = user::GetHomedir(tx, userID);
    if (!dir) return dir.error();
    home = std::move(*dir);
    return {};
  });
  if (err.Failed()) return err;
  if (held.state == HeldUpload::State::Stored) return held;
  // The partial file is read and hashed after the step, not while the connection is held.
  auto partial = GetPartialUploadContent(home, sha1);
  if (!partial) return partial.error();
  // An empty or absent partial file leaves the state at None, so the caller sees nothing to
  // resume.
  if (partial->CurrSize != 0) {
    held.state = HeldUpload::State::Partial;
    held.HeldSize = partial->CurrSize;
    held.HeldSHA = std::move(partial->CurrSHA);
  }
  return held;
}

}  // namespace dirod::asset
