/*
 * Converts the records to JSON objects and back, and checks and answers address-map requests. Each
 * toJson writes its keys in a fixed order between BeginObject and EndObject; the matching fromJson
 * starts from a default record, binds the same keys through a Binder and lets Done produce the
 * Result. Every key is therefore spelled once per direction, and a rename must be made in both.
 * Larger records contain smaller ones, with SystemInfo at the top holding the system, user and
 * backup records, so a change to a small record also shows in those that hold it.
 */
#include "common/types/records.h"

namespace dirod::types {

// The MAC is tested first, so a request lacking both addresses reports only the MAC. The other
// members are not checked, and a default Error means success.
common::Error IPMapRequest::Validate() const {
  if (MAC.Empty()) return common::Error::New("IPMap MAC address should not be empty");
  if (PrivateIP.Empty()) return common::Error::New("IPMap Private IP should not be empty");
  return {};
}

// Copies only what the reply has room for: OS, Arch and DirodVersion are dropped. It does not call
// Validate, so an empty address would be copied as it is.
IPMapReply IPMapRequest::MkReply() const {
  IPMapReply r;
  r.Name = Name;
  r.UUID = UUID;
  r.Port = Port;
  r.PrivateIP = PrivateIP;
  r.MAC = MAC;
  return r;
}

void Record::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("ID", ID);
  w.Field("Type", Type);
  w.Field("SenderID", SenderID);
  w.Field("ReceiverID", ReceiverID);
  w.Field("AssetID", AssetID);
  w.Field("MIME", MIME);
  w.Field("Codec", Codec);
  // The only key of this record that can be missing from the output; the others are written even
  // when they hold zero, false or an empty string.
  w.FieldOmitEmpty("AssetIDType", AssetIDType);
  w.Field("ShareTime", ShareTime);
  w.Field("ReadFlag", ReadFlag);
  w.EndObject();
}

common::Result<Record> Record::fromJson(const nlohmann::json& j) {
  Record r;
  json::Binder b(j, "Record");
  b.Bind("ID", r.ID);
  b.Bind("Type", r.Type);
  b.Bind("SenderID", r.SenderID);
  b.Bind("ReceiverID", r.ReceiverID);
  b.Bind("AssetID", r.AssetID);
  b.Bind("MIME", r.MIME);
  b.Bind("Codec", r.Codec);
  // The member is an optional, so an absent type can stay distinct from an explicit 0 even though
  // a request treats the two alike.
  b.Bind("AssetIDType", r.AssetIDType);
  b.Bind("ShareTime", r.ShareTime);
  b.Bind("ReadFlag", r.ReadFlag);
  // The move has to come last, after all the keys are bound, because r must not be used once it is
  // handed over.
  return b.Done(std::move(r));
}

// The list is wrapped in an object with one key rather than written as a bare array. Inside this
// method the name Records means the member, not the type.
void Records::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Records", Records);
  w.EndObject();
}

common::Result<Records> Records::fromJson(const nlohmann::json& j) {
  // The struct keyword is required: within the class the data member Records hides the type of the
  // same name, and a plain "Records r" would not compile.
  struct Records r;
  json::Binder b(j, "Records");
  b.Bind("Records", r.Records);
  return b.Done(std::move(r));
}

void ReceiveRecords::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Users", Users);
  w.Field("Groups", Groups);
  w.EndObject();
}

// The two lists are bound independently; no check is made that an id appears once or in only one
// of them.
common::Result<ReceiveRecords> ReceiveRecords::fromJson(const nlohmann::json& j) {
  ReceiveRecords r;
  json::Binder b(j, "ReceiveRecords");
  b.Bind("Users", r.Users);
  b.Bind("Groups", r.Groups);
  return b.Done(std::move(r));
}

// One type serves request and reply, so Result and Reason are written in both. In a request that
// has not been handled they are simply false and an empty string.
void DeleteAssetItem::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("ID", ID);
  w.Field("Type", Type);
  w.Field("Force", Force);
  w.Field("Result", Result);
  w.Field("Reason", Reason);
  w.EndObject();
}

// Binds Result and Reason as well, which lets the same method read a reply and not just a request.
common::Result<DeleteAssetItem> DeleteAssetItem::fromJson(const nlohmann::json& j) {
  DeleteAssetItem r;
  json::Binder b(j, "DeleteAssetItem");
  b.Bind("ID", r.ID);
  b.Bind("Type", r.Type);
  b.Bind("Force", r.Force);
  b.Bind("Result", r.Result);
  b.Bind("Reason", r.Reason);
  return b.Done(std::move(r));
}

void DeleteAssetItems::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("List", List);
  w.EndObject();
}

// Each element of List is a DeleteAssetItem, so the keys of an entry are defined by that type and
// not here.
common::Result<DeleteAssetItems> DeleteAssetItems::fromJson(const nlohmann::json& j) {
  DeleteAssetItems r;
  json::Binder b(j, "DeleteAssetItems");
  b.Bind("List", r.List);
  return b.Done(std::move(r));
}

void AssetsDownload::toJson(json::Writer& w) const {
  w.BeginObject();
  // The key differs from the member name: clients of the compatibility API send and expect
  // "image_hashes".
  w.Field("image_hashes", AssetIDs);
  w.EndObject();
}

common::Result<AssetsDownload> AssetsDownload::fromJson(const nlohmann::json& j) {
  AssetsDownload r;
  json::Binder b(j, "AssetsDownload");
  b.Bind("image_hashes", r.AssetIDs);
  return b.Done(std::move(r));
}

// The flag applies to the whole list: there is one "favorite" value for all the hashes, not one
// per asset.
void AssetsEditFavorite::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("image_hashes", AssetIDs);
  w.Field("favorite", Favorite);
  w.EndObject();
}

common::Result<AssetsEditFavorite> AssetsEditFavorite::fromJson(const nlohmann::json& j) {
  AssetsEditFavorite r;
  json::Binder b(j, "AssetsEditFavorite");
  b.Bind("image_hashes", r.AssetIDs);
  b.Bind("favorite", r.Favorite);
  return b.Done(std::move(r));
}

void AssetsEditHidden::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("image_hashes", AssetIDs);
  w.Field("hidden", Hidden);
  w.EndObject();
}

// Hidden starts as false, so a default record asks for the listed assets to be shown.
common::Result<AssetsEditHidden> AssetsEditHidden::fromJson(const nlohmann::json& j) {
  AssetsEditHidden r;
  json::Binder b(j, "AssetsEditHidden");
  b.Bind("image_hashes", r.AssetIDs);
  b.Bind("hidden", r.Hidden);
  return b.Done(std::move(r));
}

void AssetsEditPublic::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("image_hashes", AssetIDs);
  // This key follows neither the member name nor the plain lower-case pattern of "favorite" and
  // "hidden", so it must be kept exactly.
  w.Field("val_public", Public);
  w.EndObject();
}

common::Result<AssetsEditPublic> AssetsEditPublic::fromJson(const nlohmann::json& j) {
  AssetsEditPublic r;
  json::Binder b(j, "AssetsEditPublic");
  b.Bind("image_hashes", r.AssetIDs);
  b.Bind("val_public", r.Public);
  return b.Done(std::move(r));
}

void IPMapReply::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Name", Name);
  w.Field("UUID", UUID);
  w.Field("Port", Port);
  w.Field("PrivateIP", PrivateIP);
  // HardwareAddr writes base64, not colon text: a six-byte MAC becomes eight characters, and an
  // empty one becomes null.
  w.Field("MAC", MAC);
  w.EndObject();
}

common::Result<IPMapReply> IPMapReply::fromJson(const nlohmann::json& j) {
  IPMapReply r;
  json::Binder b(j, "IPMapReply");
  b.Bind("Name", r.Name);
  b.Bind("UUID", r.UUID);
  b.Bind("Port", r.Port);
  b.Bind("PrivateIP", r.PrivateIP);
  b.Bind("MAC", r.MAC);
  return b.Done(std::move(r));
}

// Carries the same five address keys as IPMapReply, but in another order, plus OS, Arch and
// DirodVersion, which the reply does not have.
void IPMapRequest::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("PrivateIP", PrivateIP);
  w.Field("Port", Port);
  w.Field("MAC", MAC);
  w.Field("UUID", UUID);
  w.Field("Name", Name);
  w.Field("OS", OS);
  w.Field("Arch", Arch);
  w.Field("DirodVersion", DirodVersion);
  w.EndObject();
}

// Does not call Validate. An empty string for PrivateIP decodes to an IP with no address and is
// caught only when the caller runs Validate on the result.
common::Result<IPMapRequest> IPMapRequest::fromJson(const nlohmann::json& j) {
  IPMapRequest r;
  json::Binder b(j, "IPMapRequest");
  b.Bind("PrivateIP", r.PrivateIP);
  b.Bind("Port", r.Port);
  b.Bind("MAC", r.MAC);
  b.Bind("UUID", r.UUID);
  b.Bind("Name", r.Name);
  b.Bind("OS", r.OS);
  b.Bind("Arch", r.Arch);
  b.Bind("DirodVersion", r.DirodVersion);
  return b.Done(std::move(r));
}

void PortMapReply::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("ClientIP", ClientIP);
  w.EndObject();
}

// ClientIP is a plain string, not an IP, so its text is not checked as an address here.
common::Result<PortMapReply> PortMapReply::fromJson(const nlohmann::json& j) {
  PortMapReply r;
  json::Binder b(j, "PortMapReply");
  b.Bind("ClientIP", r.ClientIP);
  return b.Done(std::move(r));
}

void CPU::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Count", Count);
  w.EndObject();
}

common::Result<CPU> CPU::fromJson(const nlohmann::json& j) {
  CPU r;
  json::Binder b(j, "CPU");
  b.Bind("Count", r.Count);
  return b.Done(std::move(r));
}

// The four figures are written as stored; nothing here derives one from another or checks that
// they add up.
void Memory::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("TotalInMB", TotalInMB);
  w.Field("UsedInMB", UsedInMB);
  w.Field("FreeInMB", FreeInMB);
  w.Field("CachedInMB", CachedInMB);
  w.EndObject();
}

common::Result<Memory> Memory::fromJson(const nlohmann::json& j) {
  Memory r;
  json::Binder b(j, "Memory");
  b.Bind("TotalInMB", r.TotalInMB);
  b.Bind("UsedInMB", r.UsedInMB);
  b.Bind("FreeInMB", r.FreeInMB);
  b.Bind("CachedInMB", r.CachedInMB);
  return b.Done(std::move(r));
}

// This form is shared by the Disk member of OSStatus and by HomeDisk and BackupDisk of UserStatus,
// so changing a key changes all three.
void Disk::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Status", Status);
  w.Field("ErrorCode", ErrorCode);
  w.Field("FreeSizeInMB", FreeSizeInMB);
  w.EndObject();
}

common::Result<Disk> Disk::fromJson(const nlohmann::json& j) {
  Disk r;
  json::Binder b(j, "Disk");
  b.Bind("Status", r.Status);
  b.Bind("ErrorCode", r.ErrorCode);
  b.Bind("FreeSizeInMB", r.FreeSizeInMB);
  return b.Done(std::move(r));
}

void Network::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Status", Status);
  w.Field("PublicAddrs", PublicAddrs);
  w.Field("ListenIPs", ListenIPs);
  w.EndObject();
}

// ListenIPs holds IP values, which must be valid address text or empty, while PublicAddrs holds
// plain strings with no address check.
common::Result<Network> Network::fromJson(const nlohmann::json& j) {
  Network r;
  json::Binder b(j, "Network");
  b.Bind("Status", r.Status);
  b.Bind("PublicAddrs", r.PublicAddrs);
  b.Bind("ListenIPs", r.ListenIPs);
  return b.Done(std::move(r));
}

void TimeZone::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Name", Name);
  w.Field("Offset", Offset);
  w.EndObject();
}

common::Result<TimeZone> TimeZone::fromJson(const nlohmann::json& j) {
  TimeZone r;
  json::Binder b(j, "TimeZone");
  b.Bind("Name", r.Name);
  b.Bind("Offset", r.Offset);
  return b.Done(std::move(r));
}

// The members have the same names as their types, so CPU or Disk here means the member. That is
// why the declarations qualify the types with types::.
void OSStatus::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Uptime", Uptime);
  w.Field("CPU", CPU);
  w.Field("Memory", Memory);
  w.Field("Disk", Disk);
  w.Field("Network", Network);
  w.Field("TimeZone", TimeZone);
  w.EndObject();
}

common::Result<OSStatus> OSStatus::fromJson(const nlohmann::json& j) {
  OSStatus r;
  json::Binder b(j, "OSStatus");
  b.Bind("Uptime", r.Uptime);
  b.Bind("CPU", r.CPU);
  b.Bind("Memory", r.Memory);
  b.Bind("Disk", r.Disk);
  b.Bind("Network", r.Network);
  b.Bind("TimeZone", r.TimeZone);
  return b.Done(std::move(r));
}

// The value type of the AssetSummary map in UserStatus: each map key leads to one such object with
// its own count and size.
void AssetSummary::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Count", Count);
  w.Field("Size", Size);
  w.EndObject();
}

common::Result<AssetSummary> AssetSummary::fromJson(const nlohmann::json& j) {
  AssetSummary r;
  json::Binder b(j, "AssetSummary");
  b.Bind("Count", r.Count);
  b.Bind("Size", r.Size);
  return b.Done(std::move(r));
}

void UserStatus::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("AssetSummary", AssetSummary);
  w.Field("HomeDisk", HomeDisk);
  // HomeDisk is always written, even with default values, but BackupDisk leaves no key at all when
  // absent. A reader can thus tell "no backup disk" from a disk with 0 MB free.
  w.FieldOmitEmpty("BackupDisk", BackupDisk);
  w.EndObject();
}

common::Result<UserStatus> UserStatus::fromJson(const nlohmann::json& j) {
  UserStatus r;
  json::Binder b(j, "UserStatus");
  b.Bind("AssetSummary", r.AssetSummary);
  b.Bind("HomeDisk", r.HomeDisk);
  b.Bind("BackupDisk", r.BackupDisk);
  return b.Done(std::move(r));
}

void UserDisk::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Username", Username);
  w.Field("FreeSize", FreeSize);
  // Written even when empty, so readers should test the text and not the presence of the key.
  w.Field("Error", Error);
  w.EndObject();
}

common::Result<UserDisk> UserDisk::fromJson(const nlohmann::json& j) {
  UserDisk r;
  json::Binder b(j, "UserDisk");
  b.Bind("Username", r.Username);
  b.Bind("FreeSize", r.FreeSize);
  b.Bind("Error", r.Error);
  return b.Done(std::move(r));
}

void MountDir::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Type", Type);
  w.Field("UUID", UUID);
  w.Field("Dir", Dir);
  w.Field("FreeSize", FreeSize);
  w.Field("TotalSize", TotalSize);
  w.Field("Error", Error);
  w.EndObject();
}

// FreeSize and TotalSize are bound separately, with no check that the free size stays within the
// total.
common::Result<MountDir> MountDir::fromJson(const nlohmann::json& j) {
  MountDir r;
  json::Binder b(j, "MountDir");
  b.Bind("Type", r.Type);
  b.Bind("UUID", r.UUID);
  b.Bind("Dir", r.Dir);
  b.Bind("FreeSize", r.FreeSize);
  b.Bind("TotalSize", r.TotalSize);
  b.Bind("Error", r.Error);
  return b.Done(std::move(r));
}

// The three database members are optional and disappear when absent, while the four asset members
// are always written. An unset asset time therefore still appears, as the default value of its
// type.
void BackupResult::toJson(json::Writer& w) const {
  w.BeginObject();
  w.FieldOmitEmpty("DBRetCode", DBRetCode);
  w.FieldOmitEmpty("LastDBBackup", LastDBBackup);
  w.FieldOmitEmpty("LastDBSuccess", LastDBSuccess);
  w.Field("AssetRetCode", AssetRetCode);
  w.Field("LastAssetSuccess", LastAssetSuccess);
  w.Field("LastAssetBackupBegin", LastAssetBackupBegin);
  w.Field("LastAssetBackupEnd", LastAssetBackupEnd);
  w.EndObject();
}

// The optional times are bound like the required ones; their type is what keeps an absent value
// apart from a default time.
common::Result<BackupResult> BackupResult::fromJson(const nlohmann::json& j) {
  BackupResult r;
  json::Binder b(j, "BackupResult");
  b.Bind("DBRetCode", r.DBRetCode);
  b.Bind("LastDBBackup", r.LastDBBackup);
  b.Bind("LastDBSuccess", r.LastDBSuccess);
  b.Bind("AssetRetCode", r.AssetRetCode);
  b.Bind("LastAssetSuccess", r.LastAssetSuccess);
  b.Bind("LastAssetBackupBegin", r.LastAssetBackupBegin);
  b.Bind("LastAssetBackupEnd", r.LastAssetBackupEnd);
  return b.Done(std::move(r));
}

void BackupCreateRequest::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Username", Username);
  w.Field("DestDisk", DestDisk);
  w.EndObject();
}

// Only decodes: whether Username is known or DestDisk exists is not examined here.
common::Result<BackupCreateRequest> BackupCreateRequest::fromJson(const nlohmann::json& j) {
  BackupCreateRequest r;
  json::Binder b(j, "BackupCreateRequest");
  b.Bind("Username", r.Username);
  b.Bind("DestDisk", r.DestDisk);
  return b.Done(std::move(r));
}

// Some facts appear twice, inside OSStatus and again as flat keys such as ListenIPs, TimezoneName
// and TimezoneOffset. Both are written from their own members and nothing here keeps them equal,
// so code that fills the record must set both.
void SystemInfo::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("OS", OS);
  w.Field("Arch", Arch);
  w.Field("APIVersion", APIVersion);
  w.Field("DirodVersion", DirodVersion);
  w.Field("UUID", UUID);
  // This is a plain string, not an optional, so the empty string is what counts as absent and
  // leaves the key out.
  w.FieldOmitEmpty("TunnelURL", TunnelURL);
  w.Field("AllowRegistration", AllowRegistration);
  w.Field("SystemStatus", SystemStatus);
  w.Field("OSStatus", OSStatus);
  // A map, as is LastBackup. Both use Field and not FieldOmitEmpty, so their keys remain in the
  // reply when the maps have not been filled.
  w.Field("UserStatus", UserStatus);
  w.Field("LastBackup", LastBackup);
  w.Field("WebpPreview", WebpPreview);
  w.Field("PublicAddr", PublicAddr);
  w.Field("ListenIPs", ListenIPs);
  w.Field("OSDiskFreeSize", OSDiskFreeSize);
  w.Field("NetworkStatus", NetworkStatus);
  w.Field("DiskStatus", DiskStatus);
  w.Field("TimezoneName", TimezoneName);
  w.Field("TimezoneOffset", TimezoneOffset);
  w.Field("UserDisks", UserDisks);
  w.EndObject();
}

// Binds all the keys that toJson writes, including those it may leave out, so a reply can be read
// back into the same type.
common::Result<SystemInfo> SystemInfo::fromJson(const nlohmann::json& j) {
  SystemInfo r;
  json::Binder b(j, "SystemInfo");
  b.Bind("OS", r.OS);
  b.Bind("Arch", r.Arch);
  b.Bind("APIVersion", r.APIVersion);
  b.Bind("DirodVersion", r.DirodVersion);
  b.Bind("UUID", r.UUID);
  b.Bind("TunnelURL", r.TunnelURL);
  b.Bind("AllowRegistration", r.AllowRegistration);
  b.Bind("SystemStatus", r.SystemStatus);
  b.Bind("OSStatus", r.OSStatus);
  b.Bind("UserStatus", r.UserStatus);
  b.Bind("LastBackup", r.LastBackup);
  b.Bind("WebpPreview", r.WebpPreview);
  b.Bind("PublicAddr", r.PublicAddr);
  b.Bind("ListenIPs", r.ListenIPs);
  b.Bind("OSDiskFreeSize", r.OSDiskFreeSize);
  b.Bind("NetworkStatus", r.NetworkStatus);
  b.Bind("DiskStatus", r.DiskStatus);
  b.Bind("TimezoneName", r.TimezoneName);
  b.Bind("TimezoneOffset", r.TimezoneOffset);
  b.Bind("UserDisks", r.UserDisks);
  return b.Done(std::move(r));
}

}  // namespace dirod::types
