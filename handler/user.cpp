// POST, GET and PUT /user, DELETE /user/{userName}, GET /user/space: the user administration
// routes. The rules live in common/user/admin.h and the creation in common/user/create.h; these
// members read the request, run the database steps and write the reply.
#include "common/user/user.h"

#include <array>
#include <span>

#include "common/dbx/dbx.h"
#include "common/dirs.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/net/net.h"
#include "common/reply.h"
#include "common/strings.h"
#include "common/user/admin.h"
#include "common/user/create.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

namespace {

// The request body as one User; a failure is the decoder's.
common::Result<user::User> readUser(Request& r) {
  auto body = httpd::ReadAll(r);
  if (!body) return body.error();
  return json::Unmarshal<user::User>(*body);
}

}  // namespace

std::string Handler::getUserDir(std::string_view location, std::string_view name) const {
  return user::GetUserDir(location, name, conf.MountDir);
}

std::vector<std::string> Handler::lanIPs() { return lanAddresses.Get(); }

// POST /user: the body, then the procedure (common/user/create.h); the mount state, the replica
// notice and the receiver's registration follow the commit.
void Handler::createUser(ResponseWriter& w, Request& r) {
  const auth::Identity& me = IdentityOf(w);
  auto req = readUser(r);
  if (!req) {
    common::WriteError(w, req.error());
    return;
  }
  user::Requester who;
  who.authErr = me.Err();
  who.admin = me.IsAdmin();
  who.userID = me.UserID();
  who.address = common::GetRequestAddress(r.RemoteAddr());
  user::CreateDeps deps(*db, gCtx, tokens, *castTester);
  deps.lanIPs = lanIPs();
  deps.baseDir = conf.BaseDir;
  deps.mountDir = conf.MountDir;
  deps.sambaConf = conf.SambaConf;
  deps.folderPerm = conf.FolderPerm;
  deps.filePerm = conf.FilePerm;
  deps.tokenLifetime = tokenDuration;
  std::string why;
  auto created = user::CreateAccount(r.Context(), deps, who, std::move(*req), &why);
  if (!created) {
    if (why.empty()) {
      common::WriteError(w, created.error());
    } else {
      common::WriteError(w, created.error(), why);
    }
    return;
  }

  user::CreateOutcome& c = *created;
  if (!c.botUser) {
    userMounts.Set(c.user.Name, MountStatus::UserMount{c.homeMnt, {}, c.backupMnt, {}});
  }
  if (conf.ReplicaDuration.count() != 0) {
    replicaCh.Post(user::ReplicateUser{true, {{c.user.Name, c.user.HomeDir}}});
  }
  if (c.cast) {
    castUsers.Set(c.user.ID,
                  CastUsers::Receiver{c.user.Name, std::move(c.castToken), *c.cast, nullptr,
                                      nullptr, common::Time::Now().Add(tokenDuration)});
  }
}

// GET /user.
void Handler::listUsers(ResponseWriter& w, Request&) {
  user::Users reply;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    reply.Users.clear();
    auto list = user::ListUsers(tx);
    if (!list) return list.error();
    for (user::User& u : list->Users) {
      if (!u.IsBotUser()) {
        reply.Users.push_back(std::move(u));
        continue;
      }
      // A copy of the user's inner map, taken under the lock; device names are read after.
      std::optional<std::map<int64_t, user::KeepaliveStatus>> entry = keepalives.Of(u.ID);
      if (!entry) {
        logger::Std().Warnf("Bot user %s no keep alive", u.Name);
        reply.Users.push_back(std::move(u));
        continue;
      }
      if (u.IsChromecast()) {
        auto it = entry->find(-1);
        if (it == entry->end()) {
          logger::Std().Warnf("Chromecast user %s not have status", u.Name);
        } else if (!it->second.LastSeen.empty()) {
          reply.Users.push_back(std::move(u));
        }
        continue;
      }
      u.Keepalive.clear();
      for (const auto& [deviceID, status] : *entry) {
        auto name = user::GetLoginDeviceName(tx, deviceID);
        if (!name) {
          logger::Std().Warnf("Bot user %s login device ID %d haven't device name", u.Name,
                              deviceID);
          continue;
        }
        u.Keepalive[*name] = status;
      }
      reply.Users.push_back(std::move(u));
    }
    return Error();
  });
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  common::WriteBody(w, reply);
}

// PUT /user.
void Handler::updateUser(ResponseWriter& w, Request& r) {
  const auth::Identity& me = IdentityOf(w);
  auto req = readUser(r);
  if (!req) {
    common::WriteError(w, req.error());
    return;
  }
  const user::User& u = *req;
  if (u.Name.empty()) {
    common::WriteError(w, common::ErrEmptyUsername);
    return;
  }
  if (u.Email.empty() && u.Phone.empty() && u.Password.empty() && u.NickName.empty()) {
    common::WriteError(w, common::ErrBadRequest);
    return;
  }
  // The new password's hash, made before the step so that it does not hold the writer; its
  // failure is answered where the step would have hashed. A request the step refuses before
  // that is not hashed for.
  const bool mayChange = me.Err().IsNone() && (me.IsAdmin() || u.Name == me.UserName());
  common::Result<user::HashedPassword> password = user::HashedPassword{};
  if (mayChange && !u.Password.empty()) password = user::HashForStore(u.Password);
  // The authentication failure is looked at only here, after the body and its fields.
  auto step = [&](const common::Context& ctx, dbx::Tx& tx, auth::TokenWrites& writes) {
    if (Error e = me.Err(); e.Failed()) return e;
    if (!me.IsAdmin() && u.Name != me.UserName()) return common::ErrDifferentUsername;
    auto id = user::GetUserID(tx, u.Name);
    if (!id) return id.error();
    if (!password) return password.error();
    if (Error e = user::UpdateUser(tx, u, *password); e.Failed()) return e;
    // A new password ends every login of the user, at once.
    if (!u.Password.empty()) return writes.DeleteUser(tx, *id);
    return Error();
  };
  Error err = tokens.Write(gCtx, *db, step);
  if (err.Failed()) common::WriteError(w, err);
}

// DELETE /user/{userName}.
void Handler::deleteUser(ResponseWriter& w, Request& r) {
  const auth::Identity& me = IdentityOf(w);
  const std::string& name = r.Var("userName");
  if (name.empty()) {
    common::WriteError(w, common::ErrNotExistUser);
    return;
  }
  if (!me.IsAdmin() && name != me.UserName()) {
    common::WriteError(w, common::ErrDifferentUsername);
    return;
  }
  user::User gone;
  auto step = [&](const common::Context& ctx, dbx::Tx& tx, auth::TokenWrites& writes) {
    auto res = user::DeleteUserCascade(tx, writes, name);
    if (!res) return res.error();
    gone = std::move(*res);
    return Error();
  };
  Error err = tokens.Write(gCtx, *db, step);
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  if (conf.ReplicaDuration.count() != 0) {
    replicaCh.Post(user::ReplicateUser{false, {{name, ""}}});
  }
  if (!gone.IsBotUser()) {
    userMounts.Erase(name);
  }
}

// GET /user/space.
void Handler::getSpace(ResponseWriter& w, Request&) {
  const int64_t userID = IdentityOf(w).UserID();
  std::string home;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto h = user::GetHomedir(tx, userID);
    if (!h) return h.error();
    home = std::move(*h);
    return Error();
  });
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  auto st = user::GetStatfs(home);
  if (!st) {
    common::WriteError(w, st.error());
    return;
  }
  common::WriteBody(w, user::SpaceReply(home, *st));
}

}  // namespace dirod::handler
