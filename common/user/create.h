// Account creation as one procedure (POST /user without its HTTP side): the name rule, the
// permission and a free name, the plan, the receiver's test, the folders, the password's hash
// and the write step, in this order, each only after the one before succeeded, so that a
// refused request writes nothing to the database (folders made before a failed write step
// stay, as MakeAccountFolders says).
//
// What the caller keeps: reading the body, the reply, and the state that lives beside the
// routes (the mount status of the new home, the replica notice, the receiver's registration),
// which it updates from the outcome after the commit.
//
// Thread safety: no state of its own; any number of creations may run at once. The write step
// asks for the permission and the folders' places again, so that two concurrent first accounts,
// or two overlapping homes, cannot both pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/auth/tokens.h"
#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/timefmt.h"
#include "common/types/records.h"
#include "common/user/admin.h"
#include "common/user/user.h"

namespace dirod::user {

// What a creation needs of the daemon.
struct CreateDeps {
  CreateDeps(dbx::DB& db, const common::Context& ctx, auth::TokenTable& tokens,
             CastTester& castTester)
      : db(db), ctx(ctx), tokens(tokens), castTester(castTester) {}

  dbx::DB& db;
  const common::Context& ctx;       // the daemon's: the database steps
  auth::TokenTable& tokens;         // the write step, and the receiver's login token
  CastTester& castTester;           // a receiver's test connection
  std::vector<std::string> lanIPs;  // the daemon's LAN addresses
  std::string baseDir;              // BASE: home/ of bot users and doc/ live in it
  std::string mountDir;             // where disks are mounted
  std::string sambaConf;            // the file-sharing configuration text (CreateUser)
  uint32_t folderPerm = 0750;
  uint32_t filePerm = 0644;
  common::Duration tokenLifetime{};  // of a receiver's login token
};

// A created account, as committed.
struct CreateOutcome {
  User user;                                 // as inserted, with its ID and stored flag word
  bool botUser = false;                      // planned as a bot user (the stored flag word of
                                             // a caller let in by its network is 0)
  types::MountDir homeMnt;                   // the home disk
  std::optional<types::MountDir> backupMnt;  // the backup disk, with a backup location
  std::optional<CastAddress> cast;           // a Chromecast receiver to register
  std::string castToken;                     // the receiver's login token (device "dirod")
};

// Creates account `request` (the decoded body) for `who`:
//   1. the name trimmed of white space and checked (User::Validate: its own error);
//   2. in one read step: MayCreateUser, a free name (ErrDuplicate) and the taken folders;
//   3. the disks under mountDir (ListMounts) and the plan (PlanAccount);
//   4. a receiver's test connection under `ctx` (the request's);
//   5. the plan's folders, markers and welcome documents (MakeAccountFolders from BASE/doc);
//   6. the password's hash, outside any step;
//   7. one token write step: MayCreateUser and CheckAccountFolders again, CreateUser (flag
//      word 0 for a caller let in by its network), and a receiver's login token (IssueToken).
// A refusal with a reason (a location, a folder's place) is ErrBadRequest with `*why` set;
// `*why` is left empty for every other failure.
common::Result<CreateOutcome> CreateAccount(const common::Context& ctx, const CreateDeps& deps,
                                            const Requester& who, User request, std::string* why);

}  // namespace dirod::user
