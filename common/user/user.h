// User accounts, login devices and login tokens.
//
// What it owns: the `User` record with its JSON form, the user-name rule, the flag word that
// marks bot users and Chromecast receivers, and the store functions on the tables `user`,
// `device` and `token`. Every store function runs inside the caller's database step
// (dbx::DB::InQuery) and does its SQL in the caller's transaction: none opens a transaction,
// takes a lock or writes a reply, and a failure after a write is undone by the caller's
// rollback. Every value reaches SQL as a bound parameter.
//
// Passwords are stored as yescrypt hashes (see password.h). Older stored forms (a bcrypt hash,
// or the password itself) are accepted as password.h says and replaced by a yescrypt hash at
// that login. No reader that fills a User for a reply reads the password column, and no
// password or token is ever logged.
//
// Login tokens are 32 lower-case hex digits from the secure random source, one per user and
// login device; a login replaces the token of its (user, device) pair, and a token resolves
// until it is replaced, deleted or its expiry time has passed. Every write of the `token`
// table goes through common/auth (TokenTable::Write and its TokenWrites), which keeps the
// tokens in memory exact; the functions here that write tokens take the step's TokenWrites.
//
// Thread safety: no state of its own beyond the compiled name rule; the functions may be called
// from any step on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/auth/slots.h"
#include "common/auth/tokens.h"
#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/json/json.h"
#include "common/timefmt.h"

namespace dirod::user {

// The user status (column `status`): 0 when created, 2 while a keep-alive connection of the
// user is open, 1 after it ended (bot users are set to 1 at start-up).
using UserStatus = int;
inline constexpr UserStatus kUserStatusCreated = 0;
inline constexpr UserStatus kUserStatusOffline = 1;
inline constexpr UserStatus kUserStatusOnline = 2;

// Bits of the flag word (column `admin`).
inline constexpr int64_t kFlagOrdinary = 1;    // written for ordinary users; nothing tests it
inline constexpr int64_t kFlagBotUser = 2;     // an account that is not a person
inline constexpr int64_t kFlagChromecast = 4;  // the bot user of a Chromecast receiver

// Any JSON value, written back the way Go writes a decoded interface{} (objects with sorted
// keys, our writer's escapes). JSON null is kept as null.
struct JSONValue {
  nlohmann::json value;

  void toJson(json::Writer& w) const;
  static common::Result<JSONValue> fromJson(const nlohmann::json& j);
  static constexpr bool kReadsJsonNull = true;
  static constexpr std::string_view kJsonTypeName = "interface {}";
};
using Metadatas = std::map<std::string, JSONValue>;

// The last keep-alive of one login device.
struct KeepaliveStatus {
  std::string IP;
  int Port = 0;
  std::string LastSeen;

  void toJson(json::Writer& w) const;
  static common::Result<KeepaliveStatus> fromJson(const nlohmann::json& j);
};

// The account record. JSON keys are the field names, in this order: ID, Status, Name,
// Password, Phone, Email, NickName, HomeDir, BackupDir, SubDomain, LastLogin, Keepalive (left
// out when empty), BotUser, Metadatas (null when absent). The flag word is never in JSON.
class User {
 public:
  int64_t ID = 0;
  UserStatus Status = kUserStatusCreated;
  std::string Name;
  // On input the password a client sends; no reader fills it.
  std::string Password;
  std::string Phone;
  std::string Email;
  std::string NickName;
  std::string HomeDir;
  std::string BackupDir;
  std::string SubDomain;                             // never filled here
  std::string LastLogin;                             // last_login_time as API text (ListUsers only)
  std::map<std::string, KeepaliveStatus> Keepalive;  // filled by the user listing route
  bool BotUser = false;
  json::NilMap<std::string, JSONValue> Metadatas;

  // Nil when Name follows the name rule "^[a-zA-Z]([a-zA-Z0-9_-]{0,31})$"; else a new error
  // "Invalid name (<name>): must start with alphabet, and following by alpha-number or - or _."
  // (not ErrInvalidName itself).
  common::Error Validate() const;

  void SetAdminFlag(int64_t flag) { admin_ = flag; }
  int64_t AdminFlag() const { return admin_; }
  bool IsBotUser() const { return (admin_ & kFlagBotUser) != 0; }
  bool IsChromecast() const { return (admin_ & kFlagChromecast) != 0; }

  void toJson(json::Writer& w) const;
  static common::Result<User> fromJson(const nlohmann::json& j);
  static constexpr std::string_view kJsonTypeName = "user.User";

 private:
  int64_t admin_ = 0;  // the flag word
};

// A list of users; JSON {"Users": [...]}, the key left out when the list is empty.
struct Users {
  std::vector<User> Users;

  // Validate of each user in order; the first failure.
  common::Error Validate() const;
  void toJson(json::Writer& w) const;
  static common::Result<struct Users> fromJson(const nlohmann::json& j);
};

// ---- the `user` table ---------------------------------------------------------------------------

// The user name of `id`; a missing row gives ErrNotExistUser.
common::Result<std::string> IsExistByID(dbx::Tx& tx, int64_t id);
// ID, Name, HomeDir, BotUser (and the flag word) and Metadatas (absent for an empty column) of
// `id`; a missing row gives ErrNotExistUser, a metadata text that is no JSON object its error.
common::Result<User> Get(dbx::Tx& tx, int64_t id);
// As Get, by name; an empty metadata column gives an empty map. A missing row gives
// ErrNotExistUser.
common::Result<User> GetByName(dbx::Tx& tx, std::string_view name);
// The id of `name`; a missing row gives ErrNotExistUser.
common::Result<int64_t> GetUserID(dbx::Tx& tx, std::string_view name);
// The home folder of `id`; a missing row gives dbx::ErrNoRows.
common::Result<std::string> GetHomedir(dbx::Tx& tx, int64_t id);
// The name of login device `deviceID`; a missing row gives dbx::ErrNoRows.
common::Result<std::string> GetLoginDeviceName(dbx::Tx& tx, int64_t deviceID);
// Every user ordered by name, with ID, Name, Phone, Email, NickName, HomeDir, BackupDir,
// Metadatas (empty map for an empty column), the flag word and BotUser, Status and LastLogin.
// A last-login time that cannot be re-formatted is logged at warning level
// ("while paring %s's login time, got: %v") and leaves LastLogin empty.
common::Result<Users> ListUsers(dbx::Tx& tx);
// true: the number of rows; false: the users whose flag word lacks the bot-user bit.
common::Result<int64_t> Counts(dbx::Tx& tx, bool includeBotUsers);

// A password hashed for the store (HashPassword), made before the database step: hashing
// takes tens of milliseconds and must not hold the writer connection.
struct HashedPassword {
  std::string value;
};
// HashPassword of `password`, with its failures.
common::Result<HashedPassword> HashForStore(std::string_view password);

// Inserts `u` (with `password`, the hash of u.Password; status 0, the three times now in UTC)
// and sets u.ID. A taken name fails with ErrDuplicate and inserts nothing. `sambaConf` is the
// daemon's file-sharing configuration text; no account list is made from it.
common::Error CreateUser(dbx::Tx& tx, User& u, const HashedPassword& password,
                         std::string_view sambaConf);
// Updates the row named u.Name: last_modified_time = now (local), then password (`password`,
// the hash of u.Password, when u.Password is not empty), phone, email, nick_name when not
// empty, and metadata when Metadatas holds two or more entries. No matching row is no failure.
common::Error UpdateUser(dbx::Tx& tx, const User& u, const HashedPassword& password);
// Sets status and last_login_time = now (local time) of user `id`.
common::Error UpdateUserStatus(dbx::Tx& tx, int64_t id, UserStatus status);
// Deletes the user's tokens (through `tokens`), then the user; device rows stay. A missing
// name gives dbx::ErrNoRows and deletes nothing.
common::Error DeleteUser(dbx::Tx& tx, auth::TokenWrites& tokens, std::string_view name);
// Sets every bot user whose status is not offline to offline. A failure for one user is logged
// at warning level and the others still follow; a failure to list the users is returned.
common::Error ResetBotUserStates(dbx::Tx& tx);

// ---- login devices and tokens (login.cpp) ---------------------------------------------------

// User name, password and device name of a login.
struct LoginCredentials {
  std::string UserName;
  std::string Password;
  std::string DeviceName;
};

// Reads the credentials from the first value of the Authorization header: "Basic " (exactly,
// case-sensitive) and the standard base64 of "user:password:device" (the device keeps any
// further ":"). No "Basic " prefix: ErrNotImplementedFormat; bad base64: the decoder's error;
// fewer than three parts: ErrInvalidPasswd.
common::Result<LoginCredentials> GetUserLogin(std::string_view authorization);

// The reply of GET /login: {"Token":"...","Userid":1}.
struct LoginResp {
  std::string Token;
  int64_t Userid = 0;

  void toJson(json::Writer& w) const;
  static common::Result<LoginResp> fromJson(const nlohmann::json& j);
};

// The stored password value of a user, as a login reads it before checking the password.
struct StoredPassword {
  int64_t userID = 0;
  std::string userName;
  std::string value;
};
// The stored password of `name`, in the caller's step; none for a name no user has.
common::Result<std::optional<StoredPassword>> ReadStoredPassword(dbx::Tx& tx,
                                                                 std::string_view name);

// In the caller's token write step: a new token for user `userID` (named `userName`) on the
// device named `deviceName`, the device row made at the user's first login under that name;
// expiry is now + lifetime (see TokenWrites::Store). Gives the token.
common::Result<std::string> IssueToken(dbx::Tx& tx, auth::TokenWrites& tokens, int64_t userID,
                                       std::string_view userName, std::string_view deviceName,
                                       common::Duration lifetime);

// Where the password checks of logins wait their turn: at most so many per client address
// (AddressSlots). Null slots: no limit.
struct LoginLimits {
  auth::AddressSlots* slots = nullptr;
  std::string address;
};

// Logs a user in on a device, without holding the database while the password is checked:
//   1. one short step reads the stored password value (ReadStoredPassword);
//   2. outside any step, after waiting for a slot of the client's address: the password is
//      checked (an unknown name is checked against nothing and answers exactly like a wrong
//      password, with ErrInvalidPasswd), and an older stored form that matched is hashed anew;
//   3. one token write step checks that the stored value is still the one checked (a password
//      changed or a user deleted in between fails with ErrInvalidPasswd and writes nothing),
//      stores the new hash when there is one, and issues the token (IssueToken).
// The token resolves when Login returns. A context that ends while waiting for a slot gives
// its error.
common::Result<LoginResp> Login(const common::Context& ctx, dbx::DB& db, auth::TokenTable& tokens,
                                std::string_view userName, std::string_view password,
                                std::string_view deviceName, common::Duration lifetime,
                                const LoginLimits& limits = {});

// The token user `userID` holds on the device named `deviceName`; a missing device or token
// gives dbx::ErrNoRows.
common::Result<std::string> GetToken(dbx::Tx& tx, int64_t userID, std::string_view deviceName);

// Checks that (userID, token) is a stored pair (else dbx::ErrNoRows) and gives the token the
// user holds on `deviceName` (GetToken). Makes no token, changes no row.
common::Result<std::string> ValidateAndRenewToken(dbx::Tx& tx, int64_t userID,
                                                  std::string_view token,
                                                  std::string_view deviceName);

// A new login token: 32 lower-case hex digits from the secure random source.
std::string NewLoginToken();

}  // namespace dirod::user
