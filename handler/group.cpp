// The group routes: list the caller's groups, create one from a JSON description or from a
// bare name, list a group's members, and let the owner add or remove a member. The caller is
// the user of the request's token and the owner of every group it creates; each route runs
// its work in one database step with the functions of common/group.
#include "common/group/group.h"

#include <string>
#include <vector>

#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/strings.h"
#include "handler/handler.h"
#include "handler/request_body.h"

namespace dirod::handler {

using common::Error;

namespace {

// A missing row (no such group, or the caller does not own it) is a bad request.
void replyMemberChange(ResponseWriter& w, const Error& err) {
  if (err.Failed() && common::IsErrNoRows(err)) {
    common::WriteError(w, common::ErrBadRequest);
    return;
  }
  ReplyEmpty(w, err);
}

}  // namespace

// GET /group.
void Handler::listGroup(ResponseWriter& w, Request&) {
  const int64_t me = IdentityOf(w).UserID();
  group::Groups out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto list = group::ListGroup(tx, me);
    if (!list) return list.error();
    out = std::move(*list);
    return Error();
  });
  ReplyBody(w, err, out);
}

// POST /group: the body's Name and Members; its OwnerID must be 0 or the caller.
void Handler::createGroupByJSON(ResponseWriter& w, Request& r) {
  const int64_t me = IdentityOf(w).UserID();
  group::Group req;
  if (!DecodeBody(w, r, &req)) return;
  group::Group out;
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    const int64_t owner = req.OwnerID == 0 ? me : req.OwnerID;
    if (owner != me) return common::ErrDifferentUsername;
    auto g = group::CreateGroup(tx, req.Name, owner, req.Members);
    if (!g) return g.error();
    out = std::move(*g);
    return Error();
  });
  ReplyBody(w, err, out);
}

// POST /group/{groupID}: the path value is the new group's name.
void Handler::createGroup(ResponseWriter& w, Request& r) {
  const int64_t me = IdentityOf(w).UserID();
  const std::string name = r.Var("groupID");
  group::Group out;
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto g = group::CreateGroup(tx, name, me, {});
    if (!g) return g.error();
    out = std::move(*g);
    return Error();
  });
  ReplyBody(w, err, out);
}

// GET /group/{groupID}: any user may list the members of any group.
void Handler::listGroupMembers(ResponseWriter& w, Request& r) {
  const std::string& text = r.Var("groupID");
  auto groupID = common::Atoi(text);
  if (!groupID) {
    logger::Std().Warnf("invalid groupID: %s\n", text);
    common::WriteError(w, common::ErrBadRequest);
    return;
  }
  std::vector<user::User> out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto members = group::ListGroupMembers(tx, *groupID);
    if (!members) return members.error();
    out = std::move(*members);
    return Error();
  });
  if (err.Failed() && common::IsErrNoRows(err)) err = common::ErrBadRequest;
  ReplyBody(w, err, out);
}

// DELETE /group/{groupID}/{userID}: the path values are parsed before the caller is looked at.
void Handler::deleteMemberFromGroup(ResponseWriter& w, Request& r) {
  int64_t groupID = 0, memberID = 0;
  if (!VarID(w, r, "groupID", &groupID) || !VarID(w, r, "userID", &memberID)) return;
  const auth::Identity* me = RequireUser(w);
  if (me == nullptr) return;
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    return group::DeleteMember(tx, groupID, me->UserID(), memberID);
  });
  replyMemberChange(w, err);
}

// POST /group/{groupID}/{userID}.
void Handler::addMemberInGroup(ResponseWriter& w, Request& r) {
  int64_t groupID = 0, memberID = 0;
  if (!VarID(w, r, "groupID", &groupID) || !VarID(w, r, "userID", &memberID)) return;
  const int64_t me = IdentityOf(w).UserID();
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    return group::AddMember(tx, groupID, me, memberID);
  });
  replyMemberChange(w, err);
}

}  // namespace dirod::handler
