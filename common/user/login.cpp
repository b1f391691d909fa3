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

// user_name is read back with the row so that Login can hand the stored name, not the typed one,
// on to the token's owner.
constexpr const char* kSelectIDPassword =
    "SELECT id, user_name, password FROM user WHERE user_name = ?";
constexpr const char* kSelectPasswordByID = "SELECT password FROM user WHERE id = ?";
constexpr const char* kUpdatePassword = "UPDATE user SET password = ? WHERE id = ?";
constexpr const char* kSelectDeviceID =
    "SELECT id FROM device WHERE user_id = ? AND device_name = ?";
constexpr const char* kInsertDevice = "INSERT INTO device (user_id, device_name) VALUES (?, ?)";
constexpr const char* kSelectToken = "SELECT token FROM token WHERE user_id = ? AND device_id = ?";
// Matches on both the user and the token, so a token presented with another user's ID finds no
// row.
constexpr const char* kSelectUserIDByToken =
    "SELECT user_id FROM token WHERE user_id = ? AND token = ?";

constexpr std::string_view kHexDigits = "0123456789abcdef";
// 32 hexadecimal digits of 4 bits each make 128 bits per token.
constexpr std::size_t kLoginTokenLength = 32;

// The id of the device row of (user, device name); dbx::ErrNoRows when there is none.
Result<int64_t> selectDeviceID(dbx::Tx& tx, int64_t userID, std::string_view deviceName) {
  int64_t id = 0;
  if (Error e = tx.QueryRow(kSelectDeviceID, userID, deviceName).Scan(id); e.Failed()) return e;
  return id;
}

// Meant to follow a selectDeviceID that found nothing in the same transaction; it does not look
// for an existing row itself.
Result<int64_t> insertDeviceID(dbx::Tx& tx, int64_t userID, std::string_view deviceName) {
  auto res = tx.Exec(kInsertDevice, userID, deviceName);
  if (!res) return res.error();
  return res->lastInsertId;
}

// A device without a token row comes back as the Scan failure, not as an empty token.
Result<std::string> selectToken(dbx::Tx& tx, int64_t userID, int64_t deviceID) {
  std::string token;
  if (Error e = tx.QueryRow(kSelectToken, userID, deviceID).Scan(token); e.Failed()) return e;
  return token;
}

}  // namespace

std::string NewLoginToken() {
  return common::RandomStringWithCharset(kLoginTokenLength, kHexDigits);
}

// Decodes "Basic " plus base64 of name:password:device. Only the first two colons separate, so the
// device name may hold further ones: "u7:pw:phone:2" gives u7, pw and "phone:2". The prefix is
// matched exactly, case included, and a text with fewer than two colons is ErrInvalidPasswd.
Result<LoginCredentials> GetUserLogin(std::string_view authorization) {
  constexpr std::string_view kBasic = "Basic ";
  if (!authorization.starts_with(kBasic)) return common::ErrNotImplementedFormat;
  std::vector<std::uint8_t> raw;
  if (Error e = json::DecodeBase64(authorization.substr(kBasic.size()), raw); e.Failed()) return e;
  // A view into `raw`, without a copy; the fields are copied out as strings before `raw` goes
  // away.
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  const size_t first = text.find(':');
  if (first == std::string_view::npos) return common::ErrInvalidPasswd;
  const size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return common::ErrInvalidPasswd;
  LoginCredentials c;
  c.UserName = std::string(text.substr(0, first));
  // For "u7:pw:phone" the colons are at 2 and 5, so the password starts at 3 and is 5 - 2 - 1 = 2
  // long.
  c.Password = std::string(text.substr(first + 1, second - first - 1));
  c.DeviceName = std::string(text.substr(second + 1));
  return c;
}

// An unknown name is an empty optional, not an error, so that Login can tell it from a database
// failure.
Result<std::optional<StoredPassword>> ReadStoredPassword(dbx::Tx& tx, std::string_view name) {
  StoredPassword p;
  Error e = tx.QueryRow(kSelectIDPassword, name).Scan(p.userID, p.userName, p.value);
  if (e.Is(dbx::ErrNoRows)) return std::optional<StoredPassword>();
  if (e.Failed()) return e;
  return std::optional<StoredPassword>(std::move(p));
}

// Runs in the caller's transaction, so a new device row and its token are committed or dropped
// together. A later login under the same device name reuses the row and its ID.
Result<std::string> IssueToken(dbx::Tx& tx, auth::TokenWrites& tokens, int64_t userID,
                               std::string_view userName, std::string_view deviceName,
                               common::Duration lifetime) {
  // The device row, made at the first login under this name.
  auto deviceID = selectDeviceID(tx, userID, deviceName);
  if (!deviceID) {
    // Only a missing row leads to an insert; another database failure must not be taken for a new
    // device.
    if (!deviceID.error().Is(dbx::ErrNoRows)) return deviceID.error();
    deviceID = insertDeviceID(tx, userID, deviceName);
    if (!deviceID) return deviceID.error();
  }
  std::string token = NewLoginToken();
  const auth::TokenOwner owner{userID, std::string(userName), *deviceID, std::string(deviceName)};
  if (Error e = tokens.Store(tx, owner, token, lifetime); e.Failed()) return e;
  return token;
}

// Works in three steps so that the password check and any new hash hold no transaction open. The
// price is a gap between reading the stored value and writing the token, which the third step
// closes by comparing the value again.
Result<LoginResp> Login(const common::Context& ctx, dbx::DB& db, auth::TokenTable& tokens,
                        std::string_view userName, std::string_view password,
                        std::string_view deviceName, common::Duration lifetime,
                        const LoginLimits& limits) {
  // 1. The stored value, in a step of its own.
  std::optional<StoredPassword> stored;
  Error err = db.InQuery(ctx, [&](const common::Context& c, dbx::Tx& tx) -> Error {
    auto res = ReadStoredPassword(tx, userName);
    if (!res) return res.error();
    stored = std::move(*res);
    return {};
  });
  if (err.Failed()) return err;

  // 2. The password check, outside any step, one of at most so many of the client's address.
  std::optional<std::string> newHash;
  {
    // The slot lives to the end of this block, so it covers the check and the rehash but not the
    // token write. Without `limits.slots` the checks are not bounded.
    const auth::AddressSlots::Slot slot = limits.slots != nullptr
                                              ? limits.slots->Acquire(ctx, limits.address)
                                              : auth::AddressSlots::Slot();
    // No slot was granted: the context's own error is given when it has ended, ErrCanceled
    // otherwise.
    if (limits.slots != nullptr && !slot)
      return ctx.Err().Failed() ? ctx.Err() : common::ErrCanceled;
    if (!stored) {
      BurnPasswordCheck(password);  // an unknown name answers like a wrong password
      return common::ErrInvalidPasswd;
    }
    switch (CheckPassword(stored->value, password)) {
      case PasswordMatch::kNo:
        return common::ErrInvalidPasswd;
      case PasswordMatch::kYes:
        break;
      // The password matched, but its stored value is to be replaced. The new hash is made here
      // and only written in step 3; a failure to hash fails the login.
      case PasswordMatch::kYesUpgrade: {
        auto hash = HashPassword(password);
        if (!hash) return hash.error();
        newHash = std::move(*hash);
        break;
      }
    }
  }

  // 3. The token, only while the stored value is still the one checked.
  LoginResp resp;
  err = tokens.Write(
      ctx, db, [&](const common::Context& c, dbx::Tx& tx, auth::TokenWrites& writes) -> Error {
        std::string now;
        // Read by ID inside the write step: a user deleted or a password changed since step 1 gets
        // ErrInvalidPasswd and no token.
        Error e = tx.QueryRow(kSelectPasswordByID, stored->userID).Scan(now);
        if (e.Is(dbx::ErrNoRows) || (e.IsNone() && now != stored->value))
          return common::ErrInvalidPasswd;
        if (e.Failed()) return e;
        if (newHash) {
          // The upgrade shares the token's transaction, so a failure in either leaves the old
          // value in place. `*newHash` is passed without being moved, so it is still there if the
          // step runs again.
          if (Error ue = tx.Exec(kUpdatePassword, *newHash, stored->userID).error(); ue.Failed())
            return ue;
        }
        auto token = IssueToken(tx, writes, stored->userID, stored->userName, deviceName, lifetime);
        if (!token) return token.error();
        resp = LoginResp{std::move(*token), stored->userID};
        return {};
      });
  if (err.Failed()) return err;
  return resp;
}

// Only reads: an unknown device is not created, and its lookup error is returned as it is.
Result<std::string> GetToken(dbx::Tx& tx, int64_t userID, std::string_view deviceName) {
  auto deviceID = selectDeviceID(tx, userID, deviceName);
  if (!deviceID) return deviceID.error();
  return selectToken(tx, userID, *deviceID);
}

// First requires a row with this user and token, whatever its device, then gives the token stored
// for `deviceName`, which can differ from the one passed in. The scanned `id` serves only to prove
// that the row exists.
Result<std::string> ValidateAndRenewToken(dbx::Tx& tx, int64_t userID, std::string_view token,
                                          std::string_view deviceName) {
  int64_t id = 0;
  if (Error e = tx.QueryRow(kSelectUserIDByToken, userID, token).Scan(id); e.Failed()) return e;
  return GetToken(tx, userID, deviceName);
}

}  // namespace dirod::user
