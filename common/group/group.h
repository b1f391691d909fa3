// Groups of users: the tables `groups` and `member`.
//
// A group has a name, unique per owner, and one owner who alone adds and removes members; the
// owner is made a member when the group is created. Every function runs inside the caller's
// database step (dbx::DB::InQuery) on its open transaction and opens none itself, so a failure
// after a write is undone by the caller's rollback: a group whose creation fails leaves no row.
// The uniqueness rules (one name per owner, one membership per user) hold because check and
// insert run in the caller's one transaction on the one writer connection.
//
// "Not the owner, or no such group" is the database's no-rows failure (common::IsErrNoRows),
// which the routes turn into ErrBadRequest. Every other database failure is returned unchanged.
//
// Thread safety: no state; a Tx only on its step's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/json/binder.h"
#include "common/json/writer.h"
#include "common/user/user.h"

namespace dirod::group {

// One group. JSON keys are the field names, each left out when zero or empty; a member is a
// whole User object in which only ID and Name are filled.
struct Group {
  int64_t ID = 0;
  std::string Name;
  int64_t OwnerID = 0;
  std::vector<user::User> Members;

  void toJson(json::Writer& w) const;
  static common::Result<Group> fromJson(const nlohmann::json& j);
  static constexpr std::string_view kJsonTypeName = "group.Group";
};

// The groups of a member; "Groups" is always written ([] when none).
struct Groups {
  std::vector<Group> Groups;

  void toJson(json::Writer& w) const;
};

// The groups `userID` is a member of, in the order the database gives, each with its members.
common::Result<Groups> ListGroup(dbx::Tx& tx, int64_t userID);

// Creates group `name` of `ownerID` with `members` (only their ID is read), in the given order,
// the owner added last unless listed. Failures: ErrEmptyGroupName, ErrGroupExist (the owner
// has a group of that name), ErrNotExistUser (a member or the owner names no user),
// ErrDuplicate (a member listed twice).
common::Result<Group> CreateGroup(dbx::Tx& tx, std::string_view name, int64_t ownerID,
                                  const std::vector<user::User>& members);

// The members of `groupID` (ID and Name), ascending by user id; the no-rows failure when there
// is no such group. Member rows of ids that name no user are not shown.
common::Result<std::vector<user::User>> ListGroupMembers(dbx::Tx& tx, int64_t groupID);

// The bot users among the members of `groupID` that are not Chromecast receivers (Name,
// HomeDir and the flag word), in the order the database gives. Failures: "while checking group
// exist: %d" wrapping the no-rows failure, "while select group members for group %d" wrapping
// a query failure.
common::Result<std::vector<user::User>> ListGroupMembersEnabledSMB(dbx::Tx& tx, int64_t groupID);

// Adds `memberID` to `groupID`, whose owner must be `ownerID`. Failures: ErrNotExistUser (the
// owner or the member names no user), the no-rows failure (no such group, or another owner),
// ErrDuplicate (already a member).
common::Error AddMember(dbx::Tx& tx, int64_t groupID, int64_t ownerID, int64_t memberID);

// Removes `memberID` from `groupID`, whose owner must be `ownerID`; a user who was no member is
// no failure, and the owner may remove itself. Failures: ErrNotExistUser (the owner or the
// member names no user), the no-rows failure (no such group, or another owner).
common::Error DeleteMember(dbx::Tx& tx, int64_t groupID, int64_t ownerID, int64_t memberID);

// True when `userID` is a member of `groupID`; false without failure when not.
common::Result<bool> IsUserExist(dbx::Tx& tx, int64_t groupID, int64_t userID);

}  // namespace dirod::group
