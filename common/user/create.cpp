#include "common/user/create.h"

#include <utility>

#include "common/dirs.h"
#include "common/errors.h"
#include "common/strings.h"

namespace dirod::user {

using common::Error;

common::Result<CreateOutcome> CreateAccount(const common::Context& ctx, const CreateDeps& deps,
                                            const Requester& who, User request, std::string* why) {
  why->clear();
  // The name rule, on the trimmed name.
  User u = std::move(request);
  u.Name = std::string(common::TrimSpace(u.Name));
  if (Error e = u.Validate(); e.Failed()) return e;

  // Permission and a free name; the folders of the existing accounts.
  std::vector<std::string> taken;
  Error err = deps.db.InRead(deps.ctx, [&](const common::Context& c, dbx::Tx& tx) {
    auto grant = MayCreateUser(tx, who, deps.lanIPs);
    if (!grant) return grant.error();
    auto id = GetUserID(tx, u.Name);
    if (id) return common::ErrDuplicate;
    if (!id.error().SameAs(common::ErrNotExistUser)) return id.error();
    auto folders = TakenFolders(tx);
    if (!folders) return folders.error();
    taken = std::move(*folders);
    return Error();
  });
  if (err.Failed()) return err;

  // The disks, the kind of account, the folders to make.
  auto mounts = ListMounts(deps.mountDir);
  if (!mounts) return mounts.error();
  auto plan = PlanAccount(
      std::move(u), *mounts,
      CreateSettings{deps.baseDir, deps.mountDir, who.admin, deps.lanIPs, std::move(taken)}, why);
  if (!plan) return plan.error();
  // The receiver must answer before its account is made.
  if (plan->cast) {
    if (Error e = deps.castTester.Test(ctx, *plan->cast); e.Failed()) return e;
  }

  // Folders, disk markers, documents.
  if (Error e = MakeAccountFolders(*plan, common::PathJoin(deps.baseDir, "doc"), deps.folderPerm,
                                   deps.filePerm);
      e.Failed()) {
    return e;
  }

  // The password's hash, made before the step so that it does not hold the writer; its failure
  // is answered where the step would have hashed.
  auto password = HashForStore(plan->user.Password);

  // The row, with the permission and the folders' places asked again.
  CreateOutcome out;
  why->clear();
  err = deps.tokens.Write(
      deps.ctx, deps.db, [&](const common::Context& c, dbx::Tx& tx, auth::TokenWrites& writes) {
        auto grant = MayCreateUser(tx, who, deps.lanIPs);
        if (!grant) return grant.error();
        auto folders = TakenFolders(tx);
        if (!folders) return folders.error();
        if (Error e = CheckAccountFolders(plan->user, deps.baseDir, *folders, why); e.Failed())
          return e;
        User row = plan->user;  // a retried step starts from the plan again
        if (*grant == CreateGrant::SameNetwork) row.SetAdminFlag(0);
        if (!password) return password.error();
        if (Error e = CreateUser(tx, row, *password, deps.sambaConf); e.Failed()) return e;
        out.castToken.clear();
        if (plan->cast) {
          // The receiver's login under the device "dirod"; its password was set just now.
          auto token = IssueToken(tx, writes, row.ID, row.Name, "dirod", deps.tokenLifetime);
          if (!token) return token.error();
          out.castToken = std::move(*token);
        }
        out.user = std::move(row);
        return Error();
      });
  if (err.Failed()) return err;

  out.botUser = plan->user.IsBotUser();
  out.homeMnt = std::move(plan->homeMnt);
  out.backupMnt = std::move(plan->backupMnt);
  out.cast = plan->cast;
  return out;
}

}  // namespace dirod::user
