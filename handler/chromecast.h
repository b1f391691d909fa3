// Chromecast receivers as bot users: what a device's mDNS answer says of it, the address kept
// in a receiver user's metadata, and the receiver's login token for the device "dirod".
//
// The discovery task (Handler::discoverChromeCastLoop, chromecast_discovery.cpp) browses
// "_googlecast._tcp" and makes a receiver user of each new device (flag word 6, name
// "chromecast-<id>", a random password nobody is told: the daemon logs in once and keeps the
// token), rewrites the address of a device that moved, and keeps each receiver's token valid.
// These are the plain parts of it.
//
// Thread safety: no state; the functions that take a Tx run inside the caller's step.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/auth/tokens.h"
#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/timefmt.h"
#include "common/user/admin.h"
#include "common/user/user.h"

namespace dirod::net {
struct MDNSEntry;
}

namespace dirod::handler {

// What one mDNS answer of a Chromecast says. `err` is set when it has no address; the texts
// found so far are kept.
struct ChromecastRecord {
  std::string model;  // TXT "md"
  std::string name;   // TXT "fn", the friendly name
  std::string id;     // TXT "id", the device id
  std::string ip;     // the first IPv4 address, else the first IPv6 address
  int port = 0;
  common::Error err;
};

// Reads an answer: each TXT string split at its first "=" (strings without one are ignored;
// of a key given twice the later value wins); no address gives "chromecast %s doesn't have IP"
// with the friendly name.
ChromecastRecord parseChromecastMDNS(const net::MDNSEntry& e);

// An answer as the warnings show it: "{instance host:port [txt ...] [addresses ...]}".
std::string describeMDNSEntry(const net::MDNSEntry& e);

// "chrome cast IP not exist": a bot user without "DeviceIP" is no receiver.
extern const common::Error errNoChromecastIP;

// The receiver address kept in a user's metadata ("DeviceIP", "DevicePort"), tested in this
// order: no "DeviceIP" is errNoChromecastIP; then as user::CastAddressOf ("chrome cast IP is
// not string", "chrome cast port not exist", "chrome cast port %v is not int, false", the
// parse error, none for an empty address with port 0, "chromecast should have both IP (%s) and
// port (%d)"). The agent for it is made by the registry (CastUsers::Set).
common::Result<std::optional<user::CastAddress>> createCastUser(const user::User& u);

// The receiver user of a device: name "chromecast-<id>", nick name the friendly name, flag word
// 6, metadata DeviceUUID, DeviceType "chromecast", DeviceSubType, DeviceName, DeviceIP and
// DevicePort (all texts), everything else empty.
user::User chromecastUser(const ChromecastRecord& rec);

// The LastSeen text of a receiver found now: the local time as Go shows it
// ("2006-01-02 15:04:05.999999999 -0700 MST") and the process clock's reading (" m=+1.5").
std::string castLastSeen();

// A receiver's login token for the device "dirod".
struct CastToken {
  std::string token;
  common::Time expires;
  bool renewed = false;  // replaced now (the step's commit makes it resolve)
};

// True when a token that expires at `expires` has to be replaced at `now`: it has expired, or
// will within a day, or its expiry is not known (the zero time).
bool castTokenDue(const common::Time& expires, const common::Time& now);

// In the caller's token write step: the token user `userID` (named `userName`) holds on the
// device "dirod", replaced by a fresh one of `lifetime` (through `writes`, so memory and table
// agree) when castTokenDue says so. No such token gives dbx::ErrNoRows.
common::Result<CastToken> keepCastTokenFresh(dbx::Tx& tx, auth::TokenWrites& writes, int64_t userID,
                                             std::string_view userName, common::Duration lifetime);

// What a discovery pass decided for one device; carried out after the pass's commit.
struct CastFound {
  int64_t id = 0;  // the receiver user; 0: the answer was not used
  std::string name;
  enum class Change { kNone, kNew, kMoved } change = Change::kNone;
  user::CastAddress addr;          // the address found
  std::optional<CastToken> token;  // kNew: its token; otherwise the token as kept fresh
};

// What insertOrUpdateChromecastUser needs of the daemon.
struct CastDiscoveryDeps {
  std::vector<std::string> lanIPs;  // the daemon's LAN addresses
  std::string sambaConf;
  common::Duration tokenLifetime{};
  // The hashed secrets of the receivers expected to be new, by user name, made before the
  // step (a receiver without one gets its hash in the step).
  std::map<std::string, user::HashedPassword> secrets;
};

// In the pass's token write step, for one answer: its receiver user made (with its token) or
// its stored address compared and rewritten, then its token kept fresh. An answer without id
// or friendly name, or whose address is loopback or off the daemon's networks, is logged and
// not used (id 0, no error). An answer without an address, a stored port that is no number and
// the store's failures are errors; the caller rolls the entry back.
common::Result<CastFound> insertOrUpdateChromecastUser(dbx::Tx& tx, auth::TokenWrites& writes,
                                                       const net::MDNSEntry& entry,
                                                       const CastDiscoveryDeps& deps);

// The pass's token write step over every answer, in order: each under a savepoint of its own,
// so that a failed answer (logged: "insert/update chromecast user %v got: %v") leaves nothing
// and the others stay. The receivers found, by user id. Only a failing savepoint statement is
// an error.
common::Result<std::map<int64_t, CastFound>> insertOrUpdateChromecastUsers(
    dbx::Tx& tx, auth::TokenWrites& writes, const std::vector<net::MDNSEntry>& entries,
    const CastDiscoveryDeps& deps);

}  // namespace dirod::handler
