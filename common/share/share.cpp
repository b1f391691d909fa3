/*
 * Creates, deletes, lists, hides and resolves shares with SQL run on the caller's transaction,
 * keeping no state between calls. The record queries filter out hidden shares themselves and feed
 * their joined rows through one common reader, which turns them into records. Fetching a file
 * takes two calls in order: LocateAsset decides who may have it and reads its paths in the
 * transaction, then LocatedFile takes that result and works without one. A failure after a write
 * is simply returned, so the caller has to roll the transaction back.
 */
#include "common/share/share.h"

#include <algorithm>
#include <utility>

#include "common/dbx/lists.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/group/group.h"
#include "common/logger/logger.h"
#include "common/types/asset.h"

namespace dirod::share {

using common::Error;
using common::Result;

namespace {

// ---- SQL ----------------------------------------------------------------------------------------

constexpr const char* kIsAssetShared =
    "SELECT id FROM share WHERE sender_id = ? AND receiver_id = ? AND asset_id = ? AND "
    "share_type = ?";
// Only last_modified_time moves: a repeated share keeps its id, create_time, expire_time and
// read_flag as first stored.
constexpr const char* kUpdateShareAsset = "UPDATE share SET last_modified_time = ? WHERE id = ?";
constexpr const char* kShareAsset =
    "INSERT INTO share (share_type, sender_id, receiver_id, asset_id, read_flag, create_time, "
    "expire_time, last_modified_time) VALUES (?, ?, ?, ?, 0, ?, ?, ?)";
constexpr const char* kFindOwnShare =
    "SELECT share_type, receiver_id FROM share WHERE id = ? AND sender_id = ?";
// The inner join gives no row once the asset row is gone, which is how DeleteShare notices a
// missing asset.
constexpr const char* kGroupShareAsset =
    "SELECT a.ext_id FROM share JOIN (SELECT id, ext_id FROM asset) a ON a.id = share.asset_id "
    "WHERE share.id = ? AND share.sender_id = ?";
// Both joins are inner, so a missing asset and a missing receiver each lead to no row.
constexpr const char* kUserShareInfo =
    "SELECT u.home_dir, u.admin, a.ext_id FROM share "
    "JOIN (SELECT id, ext_id FROM asset) a ON a.id = share.asset_id "
    "JOIN (SELECT id, home_dir, admin FROM user) u ON u.id = share.receiver_id "
    "WHERE share.id = ? AND share.sender_id = ?";
constexpr const char* kDeleteShare = "DELETE FROM share WHERE id = ? AND sender_id = ?";
constexpr const char* kShareIDs = "SELECT id FROM share WHERE sender_id = ? AND asset_id = ?";
constexpr const char* kDeleteSharesOfAsset =
    "DELETE FROM share WHERE sender_id = ? AND asset_id = ?";
constexpr const char* kShareOf =
    "SELECT sender_id, receiver_id, asset_id, share_type FROM share WHERE id = ?";
constexpr const char* kShareTypeOf = "SELECT share_type, receiver_id FROM share WHERE id = ?";
// OR IGNORE turns a uniqueness conflict into zero inserted rows instead of a failure, which is
// what lets a repeated hiding succeed.
constexpr const char* kHide =
    "INSERT OR IGNORE INTO assets_hide (share_id, receiver_id, group_id, create_time) "
    "VALUES (?, ?, ?, ?)";

// The columns every record list reads, from a share `s` joined with its asset `a`.
#define SHARE_RECORD_COLUMNS                                                                   \
  "SELECT s.id, s.share_type, s.sender_id, s.receiver_id, s.asset_id, a.ext_id, s.read_flag, " \
  "s.last_modified_time AS t FROM share s JOIN (SELECT id, ext_id FROM asset) a ON a.id = "    \
  "s.asset_id "

// User and cast shares from ?1 to ?2 that their receiver has not hidden.
#define USER_SHARES_FROM_TO                                                                \
  SHARE_RECORD_COLUMNS                                                                     \
  "WHERE s.share_type IN (0, 2) AND s.sender_id = ? AND s.receiver_id = ? AND NOT EXISTS " \
  "(SELECT 1 FROM assets_hide h WHERE h.share_id = s.id AND h.receiver_id = s.receiver_id) "

constexpr const char* kHistoryByUser = USER_SHARES_FROM_TO "ORDER BY t DESC";
// The placeholders run sender, receiver, receiver, sender: for sender 3 and receiver 5 they are
// bound 3, 5, 5, 3. The ORDER BY sorts both halves as one list. UNION drops equal rows, so when
// both users are 7 each share still comes once; different shares never merge, because s.id is
// among the columns.
constexpr const char* kHistoryByUserWithOwn =
    USER_SHARES_FROM_TO "UNION " USER_SHARES_FROM_TO "ORDER BY t DESC";
// Group shares of ?1 not hidden by member ?2.
#define GROUP_SHARES                                                                          \
  SHARE_RECORD_COLUMNS                                                                        \
  "WHERE s.share_type = 1 AND s.receiver_id = ? AND NOT EXISTS (SELECT 1 FROM assets_hide h " \
  "WHERE h.share_id = s.id AND h.receiver_id = ?) "
// The placeholders are the group, the member whose hidden shares are left out, and the sender to
// exclude; the last two take the same user.
constexpr const char* kHistoryByGroup = GROUP_SHARES "AND s.sender_id != ? ORDER BY t DESC";
constexpr const char* kHistoryByGroupWithOwn = GROUP_SHARES "ORDER BY t DESC";
// For these types the share's receiver is the user, so hide rows can be matched against
// s.receiver_id and one placeholder is enough.
constexpr const char* kAllUserShares = SHARE_RECORD_COLUMNS
    "WHERE s.share_type IN (0, 2) AND s.receiver_id = ? AND NOT EXISTS (SELECT 1 FROM "
    "assets_hide h WHERE h.share_id = s.id AND h.receiver_id = s.receiver_id) ORDER BY t DESC";
// Here s.receiver_id is a group id while a hide row holds the id of the member who hid the share,
// so the match needs the user's own id. All three placeholders take that same user: as member, as
// excluded sender and as the one hiding.
constexpr const char* kAllGroupShares = SHARE_RECORD_COLUMNS
    "WHERE s.share_type = 1 AND s.receiver_id IN (SELECT group_id FROM member WHERE user_id = ?) "
    "AND s.sender_id != ? AND NOT EXISTS (SELECT 1 FROM assets_hide h WHERE h.share_id = s.id "
    "AND h.receiver_id = ?) ORDER BY t DESC";
constexpr const char* kSenders =
    "SELECT DISTINCT sender_id FROM share WHERE share_type IN (0, 2) AND receiver_id = ?";
// The first placeholder is the sender to ignore and the second the member. With the same user
// bound to both, a group in which only that user has shared is not listed.
constexpr const char* kGroupsWithShares =
    "SELECT DISTINCT g.id FROM groups g WHERE EXISTS (SELECT 1 FROM share s WHERE "
    "s.share_type = 1 AND s.receiver_id = g.id AND s.sender_id != ?) AND EXISTS (SELECT 1 FROM "
    "member m WHERE m.group_id = g.id AND m.user_id = ?)";

#undef GROUP_SHARES
#undef USER_SHARES_FROM_TO
#undef SHARE_RECORD_COLUMNS

// The JPEG kind (extension id 1) that fetched previews and conversions are made in.
constexpr int kJpegExtID = 1;

std::string now() { return common::FormatDBTime(common::Time::Now().UTC()); }

// The records of a query over SHARE_RECORD_COLUMNS, in its order.
Result<std::vector<types::Record>> readRecords(Result<dbx::Rows>&& rows) {
  std::vector<types::Record> out;
  // Values are matched to the lambda's parameters by position, so these types must follow the
  // column order of SHARE_RECORD_COLUMNS; a column added there needs its type and parameter at the
  // same place here.
  Error err = dbx::EachRow<int64_t, int, int64_t, int64_t, int64_t, int, bool, std::string>(
      std::move(rows), [&](int64_t id, int type, int64_t sender, int64_t receiver, int64_t assetID,
                           int extID, bool read, const std::string& t) {
        types::Record r;
        r.ID = static_cast<uint64_t>(id);
        r.Type = type;
        r.SenderID = sender;
        r.ReceiverID = receiver;
        r.ReadFlag = read;
        // The record carries a name built from the asset id and extension id, not the bare number.
        // A failure here or in the time parsing below ends the reading, so one bad row fails the
        // whole list instead of being skipped.
        Result<std::string> name = ext::MkAssetNameByID(assetID, extID);
        if (!name) return name.error();
        r.AssetID = std::move(*name);
        Result<common::Time> when = types::ParseDBTime(t);
        if (!when) return when.error();
        r.ShareTime = *when;
        out.push_back(std::move(r));
        return Error();
      });
  if (err.Failed()) return err;
  return out;
}

Result<std::vector<int64_t>> readIDs(Result<dbx::Rows>&& rows) {
  std::vector<int64_t> out;
  Error err = dbx::EachRow<int64_t>(std::move(rows), [&](int64_t id) {
    out.push_back(id);
    return Error();
  });
  if (err.Failed()) return err;
  return out;
}

// The sender's master of `assetID` must be there (ErrNotExistMaster otherwise).
Error masterPresent(dbx::Tx& tx, int64_t senderID, int64_t assetID) {
  // The path comes from the database through the open transaction; only then is the file at that
  // path checked.
  Result<asset::AssetPath> files = asset::FindAssetPath(tx, senderID, assetID);
  if (!files) return files.error();
  return asset::CheckMasterExists(assetID, files->MasterPath);
}

types::Records asRecords(std::vector<types::Record> list) {
  types::Records out;
  out.Records = std::move(list);
  return out;
}

}  // namespace

// Searches for the same share first and inserts only when there is none. The master check for bots
// runs after the insert, so when it fails the new row is already written and goes away only with
// the caller's rollback.
Result<uint64_t> Share(dbx::Tx& tx, int64_t senderID, int64_t assetID, const user::User& receiver,
                       types::ShareType type, const common::Time& expire) {
  // 1-3. The same share again is moved to the present.
  int64_t existing = 0;
  // The type is part of the key: asset 9 shared with user 5 as type 0 and then as type 2 makes two
  // rows, while a second type 0 share finds the first one.
  Error found = tx.QueryRow(kIsAssetShared, senderID, receiver.ID, assetID, type).Scan(existing);
  if (found.IsNone()) {
    Error e = tx.Exec(kUpdateShareAsset, now(), existing).error();
    if (e.Failed()) return e;
    return static_cast<uint64_t>(existing);
  }
  // Only the no-rows answer may lead to the insert; after any other failure it is unknown whether
  // the share exists, and inserting could double it.
  if (!common::IsErrNoRows(found)) return found;
  // 4. A new one.
  const std::string t = now();
  Result<dbx::ExecResult> r = tx.Exec(kShareAsset, type, senderID, receiver.ID, assetID, t,
                                      common::FormatDBTime(expire.UTC()), t);
  if (!r) return r.error();
  // 5-6. Bot receivers read the master from the sender's store.
  if (type == types::ShareTypeGroup) {
    // For a group share receiver.ID is the group's id, not a user's.
    Result<std::vector<user::User>> bots = group::ListGroupMembersEnabledSMB(tx, receiver.ID);
    if (!bots) return bots.error();
    // One check serves any number of bots, because the master's path depends on the sender and the
    // asset, not on the member.
    if (!bots->empty()) {
      if (Error e = masterPresent(tx, senderID, assetID); e.Failed()) return e;
    }
  } else if (receiver.IsBotUser() && !receiver.IsChromecast()) {
    if (Error e = masterPresent(tx, senderID, assetID); e.Failed()) return e;
  }
  return static_cast<uint64_t>(r->lastInsertId);
}

// The look-ups before the final statement act as conditions: if one fails, the function returns
// before the DELETE and the share stays. Which look-ups run depends on the share type, because
// receiver_id names a group for type 1 and a user otherwise.
Error DeleteShare(dbx::Tx& tx, int64_t shareID, int64_t senderID) {
  int type = 0;
  int64_t receiver = 0;
  // The sender is part of the condition, so a share sent by someone else fails exactly like an id
  // that does not exist.
  if (Error e = tx.QueryRow(kFindOwnShare, shareID, senderID).Scan(type, receiver); e.Failed()) {
    return common::Wrapf(e, "while find share ID: %d", shareID);
  }
  if (type == types::ShareTypeGroup) {
    if (Result<std::vector<user::User>> bots = group::ListGroupMembersEnabledSMB(tx, receiver);
        !bots) {
      return bots.error();
    }
    int extID = 0;
    if (Error e = tx.QueryRow(kGroupShareAsset, shareID, senderID).Scan(extID); e.Failed()) {
      return common::Wrapf(e, "while select share %d by group", shareID);
    }
  } else {
    std::string home;
    int64_t flags = 0;
    int extID = 0;
    if (Error e = tx.QueryRow(kUserShareInfo, shareID, senderID).Scan(home, flags, extID);
        e.Failed()) {
      return common::Wrapf(e, "while select user info for share %d", shareID);
    }
  }
  return tx.Exec(kDeleteShare, shareID, senderID).error();
}

Result<std::vector<int64_t>> GetShareIDs(dbx::Tx& tx, int64_t senderID, int64_t assetID) {
  return readIDs(tx.Query(kShareIDs, senderID, assetID));
}

// Unlike DeleteShare this looks nothing up first, so a missing group or receiver cannot stop it,
// and having no shares to delete is not a failure.
Error DeleteSharesOfAsset(dbx::Tx& tx, int64_t senderID, int64_t assetID) {
  return tx.Exec(kDeleteSharesOfAsset, senderID, assetID).error();
}

Result<types::Records> ReceiveHistoryByUser(dbx::Tx& tx, int64_t senderID, int64_t receiverID,
                                            bool includeOwn) {
  Result<std::vector<types::Record>> list =
      includeOwn
          ? readRecords(tx.Query(kHistoryByUserWithOwn, senderID, receiverID, receiverID, senderID))
          : readRecords(tx.Query(kHistoryByUser, senderID, receiverID));
  if (!list) return list.error();
  return asRecords(std::move(*list));
}

Result<types::Records> ReceiveHistoryByGroup(dbx::Tx& tx, int64_t groupID, int64_t requesterID,
                                             bool includeOwn) {
  // Membership is settled before the query, so an outsider gets a failure and not an empty list
  // that would look like a group without shares.
  Result<bool> member = group::IsUserExist(tx, groupID, requesterID);
  if (!member) return member.error();
  if (!*member) return common::ErrNotInGroup;
  Result<std::vector<types::Record>> list =
      includeOwn ? readRecords(tx.Query(kHistoryByGroupWithOwn, groupID, requesterID))
                 : readRecords(tx.Query(kHistoryByGroup, groupID, requesterID, requesterID));
  if (!list) return list.error();
  for (types::Record& r : *list) r.ReceiverID = groupID;
  return asRecords(std::move(*list));
}

Result<types::ReceiveRecords> GetAllReceiveHistory(dbx::Tx& tx, int64_t receiverID) {
  Result<std::vector<int64_t>> users = readIDs(tx.Query(kSenders, receiverID));
  if (!users) return users.error();
  Result<std::vector<int64_t>> groups =
      readIDs(tx.Query(kGroupsWithShares, receiverID, receiverID));
  if (!groups) return groups.error();
  types::ReceiveRecords out;
  out.Users = std::move(*users);
  out.Groups = std::move(*groups);
  return out;
}

Result<types::Records> GetAllReceiveHistoryByAssets(dbx::Tx& tx, int64_t receiverID) {
  Result<std::vector<types::Record>> mine = readRecords(tx.Query(kAllUserShares, receiverID));
  if (!mine) return mine.error();
  Result<std::vector<types::Record>> groups =
      readRecords(tx.Query(kAllGroupShares, receiverID, receiverID, receiverID));
  if (!groups) return groups.error();
  // The two lists cannot hold the same share, since one query takes types 0 and 2 and the other
  // type 1; joining them needs no removal of duplicates.
  std::vector<types::Record> all = std::move(*mine);
  all.insert(all.end(), std::make_move_iterator(groups->begin()),
             std::make_move_iterator(groups->end()));
  // Each query sorted only its own rows. User shares from 10:00 and 08:00 followed by a group
  // share from 09:00 are out of order until sorted again, giving 10:00, 09:00, 08:00. std::sort is
  // not stable, so shares with equal times may come in either order.
  std::sort(all.begin(), all.end(), types::ByRecordsShareTime{});
  return asRecords(std::move(all));
}

// Reads the share, checks the requester against it, and only then looks up the paths, so a refused
// requester learns nothing about the file.
Result<LocatedAsset> LocateAsset(dbx::Tx& tx, uint64_t shareID, int64_t requesterID) {
  // 1-2. The share.
  int64_t sender = 0, receiver = 0, assetID = 0;
  int type = 0;
  if (Error e = tx.QueryRow(kShareOf, static_cast<int64_t>(shareID))
                    .Scan(sender, receiver, assetID, type);
      e.Failed()) {
    return e;
  }
  logger::Std().Infof("find senderid: %d, receiverid: %d, assetid: %d for share %d", sender,
                      receiver, assetID, shareID);
  // 3. Who may fetch it.
  switch (type) {
    case types::ShareTypeUser:
    case types::ShareTypeCast:
      if (requesterID != receiver && requesterID != sender) return common::ErrAssetNotSharedToUser;
      break;
    case types::ShareTypeGroup: {
      // The receiver of a group share is the group id, so the requester is checked for membership
      // and not compared with it.
      Result<bool> member = group::IsUserExist(tx, receiver, requesterID);
      if (!member) return member.error();
      if (!*member) return common::ErrNotInGroup;
      break;
    }
    // The type comes from the stored row, so a number outside the known types can turn up here; it
    // is refused before any path is read.
    default:
      return common::Errorf("not implemented share type for locate asset: %d", type);
  }
  // 4. Its paths; the file itself is looked at after the step.
  Result<asset::AssetPath> files = asset::FindAssetPath(tx, sender, assetID);
  if (!files) return files.error();
  return LocatedAsset{sender, assetID, std::move(*files)};
}

Result<std::string> LocatedFile(const common::Context& ctx, const LocatedAsset& found,
                                uint64_t width, uint64_t height, types::PreviewRunner* runner,
                                uint32_t dirPerm) {
  // This check comes before both outcomes, because the paths were read from the database and say
  // nothing about the file still being there.
  if (Error e = asset::CheckMasterExists(found.AssetID, found.Files.MasterPath); e.Failed())
    return e;
  if (runner == nullptr) return found.Files.MasterPath;
  return asset::MakeAssetPreview(ctx, found.Files, width, height, kJpegExtID, runner, dirPerm);
}

Error HideReceivedShare(dbx::Tx& tx, int64_t requesterID, uint64_t shareID) {
  // 1. The share.
  int type = 0;
  int64_t receiver = 0;
  if (Error e = tx.QueryRow(kShareTypeOf, static_cast<int64_t>(shareID)).Scan(type, receiver);
      e.Failed()) {
    // A missing share gets the same answer as a user share meant for someone else, while other
    // database failures pass through unchanged.
    return common::IsErrNoRows(e) ? common::ErrAssetNotSharedToUser : e;
  }
  // 2. Who may hide it.
  int64_t groupID = 0;
  if (type == types::ShareTypeGroup) {
    Result<bool> member = group::IsUserExist(tx, receiver, requesterID);
    if (!member) return member.error();
    if (!*member) return common::ErrNotInGroup;
    groupID = receiver;
  } else if (requesterID != receiver) {
    return common::ErrAssetNotSharedToUser;
  }
  // 3-4. One hide row per user and share; a second hiding changes nothing.
  Result<dbx::ExecResult> r =
      tx.Exec(kHide, static_cast<int64_t>(shareID), requesterID, groupID, now());
  if (!r) return r.error();
  // Zero rows (already hidden) and one row (newly hidden) are both success; returning a failure
  // for more lets the caller's step undo the insert.
  if (r->rowsAffected > 1) {
    logger::Std().Errorf("insert %d hide asset, but expect only 1 asset", r->rowsAffected);
    return common::Error::New("insert hide asset failure");
  }
  return {};
}

}  // namespace dirod::share
