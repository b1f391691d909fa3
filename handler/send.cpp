// The sending routes: share the caller's assets with a user, a group or a Chromecast
// receiver, one by one or a list at once, and take a share back.
//
// A receiver in the registry of Chromecast receivers (cast_registry.h) is also handed a cast
// item: the URL from which the device fetches the asset through the inbox, with the receiver's
// own login token, and its content type. The item goes to the receiver's bounded queue without
// waiting, after the share has committed; a full queue drops it with a warning, so a request is
// never held by a receiver or by an agent that does not take items. A receiver needs a LAN
// address of this server for its URL: without one the share is refused before anything is
// stored.
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/asset/lookup.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/group/group.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/share/share.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "common/user/user.h"
#include "handler/cors.h"
#include "handler/handler.h"
#include "handler/request_body.h"

namespace dirod::handler {

using common::Error;
using common::Result;

namespace {

// The lifetime of every share made here (stored, never consulted).
constexpr common::Duration kShareLifetime = std::chrono::hours(10000);

// The lifetime of a duration text: 10000 hours for an empty one or one that does not parse.
common::Duration parseDuration(std::string_view text) {
  if (text.empty()) return kShareLifetime;
  auto d = common::ParseDuration(text);
  if (!d) {
    logger::Std().Warnf("receive invalid duration (%s): %s", text, d.error().Text());
    return kShareLifetime;
  }
  return *d;
}

// Inside a step: the id and extension id of the user's asset named by `ref` (a hash with
// `byHash`, else a name whose part before the first "." is its id).
Result<asset::IDExt> resolveAsset(dbx::Tx& tx, int64_t userID, const std::string& ref,
                                  bool byHash) {
  if (byHash) return asset::GetAssetIDByHash(tx, userID, ref);
  auto id = common::Atoi(ext::SplitAssetName(ref).ID);
  if (!id) return id.error();
  auto found = asset::GetAssetHashByID(tx, userID, *id);
  if (!found) return found.error();
  return asset::IDExt{*id, found->ExtID};
}

// The content type and codec a Chromecast receiver gets for extension id `extID`; none for a
// kind it cannot show.
struct castKind {
  const char* mime;
  const char* codec;
};
std::optional<castKind> castKindOf(int extID) {
  switch (extID) {
    case 1:
    case 2:
      return castKind{"image/jpeg", ""};
    case 3:
      return castKind{"image/png", ""};
    case 4:
    case 5:
    case 19:
      return castKind{"video/mp4", ""};
    case 9:
    case 10:
      return castKind{"image/jpeg", "icodec=jpg"};
    case 12:
      return castKind{"image/webp", ""};
    case 13:
      return castKind{"image/DNG", ""};
    case 14:
      return castKind{"image/bmp", ""};
    case 15:
      return castKind{"image/tiff", ""};
    case 17:
      return castKind{"image/x-sony-arw", ""};
    case 18:
      return castKind{"video/webm", ""};
    case 20:
      return castKind{"image/gif", ""};
    default:
      return std::nullopt;  // live-photo bundles, mpg, avi, 3gp, enc
  }
}

// A record of a list as the reply gives it back.
void completeRecord(types::Record& r, uint64_t shareID, int64_t senderID) {
  r.ID = shareID;
  r.SenderID = senderID;
  r.ReadFlag = false;
  r.ShareTime = common::Time::Now().UTC();
}

// The path's asset reference is a hash when "byhash" has a non-empty first value.
bool byHashQuery(const Request& r) { return !r.Query().Get("byhash").empty(); }

}  // namespace

// The cast URL of `record` through `path` on `ip` with the receiver's `token`.
castagent::CastItem mkCastItem(const std::string& token, std::string_view path,
                               const types::Record& record, const std::string& ip, int64_t port) {
  castagent::CastItem item;
  item.PreloadTime = 10;
  item.PlaybackDuration = 10;
  item.ContentType = record.MIME;
  item.ContentURL = fmt::format("http://{}:{}{}{}?token={}", ip, port, path, record.ID, token);
  if (!record.Codec.empty()) item.ContentURL += "&" + record.Codec;
  return item;
}

Result<Handler::SharedToUser> Handler::shareToUser(dbx::Tx& tx, int64_t senderID,
                                                   const user::User& receiver,
                                                   const std::string& ref, bool byHash,
                                                   types::ShareType type,
                                                   common::Duration lifetime) {
  // 1. The record.
  SharedToUser out;
  types::Record& rec = out.record;
  rec.Type = type;
  rec.AssetID = ref;
  rec.ReceiverID = receiver.ID;
  rec.SenderID = senderID;
  rec.ShareTime = common::Time::Now().UTC();
  // 2. A registered receiver, and the address its URL names.
  out.cast = castUsers.Find(receiver.ID);
  if (!out.cast) {
    logger::Std().Warnf("Cast user %d is not cached yet", receiver.ID);
  } else {
    std::vector<std::string> ips = lanIPs();
    if (ips.empty()) {
      return common::Errorf("no LAN address of this server to cast to receiver %d", receiver.ID);
    }
    out.castIP = ips.front();
  }
  // 3. The sender's asset.
  auto found = resolveAsset(tx, senderID, ref, byHash);
  if (!found) return found.error();
  // 4. What a receiver can show.
  if (out.cast) {
    auto kind = castKindOf(found->ExtID);
    if (!kind) return common::ErrNotImplementedFormat;
    rec.MIME = kind->mime;
    rec.Codec = kind->codec;
  }
  // 5. The share.
  auto id = share::Share(tx, senderID, found->ID, receiver, type,
                         common::Time::Now().UTC().Add(lifetime));
  if (!id) return id.error();
  rec.ID = *id;
  return out;
}

void Handler::sendChromecast(const CastUsers::Receiver& receiver, const std::string& ip,
                             const types::Record& record) {
  const std::string token = renewCastToken(record.ReceiverID, receiver).value_or(receiver.token);
  castagent::CastItem item = mkCastItem(token, "/receive/asset/", record, ip, conf.ListenPort);
  const castagent::CastItem shown = mkCastItem("***", "/receive/asset/", record, ip,
                                               conf.ListenPort);  // the token stays out of logs
  logger::Std().Infof("share %s: {%d %d %s %s}", receiver.name, shown.PreloadTime,
                      shown.PlaybackDuration, shown.ContentURL, shown.ContentType);
  if (!receiver.newItem || !receiver.newItem->TryOffer(std::move(item))) {
    logger::Std().Warnf("cast queue of %s is full, share %d is not cast", receiver.name, record.ID);
  }
}

// POST /send: every record in one step; types other than user, group and cast are refused.
void Handler::sendMultiple(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const int64_t me = IdentityOf(w).UserID();
  types::Records req;
  if (!DecodeBody(w, r, &req)) return;
  const common::Duration lifetime = parseDuration("");
  std::vector<types::Record> sent;
  // Per receiver: its registry entry, the LAN address and the records it is to cast.
  struct castList {
    std::string ip;
    std::vector<types::Record> records;
  };
  std::map<int64_t, castList> casts;
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    sent = req.Records.value_or(std::vector<types::Record>{});
    casts.clear();
    std::map<int64_t, user::User> receivers;
    // 1. The receivers: users for user and cast shares, a group the caller belongs to for
    // group shares.
    for (const types::Record& rec : sent) {
      if (rec.Type == types::ShareTypeGroup) {
        auto member = group::IsUserExist(tx, rec.ReceiverID, me);
        if (!member) return member.error();
        if (!*member) return common::ErrNotInGroup;
        continue;
      }
      if (rec.Type != types::ShareTypeUser && rec.Type != types::ShareTypeCast) {
        return common::ErrBadRequest;
      }
      if (receivers.count(rec.ReceiverID) != 0) continue;
      auto u = user::Get(tx, rec.ReceiverID);
      if (!u) return u.error();
      receivers.emplace(rec.ReceiverID, std::move(*u));
    }
    // 2. The shares, in order.
    for (types::Record& rec : sent) {
      const bool byHash = rec.AssetIDType && *rec.AssetIDType == types::AssetIDTypeHash;
      if (rec.Type == types::ShareTypeGroup) {
        auto found = resolveAsset(tx, me, rec.AssetID, byHash);
        if (!found) return found.error();
        user::User group;
        group.ID = rec.ReceiverID;
        auto id = share::Share(tx, me, found->ID, group, rec.Type,
                               common::Time::Now().UTC().Add(lifetime));
        if (!id) return id.error();
        completeRecord(rec, *id, me);
        continue;
      }
      auto shared = shareToUser(tx, me, receivers.at(rec.ReceiverID), rec.AssetID, byHash, rec.Type,
                                lifetime);
      if (!shared) return shared.error();
      completeRecord(rec, shared->record.ID, me);
      if (shared->cast) {
        castList& list = casts[rec.ReceiverID];
        list.ip = shared->castIP;
        list.records.push_back(std::move(shared->record));
      }
    }
    return Error();
  });
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  types::Records reply;
  reply.Records = std::move(sent);
  common::WriteBody(w, reply);
  // After the reply: the cast items, to the receivers still registered.
  for (const auto& [receiverID, list] : casts) {
    auto receiver = castUsers.Find(receiverID);
    if (!receiver) {
      logger::Std().Warnf("unable to find cast user: %d", receiverID);
      continue;
    }
    for (const types::Record& rec : list.records) sendChromecast(*receiver, list.ip, rec);
  }
}

// DELETE /send/{shareID}: only the sender takes a share back.
void Handler::unshareAsset(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  int64_t shareID = 0;
  if (!VarID(w, r, "shareID", &shareID)) return;
  const int64_t me = IdentityOf(w).UserID();
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    return share::DeleteShare(tx, shareID, me);
  });
  if (err.Failed() && common::IsErrNoRows(err)) {
    common::WriteError(w, common::ErrBadRequest, err.Text());
    return;
  }
  ReplyEmpty(w, err);
}

// POST /send/user/{userID}/{assetID}: a user share (type 0), which a registered receiver also
// casts.
void Handler::sendToUser(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  int64_t receiverID = 0;
  if (!VarID(w, r, "userID", &receiverID)) return;
  const int64_t me = IdentityOf(w).UserID();
  const std::string ref = r.Var("assetID");
  const bool byHash = byHashQuery(r);
  const common::Duration lifetime = parseDuration("");
  SharedToUser shared;
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto receiver = user::Get(tx, receiverID);
    if (!receiver) return receiver.error();
    auto s = shareToUser(tx, me, *receiver, ref, byHash, types::ShareTypeUser, lifetime);
    if (!s) return s.error();
    shared = std::move(*s);
    return Error();
  });
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  if (shared.cast) sendChromecast(*shared.cast, shared.castIP, shared.record);
  common::WriteBody(w, shared.record);
}

// POST /send/group/{groupID}/{assetID}: only members share into a group.
void Handler::sendToGroup(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  int64_t groupID = 0;
  if (!VarID(w, r, "groupID", &groupID)) return;
  const int64_t me = IdentityOf(w).UserID();
  const std::string ref = r.Var("assetID");
  const bool byHash = byHashQuery(r);
  const common::Duration lifetime = parseDuration("");
  uint64_t shareID = 0;
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    auto found = resolveAsset(tx, me, ref, byHash);
    if (!found) return found.error();
    auto member = group::IsUserExist(tx, groupID, me);
    if (!member) return member.error();
    if (!*member) return common::ErrNotInGroup;
    user::User group;
    group.ID = groupID;
    auto id = share::Share(tx, me, found->ID, group, types::ShareTypeGroup,
                           common::Time::Now().UTC().Add(lifetime));
    if (!id) return id.error();
    shareID = *id;
    return Error();
  });
  if (err.Failed()) {
    if (common::IsErrNoRows(err)) {
      common::WriteError(w, common::ErrBadRequest, err.Text());
    } else {
      common::WriteError(w, err);
    }
    return;
  }
  types::Record rec;
  rec.ID = shareID;
  rec.Type = types::ShareTypeGroup;
  rec.SenderID = me;
  rec.ReceiverID = groupID;
  rec.AssetID = ref;
  rec.ShareTime = common::Time::Now().UTC();
  common::WriteBody(w, rec);
}

}  // namespace dirod::handler
