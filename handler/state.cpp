/*
 * Keeps the Handler's shared state in memory: new data is moved in and copies are handed out, so a
 * caller's result stays as it was while other threads write. Mount, keep-alive and asset data are
 * keyed by user, and maintenance progress is read off two time stamps. The asset totals need a
 * fixed order of calls: BeginRebuild first, then Replace with the epoch it returned.
 */
#include "handler/state.h"

#include <utility>

#include "common/logger/logger.h"
#include "common/net/net.h"

namespace dirod::handler {

void MountStatus::Set(const std::string& userName, UserMount m) {
  common::MutexLock lock(mu_);
  // The whole entry is replaced, so a backup disk stored earlier by SetBackupMount is lost unless
  // `m` carries it.
  byUser_[userName] = std::move(m);
}

void MountStatus::Erase(const std::string& userName) {
  common::MutexLock lock(mu_);
  byUser_.erase(userName);
}

std::map<std::string, MountStatus::UserMount> MountStatus::All() {
  common::MutexLock lock(mu_);
  return byUser_;
}

common::Error MountStatus::HomeError(const std::string& userName) {
  common::MutexLock lock(mu_);
  auto it = byUser_.find(userName);
  // An unknown name gives the same empty error as a healthy disk; Get tells the two apart.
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

void KeepaliveTable::Replace(int64_t userID, Devices devices) {
  common::MutexLock lock(mu_);
  byUser_[userID] = std::move(devices);
}

void KeepaliveTable::ClearDeviceExcept(int64_t deviceID, const std::set<int64_t>& keep) {
  common::MutexLock lock(mu_);
  for (auto& [userID, devices] : byUser_) {
    if (keep.count(userID) != 0 || devices.count(deviceID) == 0) continue;
    // The user's other devices go too: with deviceID 5, a user holding {5, 9} ends with a blank 5
    // alone.
    devices = Devices{{deviceID, user::KeepaliveStatus{}}};
  }
}

void AssetSummaries::Add(int64_t userID, const std::string& ext, int64_t count, int64_t bytes,
                         uint64_t epoch) {
  common::MutexLock lock(mu_);
  if (epoch < replaced_) return;
  types::AssetSummary& entry = byUser_[userID][ext];
  entry.Count += count;
  entry.Size += bytes;
  // Replace overwrites the entry just raised, so the add is remembered for it; kNoEpoch, the
  // largest value, passes both this test and the one above.
  if (pending_ != 0 && epoch >= pending_) late_.push_back({epoch, userID, ext, count, bytes});
}

uint64_t AssetSummaries::Epoch() {
  common::MutexLock lock(mu_);
  return epoch_;
}

uint64_t AssetSummaries::BeginRebuild() {
  common::MutexLock lock(mu_);
  // Counting up before use makes the first rebuild 1, which leaves 0 free to mean none.
  pending_ = ++epoch_;
  return epoch_;
}

void AssetSummaries::Replace(uint64_t epoch, std::map<int64_t, Map> totals) {
  common::MutexLock lock(mu_);
  byUser_ = std::move(totals);
  for (const LateAdd& a : late_) {
    // After a retry, Replace(2) skips an add kept at epoch 1: its row was committed before run 2
    // read the table.
    if (a.epoch < epoch) continue;
    types::AssetSummary& entry = byUser_[a.userID][a.ext];
    entry.Count += a.count;
    entry.Size += a.bytes;
  }
  late_.clear();
  replaced_ = epoch;
  if (pending_ <= epoch) pending_ = 0;
}

std::optional<AssetSummaries::Map> AssetSummaries::Of(int64_t userID) {
  common::MutexLock lock(mu_);
  auto it = byUser_.find(userID);
  if (it == byUser_.end()) return std::nullopt;
  return it->second;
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

void MaintenanceTimes::RecordStart(common::Time t) {
  common::MutexLock lock(mu_);
  lastStart_ = t;
}

void LanAddresses::Set(std::vector<std::string> ips) {
  common::MutexLock lock(mu_);
  ips_ = std::move(ips);
}

std::vector<std::string> LanAddresses::Stored() {
  common::MutexLock lock(mu_);
  return ips_;
}

std::vector<std::string> LanAddresses::Get() {
  {
    // The inner block frees the lock before the host is queried; the listing is not stored, so
    // each call lists again while ips_ is empty.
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
