// The store functions of the `user` table.
#include <optional>

#include "common/errors.h"
#include "common/logger/logger.h"
#include "common/user/password.h"
#include "common/user/user.h"

namespace dirod::user {

using common::Error;
using common::Result;

namespace {

constexpr const char* kSelectNameByID = "SELECT user_name FROM user WHERE id = ?";
constexpr const char* kSelectUserByID =
    "SELECT user_name, home_dir, admin, metadata FROM user WHERE id = ?";
constexpr const char* kSelectUserByName =
    "SELECT id, home_dir, admin, metadata FROM user WHERE user_name = ?";
constexpr const char* kSelectIDByName = "SELECT id FROM user WHERE user_name = ?";
constexpr const char* kSelectHomedir = "SELECT home_dir FROM user WHERE id = ?";
constexpr const char* kSelectDeviceName = "SELECT device_name FROM device WHERE id = ?";
// ListUsers scans these columns by position, so a column added or moved here needs the same change
// in its Scan call. The password column is left out on purpose of the listing: a User filled from
// it has an empty Password.
constexpr const char* kListUsers =
    "SELECT id, user_name, phone, email, nick_name, home_dir, backup_dir, metadata, admin, "
    "status, last_login_time FROM user ORDER BY user_name";
constexpr const char* kCountUsers = "SELECT COUNT(*) FROM user";
// CreateUser binds the thirteen values by position, in this column order. Two neighbours of the
// same type, such as admin and status, would be swapped without an error if only one side changed.
constexpr const char* kInsertUser =
    "INSERT INTO user (user_name, password, phone, email, nick_name, home_dir, backup_dir, "
    "admin, status, metadata, create_time, last_modified_time, last_login_time) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// UpdateUser joins these pieces: the first always, the others for the fields given, the last
// always; every value is bound.
constexpr const char* kUpdateUserHead = "UPDATE user SET last_modified_time = ?";
// Each optional piece begins with a comma because the head has already set one column, so any
// subset joins to valid SQL. With only a phone given the text is "UPDATE user SET
// last_modified_time = ?, phone = ? WHERE user_name = ?".
constexpr const char* kUpdateUserPassword = ", password = ?";
constexpr const char* kUpdateUserPhone = ", phone = ?";
constexpr const char* kUpdateUserEmail = ", email = ?";
constexpr const char* kUpdateUserNickName = ", nick_name = ?";
constexpr const char* kUpdateUserMetadata = ", metadata = ?";
constexpr const char* kUpdateUserTail = " WHERE user_name = ?";
constexpr const char* kUpdateUserStatus =
    "UPDATE user SET status = ?, last_login_time = ? WHERE id = ?";
constexpr const char* kDeleteUserByName = "DELETE FROM user WHERE user_name = ?";

// A no-rows failure becomes ErrNotExistUser; any other failure stays as it is (a busy
// database must reach the step runner unchanged so that it retries).
Error notExistIfNoRows(const Error& e) {
  return e.Is(dbx::ErrNoRows) ? common::ErrNotExistUser : e;
}

// The metadata column: empty (or NULL) gives an empty map, other text must be a JSON object.
Result<Metadatas> decodeMetadatas(const std::optional<std::string>& text) {
  Metadatas m;
  if (!text || text->empty()) return m;
  auto dom = json::Parse(*text);
  if (!dom) return dom.error();
  // The JSON text "null" counts as no entries, the same as an empty column, and is not refused as
  // a non-object.
  if (dom->is_null()) return m;
  if (!dom->is_object()) {
    return common::Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                          json::KindName(*dom));
  }
  for (const auto& [k, v] : dom->items()) m[k] = JSONValue{v};
  return m;
}

// Get and GetByName: the row's home folder, flag word and metadata into `u`.
Error fillUser(User& u, std::string homeDir, int64_t admin,
               const std::optional<std::string>& metadata, bool emptyMetadataIsNull) {
  u.HomeDir = std::move(homeDir);
  // The flag word must be set before the next line, since IsBotUser tests a bit of it. A flag word
  // of 6 (2 + 4) makes BotUser true, 1 leaves it false.
  u.SetAdminFlag(admin);
  u.BotUser = u.IsBotUser();
  // Returning here leaves u.Metadatas as the User was constructed, that is absent. Going on would
  // assign the empty map that decodeMetadatas gives for the same column. Get asks for the first
  // form and GetByName for the second, and the two differ in JSON (null or an empty object).
  if (emptyMetadataIsNull && (!metadata || metadata->empty())) return {};
  auto m = decodeMetadatas(metadata);
  if (!m) return m.error();
  u.Metadatas = std::move(*m);
  return {};
}

// CreateUser stamps its three times with this one, while UpdateUser and UpdateUserStatus use
// nowLocal. The same column can therefore hold a UTC time at first and a local time after an
// update.
std::string nowUTC() { return common::FormatDBTime(common::Time::Now().UTC()); }
std::string nowLocal() { return common::FormatDBTime(common::Time::Now()); }

}  // namespace

Result<std::string> IsExistByID(dbx::Tx& tx, int64_t id) {
  std::string name;
  if (Error e = tx.QueryRow(kSelectNameByID, id).Scan(name); e.Failed()) return notExistIfNoRows(e);
  return name;
}

Result<User> Get(dbx::Tx& tx, int64_t id) {
  std::string name;
  std::string homeDir;
  int64_t admin = 0;
  std::optional<std::string> metadata;
  if (Error e = tx.QueryRow(kSelectUserByID, id).Scan(name, homeDir, admin, metadata); e.Failed()) {
    return notExistIfNoRows(e);
  }
  User u;
  u.ID = id;
  u.Name = std::move(name);
  // Metadata that cannot be decoded fails the whole read, even though the other columns were read
  // well.
  if (Error e = fillUser(u, std::move(homeDir), admin, metadata, /*emptyMetadataIsNull=*/true);
      e.Failed()) {
    return e;
  }
  return u;
}

Result<User> GetByName(dbx::Tx& tx, std::string_view name) {
  int64_t id = 0;
  std::string homeDir;
  int64_t admin = 0;
  std::optional<std::string> metadata;
  if (Error e = tx.QueryRow(kSelectUserByName, name).Scan(id, homeDir, admin, metadata);
      e.Failed()) {
    return notExistIfNoRows(e);
  }
  User u;
  u.ID = id;
  // The name is the caller's text, not one read back: the query selects no user_name.
  u.Name = std::string(name);
  if (Error e = fillUser(u, std::move(homeDir), admin, metadata, /*emptyMetadataIsNull=*/false);
      e.Failed()) {
    return e;
  }
  return u;
}

Result<int64_t> GetUserID(dbx::Tx& tx, std::string_view name) {
  int64_t id = 0;
  if (Error e = tx.QueryRow(kSelectIDByName, name).Scan(id); e.Failed()) return notExistIfNoRows(e);
  return id;
}

Result<std::string> GetHomedir(dbx::Tx& tx, int64_t id) {
  std::string home;
  if (Error e = tx.QueryRow(kSelectHomedir, id).Scan(home); e.Failed()) return e;
  return home;
}

Result<std::string> GetLoginDeviceName(dbx::Tx& tx, int64_t deviceID) {
  std::string name;
  if (Error e = tx.QueryRow(kSelectDeviceName, deviceID).Scan(name); e.Failed()) return e;
  return name;
}

Result<Users> ListUsers(dbx::Tx& tx) {
  auto rows = tx.Query(kListUsers);
  if (!rows) return rows.error();
  struct Users list;
  while (rows->Next()) {
    User u;
    int64_t admin = 0;
    // These two columns are read as optional, so a NULL in them does not fail the scan: a NULL
    // backup_dir becomes an empty string, a NULL metadata an empty map.
    std::optional<std::string> backupDir;
    std::optional<std::string> metadata;
    std::string lastLogin;
    if (Error e = rows->Scan(u.ID, u.Name, u.Phone, u.Email, u.NickName, u.HomeDir, backupDir,
                             metadata, admin, u.Status, lastLogin);
        e.Failed()) {
      return e;
    }
    u.BackupDir = backupDir.value_or("");
    // One row with undecodable metadata ends the listing with its error, and with it Counts
    // without bot users and ResetBotUserStates, which build on this list. A bad login time further
    // down only costs that user's LastLogin.
    auto m = decodeMetadatas(metadata);
    if (!m) return m.error();
    u.Metadatas = std::move(*m);
    u.SetAdminFlag(admin);
    u.BotUser = u.IsBotUser();
    auto login = common::ParseAndFormatTime(lastLogin);
    if (login) {
      u.LastLogin = std::move(*login);
    } else {
      logger::Std().Warnf("while paring %s's login time, got: %s", u.Name, login.error().Text());
    }
    list.Users.push_back(std::move(u));
  }
  // The loop ends without saying why, so this check keeps a listing cut short by a failure from
  // passing as a complete one.
  if (Error e = rows->Err(); e.Failed()) return e;
  return list;
}

Result<int64_t> Counts(dbx::Tx& tx, bool includeBotUsers) {
  if (includeBotUsers) {
    int64_t n = 0;
    if (Error e = tx.QueryRow(kCountUsers).Scan(n); e.Failed()) return e;
    return n;
  }
  // The bot bit is tested in memory, on the full list. Flag words 1, 2 and 6 count as one user,
  // since 2 and 6 both contain bit 2.
  auto list = ListUsers(tx);
  if (!list) return list.error();
  int64_t n = 0;
  for (const User& u : list->Users) {
    if (!u.IsBotUser()) ++n;
  }
  return n;
}

Result<HashedPassword> HashForStore(std::string_view password) {
  auto hash = HashPassword(password);
  if (!hash) return hash.error();
  return HashedPassword{std::move(*hash)};
}

Error CreateUser(dbx::Tx& tx, User& u, const HashedPassword& password, std::string_view sambaConf) {
  // The file-sharing account list of a bot user is not made: nothing would read it.
  (void)sambaConf;
  // Here a successful lookup is the failure case: the name is taken. ErrNotExistUser is the answer
  // that lets the insert go on, and any other error, such as a busy database, is returned
  // unchanged so that the step can be retried.
  auto existing = GetUserID(tx, u.Name);
  if (existing) return common::ErrDuplicate;
  if (!existing.error().SameAs(common::ErrNotExistUser)) return existing.error();

  // An absent map and an empty one are both stored as empty text, so the difference is lost: Get
  // later gives absent and GetByName an empty map for either.
  std::string metadata;
  if (u.Metadatas && !u.Metadatas->empty()) {
    auto text = json::Marshal(*u.Metadatas);
    if (!text) return text.error();
    metadata = std::move(*text);
  }
  const std::string created = nowUTC();
  const std::string modified = nowUTC();
  const std::string login = nowUTC();
  // The hash is bound, never u.Password, and the status is the created one whatever u.Status
  // holds. The flag word is taken from `u`, so the caller sets it with SetAdminFlag beforehand;
  // otherwise it is 0 and the account is not a bot user.
  auto res =
      tx.Exec(kInsertUser, u.Name, password.value, u.Phone, u.Email, u.NickName, u.HomeDir,
              u.BackupDir, u.AdminFlag(), kUserStatusCreated, metadata, created, modified, login);
  if (!res) return res.error();
  if (res->rowsAffected != 1) {
    return common::Errorf("expect insert 1 user, but actual %d",
                          static_cast<long long>(res->rowsAffected));
  }
  // The id is set before the caller's transaction ends, so after a rollback `u` still carries the
  // id of a row that does not exist.
  u.ID = res->lastInsertId;
  return {};
}

Error UpdateUser(dbx::Tx& tx, const User& u, const HashedPassword& password) {
  std::string sql = kUpdateUserHead;
  // The values must grow in step with the SQL text, because placeholders are matched by position.
  // With a phone and an email given, the four values are time, phone, email and name.
  std::vector<dbx::Value> args{nowLocal()};
  // u.Password only decides whether the column changes; the value written is the hash. With an
  // empty u.Password the `password` argument is not read.
  if (!u.Password.empty()) {
    sql += kUpdateUserPassword;
    args.emplace_back(password.value);
  }
  // An empty field means "leave as stored", so this function cannot clear a phone, email or nick
  // name.
  if (!u.Phone.empty()) {
    sql += kUpdateUserPhone;
    args.emplace_back(u.Phone);
  }
  if (!u.Email.empty()) {
    sql += kUpdateUserEmail;
    args.emplace_back(u.Email);
  }
  if (!u.NickName.empty()) {
    sql += kUpdateUserNickName;
    args.emplace_back(u.NickName);
  }
  // Only two or more entries replace the stored metadata.
  if (u.Metadatas && u.Metadatas->size() > 1) {
    auto text = json::Marshal(*u.Metadatas);
    if (!text) return text.error();
    sql += kUpdateUserMetadata;
    args.emplace_back(std::move(*text));
  }
  sql += kUpdateUserTail;
  args.emplace_back(u.Name);
  return tx.ExecValues(sql, args).error();
}

// The time is written on every call, so setting a user offline moves last_login_time as well.
Error UpdateUserStatus(dbx::Tx& tx, int64_t id, UserStatus status) {
  return tx.Exec(kUpdateUserStatus, status, nowLocal(), id).error();
}

Error DeleteUser(dbx::Tx& tx, auth::TokenWrites& tokens, std::string_view name) {
  int64_t id = 0;
  // The lookup is done directly and not through GetUserID, which would turn dbx::ErrNoRows into
  // ErrNotExistUser.
  if (Error e = tx.QueryRow(kSelectIDByName, name).Scan(id); e.Failed()) return e;
  // Tokens are deleted by user id, so the id is read while the row still exists. A failure here
  // returns before the user row is touched.
  if (Error e = tokens.DeleteUser(tx, id); e.Failed()) return e;
  return tx.Exec(kDeleteUserByName, name).error();
}

Error ResetBotUserStates(dbx::Tx& tx) {
  auto list = ListUsers(tx);
  if (!list) return list.error();
  for (const User& u : list->Users) {
    // Bot users still at the created status are changed too: 0 and 2 both become 1.
    if (!u.IsBotUser() || u.Status == kUserStatusOffline) continue;
    if (Error e = UpdateUserStatus(tx, u.ID, kUserStatusOffline); e.Failed()) {
      logger::Std().Warnf("reset bot user %s offline status got: %s", u.Name, e.Text());
    }
  }
  return {};
}

}  // namespace dirod::user
