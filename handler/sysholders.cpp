/*
 * Holds backup results in a map by user name: whole records go in through Set, copies come out,
 * and Update edits a record in place.
 */
#include "handler/sysholders.h"

#include <utility>

namespace dirod::handler {

void BackupResults::Set(const std::string& userName, types::BackupResult result) {
  common::MutexLock lock(mu_);
  byUser_[userName] = std::move(result);
}

types::BackupResult BackupResults::Of(const std::string& userName) {
  common::MutexLock lock(mu_);
  auto it = byUser_.find(userName);
  return it == byUser_.end() ? types::BackupResult{} : it->second;
}

void BackupResults::Erase(const std::string& userName) {
  common::MutexLock lock(mu_);
  byUser_.erase(userName);
}

BackupResults::Map BackupResults::Copy() {
  common::MutexLock lock(mu_);
  return byUser_;
}

void BackupResults::Update(const std::string& userName,
                           const std::function<void(types::BackupResult&)>& change) {
  common::MutexLock lock(mu_);
  // `change` runs with mu_ held, so it must not call a method of this object.
  change(byUser_[userName]);
}

}  // namespace dirod::handler
