// The upload routes: POST /asset/{sha1} and POST /asset?sha1= (a whole file), PATCH
// /asset/{sha1} (the rest of a file, resumed after the bytes named by If-Match) and HEAD
// /asset/{sha1} (stored, partly held, or unknown).
//
// The three writing routes read the claim (the hashes, checked before the user), the user, the
// disk and the query, then run the upload procedure of common/asset/saveupload.h and turn its
// outcome into the reply; what follows the reply (the summary, the previews, the slot) is the
// procedure's FinishUpload.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/asset/paths.h"
#include "common/asset/saveupload.h"
#include "common/asset/upload.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/strings.h"
#include "handler/cors.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

namespace {}  // namespace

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

void Handler::saveAsset(ResponseWriter& w, Request& r, types::LastSavedAsset saved) {
  AddCORS(w.Header());
  if (!asset::ValidUploadClaim(saved)) {
    logger::Std().Warnf("invalid saved asset: %s", asset::UploadClaimText(saved));
    common::WriteError(w, common::ErrBadRequest);
    return;
  }
  const auth::Identity* me = RequireUser(w);
  if (me == nullptr) return;
  if (Error err = homeDiskError(me->UserName()); err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  const auto& q = r.Query();
  asset::UploadRequest req(r.Context());
  req.userID = me->UserID();
  req.deviceID = me->DeviceID();
  req.userName = me->UserName();
  req.claim = std::move(saved);
  req.ext = q.Get("ext");
  req.fileSHA = q.Get("filesha");
  req.createTime = q.Get("createtime");
  req.modifiedTime = q.Get("modifiedtime");

  asset::UploadDeps deps(*db, gCtx, uploadCh);
  deps.memdb = conf.UseMemdb ? memdb.get() : nullptr;
  deps.slotWait = conf.UploadSlotWait;
  deps.previews = previewRunner.get();
  deps.readExif = asset::ExiftoolReader(exiftool);
  deps.folderPerm = conf.FolderPerm;
  deps.filePerm = conf.FilePerm;
  deps.webpPreviews = !conf.UseJpg;
  deps.countAsset = [this](int64_t user, int extID, int64_t n, int64_t bytes, uint64_t epoch) {
    updateAssetSummary(user, extID, n, bytes, epoch);
  };
  deps.summaryEpoch = [this] { return assetSummaries.Epoch(); };
  asset::ReadFrom<Request> body(r);
  asset::UploadOutcome out = asset::SaveUpload(deps, req, body);
  switch (out.kind) {
    case asset::UploadOutcome::Kind::Stored:
      common::WriteBody(w, out.asset);
      break;
    case asset::UploadOutcome::Kind::Duplicate:
      w.WriteHeader(409);
      common::WriteBody(w, out.asset);
      break;
    case asset::UploadOutcome::Kind::Failed:
      if (out.context.empty()) {
        common::WriteError(w, out.err);
      } else {
        common::WriteError(w, out.err, out.context);
      }
      break;
  }
  asset::FinishUpload(deps, out);
}

void Handler::getAssetHashInfo(ResponseWriter& w, Request& r) {
  const auth::Identity& me = IdentityOf(w);
  if (Error err = homeDiskError(me.UserName()); err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  const std::string& sha1 = r.Var("sha1");
  // A reference that is no hash is a failure like any other, before any file is touched.
  if (Error err = asset::ValidateSHA1(sha1); err.Failed()) {
    logger::Std().Warnf("check %d's hash %s: %s", me.UserID(), sha1, err.Text());
    w.WriteHeader(500);
    return;
  }
  const int64_t userID = me.UserID();
  auto held = asset::GetHeldUpload(*db, gCtx, userID, sha1);
  if (!held) {
    logger::Std().Warnf("check %d's hash %s: %s", userID, sha1, held.error().Text());
    w.WriteHeader(500);
    return;
  }
  switch (held->state) {
    case asset::HeldUpload::State::Stored:
      w.WriteHeader(200);
      return;
    case asset::HeldUpload::State::Partial:
      common::SetHeaderIfMatch(w.Header(), held->HeldSize, held->HeldSHA);
      w.WriteHeader(206);
      return;
    case asset::HeldUpload::State::None:
      w.WriteHeader(404);
      return;
  }
}

}  // namespace dirod::handler
