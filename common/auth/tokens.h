// The login tokens in memory: the one place that reads and writes the `token` table.
//
// What it owns. A TokenTable holds every resolvable row of the `token` table (joined with its
// user and device, as the database would resolve it) with its expiry time. It is loaded once at
// start-up (Load; again after a database restore) and afterwards kept exact by the writes that
// change the table: every change of `token` rows runs through Write, whose step gets a
// TokenWrites that does the SQL and changes the memory in the same step.
//
// What a caller may rely on.
//  - Resolve never touches the database. A token resolves when its row, its user and its
//    device existed at the last Load or were written through TokenWrites since, and its expiry
//    time lies in the future; nothing else ever resolves (the empty text never does).
//  - A token that a step deletes or replaces stops resolving while that step is still open
//    (before its commit); if the step then fails and rolls back, the token resolves again. A
//    token that a step stores resolves once the step has committed, before Write returns, so
//    a client that got it in a reply can use it at once. The memory therefore never holds a
//    row that the database does not hold, and a committed new row is in memory before anyone
//    hears of it.
//  - Writes are applied in the order of their commits: Write holds the table's writer lock
//    for the whole step and its apply, so two token writes never interleave.
//
// Code that changes the `token` table without Write (a factory reset, a cast receiver's token
// renewal, a restore) breaks these promises; each such writer calls TokenWrites::DeleteAll,
// TokenWrites::Store, or Load after it swapped the database file.
//
// Thread safety. Resolve, Size: any thread, any number at once (a shared lock, held for one
// lookup). Write, Load: any thread; they wait for each other. Write's step runs inside the
// database step and must not call Write or Load (it would wait for itself), nor InQuery.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/auth/identity.h"
#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/timefmt.h"

namespace dirod::auth {

class TokenTable;

namespace detail {
struct TokenEntry {
  TokenOwner owner;
  common::Time expires;
};
}  // namespace detail

// The token writes of one database step; made by TokenTable::Write and valid only inside its
// step. Each function runs its SQL in `tx` and changes the memory as described above; a
// failure is returned unchanged (the step should return it, so that it rolls back).
class TokenWrites {
 public:
  TokenWrites(const TokenWrites&) = delete;
  TokenWrites& operator=(const TokenWrites&) = delete;

  // A login or a renewal: the token of (owner.userID, owner.deviceID) becomes `token`,
  // created now and expiring `lifetime` later. A pair that has a row gets one update with
  // both times in UTC; a pair without one gets an insert with both times in local time. The
  // pair's previous token stops resolving.
  common::Error Store(dbx::Tx& tx, const TokenOwner& owner, const std::string& token,
                      common::Duration lifetime);
  // A password change or a user deletion: every token of `userID` goes.
  common::Error DeleteUser(dbx::Tx& tx, int64_t userID);
  // A factory reset: every token goes.
  common::Error DeleteAll(dbx::Tx& tx);

 private:
  friend class TokenTable;
  explicit TokenWrites(TokenTable& table) : table_(table) {}

  // Takes out of memory the tokens of `userID` (every token when none), only those of
  // `deviceID` when one is given, remembering them for undo().
  void takeOut(std::optional<int64_t> userID, std::optional<int64_t> deviceID);
  // Puts back what this step took out and forgets what it would have added.
  void undo();
  // After the commit: adds the stored tokens.
  void apply();

  TokenTable& table_;
  std::vector<std::pair<std::string, detail::TokenEntry>> takenOut_;
  std::vector<std::pair<std::string, detail::TokenEntry>> added_;
};

class TokenTable {
 public:
  // `now` is the clock of the expiry test (tests give their own).
  using Clock = std::function<common::Time()>;
  explicit TokenTable(Clock now = nullptr);
  TokenTable(const TokenTable&) = delete;
  TokenTable& operator=(const TokenTable&) = delete;

  // Replaces the memory by the resolvable rows of `db` (token joined with user and device;
  // of rows sharing one token text the first counts; a row whose expiry time is past or
  // cannot be read is left out). Fails with the database's error and leaves the memory
  // unchanged.
  common::Error Load(const common::Context& ctx, dbx::DB& db);

  // For a database file swap (a restore): runs `swap` with no token write running and none
  // starting until it returns; `swap` gets `reload`, which does what Load does (call it once
  // the new file is open). Lock order: the table's writes come before the database.
  using Reload = std::function<common::Error(const common::Context&, dbx::DB&)>;
  common::Error HoldWrites(const std::function<common::Error(const Reload& reload)>& swap);

  // The owner of `token`, when it resolves (see the top of this file).
  std::optional<TokenOwner> Resolve(std::string_view token) const;

  // The step of a token write.
  using WriteStep = std::function<common::Error(const common::Context&, dbx::Tx&, TokenWrites&)>;
  // Runs `step` as one database step of `db` (db.InQuery) with the table's writes; see above
  // for what the memory shows during and after it. The step may be run more than once (the
  // database retries a busy step); each run starts from the memory as it was before the first.
  // The outcome is InQuery's.
  common::Error Write(const common::Context& ctx, dbx::DB& db, const WriteStep& step);

  // Tokens held in memory (expired ones included until they are replaced or deleted).
  size_t Size() const;

 private:
  friend class TokenWrites;
  using Entry = detail::TokenEntry;
  // Lookups by string_view without a copy of the token.
  struct TokenHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // Load with writeMu_ held.
  common::Error loadHeld(const common::Context& ctx, dbx::DB& db) REQUIRES(writeMu_);
  // Both under mu_ held exclusively.
  void insertLocked(const std::string& token, Entry entry) REQUIRES(mu_);
  void eraseLocked(const std::string& token) REQUIRES(mu_);

  const Clock now_;
  common::Mutex writeMu_ ACQUIRED_BEFORE(mu_);  // held by Write and Load from start to end: one
                                                // writer at a time
  // Writers first: token checks of every request overlap without end under load, and a
  // login or a password change must still get in.
  mutable common::SharedMutex mu_{common::SharedMutex::kWritersFirst};
  std::unordered_map<std::string, Entry, TokenHash, std::equal_to<>> byToken_ GUARDED_BY(mu_);
  std::map<int64_t, std::set<std::string>> byUser_ GUARDED_BY(mu_);  // user id -> its tokens
};

}  // namespace dirod::auth
