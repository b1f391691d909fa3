// The shared state of the Handler, in small services: each holds its own lock beside what the
// lock guards, and does the locked work in its methods (no lock is held when they return, and
// none is held while they call out). Any thread may call any method.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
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
  // A copy of every state.
  std::map<std::string, UserMount> All() EXCLUDES(mu_);

 private:
  common::Mutex mu_;
  std::map<std::string, UserMount> byUser_ GUARDED_BY(mu_);
};

// The last backup results per user name (lastBackup): in memory only, empty at every start.
class BackupResults {
 public:
  // Changes the user's record (a zero record when there is none) with `change`, under the lock.
  void Update(const std::string& userName, const std::function<void(types::BackupResult&)>& change)
      EXCLUDES(mu_);
  // A copy of every record.
  std::map<std::string, types::BackupResult> All() EXCLUDES(mu_);

 private:
  common::Mutex mu_;
  std::map<std::string, types::BackupResult> byUser_ GUARDED_BY(mu_);
};

// The last keep-alive of each device of each user.
class KeepaliveTable {
 public:
  using Devices = std::map<int64_t, user::KeepaliveStatus>;  // device id -> last keep-alive
  // Records the last keep-alive of device `deviceID` of `userID`.
  void Set(int64_t userID, int64_t deviceID, user::KeepaliveStatus status) EXCLUDES(mu_);
  // A copy of the user's devices; none when no device of the user has kept alive yet.
  std::optional<Devices> Of(int64_t userID) EXCLUDES(mu_);

 private:
  common::Mutex mu_;
  std::map<int64_t, Devices> byUser_ GUARDED_BY(mu_);
};

// Asset counts and sizes per user and extension name.
class AssetSummaries {
 public:
  // Adds `count` and `bytes` to the entry of (`userID`, `ext`), made at zero when missing.
  void Add(int64_t userID, const std::string& ext, int64_t count, int64_t bytes) EXCLUDES(mu_);

 private:
  common::Mutex mu_;
  // user id -> extension name -> count and size
  std::map<int64_t, std::map<std::string, types::AssetSummary>> byUser_ GUARDED_BY(mu_);
};

// The times of the last maintenance run.
class MaintenanceTimes {
 public:
  // True while a run is in progress: it started after the last one ended.
  bool InProgress() EXCLUDES(mu_);
  // The start and the end stamp of a run.
  void Start() EXCLUDES(mu_);
  void End() EXCLUDES(mu_);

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

 private:
  common::Mutex mu_;
  std::vector<std::string> ips_ GUARDED_BY(mu_);
};

}  // namespace dirod::handler
