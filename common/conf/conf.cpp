/*
 * Reads and writes text settings through the caller's transaction and builds the server id and the
 * start-up switches on top of them. Reads go through GetConfValue, whose no-rows error is how the
 * callers tell a missing key from a failed read. The server id is read first and generated only
 * when absent, then stored in the same transaction.
 */
#include "common/conf/conf.h"

#include <openssl/rand.h>

#include "common/logger/logger.h"
#include "common/strings.h"

namespace dirod::conf {

using common::Error;
using common::Result;

namespace {
constexpr const char* kSelectValue = "select value from conf where key = ?";
constexpr const char* kInsertValue = "insert into conf (key, value) values (?, ?)";
constexpr const char* kUpdateValue = "update conf set value = ? where key = ?";
constexpr const char* kDeleteValue = "delete from conf where key = ?";

bool isNoRows(const Error& e) { return e.Is(dbx::ErrNoRows); }
}  // namespace

std::string UserConfKey(int64_t userID, int64_t deviceID) {
  return fmt::format("user-{}-{}", userID, deviceID);
}

Result<std::string> GetConfValue(dbx::Tx& tx, const std::string& key) {
  std::string value;
  if (Error e = tx.QueryRow(kSelectValue, key).Scan(value); e.Failed()) return e;
  return value;
}

Error SetConfValue(dbx::Tx& tx, const std::string& key, const std::string& value) {
  auto current = GetConfValue(tx, key);
  if (!current) {
    // Only a missing key may lead to the insert: after any other read failure a row may exist, and
    // inserting would duplicate it.
    if (!isNoRows(current.error())) return current.error();
    return tx.Exec(kInsertValue, key, value).error();
  }
  if (*current == value) return {};
  return tx.Exec(kUpdateValue, value, key).error();
}

Error RemoveConfValue(dbx::Tx& tx, const std::string& key) {
  return tx.Exec(kDeleteValue, key).error();
}

Result<std::string> NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Error::New("random source failed making a uuid");
  // For example 0xab becomes 0x4b, so the third group starts with "4"; below, 0xff becomes 0xbf,
  // and the fourth group starts with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

Result<std::string> LoadServerID(dbx::Tx& tx) {
  auto stored = GetConfValue(tx, kKeyUUID);
  if (stored) return stored;
  // Going on after another read failure could replace a stored id, since SetConfValue updates a
  // key it finds.
  if (!isNoRows(stored.error())) return stored.error();
  auto id = NewUUID();
  if (!id) return id.error();
  if (Error e = SetConfValue(tx, kKeyUUID, *id); e.Failed()) return e;
  return id;
}

Result<std::string> GetOrCreateServerID(const common::Context& ctx, dbx::DB& db) {
  std::string id;
  Error e = db.InQuery(ctx, [&](const common::Context& c, dbx::Tx& tx) -> Error {
    auto r = LoadServerID(tx);
    if (!r) return r.error();
    // InQuery may run this step again when the database is locked; a later attempt overwrites the
    // id, which is returned only after a commit.
    id = std::move(*r);
    return {};
  });
  if (e.Failed()) return e;
  return id;
}

// Read errors are not passed on, so the calling step can continue and commit.
Switches ReadSwitches(dbx::Tx& tx, bool cloudHostConfigured) {
  Switches s;
  auto helper = GetConfValue(tx, kKeyCloudIPHelper);
  if (helper && *helper == "0") {
    s.useCloudIPHelper = false;
  } else if (cloudHostConfigured) {
    s.useCloudIPHelper = true;
  }
  if (auto layout = GetConfValue(tx, kKeyWebdavLayout)) {
    const std::string& text = *layout;
    int v = 0;
    if (auto n = common::Atoi(text, 32)) {
      v = static_cast<int>(*n);
    } else {
      logger::Std().Warnf("invalid webdav directory layout: %s", text);
    }
    s.webdavDirLayout = v;
  }
  return s;
}

}  // namespace dirod::conf
