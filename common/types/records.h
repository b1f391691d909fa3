// Records that other subsystems exchange with clients and with each other: shares, the bulk
// delete request, the compatibility API's hash lists, the relay cloud's address map, and the
// system status and backup records. Fields are written in declaration order; keys are the field
// names unless a comment gives the key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json/binder.h"
#include "common/json/writer.h"
#include "common/timefmt.h"
#include "common/types/net.h"
#include "common/types/zuvitime.h"

namespace dirod::types {

// The kind of a share.
using ShareType = int;
inline constexpr ShareType ShareTypeUser = 0;
inline constexpr ShareType ShareTypeGroup = 1;
inline constexpr ShareType ShareTypeCast = 2;  // to a bot user standing for a Chromecast device

// One share. AssetIDType is absent in records read from the database; in a request, absent or 0
// means AssetID is the asset name, 1 that it is the hash.
struct Record {
  std::uint64_t ID = 0;
  ShareType Type = 0;
  std::int64_t SenderID = 0;
  std::int64_t ReceiverID = 0;
  std::string AssetID;
  std::string MIME;
  std::string Codec;
  std::optional<int> AssetIDType;  // omitted when absent
  ZuviTime ShareTime;
  bool ReadFlag = false;

  void toJson(json::Writer& w) const;
  static common::Result<Record> fromJson(const nlohmann::json& j);
};

struct Records {
  json::NilList<Record> Records;

  void toJson(json::Writer& w) const;
  static common::Result<struct Records> fromJson(const nlohmann::json& j);
};

// The users who shared to the caller and the caller's groups that hold shares from others.
struct ReceiveRecords {
  json::NilList<std::int64_t> Users;
  json::NilList<std::int64_t> Groups;

  void toJson(json::Writer& w) const;
  static common::Result<ReceiveRecords> fromJson(const nlohmann::json& j);
};

// One entry of the bulk delete request; the server fills Result and Reason in the reply.
struct DeleteAssetItem {
  std::string ID;
  int Type = 0;
  bool Force = false;
  bool Result = false;
  std::string Reason;

  void toJson(json::Writer& w) const;
  static common::Result<DeleteAssetItem> fromJson(const nlohmann::json& j);
};

struct DeleteAssetItems {
  json::NilList<DeleteAssetItem> List;

  void toJson(json::Writer& w) const;
  static common::Result<DeleteAssetItems> fromJson(const nlohmann::json& j);
};

// Requests of the compatibility API; the assets are named by their SHA-1.
struct AssetsDownload {
  std::vector<std::string> AssetIDs;  // "image_hashes"

  void toJson(json::Writer& w) const;
  static common::Result<AssetsDownload> fromJson(const nlohmann::json& j);
};

struct AssetsEditFavorite {
  std::vector<std::string> AssetIDs;  // "image_hashes"
  bool Favorite = false;              // "favorite"

  void toJson(json::Writer& w) const;
  static common::Result<AssetsEditFavorite> fromJson(const nlohmann::json& j);
};

struct AssetsEditHidden {
  std::vector<std::string> AssetIDs;  // "image_hashes"
  bool Hidden = false;                // "hidden"

  void toJson(json::Writer& w) const;
  static common::Result<AssetsEditHidden> fromJson(const nlohmann::json& j);
};

struct AssetsEditPublic {
  std::vector<std::string> AssetIDs;  // "image_hashes"
  bool Public = false;                // "val_public"

  void toJson(json::Writer& w) const;
  static common::Result<AssetsEditPublic> fromJson(const nlohmann::json& j);
};

// The relay cloud's address map.
struct IPMapReply {
  std::string Name;
  std::string UUID;
  int Port = 0;
  IP PrivateIP;
  HardwareAddr MAC;

  void toJson(json::Writer& w) const;
  static common::Result<IPMapReply> fromJson(const nlohmann::json& j);
};

// One address of this server, sent in a JSON list to the relay cloud.
struct IPMapRequest {
  IP PrivateIP;
  int Port = 0;
  HardwareAddr MAC;
  std::string UUID;
  std::string Name;
  std::string OS;
  std::string Arch;
  std::string DirodVersion;

  void toJson(json::Writer& w) const;
  static common::Result<IPMapRequest> fromJson(const nlohmann::json& j);

  // Fails with "IPMap MAC address should not be empty" when MAC is empty, else with
  // "IPMap Private IP should not be empty" when PrivateIP is empty.
  common::Error Validate() const;
  // The reply entry for this address.
  IPMapReply MkReply() const;
};

struct PortMapReply {
  std::string ClientIP;

  void toJson(json::Writer& w) const;
  static common::Result<PortMapReply> fromJson(const nlohmann::json& j);
};

// System status (filled by the system administration package).
struct CPU {
  int Count = 0;

  void toJson(json::Writer& w) const;
  static common::Result<CPU> fromJson(const nlohmann::json& j);
};

struct Memory {
  std::uint64_t TotalInMB = 0;
  std::uint64_t UsedInMB = 0;
  std::uint64_t FreeInMB = 0;
  std::uint64_t CachedInMB = 0;

  void toJson(json::Writer& w) const;
  static common::Result<Memory> fromJson(const nlohmann::json& j);
};

struct Disk {
  std::string Status;
  int ErrorCode = 0;
  std::uint64_t FreeSizeInMB = 0;

  void toJson(json::Writer& w) const;
  static common::Result<Disk> fromJson(const nlohmann::json& j);
};

struct Network {
  std::string Status;
  json::NilList<std::string> PublicAddrs;
  json::NilList<IP> ListenIPs;

  void toJson(json::Writer& w) const;
  static common::Result<Network> fromJson(const nlohmann::json& j);
};

struct TimeZone {
  std::string Name;
  int Offset = 0;

  void toJson(json::Writer& w) const;
  static common::Result<TimeZone> fromJson(const nlohmann::json& j);
};

struct OSStatus {
  std::string Uptime;
  types::CPU CPU;
  types::Memory Memory;
  types::Disk Disk;
  types::Network Network;
  types::TimeZone TimeZone;

  void toJson(json::Writer& w) const;
  static common::Result<OSStatus> fromJson(const nlohmann::json& j);
};

struct AssetSummary {
  std::int64_t Count = 0;
  std::int64_t Size = 0;

  void toJson(json::Writer& w) const;
  static common::Result<AssetSummary> fromJson(const nlohmann::json& j);
};

// BackupDisk is present when the user has a backup disk.
struct UserStatus {
  json::NilMap<std::string, types::AssetSummary> AssetSummary;
  Disk HomeDisk;
  std::optional<Disk> BackupDisk;  // omitted when absent

  void toJson(json::Writer& w) const;
  static common::Result<UserStatus> fromJson(const nlohmann::json& j);
};

struct UserDisk {
  std::string Username;
  std::uint64_t FreeSize = 0;
  std::string Error;

  void toJson(json::Writer& w) const;
  static common::Result<UserDisk> fromJson(const nlohmann::json& j);
};

struct MountDir {
  std::string Type;
  std::string UUID;
  std::string Dir;
  std::uint64_t FreeSize = 0;
  std::uint64_t TotalSize = 0;
  std::string Error;

  void toJson(json::Writer& w) const;
  static common::Result<MountDir> fromJson(const nlohmann::json& j);
};

// The last backup of one user. Times are plain times (RFC 3339 with nanoseconds).
struct BackupResult {
  std::optional<std::string> DBRetCode;       // omitted when absent
  std::optional<common::Time> LastDBBackup;   // omitted when absent
  std::optional<common::Time> LastDBSuccess;  // omitted when absent
  std::string AssetRetCode;
  common::Time LastAssetSuccess;
  common::Time LastAssetBackupBegin;
  common::Time LastAssetBackupEnd;

  void toJson(json::Writer& w) const;
  static common::Result<BackupResult> fromJson(const nlohmann::json& j);
};

struct BackupCreateRequest {
  std::string Username;
  std::string DestDisk;

  void toJson(json::Writer& w) const;
  static common::Result<BackupCreateRequest> fromJson(const nlohmann::json& j);
};

// The system information reply. TunnelURL is never set (so never written) and AllowRegistration
// is always false. UserStatus and LastBackup are filled only in detailed replies (null otherwise).
struct SystemInfo {
  std::string OS;
  std::string Arch;
  std::string APIVersion;
  std::string DirodVersion;
  std::string UUID;
  std::string TunnelURL;  // omitted when absent
  bool AllowRegistration = false;
  int SystemStatus = 0;
  types::OSStatus OSStatus;
  json::NilMap<std::string, types::UserStatus> UserStatus;
  json::NilMap<std::string, BackupResult> LastBackup;
  bool WebpPreview = false;
  json::NilList<std::string> PublicAddr;
  json::NilList<IP> ListenIPs;
  std::uint64_t OSDiskFreeSize = 0;
  std::string NetworkStatus;
  std::string DiskStatus;
  std::string TimezoneName;
  int TimezoneOffset = 0;
  json::NilList<UserDisk> UserDisks;

  void toJson(json::Writer& w) const;
  static common::Result<SystemInfo> fromJson(const nlohmann::json& j);
};

// Order of a list of Record for std::sort: later ShareTime first (newest first). Records with
// equal times may end up in any order.
struct ByRecordsShareTime {
  bool operator()(const Record& a, const Record& b) const { return a.ShareTime.After(b.ShareTime); }
};

}  // namespace dirod::types
