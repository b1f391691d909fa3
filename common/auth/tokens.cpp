/*
 * Keeps login tokens in memory in step with the database, so that Resolve needs no query. Write
 * runs a step in a transaction with a TokenWrites: tokens the step replaces or deletes leave the
 * memory once their statement succeeds, new ones enter only after the transaction succeeded, and a
 * failure puts the removed ones back. writeMu_ is held through a whole load or write and is taken
 * before mu_, which guards the two maps just while they are read or changed, so lookups continue
 * during database work.
 */
#include "common/auth/tokens.h"

#include <utility>

namespace dirod::auth {

using common::Error;

namespace {

constexpr const char* kSelectAll =
    "SELECT token.token, user.id, user.user_name, device.id, device.device_name, "
    "token.expire_time FROM token JOIN user ON user.id = token.user_id "
    "JOIN device ON device.id = token.device_id";
constexpr const char* kSelectPairToken =
    "SELECT token FROM token WHERE user_id = ? AND device_id = ?";
constexpr const char* kUpdateToken =
    "UPDATE token SET token = ?, create_time = ?, expire_time = ? "
    "WHERE user_id = ? AND device_id = ?";
constexpr const char* kInsertToken =
    "INSERT INTO token (token, user_id, device_id, create_time, expire_time) "
    "VALUES (?, ?, ?, ?, ?)";
constexpr const char* kDeleteUserTokens = "DELETE FROM token WHERE user_id = ?";
constexpr const char* kDeleteAllTokens = "delete from token";

// A stored expiry time; none when no database layout reads it (such a token never resolves).
std::optional<common::Time> parseExpiry(const std::string& text) {
  for (std::string_view layout : common::TimeFormatDBs) {
    if (auto t = common::ParseLayout(layout, text)) return *t;
  }
  return std::nullopt;
}

}  // namespace

// ---- TokenWrites --------------------------------------------------------------------------------

void TokenWrites::takeOut(std::optional<int64_t> userID, std::optional<int64_t> deviceID) {
  common::WriterLock lock(table_.mu_);
  // Tokens are collected first because eraseLocked changes the set and the map these loops walk.
  std::vector<std::string> gone;
  if (userID) {
    auto u = table_.byUser_.find(*userID);
    if (u == table_.byUser_.end()) return;
    for (const std::string& token : u->second) {
      const auto& entry = table_.byToken_.at(token);
      if (!deviceID || entry.owner.deviceID == *deviceID) gone.push_back(token);
    }
  } else {
    for (const auto& [token, entry] : table_.byToken_) gone.push_back(token);
  }
  for (const std::string& token : gone) {
    // The entry is copied before it is erased, so that undo can restore it with its owner and
    // expiry.
    takenOut_.emplace_back(token, table_.byToken_.at(token));
    table_.eraseLocked(token);
  }
}

// Runs before each attempt of the step as well as after a failure; on the first attempt both lists
// are empty and nothing changes.
void TokenWrites::undo() {
  common::WriterLock lock(table_.mu_);
  for (auto& [token, entry] : takenOut_) table_.insertLocked(token, std::move(entry));
  takenOut_.clear();
  added_.clear();
}

void TokenWrites::apply() {
  common::WriterLock lock(table_.mu_);
  for (auto& [token, entry] : added_) table_.insertLocked(token, std::move(entry));
  added_.clear();
  // Dropping the saved entries makes the removals final.
  takenOut_.clear();
}

Error TokenWrites::Store(dbx::Tx& tx, const TokenOwner& owner, const std::string& token,
                         common::Duration lifetime) {
  std::string current;
  Error e = tx.QueryRow(kSelectPairToken, owner.userID, owner.deviceID).Scan(current);
  // ErrNoRows is an expected answer here: the pair has no token yet, so a row is inserted instead
  // of updated.
  if (e.Failed() && !e.Is(dbx::ErrNoRows)) return e;
  const bool update = e.IsNone();
  const common::Time now = common::Time::Now();
  const common::Time created = update ? now.UTC() : now;
  const common::Time expires = created.Add(lifetime);
  if (update) {
    e = tx.Exec(kUpdateToken, token, common::FormatDBTime(created), common::FormatDBTime(expires),
                owner.userID, owner.deviceID)
            .error();
  } else {
    e = tx.Exec(kInsertToken, token, owner.userID, owner.deviceID, common::FormatDBTime(created),
                common::FormatDBTime(expires))
            .error();
  }
  if (e.Failed()) return e;
  // The pair's old tokens go now; the new one comes with the commit. An update touches every
  // row of the pair, so every token the pair had is taken out.
  takeOut(owner.userID, owner.deviceID);
  // A token stored earlier in the same step for this pair is only in added_, where takeOut cannot
  // find it; left there, apply would make both tokens valid.
  std::erase_if(added_, [&](const auto& a) {
    return a.second.owner.userID == owner.userID && a.second.owner.deviceID == owner.deviceID;
  });
  added_.emplace_back(token, detail::TokenEntry{owner, expires});
  return {};
}

Error TokenWrites::DeleteUser(dbx::Tx& tx, int64_t userID) {
  // The statement runs first, so when it fails the memory has not been touched.
  if (Error e = tx.Exec(kDeleteUserTokens, userID).error(); e.Failed()) return e;
  takeOut(userID, std::nullopt);
  // A token this step stored for the user goes with the others.
  std::erase_if(added_, [&](const auto& a) { return a.second.owner.userID == userID; });
  return {};
}

Error TokenWrites::DeleteAll(dbx::Tx& tx) {
  if (Error e = tx.Exec(kDeleteAllTokens).error(); e.Failed()) return e;
  takeOut(std::nullopt, std::nullopt);
  added_.clear();
  return {};
}

// ---- TokenTable ---------------------------------------------------------------------------------

TokenTable::TokenTable(Clock now)
    : now_(now ? std::move(now) : Clock([] { return common::Time::Now(); })) {}

// The caller holds mu_ for writing. The user index is filled first because the next line moves the
// entry away.
void TokenTable::insertLocked(const std::string& token, Entry entry) {
  byUser_[entry.owner.userID].insert(token);
  byToken_.insert_or_assign(token, std::move(entry));
}

void TokenTable::eraseLocked(const std::string& token) {
  auto it = byToken_.find(token);
  if (it == byToken_.end()) return;
  auto u = byUser_.find(it->second.owner.userID);
  if (u != byUser_.end()) {
    u->second.erase(token);
    if (u->second.empty()) byUser_.erase(u);
  }
  // Erased last, since the owner's id above is read through this iterator.
  byToken_.erase(it);
}

Error TokenTable::Load(const common::Context& ctx, dbx::DB& db) {
  common::MutexLock writer(writeMu_);
  return loadHeld(ctx, db);
}

// Keeps loads and writes out for as long as swap runs. Inside it, reload must be used rather than
// Load, which would try to take writeMu_ a second time.
Error TokenTable::HoldWrites(const std::function<Error(const Reload& reload)>& swap) {
  common::MutexLock writer(writeMu_);
  return swap([this](const common::Context& ctx, dbx::DB& db) NO_THREAD_SAFETY_ANALYSIS {
    return loadHeld(ctx, db);  // called inside swap, with writeMu_ held above
  });
}

Error TokenTable::loadHeld(const common::Context& ctx, dbx::DB& db) {
  std::unordered_map<std::string, Entry> loaded;
  const common::Time now = now_();
  Error err = db.InQuery(ctx, [&](const common::Context&, dbx::Tx& tx) -> Error {
    // The query body may run again, and rows from an earlier attempt must not remain.
    loaded.clear();
    auto rows = tx.Query(kSelectAll);
    if (!rows) return rows.error();
    while (rows->Next()) {
      std::string token;
      std::string expireText;
      Entry e;
      if (Error se = rows->Scan(token, e.owner.userID, e.owner.userName, e.owner.deviceID,
                                e.owner.deviceName, expireText);
          se.Failed()) {
        return se;
      }
      auto expires = parseExpiry(expireText);
      // A token expiring exactly at now is already left out, as is one with an unreadable expiry
      // or an empty text.
      if (!expires || !expires->After(now) || token.empty()) continue;
      e.expires = *expires;
      loaded.emplace(std::move(token), std::move(e));  // the first row of a token counts
    }
    // The loop also ends when reading fails; returning this error keeps a partial result from
    // replacing the table.
    return rows->Err();
  });
  if (err.Failed()) return err;
  // Taken only once the rows are complete: a failed load leaves the old table in use, and lookups
  // see either the old content or the new, never a mixture.
  common::WriterLock lock(mu_);
  byToken_.clear();
  byUser_.clear();
  for (auto& [token, entry] : loaded) insertLocked(token, std::move(entry));
  return {};
}

std::optional<TokenOwner> TokenTable::Resolve(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  const common::Time now = now_();
  common::ReaderLock lock(mu_);
  auto it = byToken_.find(token);
  // Expiry is checked on each lookup because an entry that runs out stays in the map until a write
  // or load removes it.
  if (it == byToken_.end() || !it->second.expires.After(now)) return std::nullopt;
  return it->second.owner;
}

Error TokenTable::Write(const common::Context& ctx, dbx::DB& db, const WriteStep& step) {
  common::MutexLock writer(writeMu_);
  TokenWrites writes(*this);
  Error err = db.InQuery(ctx, [&](const common::Context& c, dbx::Tx& tx) {
    writes.undo();  // a run again starts from the memory as it was
    return step(c, tx, writes);
  });
  if (err.Failed()) {
    writes.undo();
    return err;
  }
  // Still under writeMu_, so no other write or load can come between the transaction's success and
  // this change of the memory.
  writes.apply();
  return {};
}

// Counts expired tokens that are still in the map too.
size_t TokenTable::Size() const {
  common::ReaderLock lock(mu_);
  return byToken_.size();
}

}  // namespace dirod::auth
