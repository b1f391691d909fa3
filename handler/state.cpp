#include "handler/state.h"

#include <utility>

#include "common/logger/logger.h"
#include "common/net/net.h"

namespace dirod::handler {

void MountStatus::Set(const std::string& userName, UserMount m) {
  common::MutexLock lock(mu_);
  byUser_[userName] = std::move(m);
}

void MountStatus::Erase(const std::string& userName) {
  common::MutexLock lock(mu_);
  byUser_.erase(userName);
}

common::Error MountStatus::HomeError(const std::string& userName) {
  common::MutexLock lock(mu_);
  auto it = byUser_.find(userName);
  if (it == byUser_.end()) return {};
  return it->second.homeErr;
}

std::optional<MountStatus::UserMount> MountStatus::Get(const std::string& userName) {
  common::MutexLock lock(mu_);
  auto it = byUser_.find(userName);
  if (it == byUser_.end()) return std::nullopt;
  return it->second;
}

void MountStatus::SetBackupMount(const std::string& userName, types::MountDir mnt) {
  common::MutexLock lock(mu_);
  byUser_[userName].backupMnt = std::move(mnt);
}

std::map<std::string, MountStatus::UserMount> MountStatus::All() {
  common::MutexLock lock(mu_);
  return byUser_;
}

void BackupResults::Update(const std::string& userName,
                           const std::function<void(types::BackupResult&)>& change) {
  common::MutexLock lock(mu_);
  change(byUser_[userName]);
}

std::map<std::string, types::BackupResult> BackupResults::All() {
  common::MutexLock lock(mu_);
  return byUser_;
}

void KeepaliveTable::Set(int64_t userID, int64_t deviceID, user::KeepaliveStatus status) {
  common::MutexLock lock(mu_);
  byUser_[userID][deviceID] = std::move(status);
}

std::optional<KeepaliveTable::Devices> KeepaliveTable::Of(int64_t userID) {
  common::MutexLock lock(mu_);
  auto it = byUser_.find(userID);
  if (it == byUser_.end()) return std::nullopt;
  return it->second;
}

void AssetSummaries::Add(int64_t userID, const std::string& ext, int64_t count, int64_t bytes) {
  common::MutexLock lock(mu_);
  types::AssetSummary& entry = byUser_[userID][ext];
  entry.Count += count;
  entry.Size += bytes;
}

void MaintenanceTimes::Start() {
  common::MutexLock lock(mu_);
  lastStart_ = common::Time::Now();
}

void MaintenanceTimes::End() {
  common::MutexLock lock(mu_);
  lastEnd_ = common::Time::Now();
}

bool MaintenanceTimes::InProgress() {
  common::MutexLock lock(mu_);
  return lastStart_.After(lastEnd_);
}

void LanAddresses::Set(std::vector<std::string> ips) {
  common::MutexLock lock(mu_);
  ips_ = std::move(ips);
}

std::vector<std::string> LanAddresses::Get() {
  {
    common::MutexLock lock(mu_);
    if (!ips_.empty()) return ips_;
  }
  auto ips = net::ListIPs();
  if (!ips) {
    logger::Std().Warnf("list LAN addresses: %s", ips.error().Text());
    return {};
  }
  return std::move(*ips);
}

}  // namespace dirod::handler
