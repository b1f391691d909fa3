// The inbox routes: the senders and groups that shared with the caller, the shares of one
// sender or one group, the file or a JPEG preview of one shared asset, and hiding a received
// share. Who may see what is decided by common/share; these members read the request, run one
// step and reply.
//
// A shared file is found in a read step (the share, the access rule, the asset's paths), and
// every file-system call comes after it: the master is looked at, a missing preview or JPEG
// conversion is made by the preview runner, and the file goes out through the static-file reply
// (ranges, conditional requests) with the media type of its extension id and
// "X-Content-Type-Options: nosniff".
#include <cstdint>
#include <iostream>
#include <string>

#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/httpd/fileserver.h"
#include "common/reply.h"
#include "common/share/share.h"
#include "common/strings.h"
#include "handler/cors.h"
#include "handler/handler.h"
#include "handler/request_body.h"

namespace dirod::handler {

using common::Error;

namespace {

// A share id of the path: an unsigned decimal, nothing else ("strconv.ParseUint: parsing
// "TEXT": invalid syntax" or "... value out of range"). False after replying the failure.
bool varShareID(ResponseWriter& w, Request& r, uint64_t* out) {
  const std::string& text = r.Var("shareID");
  auto fail = [&](const char* why) {
    common::WriteError(
        w, common::Errorf("strconv.ParseUint: parsing %s: %s", common::Quote(text), why));
    return false;
  };
  if (text.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return fail("value out of range");
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// "includeme" counts only as exactly "1".
bool includeMe(const Request& r) { return r.Query().Get("includeme") == "1"; }

// The media type of a file the inbox sends, by its extension.
std::string_view contentTypeOfFile(const std::string& path) {
  auto id = ext::GetExtID(ext::LowerExt(path));
  return ContentTypeForExtID(id ? *id : -1);
}

}  // namespace

// GET /receive/user/{userID}.
void Handler::receiveMetaFromUser(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  int64_t sender = 0;
  if (!VarID(w, r, "userID", &sender)) return;
  const int64_t me = IdentityOf(w).UserID();
  const bool own = includeMe(r);
  types::Records out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto list = share::ReceiveHistoryByUser(tx, sender, me, own);
    if (!list) return list.error();
    out = std::move(*list);
    return Error();
  });
  ReplyBody(w, err, out);
}

// GET /receive/group/{groupID}.
void Handler::receiveMetaFromGroup(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  int64_t groupID = 0;
  if (!VarID(w, r, "groupID", &groupID)) return;
  const int64_t me = IdentityOf(w).UserID();
  const bool own = includeMe(r);
  types::Records out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto list = share::ReceiveHistoryByGroup(tx, groupID, me, own);
    if (!list) return list.error();
    out = std::move(*list);
    return Error();
  });
  ReplyBody(w, err, out);
}

// GET /receive: the senders and groups, or with "byassets" every visible received share.
void Handler::listSharedAssets(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const int64_t me = IdentityOf(w).UserID();
  if (!r.Query().Get("byassets").empty()) {
    types::Records out;
    Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
      auto list = share::GetAllReceiveHistoryByAssets(tx, me);
      if (!list) return list.error();
      out = std::move(*list);
      return Error();
    });
    ReplyBody(w, err, out);
    return;
  }
  types::ReceiveRecords out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto list = share::GetAllReceiveHistory(tx, me);
    if (!list) return list.error();
    out = std::move(*list);
    return Error();
  });
  ReplyBody(w, err, out);
}

namespace {

// The read step of a shared file: the share, who may fetch it, its paths. A share id without
// a share, or whose asset row is gone, is ErrNotExistAsset.
common::Result<share::LocatedAsset> locate(dbx::DB& db, const common::Context& gctx,
                                           uint64_t shareID, int64_t me) {
  share::LocatedAsset found;
  Error err = db.InRead(gctx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto got = share::LocateAsset(tx, shareID, me);
    if (!got) return got.error();
    found = std::move(*got);
    return Error();
  });
  if (err.Failed()) return common::IsErrNoRows(err) ? common::ErrNotExistAsset : err;
  return found;
}

}  // namespace

// GET /receive/asset/{shareID}: the sender's master, or with "icodec" its JPEG conversion.
void Handler::receiveAsset(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  uint64_t shareID = 0;
  if (!varShareID(w, r, &shareID)) return;
  const int64_t me = IdentityOf(w).UserID();
  types::PreviewRunner* runner = r.Query().Get("icodec").empty() ? nullptr : previewRunner.get();
  auto found = locate(*db, gCtx, shareID, me);
  if (!found) {
    common::WriteError(w, found.error());
    return;
  }
  auto path = share::LocatedFile(r.Context(), *found, 0, 0, runner, conf.FolderPerm);
  if (!path) {
    common::WriteError(w, path.error());
    return;
  }
  if (path->ends_with(".liph")) std::cout << "consider capability exchange" << std::endl;
  if (runner == nullptr) {
    // A master kept outside the store may be a link into its imported folder.
    httpd::ServeFile(w, r, *path, ContentTypeForExtID(found->Files.ExtID));
    return;
  }
  httpd::ServeFile(w, r, *path, contentTypeOfFile(*path), httpd::FollowLinks::kNo);
}

// GET /receive/preview/{shareID}: a JPEG preview of the shared asset, 200 pixels wide unless
// "width" and "height" ask otherwise.
void Handler::receiveAssetPreview(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  uint64_t shareID = 0;
  if (!varShareID(w, r, &shareID)) return;
  const int64_t me = IdentityOf(w).UserID();
  const auto [width, height] = parsePreviewDimension(r);
  auto found = locate(*db, gCtx, shareID, me);
  if (!found) {
    common::WriteError(w, found.error());
    return;
  }
  auto path =
      share::LocatedFile(r.Context(), *found, width, height, previewRunner.get(), conf.FolderPerm);
  if (!path) {
    common::WriteError(w, path.error());
    return;
  }
  httpd::ServeFile(w, r, *path, contentTypeOfFile(*path), httpd::FollowLinks::kNo);
}

// DELETE /receive/{shareID}: hides the share for the caller.
void Handler::hideReceivedAsset(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  uint64_t shareID = 0;
  if (!varShareID(w, r, &shareID)) return;
  const int64_t me = IdentityOf(w).UserID();
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    return share::HideReceivedShare(tx, me, shareID);
  });
  ReplyEmpty(w, err);
}

}  // namespace dirod::handler
