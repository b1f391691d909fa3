// Shares: which asset a user has shared with whom (the table `share`), and which received
// shares have been hidden (the table `assets_hide`).
//
// A share goes from its sender, the owner of the asset, to one user (type 0), to a group
// (type 1) or to the bot user of a Chromecast receiver (type 2). Every function runs inside the
// caller's database step on its open transaction and opens none itself: a failure anywhere in
// the step rolls back everything the step did. Values reach SQL as bound parameters only.
//
// Times are written in UTC as the database time text, so ordering by the stored text is
// ordering by time; a record's ShareTime is the share's last_modified_time. Lifetimes are
// stored (expire_time) and never consulted: shares do not expire.
//
// Who may fetch the file behind a share (LocateAsset): the receiver or the sender of a user or
// cast share; a member of the group of a group share (the sender too only as a member).
// Hiding is per user: a hidden share disappears from the inbox lists of the user who hid it
// (for a group share, from that member's lists only) and can still be fetched.
//
// Thread safety: no state; a Tx only on its step's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/asset/paths.h"
#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/timefmt.h"
#include "common/types/records.h"
#include "common/types/types.h"
#include "common/user/user.h"

namespace dirod::share {

// Makes the share of asset `assetID` from `senderID` to `receiver` (its ID, and for type 1 the
// group id with no flags) with `type`, expiring at `expire`; the same sender, receiver, asset
// and type again moves the existing share to the present (last_modified_time) and gives its id.
// For a new share to a group, each bot member that is not a Chromecast receiver, and for any
// other type a receiver that is such a bot user, needs the sender's master file to be present
// (ErrNotExistMaster). Failures: "while checking group exist: %d" (a group share to no group),
// the asset look-up's and the database's.
common::Result<uint64_t> Share(dbx::Tx& tx, int64_t senderID, int64_t assetID,
                               const user::User& receiver, types::ShareType type,
                               const common::Time& expire);

// Deletes share `shareID` sent by `senderID`. Failures: "while find share ID: %d" wrapping the
// cause (no such share of this sender: the no-rows failure); for a group share "while checking
// group exist: %d" (its group is gone) and "while select share %d by group" (its asset is
// gone); for other shares "while select user info for share %d" (its asset or receiver is gone).
common::Error DeleteShare(dbx::Tx& tx, int64_t shareID, int64_t senderID);

// The ids of every share of asset `assetID` sent by `senderID`, in database order.
common::Result<std::vector<int64_t>> GetShareIDs(dbx::Tx& tx, int64_t senderID, int64_t assetID);

// Deletes every share of asset `assetID` sent by `senderID`, whatever became of its group or
// receiver (the asset deletion's step; hide rows stay and match nothing afterwards).
common::Error DeleteSharesOfAsset(dbx::Tx& tx, int64_t senderID, int64_t assetID);

// User and cast shares from `senderID` to `receiverID` whose asset exists and which the
// receiver has not hidden, newest first; with `includeOwn` also the receiver's own shares to
// that sender that the sender has not hidden. Failures: ErrNotImplementedFormat (an extension
// id without a name), "unable to parse time %s", the database's.
common::Result<types::Records> ReceiveHistoryByUser(dbx::Tx& tx, int64_t senderID,
                                                    int64_t receiverID, bool includeOwn);

// Group shares of `groupID` whose asset exists and which `requesterID` has not hidden, newest
// first, without the requester's own shares unless `includeOwn`; every ReceiverID is the group.
// ErrNotInGroup when the requester is no member; failures as ReceiveHistoryByUser.
common::Result<types::Records> ReceiveHistoryByGroup(dbx::Tx& tx, int64_t groupID,
                                                     int64_t requesterID, bool includeOwn);

// The senders of user and cast shares to `receiverID` and the groups of the receiver that hold
// shares of others (hidden shares and shares of deleted assets count), in database order.
common::Result<types::ReceiveRecords> GetAllReceiveHistory(dbx::Tx& tx, int64_t receiverID);

// Every share `receiverID` can see in its inbox: its user and cast shares and the shares of
// others to its groups, whose asset exists and which it has not hidden, later ShareTime first.
common::Result<types::Records> GetAllReceiveHistoryByAssets(dbx::Tx& tx, int64_t receiverID);

// The file behind a share, as found inside the step: the sender's asset and its paths.
struct LocatedAsset {
  int64_t SenderID = 0;
  int64_t AssetID = 0;
  asset::AssetPath Files;
};

// Inside the step: the asset behind share `shareID` when `requesterID` may fetch it, with its
// paths read from the database only. Failures: the no-rows failure (no such share, or its asset
// row is gone), ErrAssetNotSharedToUser, ErrNotInGroup, "not implemented share type for locate
// asset: %d", the database's.
common::Result<LocatedAsset> LocateAsset(dbx::Tx& tx, uint64_t shareID, int64_t requesterID);

// After the step: the master must exist (ErrNotExistMaster); without a runner the master's
// path; with one a JPEG of the asset: a preview of that size when `width` or `height` is not 0,
// else the master converted to JPEG beside its previews, each made once and then kept.
common::Result<std::string> LocatedFile(const common::Context& ctx, const LocatedAsset& found,
                                        uint64_t width, uint64_t height,
                                        types::PreviewRunner* runner, uint32_t dirPerm);

// Hides share `shareID` for `requesterID`: a group share for that member (ErrNotInGroup when
// not one), any other share for its receiver only (ErrAssetNotSharedToUser otherwise, and for
// no such share). Hiding a share again is no failure.
common::Error HideReceivedShare(dbx::Tx& tx, int64_t requesterID, uint64_t shareID);

}  // namespace dirod::share
