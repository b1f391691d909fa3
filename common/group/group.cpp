/*
 * Runs the SQL for groups and their member rows on the transaction the caller passes in, and turns
 * the rows into Group and User values. Look-ups scan a single row, and a scan that finds none is
 * itself the answer "no such group" or "not the owner", so checks pass the Error on instead of
 * testing a flag. CreateGroup and AddMember both insert through addMember, which asks IsUserExist
 * first. ListGroup gets the members of each group from ListGroupMembers. Functions that write do
 * several statements in a row and undo nothing themselves when a later one fails.
 */
#include "common/group/group.h"

#include <utility>

#include "common/dbx/lists.h"
#include "common/errors.h"
#include "common/timefmt.h"

namespace dirod::group {

using common::Error;
using common::Result;

namespace {

// Membership selects the rows, not ownership: an owner whose member row was deleted no longer gets
// the group listed.
constexpr const char* kListGroup =
    "SELECT groups.id, groups.group_name, groups.owner_id FROM groups "
    "JOIN member ON member.group_id = groups.id WHERE member.user_id = ?";
constexpr const char* kIsGroupExist = "SELECT id FROM groups WHERE group_name = ? AND owner_id = ?";
constexpr const char* kIsGroupExistByID = "SELECT owner_id FROM groups WHERE id = ?";
constexpr const char* kIsGroupOwner = "SELECT id FROM groups WHERE id = ? AND owner_id = ?";
constexpr const char* kCreateGroup =
    "INSERT INTO groups (group_name, owner_id, create_time, last_modified_time) "
    "VALUES (?, ?, ?, ?)";
constexpr const char* kAddMember =
    "INSERT INTO member (group_id, user_id, create_time) VALUES (?, ?, ?)";
constexpr const char* kDeleteMember = "DELETE FROM member WHERE group_id = ? AND user_id = ?";
constexpr const char* kIsMember = "SELECT 1 FROM member WHERE group_id = ? AND user_id = ?";
constexpr const char* kListMembers =
    "SELECT user.id, user.user_name FROM member JOIN user ON user.id = member.user_id "
    "WHERE member.group_id = ? ORDER BY user.id";
constexpr const char* kListMembersSMB =
    "SELECT user.user_name, user.home_dir, user.admin FROM member "
    "JOIN user ON user.id = member.user_id WHERE member.group_id = ?";

// Converted to UTC before formatting, so stored times do not depend on the server's time zone.
std::string now() { return common::FormatDBTime(common::Time::Now().UTC()); }

// The owner id of group `groupID`; the no-rows failure when there is none.
Result<int64_t> isGroupExistByID(dbx::Tx& tx, int64_t groupID) {
  int64_t owner = 0;
  if (Error e = tx.QueryRow(kIsGroupExistByID, groupID).Scan(owner); e.Failed()) return e;
  return owner;
}

// No error when `ownerID` owns `groupID`; the no-rows failure otherwise.
Error isGroupOwner(dbx::Tx& tx, int64_t groupID, int64_t ownerID) {
  // Only gives Scan a target; the outcome lies in whether a row came back.
  int64_t id = 0;
  return tx.QueryRow(kIsGroupOwner, groupID, ownerID).Scan(id);
}

Error addMember(dbx::Tx& tx, int64_t groupID, int64_t memberID) {
  // Three outcomes: a failed look-up is passed on, true becomes ErrDuplicate, and only false
  // reaches the insert.
  Result<bool> member = IsUserExist(tx, groupID, memberID);
  if (!member) return member.error();
  if (*member) return common::ErrDuplicate;
  return tx.Exec(kAddMember, groupID, memberID, now()).error();
}

user::User idAndName(int64_t id, std::string name) {
  user::User u;
  u.ID = id;
  u.Name = std::move(name);
  return u;
}

}  // namespace

void Group::toJson(json::Writer& w) const {
  w.BeginObject();
  w.FieldOmitEmpty("ID", ID);
  w.FieldOmitEmpty("Name", Name);
  w.FieldOmitEmpty("OwnerID", OwnerID);
  w.FieldOmitEmpty("Members", Members);
  w.EndObject();
}

Result<Group> Group::fromJson(const nlohmann::json& j) {
  Group g;
  json::Binder b(j, kJsonTypeName);
  // The keys must stay the same as those toJson writes, or a written group would not read back
  // whole.
  b.Bind("ID", g.ID).Bind("Name", g.Name).Bind("OwnerID", g.OwnerID).Bind("Members", g.Members);
  return b.Done(std::move(g));
}

void Groups::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Groups", Groups);
  w.EndObject();
}

Result<Groups> ListGroup(dbx::Tx& tx, int64_t userID) {
  Groups out;
  // The group rows are read to the end before any member query starts on the same transaction.
  Error err = dbx::EachRow<int64_t, std::string, int64_t>(
      tx.Query(kListGroup, userID), [&](int64_t id, std::string name, int64_t owner) {
        Group g;
        g.ID = id;
        g.Name = std::move(name);
        g.OwnerID = owner;
        out.Groups.push_back(std::move(g));
        return Error();
      });
  if (err.Failed()) return err;
  for (Group& g : out.Groups) {
    // Each group costs two queries, the existence check and the member list, so 3 groups take 1 +
    // 3 * 2 = 7. One failure gives up the whole list.
    Result<std::vector<user::User>> members = ListGroupMembers(tx, g.ID);
    if (!members) return members.error();
    g.Members = std::move(*members);
  }
  return out;
}

Result<Group> CreateGroup(dbx::Tx& tx, std::string_view name, int64_t ownerID,
                          const std::vector<user::User>& members) {
  // 1-2. The name: not empty, not yet used by this owner (a failed look-up goes on).
  if (name.empty()) return common::ErrEmptyGroupName;
  int64_t existing = 0;
  // The sense is inverted: a scan without failure means a row was found, so the name is taken.
  if (tx.QueryRow(kIsGroupExist, name, ownerID).Scan(existing).IsNone())
    return common::ErrGroupExist;
  // 3-4. The row.
  const std::string t = now();
  // One timestamp fills both columns, so a new group's creation and modification times are equal.
  Result<dbx::ExecResult> r = tx.Exec(kCreateGroup, name, ownerID, t, t);
  if (!r) return r.error();
  Group g;
  // The member rows need this id, so the group row has to be inserted before them.
  g.ID = r->lastInsertId;
  g.Name = std::string(name);
  g.OwnerID = ownerID;
  // 5. The members in their order.
  bool ownerListed = false;
  for (const user::User& m : members) {
    // The name returned to the caller comes from the database, not from the name in `members`.
    Result<std::string> memberName = user::IsExistByID(tx, m.ID);
    if (!memberName) return memberName.error();
    // An id listed twice fails here, because the second check sees the row inserted by the first.
    // With owner 1, {2, 1, 3} gives members 2, 1, 3, while {2, 3} gives 2, 3, 1.
    if (Error e = addMember(tx, g.ID, m.ID); e.Failed()) return e;
    g.Members.push_back(idAndName(m.ID, std::move(*memberName)));
    if (m.ID == ownerID) ownerListed = true;
  }
  // 6. The owner, last unless listed.
  if (!ownerListed) {
    if (Error e = addMember(tx, g.ID, ownerID); e.Failed()) return e;
    Result<std::string> ownerName = user::IsExistByID(tx, ownerID);
    if (!ownerName) return ownerName.error();
    g.Members.push_back(idAndName(ownerID, std::move(*ownerName)));
  }
  return g;
}

Result<std::vector<user::User>> ListGroupMembers(dbx::Tx& tx, int64_t groupID) {
  // A missing group and a group without members both give zero rows below; this check tells them
  // apart.
  if (Result<int64_t> owner = isGroupExistByID(tx, groupID); !owner) return owner.error();
  std::vector<user::User> out;
  Error err = dbx::EachRow<int64_t, std::string>(tx.Query(kListMembers, groupID),
                                                 [&](int64_t id, std::string name) {
                                                   out.push_back(idAndName(id, std::move(name)));
                                                   return Error();
                                                 });
  if (err.Failed()) return err;
  return out;
}

Result<std::vector<user::User>> ListGroupMembersEnabledSMB(dbx::Tx& tx, int64_t groupID) {
  if (Result<int64_t> owner = isGroupExistByID(tx, groupID); !owner) {
    return common::Wrapf(owner.error(), "while checking group exist: %d", groupID);
  }
  std::vector<user::User> out;
  Error err = dbx::EachRow<std::string, std::string, int64_t>(
      tx.Query(kListMembersSMB, groupID), [&](std::string name, std::string home, int64_t flags) {
        // The query selects no user id, so ID is left unset here.
        user::User u;
        u.Name = std::move(name);
        u.HomeDir = std::move(home);
        u.SetAdminFlag(flags);
        u.BotUser = u.IsBotUser();
        // The filter runs here and not in the SQL, after the flag word has been set on the user.
        if (u.IsBotUser() && !u.IsChromecast()) out.push_back(std::move(u));
        return Error();
      });
  if (err.Failed()) return common::Wrapf(err, "while select group members for group %d", groupID);
  return out;
}

Error AddMember(dbx::Tx& tx, int64_t groupID, int64_t ownerID, int64_t memberID) {
  if (Result<std::string> owner = user::IsExistByID(tx, ownerID); !owner) {
    return owner.error();
  }
  // Ownership is checked before the member: a caller who is not the owner gets the no-rows failure
  // even when `memberID` names no user. DeleteMember checks the member first.
  if (Error e = isGroupOwner(tx, groupID, ownerID); e.Failed()) return e;
  // A member row for an id that names no user would never show up anywhere: refused.
  if (Result<std::string> member = user::IsExistByID(tx, memberID); !member) {
    return member.error();
  }
  return addMember(tx, groupID, memberID);
}

Error DeleteMember(dbx::Tx& tx, int64_t groupID, int64_t ownerID, int64_t memberID) {
  if (Result<std::string> owner = user::IsExistByID(tx, ownerID); !owner) {
    return owner.error();
  }
  if (Result<std::string> member = user::IsExistByID(tx, memberID); !member) {
    return member.error();
  }
  if (Error e = isGroupOwner(tx, groupID, ownerID); e.Failed()) return e;
  // The number of deleted rows is not looked at, so removing a user who was no member succeeds.
  return tx.Exec(kDeleteMember, groupID, memberID).error();
}

Result<bool> IsUserExist(dbx::Tx& tx, int64_t groupID, int64_t userID) {
  int64_t one = 0;
  Error e = tx.QueryRow(kIsMember, groupID, userID).Scan(one);
  if (e.IsNone()) return true;
  // Only the no-rows failure means "not a member". Reading other failures as false would let
  // addMember go on to insert.
  if (common::IsErrNoRows(e)) return false;
  return e;
}

}  // namespace dirod::group
