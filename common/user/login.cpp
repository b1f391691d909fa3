// Logins: credentials, login devices and login tokens (tables `device` and `token`).
#include <vector>

#include "common/errors.h"
#include "common/logger/logger.h"
#include "common/random.h"
#include "common/user/password.h"
#include "common/user/user.h"

namespace dirod::user {

using common::Error;
using common::Result;

namespace {

constexpr const char* kSelectIDPassword = "SELECT id, password FROM user WHERE user_name = ?";
constexpr const char* kUpdatePassword = "UPDATE user SET password = ? WHERE id = ?";
constexpr const char* kSelectDeviceID =
    "SELECT id FROM device WHERE user_id = ? AND device_name = ?";
constexpr const char* kInsertDevice = "INSERT INTO device (user_id, device_name) VALUES (?, ?)";
constexpr const char* kSelectToken = "SELECT token FROM token WHERE user_id = ? AND device_id = ?";
constexpr const char* kUpdateToken =
    "UPDATE token SET token = ?, create_time = ?, expire_time = ? "
    "WHERE user_id = ? AND device_id = ?";
constexpr const char* kInsertToken =
    "INSERT INTO token (token, user_id, device_id, create_time, expire_time) "
    "VALUES (?, ?, ?, ?, ?)";
constexpr const char* kSelectTokenOwner =
    "SELECT user.id, user.user_name, device.id, device.device_name, token.expire_time "
    "FROM token JOIN user ON user.id = token.user_id "
    "JOIN device ON device.id = token.device_id WHERE token.token = ?";
constexpr const char* kSelectUserIDByToken =
    "SELECT user_id FROM token WHERE user_id = ? AND token = ?";

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::size_t kLoginTokenLength = 32;

struct IDPassword {
  int64_t id = 0;
  std::string password;
};

// The id and stored password value of `name`; dbx::ErrNoRows for an absent name.
Result<IDPassword> getUserIDPassword(const common::Context&, dbx::Tx& tx, std::string_view name) {
  IDPassword r;
  if (Error e = tx.QueryRow(kSelectIDPassword, name).Scan(r.id, r.password)) return e;
  return r;
}

// The id of the device row of (user, device name); dbx::ErrNoRows when there is none.
Result<int64_t> selectDeviceID(dbx::Tx& tx, int64_t userID, std::string_view deviceName) {
  int64_t id = 0;
  if (Error e = tx.QueryRow(kSelectDeviceID, userID, deviceName).Scan(id)) return e;
  return id;
}

Result<int64_t> insertDeviceID(dbx::Tx& tx, int64_t userID, std::string_view deviceName) {
  auto res = tx.Exec(kInsertDevice, userID, deviceName);
  if (!res) return res.error();
  return res->lastInsertId;
}

Result<std::string> selectToken(dbx::Tx& tx, int64_t userID, int64_t deviceID) {
  std::string token;
  if (Error e = tx.QueryRow(kSelectToken, userID, deviceID).Scan(token)) return e;
  return token;
}

// One token row per (user, device): a present row gets the new token and times in UTC, a
// missing one is inserted with times in local time.
Error updateOrInsertToken(dbx::Tx& tx, int64_t userID, int64_t deviceID, const std::string& token,
                          common::Duration lifetime) {
  auto current = selectToken(tx, userID, deviceID);
  if (!current && !current.error().Is(dbx::ErrNoRows)) return current.error();
  const common::Time now = common::Time::Now();
  if (current) {
    const common::Time utc = now.UTC();
    return tx
        .Exec(kUpdateToken, token, common::FormatDBTime(utc),
              common::FormatDBTime(utc.Add(lifetime)), userID, deviceID)
        .error();
  }
  return tx
      .Exec(kInsertToken, token, userID, deviceID, common::FormatDBTime(now),
            common::FormatDBTime(now.Add(lifetime)))
      .error();
}

// Whether a stored expiry time has passed. A text that no database layout reads counts as
// passed: a token whose lifetime cannot be told does not resolve.
bool expired(const std::string& expireTime, const common::Time& now) {
  for (std::string_view layout : common::TimeFormatDBs) {
    auto t = common::ParseLayout(layout, expireTime);
    if (t) return !t->After(now);
  }
  return true;
}

}  // namespace

std::string NewLoginToken() {
  return common::RandomStringWithCharset(kLoginTokenLength, kHexDigits);
}

Result<LoginCredentials> GetUserLogin(std::string_view authorization) {
  constexpr std::string_view kBasic = "Basic ";
  if (!authorization.starts_with(kBasic)) return common::ErrNotImplementedFormat;
  std::vector<std::uint8_t> raw;
  if (Error e = json::detail::DecodeBase64(authorization.substr(kBasic.size()), raw)) return e;
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  const size_t first = text.find(':');
  if (first == std::string_view::npos) return common::ErrInvalidPasswd;
  const size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return common::ErrInvalidPasswd;
  LoginCredentials c;
  c.UserName = std::string(text.substr(0, first));
  c.Password = std::string(text.substr(first + 1, second - first - 1));
  c.DeviceName = std::string(text.substr(second + 1));
  return c;
}

Result<LoginResp> Login(const common::Context& ctx, dbx::Tx& tx, std::string_view userName,
                        std::string_view password, std::string_view deviceName,
                        common::Duration lifetime) {
  // 1. The new token.
  const std::string token = NewLoginToken();

  // 2. The user's id and stored password value. An unknown name answers like a wrong
  //    password, after the same time.
  auto stored = getUserIDPassword(ctx, tx, userName);
  if (!stored) {
    if (!stored.error().Is(dbx::ErrNoRows)) return stored.error();
    BurnPasswordCheck(password);
    return common::ErrInvalidPasswd;
  }

  // 3. The password; a matching plain stored value is replaced by its hash.
  switch (CheckPassword(stored->password, password)) {
    case PasswordMatch::kNo:
      return common::ErrInvalidPasswd;
    case PasswordMatch::kYes:
      break;
    case PasswordMatch::kYesUpgrade: {
      auto hash = HashPassword(password);
      if (!hash) return hash.error();
      if (Error e = tx.Exec(kUpdatePassword, *hash, stored->id).error()) return e;
      break;
    }
  }

  // 4. The device row, made at the first login under this name.
  auto deviceID = selectDeviceID(tx, stored->id, deviceName);
  if (!deviceID) {
    if (!deviceID.error().Is(dbx::ErrNoRows)) return deviceID.error();
    deviceID = insertDeviceID(tx, stored->id, deviceName);
    if (!deviceID) return deviceID.error();
  }

  // 5. The token of (user, device).
  if (Error e = updateOrInsertToken(tx, stored->id, *deviceID, token, lifetime)) return e;

  return LoginResp{token, stored->id};
}

Result<std::string> GetToken(const common::Context&, dbx::Tx& tx, int64_t userID,
                             std::string_view deviceName) {
  auto deviceID = selectDeviceID(tx, userID, deviceName);
  if (!deviceID) return deviceID.error();
  return selectToken(tx, userID, *deviceID);
}

Result<TokenOwner> ValidateTokenAll(const common::Context&, dbx::Tx& tx, std::string_view token) {
  auto rows = tx.Query(kSelectTokenOwner, token);
  if (!rows) {
    logger::Std().Warnf("prepare select token got error: %s\n", rows.error().Text());
    return rows.error();
  }
  if (!rows->Next()) {
    if (Error e = rows->Err()) return e;
    return dbx::ErrNoRows;
  }
  TokenOwner owner;
  std::string expireTime;
  if (Error e =
          rows->Scan(owner.UserID, owner.UserName, owner.DeviceID, owner.DeviceName, expireTime)) {
    return e;
  }
  if (expired(expireTime, common::Time::Now())) return dbx::ErrNoRows;
  return owner;
}

Result<std::string> ValidateAndRenewToken(const common::Context& ctx, dbx::Tx& tx, int64_t userID,
                                          std::string_view token, std::string_view deviceName) {
  int64_t id = 0;
  if (Error e = tx.QueryRow(kSelectUserIDByToken, userID, token).Scan(id)) return e;
  return GetToken(ctx, tx, userID, deviceName);
}

}  // namespace dirod::user
