// Small holders of state that one subsystem writes and the system information reads: the last
// backup result of every user.
//
// Each holds its own lock beside what the lock guards; the lock is held only for the copy or
// the store, never while the caller does anything else. Any thread may call any method.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/mutex.h"
#include "common/types/records.h"

namespace dirod::handler {

// The last backup result of each user, by user name. Writers: the maintenance pass (after
// each user's backup) and the backup-result route; reader: the system information, which
// reports a copy. Empty at start.
class BackupResults {
 public:
  using Map = std::map<std::string, types::BackupResult>;

  // Records (or replaces) the result of `userName`.
  void Set(const std::string& userName, types::BackupResult result) EXCLUDES(mu_);
  // The result of `userName`, or the zero record when there is none.
  types::BackupResult Of(const std::string& userName) EXCLUDES(mu_);
  // Changes the user's record (the zero record when there is none) with `change`, under the
  // lock: a read, change and store no other writer can come between.
  void Update(const std::string& userName, const std::function<void(types::BackupResult&)>& change)
      EXCLUDES(mu_);
  // Forgets `userName`.
  void Erase(const std::string& userName) EXCLUDES(mu_);
  // A copy of every result.
  Map Copy() EXCLUDES(mu_);

 private:
  common::Mutex mu_;
  Map byUser_ GUARDED_BY(mu_);
};

}  // namespace dirod::handler
