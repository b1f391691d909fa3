// The shared state of the Handler, in small services: each holds its own lock beside what the
// lock guards, and does the locked work in its methods (no lock is held when they return, and
// none is held while they call out). Any thread may call any method.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/timefmt.h"
#include "common/types/types.h"
#include "common/user/admin.h"
#include "common/user/user.h"
#include "handler/cast_registry.h"

namespace dirod::handler {

// The mount state of the ordinary users: per user name, its home disk and its backup disk.
class MountStatus {
 public:
  struct UserMount {
    types::MountDir homeMnt;
    common::Error homeErr;
    std::optional<types::MountDir> backupMnt;
    common::Error backupErr;
  };
  // Records (or replaces) the state of `userName`.
  void Set(const std::string& userName, UserMount m) EXCLUDES(mu_);
  // Forgets `userName`; nothing happens for an unknown name.
  void Erase(const std::string& userName) EXCLUDES(mu_);
  // The stored failure of the user's home disk; none for an unknown name.
  common::Error HomeError(const std::string& userName) EXCLUDES(mu_);
  // A copy of the user's state; none for an unknown name.
  std::optional<UserMount> Get(const std::string& userName) EXCLUDES(mu_);
  // Sets the backup disk of `userName`; a user without an entry gets one with it alone.
  void SetBackupMount(const std::string& userName, types::MountDir mnt) EXCLUDES(mu_);
  // A copy of every user's state, by user name.
  std::map<std::string, UserMount> All() EXCLUDES(mu_);

 private:
  common::Mutex mu_;
  std::map<std::string, UserMount> byUser_ GUARDED_BY(mu_);
};

// The last keep-alive of each device of each user.
class KeepaliveTable {
 public:
  using Devices = std::map<int64_t, user::KeepaliveStatus>;  // device id -> last keep-alive
  // Records the last keep-alive of device `deviceID` of `userID`.
  void Set(int64_t userID, int64_t deviceID, user::KeepaliveStatus status) EXCLUDES(mu_);
  // A copy of the user's devices; none when no device of the user has kept alive yet.
  std::optional<Devices> Of(int64_t userID) EXCLUDES(mu_);
  // Replaces the user's devices by `devices`.
  void Replace(int64_t userID, Devices devices) EXCLUDES(mu_);
  // Every user that has an entry for `deviceID` and is not in `keep` is left with only an
  // empty entry for it (a Chromecast receiver that the last pass did not find).
  void ClearDeviceExcept(int64_t deviceID, const std::set<int64_t>& keep) EXCLUDES(mu_);

 private:
  common::Mutex mu_;
  std::map<int64_t, Devices> byUser_ GUARDED_BY(mu_);
};

// Asset counts and sizes per user and extension name.
//
// The totals are rebuilt from the asset table once per start (Replace) while uploads go on
// adding to them, and every asset must be counted once. Epochs order the two: the rebuild's
// database step begins a new epoch (BeginRebuild) and an upload's creating step reads the epoch
// (Epoch), both inside write steps, which run one after the other. An upload read an epoch
// older than the rebuild's exactly when its row committed before the rebuild's step read the
// table, that is when the rebuilt totals hold it already.
//   Add(epoch < rebuilt)          dropped: the rebuilt totals hold the asset;
//   Add(epoch >= pending rebuild) counted, and kept aside until that rebuild's Replace, which
//                                 adds it again over the fresh totals;
//   Replace(epoch, totals)        the totals of the users, then the adds kept aside of at
//                                 least that epoch; a later Add of an older epoch is dropped.
// A rebuild step that runs again (busy database, a retry) begins another epoch; only the
// epoch of the committed run is handed to Replace.
class AssetSummaries {
 public:
  using Map = std::map<std::string, types::AssetSummary>;  // extension name -> count, size

  // Adds `count` and `bytes` to the entry of (`userID`, `ext`), made at zero when missing;
  // nothing when `epoch` is older than the last Replace (see above).
  void Add(int64_t userID, const std::string& ext, int64_t count, int64_t bytes,
           uint64_t epoch = kNoEpoch) EXCLUDES(mu_);
  // The epoch of a step that adds assets, read inside that step.
  uint64_t Epoch() EXCLUDES(mu_);
  // Inside the rebuild's step: a new epoch, returned.
  uint64_t BeginRebuild() EXCLUDES(mu_);
  // After the rebuild's step committed at `epoch`: the totals replace every user's map.
  void Replace(uint64_t epoch, std::map<int64_t, Map> totals) EXCLUDES(mu_);
  // A copy of the user's map; none when the user has no entry.
  std::optional<Map> Of(int64_t userID) EXCLUDES(mu_);

  // An add that does not know its epoch counts as the newest.
  static constexpr uint64_t kNoEpoch = UINT64_MAX;

 private:
  struct LateAdd {
    uint64_t epoch;
    int64_t userID;
    std::string ext;
    int64_t count;
    int64_t bytes;
  };
  common::Mutex mu_;
  std::map<int64_t, Map> byUser_ GUARDED_BY(mu_);  // user id -> its map
  uint64_t epoch_ GUARDED_BY(mu_) = 0;
  uint64_t pending_ GUARDED_BY(mu_) = 0;   // the epoch of the rebuild under way; 0: none
  uint64_t replaced_ GUARDED_BY(mu_) = 0;  // the epoch of the last Replace
  std::vector<LateAdd> late_ GUARDED_BY(mu_);
};

// The times of the last maintenance run.
class MaintenanceTimes {
 public:
  // True while a run is in progress: it started after the last one ended.
  bool InProgress() EXCLUDES(mu_);
  // The start and the end stamp of a run.
  void Start() EXCLUDES(mu_);
  void End() EXCLUDES(mu_);
  // A run (or a factory reset or power off, which hold the check off for good) began at `t`.
  void RecordStart(common::Time t) EXCLUDES(mu_);

 private:
  common::Mutex mu_;
  common::Time lastStart_ GUARDED_BY(mu_);
  common::Time lastEnd_ GUARDED_BY(mu_);
};

// The LAN addresses the daemon listens on, for the same-network rules.
class LanAddresses {
 public:
  void Set(std::vector<std::string> ips) EXCLUDES(mu_);
  // The addresses set last; a fresh listing of the host's addresses while none are set (empty,
  // with a warning, when that fails).
  std::vector<std::string> Get() EXCLUDES(mu_);
  // The addresses set last, as they are (empty while none are set).
  std::vector<std::string> Stored() EXCLUDES(mu_);

 private:
  common::Mutex mu_;
  std::vector<std::string> ips_ GUARDED_BY(mu_);
};

}  // namespace dirod::handler
