// Account administration: locations, disks, creation, deletion, keep-alive bookkeeping.
#include "common/user/admin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/dirs.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "common/net/net.h"
#include "common/strings.h"
#include "common/sync/sync.h"
#include "common/timefmt.h"

namespace dirod::user {

using common::Error;
using common::Result;

namespace {

// Name of the file in a user's conf directory on a disk that marks the disk as set up for that
// user. MigrateMntUUID trusts it only when it is not empty.
constexpr std::string_view kDiskMarkerName = "disk_uuid";
constexpr std::string_view kLocalFS = "LocalFS";
// How long a Chromecast receiver may take to accept the test connection.
constexpr std::chrono::seconds kCastTestTimeout{5};

// Go's filepath.Base: "" and "." give ".", trailing slashes are ignored, "/" stays "/".
std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // A path made of slashes alone arrives here as "/", because the loop above keeps one character.
  // "/a/b//" has become "/a/b" by now and goes on to give "b".
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p.empty() ? "." : std::string(p);
}

// Go's %+v of a MountDir and of a map of them.
std::string plusV(const types::MountDir& m) {
  // The doubled braces are fmt escapes that print one literal brace each.
  return fmt::format("{{Type:{} UUID:{} Dir:{} FreeSize:{} TotalSize:{} Error:{}}}", m.Type, m.UUID,
                     m.Dir, m.FreeSize, m.TotalSize, m.Error);
}
std::string plusV(const MountMap& mounts) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [path, m] : mounts) {
    if (!first) out += ' ';
    first = false;
    out += path + ":" + plusV(m);
  }
  return out + "]";
}

// Sets the kind and the directory and leaves the other fields at their defaults. It describes both
// the directories ListMounts finds and, as a fallback in PlanAccount, a place missing from that
// list.
types::MountDir localFS(std::string dir) {
  types::MountDir m;
  m.Type = kLocalFS;
  m.Dir = std::move(dir);
  return m;
}

// Go's %v of a decoded JSON value.
std::string goValueText(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      // Returned without quotes; dump() in the default branch would add them.
      return j.get<std::string>();
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::number_float:
      return fmt::format("{}", j.get<double>());
    default:
      return j.dump();
  }
}

}  // namespace

// ---- locations ----------------------------------------------------------------------------------

std::string GetUserDir(std::string_view location, std::string_view name,
                       std::string_view mountDir) {
  // With name "ann" and mountDir "/mnt", "/mnt/d1/ann" comes back as it is, "/mnt/d1" and "d1"
  // both give "/mnt/d1/ann", and "mnt" gives "/mnt/ann". Of a relative location only the last
  // element counts, so "x/d1" is treated like "d1". A relative location that already ends in the
  // name stays relative, which is why PlanAccount tests for a leading slash afterwards.
  const std::string last = baseName(location);
  if (last == name) return std::string(location);
  if (!location.empty() && location.front() == '/') return common::PathJoin(location, name);
  if (last == baseName(mountDir)) return common::PathJoin(mountDir, name);
  return common::PathJoin(mountDir, last, name);
}

// Undoes the last step of GetUserDir: "/mnt/d1/ann" with "ann" gives "/mnt/d1", the form of the
// keys in ListMounts's map. One trailing slash is dropped, so "/ann" gives an empty string.
std::string MountPathOf(std::string_view dir, std::string_view name) {
  if (!name.empty() && dir.size() >= name.size() && dir.substr(dir.size() - name.size()) == name) {
    dir.remove_suffix(name.size());
  }
  if (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

// Checks a location as the requester sent it. The NUL and ".." rules bind administrators too; only
// the containment rule at the end is waived for them. `why` may be null and is written only on
// refusal.
Error CheckLocation(std::string_view what, std::string_view location, std::string_view mountDir,
                    bool admin, std::string* why) {
  auto refuse = [&](const std::string& text) {
    if (why != nullptr) *why = text;
    return common::ErrBadRequest;
  };
  // The system calls further on take C strings and would stop at the NUL, so the path used would
  // be shorter than the path checked.
  if (location.find('\0') != std::string_view::npos) {
    return refuse(fmt::format("{} holds a NUL byte", what));
  }
  // Compares whole elements, so "a..b" passes while "a/../b" and a final ".." do not. Setting
  // `start` one past the end after the last element is what stops the loop.
  for (size_t start = 0; start <= location.size();) {
    size_t end = location.find('/', start);
    if (end == std::string_view::npos) end = location.size();
    if (location.substr(start, end - start) == "..") {
      return refuse(fmt::format("{} {} holds a \"..\" element", what, location));
    }
    start = end + 1;
  }
  // Empty and relative locations need no containment check here; GetUserDir resolves them later.
  if (admin || location.empty() || location.front() != '/') return {};
  const std::string root = common::PathClean(mountDir);
  const std::string dir = common::PathClean(location);
  // The folder must lie strictly below the root. With root "/mnt", "/mnt/d1" passes, "/mnt" itself
  // fails on length and "/mnt2/x" fails on the slash test. Root "/" needs its own case because a
  // cleaned path has no second slash right after the first. Both sides are cleaned first so that
  // doubled or trailing slashes can't change the result.
  const bool inside = root == "/" ? dir != "/"
                                  : dir.size() > root.size() + 1 && dir.starts_with(root) &&
                                        dir[root.size()] == '/';
  if (!inside) return refuse(fmt::format("{} {} is outside the mount directory", what, location));
  return {};
}

namespace {

// A cleaned path as its elements, and whether it is absolute ("/" is absolute with none).
struct PathElems {
  bool absolute = false;
  std::vector<std::string> elems;
};
// Cleans the path first, so that two spellings of one folder give equal lists. Empty elements and
// "." are dropped, which leaves "/" absolute with an empty list.
PathElems pathElems(std::string_view p) {
  PathElems out;
  const std::string clean = common::PathClean(p);
  out.absolute = !clean.empty() && clean.front() == '/';
  for (size_t start = 0; start <= clean.size();) {
    size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    std::string e = clean.substr(start, end - start);
    if (!e.empty() && e != ".") out.elems.push_back(std::move(e));
    start = end + 1;
  }
  return out;
}

// One folder is the other or lies inside it.
bool overlap(const PathElems& a, const PathElems& b) {
  if (a.absolute != b.absolute) return false;
  // Comparing elements up to the shorter length makes "/a/b" overlap "/a/b/c" but not "/a/bc". An
  // empty list matches everything of its kind, so "/" overlaps every absolute path.
  const size_t n = std::min(a.elems.size(), b.elems.size());
  return std::equal(a.elems.begin(), a.elems.begin() + static_cast<std::ptrdiff_t>(n),
                    b.elems.begin());
}

}  // namespace

// Gathers the folders that CheckFolderPlace holds a new account against. It reads through the
// caller's transaction, so the list matches the accounts that transaction sees.
Result<std::vector<std::string>> TakenFolders(dbx::Tx& tx) {
  auto list = ListUsers(tx);
  if (!list) return list.error();
  std::vector<std::string> out;
  for (const User& u : list->Users) {
    for (const std::string* dir : {&u.HomeDir, &u.BackupDir}) {
      // An account without a folder of this kind has an empty string here, which names no place to
      // protect.
      if (!dir->empty()) out.push_back(*dir);
    }
  }
  return out;
}

Error CheckFolderPlace(std::string_view what, std::string_view dir, std::string_view baseDir,
                       const std::vector<std::string>& taken, std::string* why) {
  auto refuse = [&](std::string_view whose) {
    if (why != nullptr) *why = fmt::format("{} {} overlaps {}", what, dir, whose);
    return common::ErrBadRequest;
  };
  const PathElems mine = pathElems(dir);
  const PathElems base = pathElems(baseDir);
  // With "/" as base directory the plain overlap test would refuse every absolute folder, so only
  // these four directories below it are protected.
  if (base.absolute && base.elems.empty()) {
    for (std::string_view own : {"home", "etc", "var", "doc"}) {
      if (overlap(mine, pathElems(common::PathJoin("/", own)))) return refuse("the base directory");
    }
  } else if (!baseDir.empty() && overlap(mine, base)) {
    return refuse("the base directory");
  }
  // The test works both ways: a new folder may neither lie inside another user's folder nor
  // contain one.
  for (const std::string& other : taken) {
    if (!other.empty() && overlap(mine, pathElems(other))) return refuse("another user's folder");
  }
  return {};
}

// Expects the final folders, after GetUserDir has resolved them. A bot's home is not checked
// because PlanAccount derives it from the base directory itself, where this check would refuse it.
Error CheckAccountFolders(const User& u, std::string_view baseDir,
                          const std::vector<std::string>& taken, std::string* why) {
  if (!u.IsBotUser()) {
    if (Error e = CheckFolderPlace("home dir", u.HomeDir, baseDir, taken, why); e.Failed())
      return e;
  }
  if (!u.BackupDir.empty()) {
    if (Error e = CheckFolderPlace("backup dir", u.BackupDir, baseDir, taken, why); e.Failed())
      return e;
  }
  return {};
}

// ---- disks -------------------------------------------------------------------------------------

Result<MountMap> ListMounts(const std::string& base) {
  // Lists only the direct subdirectories of `base`, keyed by joined path. PlanAccount looks up the
  // result of MountPathOf in this map, so the two spellings must agree.
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return common::SysError("open", base, errno);
  MountMap out;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = common::PathJoin(base, name);
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a directory is left out. An entry that
    // can't be examined, such as one removed since readdir, is skipped without failing the
    // listing.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.emplace(path, localFS(path));
  }
  ::closedir(d);
  return out;
}

// The path depends on the user as well as the disk, so one disk can carry separate markers for
// several users.
std::string DiskMarkerPath(const types::MountDir& mnt, std::string_view name) {
  return common::PathJoin(common::GetUserConfDir(mnt.Dir, name), kDiskMarkerName);
}

// Gives true when the marker was already there and false when this call wrote it; both are
// success. A caller must therefore test the Result for an error and not its value.
Result<bool> MigrateMntUUID(std::string_view name, types::MountDir& mnt, uint32_t folderPerm,
                            uint32_t filePerm) {
  const std::string marker = DiskMarkerPath(mnt, name);
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) {
    // Only a marker with content counts. An empty one is what an interrupted write can leave, so
    // it is logged and written again below.
    if (st.st_size > 0) return true;
    logger::Std().Warnf("user %s's %s uuid file is empty, retry migrate", name, marker);
  } else if (errno != ENOENT) {
    // Any other stat failure is only logged; creating the marker below then decides the outcome.
    logger::Std().Warnf("probe user %s's %s uuid file: %s", name, marker,
                        common::SysError("stat", marker, errno).Text());
  }
  // The "Photos" folder shows that the user's disk is really present. Without this test, the conf
  // directory could be created on an empty mount point. A failed probe counts as absent. `mnt` is
  // not changed on this return, unlike on the failures below.
  auto photos = common::IsFileExist(common::PathJoin(mnt.Dir, name, "Photos"));
  if (!photos || !*photos) return common::ErrDeviceNotMount;

  // On a later failure the caller's record loses its kind and UUID but keeps its directory.
  auto clear = [&] {
    mnt.Type.clear();
    mnt.UUID.clear();
  };
  if (Error e = common::MkdirAll(common::GetUserConfDir(mnt.Dir, name), folderPerm); e.Failed()) {
    logger::Std().Warnf("Error to make user conf directory: %s", e.Text());
    clear();
    return common::ErrMkdir;
  }
  const std::string text = mnt.Type + ":" + mnt.UUID;
  Error err;
  // O_TRUNC lets a leftover empty marker be rewritten, and O_NOFOLLOW makes the open fail if the
  // marker's name is a symbolic link.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(filePerm));
  if (fd < 0) {
    err = common::SysError("open", marker, errno);
  } else {
    common::File f(fd, marker);
    // Write, sync and close run in this order, and the first error is the one kept. Close is
    // attempted even after a failed write. The sync comes before success is reported, because
    // later calls rely on the content being there.
    err = f.Write(text);
    if (err.IsNone()) err = f.Sync();
    if (Error c = f.Close(); err.IsNone()) err = c;
  }
  if (err.Failed()) {
    logger::Std().Warnf("Error to create file: %s", err.Text());
    clear();
    return common::ErrCreateFile;
  }
  logger::Std().Infof("write %s in file %s", text, marker);
  return false;
}

Result<StatFs> GetStatfs(const std::string& path) {
  struct statfs s {};
  if (::statfs(path.c_str(), &s) != 0) return Error::New(common::ErrnoText(errno));
  StatFs out;
  out.blockSize = static_cast<uint32_t>(s.f_bsize);
  // `free` counts all unused blocks, while `avail` counts those open to unprivileged processes, so
  // `avail` can be the smaller one.
  out.blocks = s.f_blocks;
  out.free = s.f_bfree;
  out.avail = s.f_bavail;
  return out;
}

// Sizes are whole MiB, rounded down by the shift. The block size is widened first so the product
// is formed in 64 bits: 4096 bytes times 2621440 blocks is 10737418240, which shifts to 10240.
types::MountDir SpaceReply(const std::string& home, const StatFs& st) {
  types::MountDir m;
  m.Dir = home;
  m.FreeSize = (static_cast<uint64_t>(st.blockSize) * st.free) >> 20;
  m.TotalSize = (static_cast<uint64_t>(st.blockSize) * st.blocks) >> 20;
  return m;
}

// ---- creation ----------------------------------------------------------------------------------

Result<CreateGrant> MayCreateUser(dbx::Tx& tx, const Requester& who,
                                  const std::vector<std::string>& lanIPs) {
  // While no ordinary user exists, anyone may create an account, even with a failed token. Bot
  // accounts are left out of the count, so having only bots does not end that state.
  auto ordinary = Counts(tx, /*includeBotUsers=*/false);
  if (!ordinary) return ordinary.error();
  if (*ordinary == 0) return CreateGrant::FirstAccount;
  // An administrator passes without a lookup. Any other valid token passes only if its account is
  // not a bot; a bot's falls through to the network test instead of being refused here.
  if (who.authErr.IsNone()) {
    if (who.admin) return CreateGrant::Token;
    auto u = Get(tx, who.userID);
    if (!u) return u.error();
    if (!u->IsBotUser()) return CreateGrant::Token;
  }
  // Only a LAN address of the daemon's: loopback is none, so a local process without a token
  // creates nothing once ordinary users exist, and an IPv6 caller never passes here.
  if (!net::IsLoopback(who.address) && net::IsSameSubnet(who.address, lanIPs)) {
    return CreateGrant::SameNetwork;
  }
  // A failed token reports its own error. ErrInvalidToken is left for a bot's valid token used
  // from outside the local network.
  return who.authErr.Failed() ? who.authErr : common::ErrInvalidToken;
}

// Has three outcomes: an address, an empty optional for a bot that is no Chromecast, and an error
// for incomplete or mistyped metadata. The port's range is left to PlanAccount.
Result<std::optional<CastAddress>> CastAddressOf(const User& u) {
  const auto& md = u.Metadatas;
  // The default iterator only gives the expression a value when there is no metadata; the next
  // test checks `md` first and so never compares it.
  auto ipIt = md ? md->find("DeviceIP") : std::map<std::string, JSONValue>::const_iterator{};
  if (!md || ipIt == md->end()) return std::optional<CastAddress>();
  if (!ipIt->second.value.is_string()) return Error::New("chrome cast IP is not string");
  const std::string ip = ipIt->second.value.get<std::string>();
  auto portIt = md->find("DevicePort");
  if (portIt == md->end()) return Error::New("chrome cast port not exist");
  if (!portIt->second.value.is_string()) {
    return common::Errorf("chrome cast port %s is not int, false",
                          goValueText(portIt->second.value));
  }
  auto parsed = common::Atoi(portIt->second.value.get<std::string>(), 32);
  if (!parsed) return parsed.error();
  const auto port = static_cast<int>(*parsed);
  // An empty IP with port "0" means no Chromecast, the same as having no "DeviceIP" at all. Only
  // one of the two being set is an error.
  if (ip.empty() && port == 0) return std::optional<CastAddress>();
  if (!ip.empty() && port != 0) return std::optional<CastAddress>(CastAddress{ip, port});
  return common::Errorf("chromecast should have both IP (%s) and port (%d)", ip, port);
}

namespace {
// Passes as soon as a TCP connection opens within the timeout; no Chromecast protocol is spoken.
class TCPCastTester final : public CastTester {
 public:
  Error Test(const common::Context& ctx, const CastAddress& addr) override {
    return net::DialTCP(ctx, addr.ip, addr.port, kCastTestTimeout);
  }
};
}  // namespace

CastTester& DefaultCastTester() {
  // Built on the first call and shared by all callers, who get a reference and must not delete it.
  static TCPCastTester tester;
  return tester;
}

// Decides everything about the new account without creating folders, which MakeAccountFolders does
// from the returned plan. `req` is a copy, so rewriting its folders and flags here doesn't touch
// the caller's record.
Result<AccountPlan> PlanAccount(User req, const MountMap& mounts, const CreateSettings& s,
                                std::string* why) {
  AccountPlan plan;
  User& u = req;

  // The home disk.
  if (!u.BotUser) {
    // Runs before GetUserDir, so it judges the text as sent. A bot's home is skipped because it is
    // replaced below.
    if (Error e = CheckLocation("home dir", u.HomeDir, s.mountDir, s.admin, why); e.Failed())
      return e;
  }
  u.HomeDir = GetUserDir(u.HomeDir, u.Name, s.mountDir);
  const std::string homeMount = MountPathOf(u.HomeDir, u.Name);
  // A home outside the known mounts is not an error: this plain local record stays in place and a
  // warning is logged.
  plan.homeMnt = localFS(homeMount);
  if (!u.HomeDir.empty() && u.HomeDir.front() == '/') {
    if (auto it = mounts.find(homeMount); it != mounts.end()) {
      plan.homeMnt = it->second;
    } else {
      logger::Std().Warnf("%s home dir %s is not found in the mount: %s", u.Name, u.HomeDir,
                          homeMount);
    }
  }

  // The kind of account.
  if (!u.BotUser) {
    u.SetAdminFlag(kFlagOrdinary);
  } else {
    // Whatever home a bot's request named is dropped for one under the base directory. This must
    // come before the photo folders are derived from HomeDir.
    u.HomeDir = common::GetSambaUserHomeDir(s.baseDir, u.Name);
    auto cast = CastAddressOf(u);
    if (!cast) return cast.error();
    if (*cast) {
      // A Chromecast is accepted only at an address on the daemon's local networks and with a port
      // from 1 to 65535. CastAddressOf has ruled out only port 0, so negative and larger values
      // are caught here.
      if (!net::IsLANAddress((*cast)->ip, s.lanIPs)) {
        return common::Errorf("chrome cast IP %s is not on the local network", (*cast)->ip);
      }
      if ((*cast)->port < 1 || (*cast)->port > 65535) {
        return common::Errorf("chrome cast port %d is out of range", (*cast)->port);
      }
      plan.cast = **cast;
      u.SetAdminFlag(kFlagBotUser | kFlagChromecast);
    } else {
      u.SetAdminFlag(kFlagBotUser);
    }
  }

  // The folders of the home; the trash and the partial uploads are made when first needed.
  const auto [master, preview] = common::GetUserPhotoDir(u.HomeDir);
  if (u.BotUser) plan.folders.push_back(common::GetUserPhotoSharedDir(u.HomeDir));
  plan.folders.push_back(master);
  plan.folders.push_back(preview);

  // The backup disk.
  if (!u.BackupDir.empty()) {
    if (Error e = CheckLocation("backup dir", u.BackupDir, s.mountDir, s.admin, why); e.Failed())
      return e;
    u.BackupDir = GetUserDir(u.BackupDir, u.Name, s.mountDir);
    const std::string backupMount = MountPathOf(u.BackupDir, u.Name);
    if (auto it = mounts.find(backupMount); it != mounts.end()) {
      plan.backupMnt = it->second;
    } else {
      logger::Std().Warnf("%s backup dir %s is not found in the mount: %s", u.Name, backupMount,
                          plusV(mounts));
      plan.backupMnt = localFS(backupMount);
    }
    // This folder has to be in the plan: MigrateMntUUID refuses a backup disk on which the user's
    // "Photos" is missing.
    plan.folders.push_back(common::PathJoin(u.BackupDir, "Photos"));
  }
  // Comes last because it needs both folders in their final, resolved form.
  if (Error e = CheckAccountFolders(u, s.baseDir, s.taken, why); e.Failed()) return e;
  // `u` refers to `req`, so this moves the finished record into the plan; neither may be read
  // afterwards.
  plan.user = std::move(u);
  return plan;
}

// Stops at the first failure and leaves what it has already created in place. The plan is not
// const because MigrateMntUUID may clear the mount records.
Error MakeAccountFolders(AccountPlan& plan, const std::string& docDir, uint32_t folderPerm,
                         uint32_t filePerm) {
  User& u = plan.user;
  // The folders must exist before the markers are written, since MigrateMntUUID takes a missing
  // "Photos" for an unmounted disk.
  for (const std::string& dir : plan.folders) {
    if (Error e = common::MkdirAll(dir, folderPerm); e.Failed()) return e;
  }
  // A bot's home gets neither a disk marker nor the documents.
  if (!u.IsBotUser()) {
    if (auto done = MigrateMntUUID(u.Name, plan.homeMnt, folderPerm, filePerm); !done) {
      return done.error();
    }
    if (Error e = common::CopyDocs(docDir, u.HomeDir, folderPerm); e.Failed()) return e;
  }
  if (plan.backupMnt) {
    if (auto done = MigrateMntUUID(u.Name, *plan.backupMnt, folderPerm, filePerm); !done) {
      logger::Std().Warnf("%s migrate backup dir %s: %s", u.Name, plusV(*plan.backupMnt),
                          done.error().Text());
      return done.error();
    }
  }
  return {};
}

// ---- changes -----------------------------------------------------------------------------------

// ---- deletion ----------------------------------------------------------------------------------

const std::vector<std::string_view> kAssetTables = {
    "metadata",         "metadata_geo",     "metadata_scene",    "metadata_face",
    "metadata_recface", "metadata_text",    "metadata_human",    "metadata_similarity",
    "metadata_tag",     "metadata_encrypt", "asset_album_label", "asset_album_camera_make",
};

namespace {

// Finds its rows through the user's albums, so it must run before kDeleteAlbums. The place links
// and the kAssetTables statements depend on the asset rows in the same way.
constexpr const char* kDeleteAlbumLinks =
    "DELETE FROM asset_album WHERE album_id IN (SELECT id FROM album WHERE user_id = ?)";
constexpr const char* kDeletePlaceLinks =
    "DELETE FROM asset_album_geo WHERE asset_id IN (SELECT id FROM asset WHERE user_id = ?)";
// Joined with a table name of kAssetTables (never with request text).
constexpr std::string_view kDeleteAssetRowsHead = "DELETE FROM ";
// A table name can't be a bound parameter, so the statement is put together around it; the user id
// is still bound.
constexpr std::string_view kDeleteAssetRowsTail =
    " WHERE asset_id IN (SELECT id FROM asset WHERE user_id = ?)";
constexpr const char* kDeleteAssets = "DELETE FROM asset WHERE user_id = ?";
constexpr const char* kDeleteMembers = "DELETE FROM member WHERE user_id = ?";
constexpr const char* kDeleteDevices = "DELETE FROM device WHERE user_id = ?";
constexpr const char* kDeleteAlbums = "DELETE FROM album WHERE user_id = ?";
constexpr const char* kDeleteOwnedGroups = "DELETE FROM groups WHERE owner_id = ?";
constexpr const char* kDeleteShares = "DELETE FROM share WHERE sender_id = ? OR receiver_id = ?";
constexpr const char* kDeleteHides = "DELETE FROM assets_hide WHERE receiver_id = ?";
// Compares the first characters of the key literally, so nothing in the prefix can act as a
// wildcard as it could with LIKE. The first parameter is the prefix length.
constexpr const char* kDeleteSettings = "DELETE FROM conf WHERE substr(key, 1, ?) = ?";

}  // namespace

// Works inside the caller's transaction and returns at the first error, so the caller must roll
// back to avoid a half-deleted account. The user is read before anything is deleted and returned
// at the end, so its folders and other fields remain known.
Result<User> DeleteUserCascade(dbx::Tx& tx, auth::TokenWrites& tokens, std::string_view name) {
  auto u = GetByName(tx, name);
  if (!u) return u.error();
  const int64_t id = u->ID;
  // Media, membership, device and album rows are removed only for ordinary users; the statements
  // after this block run for bots too.
  if (!u->IsBotUser()) {
    if (Error e = tx.Exec(kDeleteAlbumLinks, id).error(); e.Failed()) return e;
    if (Error e = tx.Exec(kDeletePlaceLinks, id).error(); e.Failed()) return e;
    for (std::string_view table : kAssetTables) {
      std::string sql(kDeleteAssetRowsHead);
      sql += table;
      sql += kDeleteAssetRowsTail;
      if (Error e = tx.Exec(sql, id).error(); e.Failed()) return e;
    }
    // The asset rows go only now, after every statement that selects through them; albums follow
    // their links likewise.
    for (const char* sql : {kDeleteAssets, kDeleteMembers, kDeleteDevices, kDeleteAlbums}) {
      if (Error e = tx.Exec(sql, id).error(); e.Failed()) return e;
    }
  }
  if (Error e = tx.Exec(kDeleteOwnedGroups, id).error(); e.Failed()) return e;
  if (Error e = tx.Exec(kDeleteShares, id, id).error(); e.Failed()) return e;
  if (Error e = tx.Exec(kDeleteHides, id).error(); e.Failed()) return e;
  // The closing dash keeps users apart: "user-7-" matches the settings of user 7 but not those of
  // user 71, which begin "user-71-".
  const std::string settingsPrefix = fmt::format("user-{}-", id);
  if (Error e =
          tx.Exec(kDeleteSettings, static_cast<int64_t>(settingsPrefix.size()), settingsPrefix)
              .error();
      e.Failed()) {
    return e;
  }
  // The account itself goes last, once the rows that refer to it by id are gone.
  if (Error e = DeleteUser(tx, tokens, name); e.Failed()) return e;
  return std::move(*u);
}

// ---- keep-alive --------------------------------------------------------------------------------

namespace {

// Go's net.SplitHostPort, host part only.
Result<std::string> splitHost(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return common::Errorf("address %s: %s", std::string(hostport), std::string(why));
  };
  // The last colon separates the port, so "host:80" gives "host". The port text isn't examined;
  // "host:" passes as well.
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  // Brackets allow colons within the host: "[a:b]:80" gives "a:b", while the bare "a:b:80" is
  // refused further down.
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // The bracket must close right before the last colon. "[a]:1:2" has too many colons, and
    // "[a]x:1" or "[a:b]" counts as lacking a port. The size test keeps the index in range when
    // the bracket is the last character.
    if (close + 1 != colon) {
      const bool colonAfter = close + 1 < hostport.size() && hostport[close + 1] == ':';
      return fail(colonAfter ? "too many colons in address" : "missing port in address");
    }
    return std::string(hostport.substr(1, close - 1));
  }
  const std::string_view host = hostport.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  return std::string(host);
}

// Go's %v of a string slice: "[80 81]", or "[]" when empty.
std::string goList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += v[i];
  }
  return out + "]";
}

}  // namespace

// Never fails: an address or port that can't be parsed is logged and its field keeps the default,
// so the contact is still recorded with its time.
KeepaliveStatus NewKeepaliveStatus(std::string_view remoteAddr,
                                   const std::vector<std::string>& portValues,
                                   const common::Time& now) {
  KeepaliveStatus st;
  if (auto host = splitHost(remoteAddr)) {
    st.IP = std::move(*host);
  } else {
    logger::Std().Warnf("split client address %s: %s", std::string(remoteAddr),
                        host.error().Text());
  }
  if (!portValues.empty()) {
    // Only the first port value is used; the warning prints them all.
    if (auto port = common::Atoi(portValues.front(), 32)) {
      st.Port = static_cast<int>(*port);
    } else {
      logger::Std().Warnf("convert client port %s: %s", goList(portValues), port.error().Text());
    }
  }
  st.LastSeen = common::FormatZuvi(now);
  return st;
}

// `online` runs for every connection, not just the first. The count rises only if it succeeds, so
// a caller whose Enter failed must not call Leave. The lock is held during the callback to keep
// the update and the count in step, which makes other users wait too.
Error OnlineTracker::Enter(int64_t userID, const Update& online) {
  common::MutexLock lock(mu_);
  if (Error e = online(); e.Failed()) return e;
  ++open_[userID];
  return {};
}

Error OnlineTracker::Leave(int64_t userID, const Update& offline) {
  common::MutexLock lock(mu_);
  auto it = open_.find(userID);
  // With two connections open, the first Leave lowers the count from 2 to 1 and stops here; the
  // second reaches 0 and goes on to `offline`. A user without an entry also goes on.
  if (it != open_.end() && --it->second > 0) return {};
  // The entry is removed before the callback, so the count is 0 even if `offline` fails.
  if (it != open_.end()) open_.erase(it);
  return offline();
}

int OnlineTracker::Count(int64_t userID) {
  common::MutexLock lock(mu_);
  auto it = open_.find(userID);
  return it == open_.end() ? 0 : it->second;
}

// ---- replication notices -----------------------------------------------------------------------

bool ReplicaQueue::Post(ReplicateUser n) {
  {
    common::MutexLock lock(mu_);
    // False tells the caller that the notice was dropped because nobody is listening.
    if (!listening_) return false;
    queue_.push_back(std::move(n));
  }
  // Next, Receive and AskRestore wait on the same condition variable for different things, so
  // waking just one could pick a thread that has nothing to do.
  cv_.notify_all();
  return true;
}

void ReplicaQueue::Listen(bool on) {
  {
    common::MutexLock lock(mu_);
    listening_ = on;
    // Stopping discards the waiting notices and any restore request not yet taken.
    if (!on) {
      queue_.clear();
      restoreAsked_.reset();
      // A request already taken is answered with ErrMaintenance, so its asker doesn't wait for a
      // consumer that has stopped. An untaken one needs no answer: the asker's wait ends by itself
      // once `listening_` is false.
      if (restoreTaken_ || restoreAnswer_) restoreAnswer_ = common::ErrMaintenance;
    }
  }
  cv_.notify_all();
}

common::Error ReplicaQueue::AskRestore(const std::string& userName) {
  // Held until the answer is in, so there is one restore request at a time and later askers queue
  // here. It is taken before `mu_`, and the wait below releases only `mu_`.
  common::MutexLock turn(askMu_);
  common::MutexLock lock(mu_);
  if (!listening_) return common::ErrMaintenance;
  restoreAsked_ = userName;
  restoreTaken_ = false;
  restoreAnswer_.reset();
  cv_.notify_all();
  // There is no time limit: the caller blocks until the consumer answers or listening stops.
  cv_.wait(lock, [&]() REQUIRES(mu_) {
    return restoreAnswer_.has_value() || (!listening_ && !restoreTaken_);
  });
  // No stored answer means listening stopped before the request was taken. The state is then
  // cleared under the lock for the next asker.
  common::Error answer = restoreAnswer_.value_or(common::ErrMaintenance);
  restoreAsked_.reset();
  restoreTaken_ = false;
  restoreAnswer_.reset();
  return answer;
}

// An event holds a restore request or a notice, never both. An empty event means `wait` ran out
// and the caller may try again; nullopt means `ctx` ended with nothing to deliver.
std::optional<ReplicaQueue::Event> ReplicaQueue::Next(const common::Context& ctx,
                                                      std::chrono::nanoseconds wait) {
  auto [waitCtx, cancel] = common::Context::WithTimeout(
      ctx, std::chrono::duration_cast<common::Context::Clock::duration>(wait));
  Event ev;
  {
    common::MutexLock lock(mu_);
    // The result of the wait isn't needed, since the state is examined next in either case.
    sync::Wait(cv_, lock, waitCtx,
               [&]() REQUIRES(mu_) { return !queue_.empty() || restoreAsked_.has_value(); });
    // A restore request goes ahead of queued notices. Taking it sets `restoreTaken_`, and from
    // then on the asker depends on AnswerRestore or on Listen(false).
    if (restoreAsked_) {
      ev.restore = std::move(*restoreAsked_);
      restoreAsked_.reset();
      restoreTaken_ = true;
    } else if (!queue_.empty()) {
      ev.notice = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  cancel();
  // Tests the caller's context and not `waitCtx`, which is also done after a mere timeout.
  if (!ev.notice && !ev.restore && ctx.Done()) return std::nullopt;
  return ev;
}

void ReplicaQueue::AnswerRestore(common::Error err) {
  {
    common::MutexLock lock(mu_);
    // An answer without a taken request is ignored, so a second answer can't leak into the next
    // request.
    if (!restoreTaken_) return;
    restoreAnswer_ = std::move(err);
    restoreTaken_ = false;
  }
  cv_.notify_all();
}

// Delivers notices only and blocks until one arrives or `ctx` ends. A pending restore request
// neither wakes it for good nor is consumed; that is left to Next.
std::optional<ReplicateUser> ReplicaQueue::Receive(const common::Context& ctx) {
  common::MutexLock lock(mu_);
  if (!sync::Wait(cv_, lock, ctx, [&]() REQUIRES(mu_) { return !queue_.empty(); })) {
    return std::nullopt;
  }
  ReplicateUser n = std::move(queue_.front());
  queue_.pop_front();
  return n;
}

}  // namespace dirod::user
