// The upload routes: POST /asset/{sha1} and POST /asset?sha1= (a whole file), PATCH
// /asset/{sha1} (the rest of a file, resumed after the bytes named by If-Match) and HEAD
// /asset/{sha1} (stored, partly held, or unknown).
//
// The three writing routes share saveAsset: the body is streamed into the user's partial-upload
// file (HOME/.dirodTemp/SHA1) while it is hashed, exiftool reads the stored file before any
// database step (with a time limit), then one database step creates the row, moves the file
// into the dated master folder (moves undone when the step rolls back or runs again) and writes
// the EXIF and camera rows. The index is updated after the commit, the reply goes out, and the
// previews are queued last. The partial file stays locked from the save until it was moved, so
// a second upload of the same content by the same user meanwhile is refused (try later) instead
// of writing into it.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/asset/livephoto.h"
#include "common/asset/lookup.h"
#include "common/asset/memdb.h"
#include "common/asset/paths.h"
#include "common/asset/store.h"
#include "common/asset/upload.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/exif/camera.h"
#include "common/exif/exiftool.h"
#include "common/ext/ext.h"
#include "common/files.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/preview/preview.h"
#include "common/reply.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "common/user/user.h"
#include "handler/cors.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

namespace {

std::string savedText(const types::LastSavedAsset& s) {
  return fmt::sprintf("{%s %s %d}", s.FinalSHA, s.CurrSHA, s.CurrSize);
}

// A known FinalSHA, and either a new upload or a resume naming a positive size and a 40-byte
// SHA-1 of the bytes held.
bool validSaved(const types::LastSavedAsset& s) {
  if (!asset::IsValidSHA1(s.FinalSHA)) return false;
  if (s.CurrSize == 0) return s.CurrSHA.empty();
  return s.CurrSize > 0 && s.CurrSHA.size() == 40;
}

std::string rawTagsText(const exif::RawTags& raw) {
  auto text = json::Marshal(raw);
  return text ? *text : std::string("[]");
}

// The stored partial-upload file, the live photo's still and the tags when they were read.
struct savedFile {
  asset::SavedUpload upload;
  std::optional<exif::Tags> tags;
};

}  // namespace

void Handler::createAsset(ResponseWriter& w, Request& r) {
  types::LastSavedAsset saved;
  saved.FinalSHA = r.Var("sha1");
  saveAsset(w, r, saved);
}

void Handler::createAssetWithQuery(ResponseWriter& w, Request& r) {
  types::LastSavedAsset saved;
  saved.FinalSHA = r.Query().Get("sha1");
  saveAsset(w, r, saved);
}

void Handler::patchAsset(ResponseWriter& w, Request& r) {
  types::LastSavedAsset saved;
  const std::string value = r.Header().Get("If-Match");
  auto parts = common::Split(value, ',');
  if (parts.size() != 2) {
    logger::Std().Warnf("If-Match (%s) should have two values", value);
    common::WriteError(w, common::ErrBadRequest);
    return;
  }
  for (std::string_view part : parts) {
    auto kv = common::Split(part, '=');
    if (kv.size() != 2) {
      logger::Std().Warnf("Each If-Match (%s) should have two values", value);
      common::WriteError(w, common::ErrBadRequest);
      return;
    }
    std::string key = common::AsciiLower(common::TrimSpace(kv[0]));
    std::string val = common::AsciiLower(common::TrimSpace(kv[1]));
    if (key == "size") {
      auto n = common::Atoi(val);
      if (!n) {
        common::WriteError(w, n.error());
        return;
      }
      saved.CurrSize = *n;
    } else if (key == "sha1") {
      saved.CurrSHA = val;
    } else {
      common::WriteError(w, common::ErrBadRequest);
      return;
    }
  }
  saved.FinalSHA = r.Var("sha1");
  saveAsset(w, r, saved);
}

common::Result<std::optional<types::Asset>> Handler::isExist(int64_t userID,
                                                             const std::string& hash) {
  auto lookup = [&]() -> common::Result<std::optional<types::Asset>> {
    std::optional<types::Asset> found;
    Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
      found.reset();
      auto id = asset::GetAssetIDByHash(ctx, tx, userID, hash);
      if (!id) {
        if (id.error().Is(common::ErrAssetNotExistForUser)) return {};
        return id.error();
      }
      auto name = ext::MkAssetNameByID(id->ID, id->ExtID);
      if (!name) return name.error();
      types::Asset a;
      a.Name = *name;
      found = std::move(a);
      return {};
    });
    if (err) return err;
    if (found) {
      logger::Std().Warnf("%d - %s not exist in memdb, but exist in asset db", userID, hash);
    }
    return found;
  };
  if (!conf.UseMemdb || !memdb) return lookup();
  // The index lock is held through the database look-up, so that no index change of another
  // request falls between the two.
  auto g = memdb->Lock();
  if (auto hit = memdb->ExistByHash(g, userID, hash)) return std::optional<types::Asset>(*hit);
  return lookup();
}

namespace {

// The body into the partial-upload file; a mov made from other content ("filesha") is checked
// against its own bytes and then against the origin tag exiftool finds in it.
common::Result<savedFile> saveAssetValidateSHA(Handler& h, types::LastSavedAsset& saved,
                                               const std::string& filesha,
                                               const std::string& home, const std::string& extText,
                                               Request& r) {
  asset::ReadFrom<Request> body(r);
  asset::Sha1 hasher;
  savedFile out;
  if (extText == "zip") {
    auto up = asset::SaveLivephoto(home, saved, body, hasher, h.conf.FolderPerm, h.conf.FilePerm);
    if (!up) return up.error();
    out.upload = std::move(*up);
    return out;
  }
  if (extText == "mov" && !filesha.empty()) {
    if (!asset::IsValidSHA1(filesha)) return common::ErrBadRequest;
    const std::string contentSHA = saved.FinalSHA;
    saved.FinalSHA = filesha;
    auto up = asset::SaveAsset(home, saved, body, hasher, h.conf.FolderPerm, h.conf.FilePerm);
    saved.FinalSHA = contentSHA;
    if (!up) return up.error();
    out.upload = std::move(*up);
    auto tags = exif::NewTags(h.gCtx, out.upload.Path, h.exiftool, extText);
    if (!tags) return tags.error();
    std::string origin = tags->GetZuviOriginSHA();
    if (origin.empty()) return common::ErrAssetZuviOriginSHANotFound;
    if (origin != contentSHA) {
      return common::Errorf("ValidateQuendraxOriginSHA read SHA: %s, but expect %s", origin,
                            contentSHA);
    }
    out.tags = std::move(*tags);
    return out;
  }
  auto up = asset::SaveAsset(home, saved, body, hasher, h.conf.FolderPerm, h.conf.FilePerm);
  if (!up) return up.error();
  out.upload = std::move(*up);
  return out;
}

// Date and position of the asset: "createtime", else the EXIF creation time, else
// "modifiedtime"; the position from the tags (888 when unknown).
Error validateAsset(types::Asset& a, std::optional<exif::Tags>& tags, const std::string& createtime,
                    const std::string& modifiedtime) {
  common::Time t;
  if (!createtime.empty()) {
    auto parsed = common::ParseLayout(common::kLayoutZuvi, createtime);
    if (!parsed) return parsed.error();
    t = parsed->UTC();
  } else if (tags) {
    auto ct = tags->GetCreateTime();
    if (!ct) {
      logger::Std().Warnf("probe %s's create time got %s", std::filesystem::path(tags->Filename()).filename().string(),
                          ct.error().Text());
    } else {
      t = *ct;
    }
  }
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
    tags->SetCreateTime(t);
    a.Latitude = tags->GetLatitude();
    a.Longitude = tags->GetLongitude();
  } else {
    a.Latitude = exif::kNoPosition;
    a.Longitude = exif::kNoPosition;
  }
  return {};
}

}  // namespace

void Handler::saveAsset(ResponseWriter& w, Request& r, types::LastSavedAsset saved) {
  AddCORS(w.Header());
  if (!validSaved(saved)) {
    logger::Std().Warnf("invalid saved asset: %s", savedText(saved));
    common::WriteError(w, common::ErrBadRequest);
    return;
  }
  const auth::Identity* me = RequireUser(w);
  if (me == nullptr) return;
  if (Error err = homeDiskError(me->UserName())) {
    common::WriteError(w, err);
    return;
  }
  const auto& q = r.Query();
  const std::string extText = common::AsciiLower(q.Get("ext"));
  auto extID = ext::GetExtID(extText);
  if (!extID) {
    common::WriteError(w, common::ErrNotImplementedFormat, "extension: " + extText);
    return;
  }
  const int64_t userID = me->UserID();
  const std::string finalSHA = saved.FinalSHA;
  {
    auto existing = isExist(userID, finalSHA);
    if (!existing) {
      logger::Std().Warnf("%d - %s validate exist: %s", userID, finalSHA, existing.error().Text());
      common::WriteError(w, existing.error());
      return;
    }
    if (*existing) {
      w.WriteHeader(409);
      common::WriteBody(w, **existing);
      return;
    }
  }

  // One slot of the upload limit (shared fairly between users, waited for at most
  // UploadSlotWait: then "try later"), then a pause of the preview runner; the pause goes first
  // on every way out, then the slot.
  switch (uploadCh.Acquire(r.Context(), userID, conf.UploadSlotWait)) {
    case sync::FairSlots::Outcome::Taken:
      break;
    case sync::FairSlots::Outcome::TimedOut:
      logger::Std().Infof("no upload slot for %s within %s", me->UserName(),
                          common::DurationString(conf.UploadSlotWait));
      common::WriteError(w, common::ErrTryLater);
      return;
    case sync::FairSlots::Outcome::Canceled:
      common::WriteError(w, r.Context().Err());
      return;
  }
  struct slotRelease {
    sync::FairSlots& s;
    int64_t owner;
    ~slotRelease() { s.Release(owner); }
  } slot{uploadCh, userID};
  std::optional<preview::PauseGuard> pause;
  if (previewRunner) pause.emplace(*previewRunner);

  types::Asset a;
  a.Hash = finalSHA;
  std::string home;
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    auto dir = user::GetHomedir(ctx, tx, userID);
    if (!dir) return dir.error();
    home = std::move(*dir);
    return {};
  });
  if (err) {
    common::WriteError(w, err, fmt::sprintf("get %s home dir for import %s", me->UserName(), finalSHA));
    return;
  }

  auto stored = saveAssetValidateSHA(*this, saved, q.Get("filesha"), home, extText, r);
  if (!stored) {
    common::WriteError(w, stored.error(), "save asset " + finalSHA);
    return;
  }
  std::optional<exif::Tags>& tags = stored->tags;
  const std::string& file = stored->upload.Path;
  const std::string& still = stored->upload.StillPath;
  if (!tags) {
    const std::string& tagged = *extID == ext::kLivePhotoExtID ? still : file;
    auto read = exif::NewTags(gCtx, tagged, exiftool, extText);
    if (read) {
      tags = std::move(*read);
    } else {
      logger::Std().Warnf("extract exifTags: %s", read.error().Text());
      // A stuck exiftool is killed at its deadline; the upload fails instead of being stored
      // with a guessed date.
      if (read.error().Is(common::ErrDeadlineExceeded)) {
        common::WriteError(w, read.error(), "extract exif tags " + finalSHA);
        return;
      }
    }
  }

  if (Error e = validateAsset(a, tags, q.Get("createtime"), q.Get("modifiedtime"))) {
    common::WriteError(w, e, "validate asset time " + finalSHA);
    return;
  }

  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    common::WriteError(w, common::Errorf("stat %s: %s", file, common::ErrnoText(errno)),
                       "create asset " + finalSHA);
    return;
  }
  const int64_t size = st.st_size;
  if (size == 0) {
    common::WriteError(w, Error::New("empty size"), "create asset " + finalSHA);
    return;
  }

  asset::CreatedAsset created;
  const int64_t deviceID = me->DeviceID();
  err = asset::InQueryWithFiles(
      *db, gCtx, [&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) -> Error {
        types::Asset row = a;  // a run again starts from the asset as built before the step
        auto res = asset::CreateAsset(ctx, tx, files, userID, deviceID, *extID, file, still, row,
                                      conf.FolderPerm, true);
        if (!res) return res.error();
        if (tags) {
          auto id = ext::GetAssetIDByName(row.Name);
          if (!id) return id.error();
          if (Error e = exif::InsertAssetEXIF(ctx, tx, *id, tags->RawTags)) return e;
          std::string make = tags->GetMake();
          if (!make.empty()) {
            std::string model = tags->GetModel();
            if (model.empty()) {
              logger::Std().Warnf("asset %s's camera model is empty: %s", row.Name,
                                  rawTagsText(tags->RawTags));
            }
            auto makeID = exif::InsertOrGetCameraMakeID(ctx, tx, make, model);
            if (!makeID) return makeID.error();
            if (Error e = exif::AssociateAssetWithCameraMake(ctx, tx, *id, *makeID)) return e;
          } else {
            logger::Std().Errorf("failed to get asset %s's make: %s", row.Name,
                                 rawTagsText(tags->RawTags));
          }
        }
        created = std::move(*res);
        a = std::move(row);
        return {};
      });
  stored->upload.Lock.Release();
  if (err) {
    if (err.Is(common::ErrDuplicate)) {
      w.WriteHeader(409);
      common::WriteBody(w, a);
      return;
    }
    common::WriteError(w, err, "create asset " + finalSHA);
    return;
  }

  if (conf.UseMemdb && memdb) {
    auto g = memdb->Lock();
    (void)memdb->Insert(g, a, userID, a.Date.Year(), a.Date.Month(), a.Date.Day());
  }

  common::WriteBody(w, a);

  // A map update under its own lock: done here, after the reply, rather than in a task.
  updateAssetSummary(userID, *extID, 1, size);

  std::string_view kind = extText;
  if (!kind.empty() && kind.front() == '.') kind.remove_prefix(1);
  if (kind != "enc" && previewRunner) {
    previewRunner->Generate(created.StoredPath, created.PreviewDir, "", extText, false,
                            !conf.UseJpg);
  }
}

void Handler::getAssetHashInfo(ResponseWriter& w, Request& r) {
  const auth::Identity& me = IdentityOf(w);
  if (Error err = homeDiskError(me.UserName())) {
    common::WriteError(w, err);
    return;
  }
  const std::string& sha1 = r.Var("sha1");
  if (Error err = asset::ValidateSHA1(sha1)) {
    common::WriteError(w, err);
    return;
  }
  const int64_t userID = me.UserID();
  bool found = false;
  std::string home;
  types::LastSavedAsset held;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    found = false;
    auto id = asset::GetAssetIDByHash(ctx, tx, userID, sha1);
    if (id) {
      found = true;
      return {};
    }
    if (!id.error().Is(common::ErrAssetNotExistForUser)) return id.error();
    auto dir = user::GetHomedir(ctx, tx, userID);
    if (!dir) return dir.error();
    home = std::move(*dir);
    return {};
  });
  // The partial file is read and hashed after the step, not while the connection is held.
  if (!err && !found) {
    auto partial = asset::GetPartialUploadContent(home, sha1);
    if (partial) {
      held = std::move(*partial);
    } else {
      err = partial.error();
    }
  }
  if (err) {
    logger::Std().Warnf("check %d's hash %s: %s", userID, sha1, err.Text());
    w.WriteHeader(500);
    return;
  }
  if (found) {
    w.WriteHeader(200);
    return;
  }
  if (held.CurrSize != 0) {
    common::SetHeaderIfMatch(w.Header(), held.CurrSize, held.CurrSHA);
    w.WriteHeader(206);
    return;
  }
  w.WriteHeader(404);
}

}  // namespace dirod::handler
