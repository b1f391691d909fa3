// The settings table `conf`: text values under text keys that survive a restart.
//
// The store functions run inside a caller's database step (dbx::DB::InQuery) and do nothing
// outside its transaction; a failure is returned to the step, which rolls back. The table has
// no key constraint: SetConfValue keeps one row per key by inserting only a missing key.
//
// Keys in use: "uuid" (the server id, kept here), "cloud_ip_helper", "webdav_layout",
// "cloud_username", "cloud_password", "cloud_subdomain", "cloud_token", "portmap_local_port",
// "portmap_public_port", "portmap_public_ip" and "user-<user id>-<device id>" (UserConfKey).
//
// Thread safety: the functions keep no state; each may be called from any step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"

namespace dirod::conf {

inline constexpr const char* kKeyUUID = "uuid";
inline constexpr const char* kKeyCloudIPHelper = "cloud_ip_helper";
inline constexpr const char* kKeyWebdavLayout = "webdav_layout";

// "user-<user id>-<device id>": the per-device client settings of a user.
std::string UserConfKey(int64_t userID, int64_t deviceID);

// The value stored under `key`; of several rows the first SQLite returns. A missing key fails
// with dbx::ErrNoRows (common::IsErrNoRows is true for it).
common::Result<std::string> GetConfValue(dbx::Tx& tx, const std::string& key);

// Stores `value` under `key`: inserts a missing key, updates every row of a key whose value
// differs, and writes nothing when the value is already stored byte for byte. A read failure
// other than no-rows is returned and nothing is written.
common::Error SetConfValue(dbx::Tx& tx, const std::string& key, const std::string& value);

// Deletes every row of `key`; a missing key is no failure.
common::Error RemoveConfValue(dbx::Tx& tx, const std::string& key);

// A random version-4 UUID: 36 characters of lower-case hex in the groups 8-4-4-4-12. Fails
// only when the system's secure random source fails.
common::Result<std::string> NewUUID();

// The server id: the "uuid" value; when the key is missing a new UUID is made and stored with
// SetConfValue. Once stored it never changes. Any failure (a read failure other than
// no-rows, the random source, the insert) is returned and the caller gets no id.
common::Result<std::string> LoadServerID(dbx::Tx& tx);

// LoadServerID in a step of its own. Start-up calls it, calls it once more when it fails, and
// then ends with a fatal line: a daemon must not announce itself with an empty server id.
//   auto id = conf::GetOrCreateServerID(ctx, db);
//   if (!id) id = conf::GetOrCreateServerID(ctx, db);
//   if (!id) { logger::Std().Fatalf("load server id: %s", id.error().Text()); exit(1); }
common::Result<std::string> GetOrCreateServerID(const common::Context& ctx, dbx::DB& db);

// The stored switches that start-up loads into the Handler. An empty optional leaves the
// Handler's field as it is.
struct Switches {
  std::optional<bool> useCloudIPHelper;
  std::optional<int> webdavDirLayout;
};

// Reads the switches. "cloud_ip_helper": read and exactly "0" gives false; anything else
// (missing, unreadable, another value) gives true when a relay-cloud host is configured and
// leaves the field otherwise. "webdav_layout": read gives its decimal value, a value that is no
// integer gives 0 and logs "invalid webdav directory layout: %s" at warning level; missing or
// unreadable leaves the field. Never fails.
Switches ReadSwitches(dbx::Tx& tx, bool cloudHostConfigured);

}  // namespace dirod::conf
