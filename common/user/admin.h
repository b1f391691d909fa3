// Account administration below the HTTP routes: where a new account's folders go and whether
// the caller may make it, the disks that hold users' folders, the deletion of an account with
// every row that belongs to it, the space of a home disk, and the keep-alive bookkeeping.
//
// What it owns. Pure functions of texts (GetUserDir, MountPathOf, CheckLocation, PlanAccount,
// CastAddressOf, NewKeepaliveStatus), file-system operations on the folders they name
// (ListMounts, MigrateMntUUID, MakeAccountFolders, GetStatfs), store functions that run in the
// caller's transaction like the rest of the package (MayCreateUser, DeleteUserCascade), and two
// small synchronised objects the daemon keeps for its life (OnlineTracker, ReplicaQueue).
//
// An account creation runs these in the order CreateAccount (create.h) gives, each step only
// after the one before succeeded, so that a refused request writes nothing to the database.
//
// Thread safety: the free functions keep no state and may be called from any thread (a Tx only
// on its step's thread). OnlineTracker and ReplicaQueue synchronise themselves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/types/records.h"
#include "common/user/user.h"

namespace dirod::user {

// ---- locations ----------------------------------------------------------------------------------

// The user's own folder for a requested home or backup `location`, the first rule that matches
// deciding (joins are cleaned):
//   1. the last element of `location` is `name`: `location` unchanged;
//   2. `location` begins with "/": location/name;
//   3. `location` is the last element of `mountDir`: mountDir/name;
//   4. otherwise mountDir/<last element of location>/name.
// With mountDir /media and u7: /Volumes/disk2 -> /Volumes/disk2/u7, /media/disk1/u7 unchanged,
// media -> /media/u7, disk1 and x/disk1 -> /media/disk1/u7, "" -> /media/u7, u7 unchanged.
std::string GetUserDir(std::string_view location, std::string_view name, std::string_view mountDir);

// The disk a user folder lies on: `dir` without a trailing `name` (a plain text suffix), then
// without one trailing "/": /media/disk1/u7 of u7 gives /media/disk1.
std::string MountPathOf(std::string_view dir, std::string_view name);

// A requested home or backup location: NUL bytes and ".." elements are refused for everyone;
// an absolute location must lie inside `mountDir` (strictly below it, compared element-wise
// after cleaning) unless the request carries the admin token. A refusal is ErrBadRequest with
// `*why` saying what was wrong ("home dir /etc is outside the mount directory").
common::Error CheckLocation(std::string_view what, std::string_view location,
                            std::string_view mountDir, bool admin, std::string* why);

// The folders that existing accounts use, read in the caller's step: every user's HomeDir and,
// when set, BackupDir, as stored (empty ones left out). Database failures are returned.
common::Result<std::vector<std::string>> TakenFolders(dbx::Tx& tx);

// Where a new account's own folder `dir` (a home or backup folder as GetUserDir resolved it) may
// lie, whoever asks (the admin token included): it may not be, lie inside, or hold any folder of
// `taken` (other accounts' homes and backup folders), nor the base directory `baseDir` (where
// the daemon keeps its database, settings and the bot users' homes). When `baseDir` is the root
// "/", its own folders home, etc, var and doc take its place, since every folder lies inside
// the root. Paths are compared element by element after cleaning, as texts: symbolic links are
// not followed, and a relative path never meets an absolute one. A refusal is ErrBadRequest
// with `*why` saying what was wrong ("home dir /x overlaps another user's folder", "backup dir
// /x overlaps the base directory"); the other user is not named.
common::Error CheckFolderPlace(std::string_view what, std::string_view dir,
                               std::string_view baseDir, const std::vector<std::string>& taken,
                               std::string* why);

// The folders of a planned account checked by CheckFolderPlace: the home of an ordinary user
// ("home dir") and the backup folder of any account that has one ("backup dir"). A bot user's
// home is BASE/home/NAME by construction and is not checked.
common::Error CheckAccountFolders(const User& u, std::string_view baseDir,
                                  const std::vector<std::string>& taken, std::string* why);

// ---- disks -------------------------------------------------------------------------------------

// Mount path -> its MountDir.
using MountMap = std::map<std::string, types::MountDir>;

// Every sub-folder of `base` (symbolic links are not followed, files are skipped), keyed by
// base/name, as a MountDir with that Dir and Type "LocalFS". A failure to read `base` is
// returned ("open BASE: reason").
common::Result<MountMap> ListMounts(const std::string& base);

// The disk marker BASE/NAME/.zuvi/disk_uuid of `mnt.Dir` for user `name`.
std::string DiskMarkerPath(const types::MountDir& mnt, std::string_view name);

// Marks user `name`'s folder on the disk `mnt`: true (and nothing changes) when the marker is
// there and not empty. Otherwise, without a folder Dir/NAME/Photos: ErrDeviceNotMount; then
// .zuvi is made with `folderPerm` (failure: warning, mnt.Type and mnt.UUID cleared, ErrMkdir)
// and "Type:UUID" written into the marker with `filePerm` (failure: warning, the two fields
// cleared, ErrCreateFile); success logs "write %s in file %s" and gives false. An empty marker
// logs "user %s's %s uuid file is empty, retry migrate"; another failure to look at it logs
// "probe user %s's %s uuid file: %s"; both then go on.
common::Result<bool> MigrateMntUUID(std::string_view name, types::MountDir& mnt,
                                    uint32_t folderPerm, uint32_t filePerm);

// File-system figures of a path (statfs).
struct StatFs {
  uint32_t blockSize = 0;
  uint64_t blocks = 0;  // total
  uint64_t free = 0;    // free, those kept for the superuser included
  uint64_t avail = 0;   // free for unprivileged users
};
// The figures of the file system of `path`; a failure is the system's text ("statfs PATH:
// reason").
common::Result<StatFs> GetStatfs(const std::string& path);
// The reply of GET /user/space: Dir = `home`, FreeSize = blockSize × free and TotalSize =
// blockSize × blocks, both in 64 bits shifted right by 20 (MiB); the other fields empty.
types::MountDir SpaceReply(const std::string& home, const StatFs& st);

// ---- creation ----------------------------------------------------------------------------------

// Who asks for an account.
struct Requester {
  common::Error authErr;  // the stored authentication failure; none when authenticated
  bool admin = false;     // authenticated by the admin token
  int64_t userID = 0;     // the token's user when authenticated by a user token
  std::string address;    // the caller's address (common::GetRequestAddress)
};

// How a creation was allowed.
enum class CreateGrant {
  FirstAccount,  // no ordinary user exists yet
  Token,         // an ordinary user's token or the admin token
  SameNetwork,   // the caller is on one of the daemon's LAN networks: flag word 0
};

// Whether `who` may create an account, inside the caller's step: anyone while no user without
// the bot-user flag exists; else the admin token or an ordinary user's token (a bot user's token
// grants nothing: its token travels in plain cast URLs); else a caller whose IPv4 address lies in
// the /16 of one of `lanIPs` (net::IsSameSubnet). Loopback is no LAN address and an IPv6 caller
// (whose address text is not one) never passes this way. Anything else is refused with the
// stored authentication error (ErrInvalidToken when there is none, as for a bot user's token).
common::Result<CreateGrant> MayCreateUser(dbx::Tx& tx, const Requester& who,
                                          const std::vector<std::string>& lanIPs);

// The address of a Chromecast receiver named in a request.
struct CastAddress {
  std::string ip;
  int port = 0;
};

// The receiver of a bot user's Metadatas "DeviceIP" and "DevicePort" (both texts): none (and no
// error) when "DeviceIP" is absent or the IP is empty with port 0; an address for an IP with a
// non-zero port. Failures: "chrome cast IP is not string", "chrome cast port not exist",
// "chrome cast port %v is not int, false", the integer parser's text (strconv.Atoi: parsing
// "x": invalid syntax), "chromecast should have both IP (%s) and port (%d)".
common::Result<std::optional<CastAddress>> CastAddressOf(const User& u);

// The test connection of a receiver before its account is made.
class CastTester {
 public:
  virtual ~CastTester() = default;
  // No error when the receiver at `addr` answers.
  virtual common::Error Test(const common::Context& ctx, const CastAddress& addr) = 0;
};
// The least test that tells a live receiver: a TCP connection to its address within 5 seconds.
CastTester& DefaultCastTester();

// What account creation needs of the daemon's settings.
struct CreateSettings {
  std::string baseDir;              // BASE: home/ of bot users and doc/ live in it
  std::string mountDir;             // where disks are mounted
  bool admin = false;               // the request carries the admin token (CheckLocation)
  std::vector<std::string> lanIPs;  // the daemon's LAN addresses (receiver check)
  std::vector<std::string> taken;   // folders of existing accounts (TakenFolders)
};

// One account creation worked out before anything is written.
struct AccountPlan {
  User user;                // trimmed name, resolved HomeDir/BackupDir, flag word set
  types::MountDir homeMnt;  // the home disk
  std::optional<types::MountDir> backupMnt;  // the backup disk, with a backup location
  std::optional<CastAddress> cast;           // a Chromecast receiver to test and register
  std::vector<std::string> folders;          // made in this order
};

// Works out account `req` (name already trimmed and valid) against `mounts`:
//  - ordinary user (flag 1): HomeDir = GetUserDir(HomeDir), checked by CheckLocation; its disk
//    is the mount map's entry of MountPathOf when HomeDir is absolute and listed, else a new
//    LocalFS MountDir of that path (a miss of an absolute one logs "%s home dir %s is not found
//    in the mount: %+v");
//  - bot user: HomeDir = BASE/home/NAME; with a receiver (CastAddressOf) flag 6, else 2; the
//    receiver's address must be loopback or on the daemon's networks (net::IsLANAddress) and
//    is refused otherwise ("chrome cast IP %s is not on the local network");
//  - folders: Photos/share (bot users only), Photos/master and Photos/preview of the home;
//    with a BackupDir (resolved and checked the same way, a miss logs "%s backup dir
//    %s is not found in the mount: %+v") also its Photos;
//  - the resolved folders against the base directory and `s.taken` (CheckAccountFolders).
// A refused location is ErrBadRequest with `*why` set as by CheckLocation or CheckFolderPlace.
common::Result<AccountPlan> PlanAccount(User req, const MountMap& mounts, const CreateSettings& s,
                                        std::string* why);

// Makes what a plan names on disk: every folder (with parents, `folderPerm`), then for an
// ordinary user the home disk's marker (MigrateMntUUID) and the welcome documents
// (common::CopyDocs from `docDir`), then with a backup disk its marker (a failure logs "%s
// migrate backup dir %+v: %s" first). The first failure is returned; what was made stays.
common::Error MakeAccountFolders(AccountPlan& plan, const std::string& docDir, uint32_t folderPerm,
                                 uint32_t filePerm);

// ---- changes -----------------------------------------------------------------------------------

// ---- deletion ----------------------------------------------------------------------------------

// The 12 tables keyed by asset id that a user deletion clears, in their order.
extern const std::vector<std::string_view> kAssetTables;

// Deletes user `name` with every row that belongs to it, in the caller's transaction (one
// step: all or nothing). An unknown name is ErrNotExistUser. For a user without the bot-user
// flag first: asset_album rows of its albums, asset_album_geo rows of its assets, the rows of
// its assets in every table of kAssetTables, then its rows in asset, member, device and album;
// for every user: the groups it owns, the shares it sent or received, its assets_hide rows, its
// per-device settings (conf keys "user-ID-*"), then its tokens and its row (DeleteUser).
// Gives the deleted user (ID, name and flag word).
common::Result<User> DeleteUserCascade(dbx::Tx& tx, auth::TokenWrites& tokens,
                                       std::string_view name);

// ---- keep-alive --------------------------------------------------------------------------------

// The keep-alive record of a connection from `remoteAddr` ("host:port", "[v6]:port") naming
// `portValues` (the query key "port"): IP = the host without port and brackets (a text that
// cannot be split logs "split client address %s: %v" and gives ""), Port = the first value as
// a decimal integer (absent: 0; not a number: warning "convert client port %s: %v" and 0),
// LastSeen = `now` in UTC as "2006-01-02T15:04:05Z".
KeepaliveStatus NewKeepaliveStatus(std::string_view remoteAddr,
                                   const std::vector<std::string>& portValues,
                                   const common::Time& now);

// Counts the open keep-alive connections of each user, so that a user is online while any of
// its connections lives. Enter and Leave run the status update they are given under the
// tracker's lock, which orders the updates of concurrent connections: the last Leave's offline
// update can never overtake a newer Enter's online update. The lock guards only the counts and
// is held across those updates, never across anything else.
class OnlineTracker {
 public:
  using Update = std::function<common::Error()>;
  // Counts a new connection of `userID` and runs `online` (every connection refreshes the
  // status). When `online` fails the connection is not counted and its failure is returned.
  common::Error Enter(int64_t userID, const Update& online);
  // Ends one counted connection; runs `offline` (and returns its failure) only when it was the
  // user's last.
  common::Error Leave(int64_t userID, const Update& offline);
  // Open connections of `userID`.
  int Count(int64_t userID);

 private:
  common::Mutex mu_;  // held across the updates (see above)
  std::map<int64_t, int> open_ GUARDED_BY(mu_);
};

// ---- replication notices -----------------------------------------------------------------------

// A notice for the replication loop: add (true) or drop (false) the replicas of `users` (user
// name -> home folder).
struct ReplicateUser {
  bool add = false;
  std::map<std::string, std::string> users;
};

// The replication loop's inbox. Posting never blocks a request: notices queue up in order and
// the loop takes them one at a time. While no loop listens (replication off or not started)
// notices are dropped, since nobody would ever take them.
class ReplicaQueue {
 public:
  // Queues `n` when a loop listens; false (dropped) otherwise.
  bool Post(ReplicateUser n);
  // The loop's side: Listen(true) when it starts, Listen(false) when it ends (the queue is
  // emptied).
  void Listen(bool on);
  // The next notice; none when `ctx` ended first.
  std::optional<ReplicateUser> Receive(const common::Context& ctx);

  // A restore request of a route: waits until the loop takes the user name and answers (one
  // request at a time; later ones wait their turn). ErrMaintenance at once while no loop
  // listens, or when the loop stops before it answers.
  common::Error AskRestore(const std::string& userName) EXCLUDES(askMu_, mu_);

  // The loop's wait: a notice, a restore request (answered with AnswerRestore), or neither
  // when `wait` passed first; nullopt when `ctx` ended.
  struct Event {
    std::optional<ReplicateUser> notice;
    std::optional<std::string> restore;
  };
  std::optional<Event> Next(const common::Context& ctx, std::chrono::nanoseconds wait);
  void AnswerRestore(common::Error err);

 private:
  common::Mutex askMu_ ACQUIRED_BEFORE(mu_);  // held by one asking request at a time
  common::Mutex mu_;
  std::condition_variable_any cv_;
  bool listening_ GUARDED_BY(mu_) = false;
  std::deque<ReplicateUser> queue_ GUARDED_BY(mu_);
  std::optional<std::string> restoreAsked_ GUARDED_BY(mu_);  // not yet taken by the loop
  bool restoreTaken_ GUARDED_BY(mu_) = false;                // taken, not yet answered
  std::optional<common::Error> restoreAnswer_ GUARDED_BY(mu_);
};

}  // namespace dirod::user
