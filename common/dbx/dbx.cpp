#include "common/dbx/dbx.h"

#include <sqlite3.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/dbx/trace.h"
#include "common/logger/logger.h"
#include "common/strings.h"

namespace dirod::dbx {

using common::Error;
using common::Result;

const Error ErrNoRows = Error::New("sql: no rows in result set");
const Error ErrConstraint = Error::New("constraint failed");
const Error ErrNestedStep =
    Error::New("dbx: InQuery called from inside a step of the same database");
const Error ErrWriteInRead = Error::New("a read step may not change the database");

namespace {

const Error errClosed = Error::New("sql: database is closed");

constexpr auto kStepDeadline = std::chrono::minutes(5);
constexpr auto kRetryWait = std::chrono::seconds(1);
// Statement texts are cached per connection; texts beyond this many are prepared for one use.
constexpr size_t kMaxCachedStatements = 512;
// WAL frames (pages) after which a commit of the daemon's writer checkpoints: SQLite's default.
constexpr int kCheckpointFrames = 1000;

// The DB whose step runs on this thread, if any.
thread_local const DB* tStepOf = nullptr;

bool isBlank(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

// SQLite's text of the connection's last failure, with the system error appended as
// database/sql's driver does ("unable to open database file: no such file or directory").
Error connError(sqlite3* db, int rc) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (text.empty()) text = sqlite3_errstr(rc);
  const int sys = db != nullptr ? sqlite3_system_errno(db) : 0;
  if (sys != 0 && (rc & 0xff) != SQLITE_CONSTRAINT) {
    text += ": " + common::ErrnoText(sys);
  }
  if ((rc & 0xff) == SQLITE_CONSTRAINT) return Error::Tagged(ErrConstraint, std::move(text));
  return Error::New(std::move(text));
}

// Binds args[i] to parameter i + 1; SQLite copies the values when `transient`.
int bindAll(sqlite3_stmt* st, std::span<const Arg> args, bool transient) {
  const auto lifetime = transient ? SQLITE_TRANSIENT : SQLITE_STATIC;
  int rc = SQLITE_OK;
  for (size_t i = 0; i < args.size() && rc == SQLITE_OK; ++i) {
    const Arg& a = args[i];
    const int n = static_cast<int>(i) + 1;
    switch (a.kind()) {
      case Arg::Kind::Null:
        rc = sqlite3_bind_null(st, n);
        break;
      case Arg::Kind::Int:
        rc = sqlite3_bind_int64(st, n, a.Int());
        break;
      case Arg::Kind::Real:
        rc = sqlite3_bind_double(st, n, a.Real());
        break;
      case Arg::Kind::Text:
        rc = sqlite3_bind_text64(st, n, a.Bytes().data(), a.Bytes().size(), lifetime, SQLITE_UTF8);
        break;
      case Arg::Kind::Blob:
        // A zero-length blob is still a blob, not NULL.
        rc = a.Bytes().empty()
                 ? sqlite3_bind_zeroblob(st, n, 0)
                 : sqlite3_bind_blob64(st, n, a.Bytes().data(), a.Bytes().size(), lifetime);
        break;
    }
  }
  return rc;
}

// The busy wait of the writer's checkpoint: steps of 50 us rather than the busy timeout's (1 ms
// and more), as the readers it waits for are done within microseconds; it gives up after the
// same 5000 ms.
constexpr auto kCheckpointPoll = std::chrono::microseconds(50);
constexpr int kBusyTimeoutMs = 5000;

int checkpointBusyWait(void*, int count) {
  if (count * kCheckpointPoll >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
  std::this_thread::sleep_for(kCheckpointPoll);
  return 1;
}

// The writer's checkpoint after a commit that left at least kCheckpointFrames frames in the
// WAL. SQLite's own automatic checkpoint (PASSIVE) never waits for a reader: under a steady read
// load some reader always still uses the WAL, the WAL is never started over, and from then on
// every commit runs a checkpoint with its syncs. RESTART waits for the readers that still use
// the WAL, which are short steps, so that the next commit starts the WAL over. A checkpoint
// that fails changes nothing of the commit and is tried again at the next one.
int checkpointAfterCommit(void*, sqlite3* db, const char* name, int frames) {
  if (frames >= kCheckpointFrames) {
    sqlite3_busy_handler(db, &checkpointBusyWait, nullptr);
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);  // "PRAGMA busy_timeout = 5000;" again
  }
  return SQLITE_OK;
}

}  // namespace

bool InStep() { return tStepOf != nullptr; }

namespace {
// The DB whose ReplaceFile runs on this thread: its own steps pass the gate.
thread_local const dirod::dbx::DB* tReplacing = nullptr;
}  // namespace

// ---- connections ----------------------------------------------------------------------------

namespace internal {

// One SQLite connection of a DB with what belongs to it alone. The writer is used under the
// DB's mu_, a reader by the one step it is lent to.
struct Conn {
  struct CachedStmt {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  Conn(DB* owner, sqlite3* db, bool reader) : owner(owner), db(db), reader(reader) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { (void)Close(); }

  // BEGIN, COMMIT or ROLLBACK through its kept statement; *rc gets SQLite's result.
  Error runFixed(sqlite3_stmt*& st, const char* sql, int* rc);
  // Rolls back the open transaction, if SQLite has not ended it already.
  Error rollback();
  // Locked or busy: the text says "database is locked", or the error is one of SQLite's own
  // values of this attempt (not wrapped) with the primary code SQLITE_BUSY or SQLITE_LOCKED.
  bool isDBLocked(const Error& err) const;
  // Reports a failed statement to the trace.
  void traceFailure(sqlite3_stmt* st, int rc);
  // sqlite3_exec of `sql`.
  Error exec(const char* sql);
  // The text of the first column of the first row of `sql` (a PRAGMA that answers).
  Result<std::string> pragmaText(const char* sql);
  // Finalizes the statements and closes the connection (db is null afterwards).
  Error Close();

  DB* const owner;
  sqlite3* db;
  const bool reader;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollbackStmt = nullptr;
  std::unordered_map<std::string, CachedStmt, Hash, std::equal_to<>> cache;
  // SQLite's own error values of the running attempt, with their primary codes.
  std::vector<std::pair<Error, int>> sqliteErrors;
};

}  // namespace internal

// ---- arguments and columns ------------------------------------------------------------------

Arg::Arg(const Value& v) {
  switch (v.index()) {
    case 0:
      break;
    case 1:
      kind_ = Kind::Int;
      i_ = std::get<1>(v);
      break;
    case 2:
      kind_ = Kind::Real;
      d_ = std::get<2>(v);
      break;
    case 3:
      kind_ = Kind::Text;
      s_ = std::get<3>(v);
      break;
    default: {
      const auto& b = std::get<4>(v).bytes;
      kind_ = Kind::Blob;
      s_ = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    }
  }
}

namespace internal {

namespace {

std::string_view columnText(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p == nullptr ? std::string_view() : std::string_view(p, sqlite3_column_bytes(s, i));
}

const char* goTypeName(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "int64";
    case SQLITE_FLOAT:
      return "float64";
    case SQLITE_BLOB:
      return "[]uint8";
    default:
      return "string";
  }
}

Error parseInt(sqlite3_stmt* s, int i, const char* target, int64_t& out) {
  const int type = sqlite3_column_type(s, i);
  if (type == SQLITE_INTEGER) {
    out = sqlite3_column_int64(s, i);
    return {};
  }
  if (type == SQLITE_NULL) {
    return common::Errorf("converting NULL to %s is unsupported", target);
  }
  std::string text;
  if (type == SQLITE_FLOAT) {
    const double d = sqlite3_column_double(s, i);
    text = fmt::format("{}", d);
  } else {
    text = std::string(columnText(s, i));
  }
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE ||
      std::isspace(static_cast<unsigned char>(text[0]))) {
    return common::Errorf("converting driver.Value type %s (\"%s\") to a %s: invalid syntax",
                          goTypeName(type), text, target);
  }
  out = v;
  return {};
}

}  // namespace

bool ColumnIsNull(sqlite3_stmt* s, int i) { return sqlite3_column_type(s, i) == SQLITE_NULL; }
int ColumnCount(sqlite3_stmt* s) { return sqlite3_column_count(s); }

Error ReadColumn(sqlite3_stmt* s, int i, int64_t& out) { return parseInt(s, i, "int64", out); }

Error ReadColumn(sqlite3_stmt* s, int i, int& out) {
  int64_t v = 0;
  if (auto e = parseInt(s, i, "int", v); e.Failed()) return e;
  out = static_cast<int>(v);
  return {};
}

Error ReadColumn(sqlite3_stmt* s, int i, uint32_t& out) {
  int64_t v = 0;
  if (auto e = parseInt(s, i, "uint32", v); e.Failed()) return e;
  if (v < 0 || v > UINT32_MAX)
    return common::Errorf("converting %d to a uint32: value out of range", v);
  out = static_cast<uint32_t>(v);
  return {};
}

Error ReadColumn(sqlite3_stmt* s, int i, bool& out) {
  int64_t v = 0;
  if (auto e = parseInt(s, i, "bool", v); e.Failed()) return e;
  out = v != 0;
  return {};
}

Error ReadColumn(sqlite3_stmt* s, int i, double& out) {
  const int type = sqlite3_column_type(s, i);
  if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
    out = sqlite3_column_double(s, i);
    return {};
  }
  if (type == SQLITE_NULL) return Error::New("converting NULL to float64 is unsupported");
  const std::string text(columnText(s, i));
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) {
    return common::Errorf("converting driver.Value type %s (\"%s\") to a float64: invalid syntax",
                          goTypeName(type), text);
  }
  out = v;
  return {};
}

Error ReadColumn(sqlite3_stmt* s, int i, float& out) {
  double d = 0;
  if (auto e = ReadColumn(s, i, d); e.Failed()) return e;
  out = static_cast<float>(d);
  return {};
}

Error ReadColumn(sqlite3_stmt* s, int i, std::string& out) {
  const int type = sqlite3_column_type(s, i);
  switch (type) {
    case SQLITE_NULL:
      return Error::New("converting NULL to string is unsupported");
    case SQLITE_INTEGER:
      out = std::to_string(sqlite3_column_int64(s, i));
      return {};
    case SQLITE_FLOAT:
      out = fmt::format("{}", sqlite3_column_double(s, i));
      return {};
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
      out.assign(p == nullptr ? "" : p, static_cast<size_t>(sqlite3_column_bytes(s, i)));
      return {};
    }
    default:
      out = std::string(columnText(s, i));
      return {};
  }
}

Error ReadColumn(sqlite3_stmt* s, int i, std::vector<uint8_t>& out) {
  const int type = sqlite3_column_type(s, i);
  if (type == SQLITE_NULL) {
    out.clear();
    return {};
  }
  const auto* p = static_cast<const uint8_t*>(
      type == SQLITE_BLOB ? sqlite3_column_blob(s, i)
                          : static_cast<const void*>(sqlite3_column_text(s, i)));
  const int n = sqlite3_column_bytes(s, i);
  out.assign(p, p + n);
  return {};
}

Error ReadColumn(sqlite3_stmt* s, int i, Value& out) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_NULL:
      out = nullptr;
      return {};
    case SQLITE_INTEGER:
      out = static_cast<int64_t>(sqlite3_column_int64(s, i));
      return {};
    case SQLITE_FLOAT:
      out = sqlite3_column_double(s, i);
      return {};
    case SQLITE_BLOB: {
      Blob b;
      if (auto e = ReadColumn(s, i, b.bytes); e.Failed()) return e;
      out = std::move(b);
      return {};
    }
    default:
      out = std::string(columnText(s, i));
      return {};
  }
}

Error ScanError(sqlite3_stmt* s, int i, const Error& cause) {
  const char* name = sqlite3_column_name(s, i);
  return common::Errorf("sql: Scan error on column index %d, name \"%s\": %s", i,
                        name == nullptr ? "" : name, cause.Text());
}

Error ScanCountError(int want, int got) {
  return common::Errorf("sql: expected %d destination arguments in Scan, not %d", got, want);
}

void Release(Lease& lease) {
  if (lease.stmt == nullptr) return;
  sqlite3_reset(lease.stmt);
  if (lease.busyFlag != nullptr) {
    *lease.busyFlag = false;
  } else {
    sqlite3_finalize(lease.stmt);
  }
  if (lease.tx != nullptr) --lease.tx->openLeases_;
  lease = {};
}

}  // namespace internal

// ---- rows -----------------------------------------------------------------------------------

bool Rows::Next() {
  onRow_ = false;
  if (lease_.stmt == nullptr) return false;
  const int rc = sqlite3_step(lease_.stmt);
  if (rc == SQLITE_ROW) {
    onRow_ = true;
    return true;
  }
  if (rc != SQLITE_DONE) err_ = lease_.tx->sqliteError(rc, lease_.stmt);
  internal::Release(lease_);
  return false;
}

std::vector<std::string> Rows::Columns() const {
  std::vector<std::string> names;
  if (lease_.stmt == nullptr) return names;
  const int n = sqlite3_column_count(lease_.stmt);
  for (int i = 0; i < n; ++i) names.emplace_back(sqlite3_column_name(lease_.stmt, i));
  return names;
}

// ---- transactions ---------------------------------------------------------------------------

Error Tx::sqliteError(int rc, sqlite3_stmt* ran) {
  if (ran != nullptr) conn_.traceFailure(ran, rc);
  Error e = connError(conn_.db, rc);
  conn_.sqliteErrors.emplace_back(e, rc & 0xff);
  return e;
}

Error Tx::refuseWrite(sqlite3_stmt* st) const {
  if (!readOnly_ || sqlite3_stmt_readonly(st) != 0) return {};
  const char* sql = sqlite3_sql(st);
  std::string_view text = sql == nullptr ? "" : sql;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  Error e = Error::Wrapped("dbx: " + std::string(text), ErrWriteInRead);
  logger::Std().Errorf("%s", e.Text());
  return e;
}

// Prepares (or takes from the cache) the statement of `sql` and binds `args`. Sets *multi and
// returns no statement when the text holds more than one statement.
Result<internal::Lease> Tx::prepare(std::string_view sql, std::span<const Arg> args,
                                    bool transientArgs, bool* multi) {
  *multi = false;
  if (ctx_.Done()) return ctx_.Err();
  internal::Lease lease{nullptr, nullptr, this};
  auto it = conn_.cache.find(sql);
  if (it != conn_.cache.end() && !it->second.busy) {
    if (Error e = refuseWrite(it->second.stmt); e.Failed()) return e;
    lease.stmt = it->second.stmt;
    lease.busyFlag = &it->second.busy;
  } else {
    const char* tail = nullptr;
    sqlite3_stmt* st = nullptr;
    const bool cacheIt = it == conn_.cache.end() && conn_.cache.size() < kMaxCachedStatements;
    const int rc = sqlite3_prepare_v3(conn_.db, sql.data(), static_cast<int>(sql.size()),
                                      cacheIt ? SQLITE_PREPARE_PERSISTENT : 0, &st, &tail);
    if (rc != SQLITE_OK) return sqliteError(rc);
    if (tail != nullptr && !isBlank(tail, sql.data() + sql.size())) {
      sqlite3_finalize(st);
      *multi = true;
      return lease;
    }
    if (st == nullptr) return lease;  // nothing but blanks and comments
    if (Error e = refuseWrite(st); e.Failed()) {
      sqlite3_finalize(st);
      return e;
    }
    lease.stmt = st;
    if (cacheIt) {
      auto [pos, ok] = conn_.cache.emplace(std::string(sql), internal::Conn::CachedStmt{st, false});
      lease.busyFlag = &pos->second.busy;
    }
  }
  if (lease.busyFlag != nullptr) *lease.busyFlag = true;
  ++openLeases_;
  const int want = sqlite3_bind_parameter_count(lease.stmt);
  if (want != static_cast<int>(args.size())) {
    internal::Release(lease);
    return common::Errorf("sql: expected %d arguments, got %d", want, args.size());
  }
  if (const int rc = bindAll(lease.stmt, args, transientArgs); rc != SQLITE_OK) {
    Error e = sqliteError(rc);
    internal::Release(lease);
    return e;
  }
  return lease;
}

Result<ExecResult> Tx::ExecArgs(std::string_view sql, std::span<const Arg> args) {
  bool multi = false;
  auto lease = prepare(sql, args, /*transientArgs=*/false, &multi);
  if (!lease) return lease.error();
  if (multi) return execScript(sql, args);
  if (lease->stmt == nullptr) return ExecResult{};
  int rc;
  while ((rc = sqlite3_step(lease->stmt)) == SQLITE_ROW) {
  }
  Error err;
  if (rc != SQLITE_DONE) err = sqliteError(rc, lease->stmt);
  ExecResult r{sqlite3_last_insert_rowid(conn_.db), sqlite3_changes64(conn_.db)};
  internal::Release(*lease);
  if (err.Failed()) return err;
  return r;
}

// Runs every statement of `sql` in order, each with the next arguments for its placeholders.
Result<ExecResult> Tx::execScript(std::string_view sql, std::span<const Arg> args) {
  const char* p = sql.data();
  const char* const end = sql.data() + sql.size();
  size_t used = 0;
  ExecResult r;
  while (p < end && !isBlank(p, end)) {
    if (ctx_.Done()) return ctx_.Err();
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(conn_.db, p, static_cast<int>(end - p), &st, &tail);
    if (rc != SQLITE_OK) return sqliteError(rc);
    p = tail;
    if (st == nullptr) continue;
    if (Error e = refuseWrite(st); e.Failed()) {
      sqlite3_finalize(st);
      return e;
    }
    const auto n = static_cast<size_t>(sqlite3_bind_parameter_count(st));
    if (used + n > args.size()) {
      sqlite3_finalize(st);
      return common::Errorf("sql: expected %d arguments, got %d", used + n, args.size());
    }
    rc = bindAll(st, args.subspan(used, n), false);
    used += n;
    if (rc == SQLITE_OK) {
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      }
    }
    if (rc != SQLITE_DONE && rc != SQLITE_OK) {
      Error e = sqliteError(rc, st);
      sqlite3_finalize(st);
      return e;
    }
    r = ExecResult{sqlite3_last_insert_rowid(conn_.db), sqlite3_changes64(conn_.db)};
    sqlite3_finalize(st);
  }
  if (used != args.size()) {
    return common::Errorf("sql: expected %d arguments, got %d", used, args.size());
  }
  return r;
}

Row Tx::QueryRowArgs(std::string_view sql, std::span<const Arg> args) {
  bool multi = false;
  auto lease = prepare(sql, args, /*transientArgs=*/true, &multi);
  if (!lease) return Row({}, lease.error());
  if (multi || lease->stmt == nullptr) {
    return Row({}, Error::New("sql: a query must be exactly one statement"));
  }
  const int rc = sqlite3_step(lease->stmt);
  if (rc == SQLITE_ROW) return Row(*lease, Error());
  Error err = rc == SQLITE_DONE ? ErrNoRows : sqliteError(rc, lease->stmt);
  internal::Release(*lease);
  return Row({}, err);
}

Result<Rows> Tx::QueryArgs(std::string_view sql, std::span<const Arg> args) {
  bool multi = false;
  auto lease = prepare(sql, args, /*transientArgs=*/true, &multi);
  if (!lease) return lease.error();
  if (multi || lease->stmt == nullptr) {
    return Error::New("sql: a query must be exactly one statement");
  }
  return Rows(*lease);
}

namespace {
std::vector<Arg> toArgs(const std::vector<Value>& values) {
  return std::vector<Arg>(values.begin(), values.end());
}
}  // namespace

Result<ExecResult> Tx::ExecValues(std::string_view sql, const std::vector<Value>& args) {
  const auto a = toArgs(args);
  return ExecArgs(sql, a);
}
Row Tx::QueryRowValues(std::string_view sql, const std::vector<Value>& args) {
  const auto a = toArgs(args);
  return QueryRowArgs(sql, a);
}
Result<Rows> Tx::QueryValues(std::string_view sql, const std::vector<Value>& args) {
  const auto a = toArgs(args);
  return QueryArgs(sql, a);
}

// ---- the connections ------------------------------------------------------------------------

namespace internal {

Error Conn::Close() {
  if (db == nullptr) return {};
  for (auto& [sql, c] : cache) sqlite3_finalize(c.stmt);
  cache.clear();
  for (sqlite3_stmt* st : {begin, commit, rollbackStmt}) sqlite3_finalize(st);
  begin = commit = rollbackStmt = nullptr;
  const int rc = sqlite3_close(db);
  Error e;
  if (rc != SQLITE_OK) {
    e = connError(db, rc);
    sqlite3_close_v2(db);
  }
  db = nullptr;
  return e;
}

Error Conn::exec(const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Error() : connError(db, rc);
}

Result<std::string> Conn::pragmaText(const char* sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  std::string out;
  if (rc == SQLITE_ROW) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    if (p != nullptr) out = p;
    rc = SQLITE_OK;
  }
  Error e = rc == SQLITE_OK || rc == SQLITE_DONE ? Error() : connError(db, rc);
  sqlite3_finalize(st);
  if (e.Failed()) return e;
  return out;
}

Error Conn::runFixed(sqlite3_stmt*& st, const char* sql, int* rcOut) {
  int rc = SQLITE_OK;
  if (st == nullptr) rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  Error err;
  if (rc != SQLITE_OK) {
    if (st != nullptr) traceFailure(st, rc);
    err = connError(db, rc);
    sqliteErrors.emplace_back(err, rc & 0xff);
  }
  if (st != nullptr) sqlite3_reset(st);
  *rcOut = rc;
  return err;
}

Error Conn::rollback() {
  if (sqlite3_get_autocommit(db) != 0) return {};  // SQLite has ended it already
  int rc = SQLITE_OK;
  return runFixed(rollbackStmt, "ROLLBACK", &rc);
}

bool Conn::isDBLocked(const Error& err) const {
  if (err.IsNone()) return false;
  if (common::AsciiLower(err.Text()).find("database is locked") != std::string::npos) return true;
  for (const auto& [e, code] : sqliteErrors) {
    if (err.SameAs(e)) return code == SQLITE_BUSY || code == SQLITE_LOCKED;
  }
  return false;
}

}  // namespace internal

// A connection lent to one attempt of a step: the writer with mu_ held, or a reader taken
// from the pool and given back when the lease ends. Empty when the DB is closed.
class DB::ConnLease {
 public:
  ConnLease() = default;
  ConnLease(std::unique_lock<common::Mutex> writerLock, internal::Conn* c)
      : writerLock_(std::move(writerLock)), conn_(c) {}
  ConnLease(DB* pool, internal::Conn* c) : pool_(pool), conn_(c) {}
  ConnLease(ConnLease&& o) noexcept
      : writerLock_(std::move(o.writerLock_)),
        pool_(std::exchange(o.pool_, nullptr)),
        conn_(std::exchange(o.conn_, nullptr)) {}
  ConnLease& operator=(ConnLease&&) = delete;
  ~ConnLease() {
    if (pool_ == nullptr || conn_ == nullptr) return;
    bool closing = false;
    bool waited = false;
    {
      common::MutexLock lock(pool_->poolMu_);
      pool_->idle_.push_back(conn_);
      closing = pool_->closed_;
      waited = pool_->waiting_ > 0;
    }
    // One waiting step takes it; Close waits for the last reader among the steps that leave.
    if (closing) {
      pool_->poolFreed_.notify_all();
    } else if (waited) {
      pool_->poolFreed_.notify_one();
    }
  }
  internal::Conn* get() const { return conn_; }

 private:
  // The writer's: DB::mu_.
  std::unique_lock<common::Mutex> writerLock_;
  DB* pool_ = nullptr;  // set for a reader
  internal::Conn* conn_ = nullptr;
};

DB::DB() = default;

DB::~DB() { (void)Close(); }

Error DB::Close() {
  Error err;
  {
    // Steps waiting for a reader fail at once; then the running steps end and no new one
    // starts (nor a file replacement).
    common::MutexLock lock(poolMu_);
    closed_ = true;
  }
  poolFreed_.notify_all();
  common::WriterLock hold(gate_);
  {
    // The readers first: the writer, closing last, folds the WAL back into the file.
    common::MutexLock lock(poolMu_);
    closed_ = true;
    poolFreed_.notify_all();
    poolFreed_.wait(lock, [&]() REQUIRES(poolMu_) { return idle_.size() == readers_.size(); });
    for (auto& r : readers_) {
      if (Error e = r->Close(); e.Failed() && err.IsNone()) err = e;
    }
  }
  common::MutexLock lock(mu_);
  if (writer_ != nullptr) {
    if (Error e = writer_->Close(); e.Failed() && err.IsNone()) err = e;
  }
  return err;
}

Error DB::ExecDirect(const std::string& sql) {
  common::MutexLock lock(mu_);
  if (writer_ == nullptr || writer_->db == nullptr) return errClosed;
  return writer_->exec(sql.c_str());
}

// The lock goes with the lease (a std::unique_lock over the Mutex), a hand-over the analysis
// cannot follow: the writer is used only through the lease, which holds mu_ for its lifetime.
DB::ConnLease DB::leaseWriter() NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock lock(mu_);
  if (writer_ == nullptr || writer_->db == nullptr) return {};
  return {std::move(lock), writer_.get()};
}

DB::ConnLease DB::leaseReader() {
  if (readers_.empty()) return leaseWriter();
  common::MutexLock lock(poolMu_);
  if (!closed_ && idle_.empty()) {
    ++waiting_;
    poolFreed_.wait(lock, [&]() REQUIRES(poolMu_) { return closed_ || !idle_.empty(); });
    --waiting_;
  }
  if (closed_) return {};
  internal::Conn* c = idle_.back();
  idle_.pop_back();
  return {this, c};
}

// One attempt of a step on `c`, which the caller holds.
Error DB::runQuery(internal::Conn& c, const common::Context& ctx, const Step& step, bool read) {
  c.sqliteErrors.clear();
  int rc = SQLITE_OK;
  if (Error e = c.runFixed(c.begin, "BEGIN", &rc); e.Failed()) return e;

  Tx tx(c, ctx, read);
  Error err;
  {
    // The step's statements end with its context; the transaction itself has no deadline.
    std::stop_callback interrupt(ctx.StopToken(), [db = c.db] { sqlite3_interrupt(db); });
    struct StepMark {
      explicit StepMark(const DB* db) { tStepOf = db; }
      ~StepMark() { tStepOf = nullptr; }
    } inStep(this);
    try {
      err = step(ctx, tx);
    } catch (const std::exception& ex) {
      err = common::Errorf("dbx: step failed with an exception: %s", ex.what());
    } catch (...) {
      err = Error::New("dbx: step failed with an exception");
    }
  }
  if (err.IsNone() && tx.openLeases_ != 0) {
    err = Error::New("dbx: a step returned while rows of its queries were still open");
  }
  if (err.Failed()) {
    if (Error rb = c.rollback(); rb.Failed()) return Error::Wrapped("Rollback: " + rb.Text(), err);
    return err;
  }

  for (;;) {
    Error ce = c.runFixed(c.commit, "COMMIT", &rc);
    if (ce.IsNone()) return {};
    if (!c.isDBLocked(ce)) {
      (void)c.rollback();
      return ce;
    }
    logger::Std().Infof("sqlite database is locked during commit, sleep and try again");
    if (ctx.Done() || ctx.WaitFor(kRetryWait)) {
      (void)c.rollback();
      return ctx.Err();
    }
  }
}

Error DB::InQuery(const common::Context& parent, const Step& step) {
  return inStep(parent, step, false);
}

Error DB::InRead(const common::Context& parent, const Step& step) {
  return inStep(parent, step, true);
}

Error DB::inStep(const common::Context& parent, const Step& step, bool read) {
  if (tStepOf == this) return ErrNestedStep;
  std::optional<common::Context> ctx;
  common::CancelFunc cancel;
  struct Release {
    common::CancelFunc* f;
    ~Release() {
      if (*f) (*f)();
    }
  } releaseDeadline{&cancel};

  for (;;) {
    Error err;
    bool locked = false;
    {
      // Held for the attempt, so that ReplaceFile finds no step running; its own thread passes.
      struct Gate {
        common::SharedMutex* mu;
        explicit Gate(common::SharedMutex* m) NO_THREAD_SAFETY_ANALYSIS : mu(m) {
          if (mu != nullptr) mu->lock_shared();
        }
        ~Gate() NO_THREAD_SAFETY_ANALYSIS {
          if (mu != nullptr) mu->unlock_shared();
        }
      } gate(tReplacing == this ? nullptr : &gate_);
      if (broken_.Failed()) return broken_;
      ConnLease lease = read ? leaseReader() : leaseWriter();
      internal::Conn* c = lease.get();
      if (c == nullptr) return errClosed;
      if (!ctx) {  // the deadline starts when the step first gets a connection
        auto [cx, f] = common::Context::WithTimeout(parent, kStepDeadline);
        ctx = cx;
        cancel = f;
      }
      err = runQuery(*c, *ctx, step, read);
      locked = err.Failed() && c->isDBLocked(err);
      c->sqliteErrors.clear();
    }
    if (err.IsNone()) return {};
    if (!locked) return err;
    logger::Std().Infof("sqlite database is locked, sleep and try again");
    if (ctx->Done() || ctx->WaitFor(kRetryWait)) return ctx->Err();
  }
}

// ---- trace ----------------------------------------------------------------------------------

int DB::traceCallback(unsigned type, void* conn, void* p, void* x) {
  const DB* db = static_cast<internal::Conn*>(conn)->owner;
  if (db->trace_ == nullptr) return 0;
  if (type != SQLITE_TRACE_STMT && type != SQLITE_TRACE_PROFILE) return 0;
  auto* st = static_cast<sqlite3_stmt*>(p);
  TraceEvent ev;
  if (type == SQLITE_TRACE_STMT) {
    ev.text = static_cast<const char*>(x);
    ev.expanded = ev.text.substr(0, 2) != "--";  // trigger comments are not expanded
    ev.paramCount = sqlite3_bind_parameter_count(st);
  } else {
    ev.profile = true;
    const char* sql = sqlite3_sql(st);
    ev.text = sql == nullptr ? "" : sql;
    ev.runtimeNs = *static_cast<const sqlite3_int64*>(x);
  }
  // SQLite sets the connection's error code only after a statement's events, so an event
  // cannot tell how its own statement ended; failures are reported by traceFailure.
  TraceLine line = FormatTrace(ev, TraceAll());
  db->trace_->Log(line.runtime, line.dbError, line.message, line.access);
  return 0;
}

// Reports a statement that failed as a trace event that carries SQLite's error, with the
// statement's text (placeholders only); it never belongs in the access log.
void internal::Conn::traceFailure(sqlite3_stmt* st, int rc) {
  LogCallback* trace = owner->trace_;
  if (trace == nullptr) return;
  TraceEvent ev;
  const char* sql = sqlite3_sql(st);
  ev.text = sql == nullptr ? "" : sql;
  ev.expanded = true;
  ev.paramCount = sqlite3_bind_parameter_count(st);
  ev.code = rc & 0xff;
  ev.extendedCode = sqlite3_extended_errcode(db);
  ev.systemErrno = sqlite3_system_errno(db);
  ev.errorMessage = sqlite3_errmsg(db);
  TraceLine line = FormatTrace(ev, false);
  trace->Log(line.runtime, line.dbError, line.message, false);
}

// ---- opening --------------------------------------------------------------------------------

namespace {

// While SQLite keeps its memory statistics, every allocation of every connection passes one
// process-wide mutex, and this build has no lookaside memory, so every statement allocates: the
// writer then waits on that mutex behind the readers' steps in other threads. Nothing here reads
// the statistics. It has to be set before SQLite initializes, which the first open does.
void configureSQLite() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// sqlite3_open_v2 of `file` with `flags` and the private cache.
Result<sqlite3*> openConnection(const std::string& file, int flags) {
  configureSQLite();
  sqlite3* conn = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &conn, flags | SQLITE_OPEN_PRIVATECACHE, nullptr);
  if (rc != SQLITE_OK) {
    Error e = connError(conn, rc);
    sqlite3_close_v2(conn);
    return e;
  }
  sqlite3_extended_result_codes(conn, 0);
  return conn;
}

}  // namespace

Result<std::unique_ptr<DB>> OpenDB(const std::string& file, LogCallback* trace) {
  auto conn = openConnection(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn) return conn.error();
  std::unique_ptr<DB> db(new DB());
  db->path_ = file;
  db->trace_ = trace;
  common::MutexLock lock(db->mu_);  // not shared yet; taken for the analysis
  db->writer_ = std::make_unique<internal::Conn>(db.get(), *conn, false);
  if (trace != nullptr) {
    sqlite3_trace_v2(*conn, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &DB::traceCallback,
                     db->writer_.get());
  }
  lock.unlock();
  return db;
}

Error DB::addReader() {
  auto conn = openConnection(path_, SQLITE_OPEN_READONLY);
  if (!conn) return conn.error();
  auto c = std::make_unique<internal::Conn>(this, *conn, true);
  if (trace_ != nullptr) {
    sqlite3_trace_v2(*conn, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &DB::traceCallback, c.get());
  }
  for (const char* pragma :
       {"PRAGMA busy_timeout = 5000;", "PRAGMA synchronous = NORMAL;", "PRAGMA query_only = 1;"}) {
    if (Error e = c->exec(pragma); e.Failed()) return common::Wrap(e, pragma);
  }
  {
    common::MutexLock lock(poolMu_);  // not shared yet; taken for the analysis
    idle_.push_back(c.get());
  }
  readers_.push_back(std::move(c));
  return {};
}

Error DB::openWriter() {
  static constexpr const char* kBusy = "PRAGMA busy_timeout = 5000;";
  static constexpr const char* kWAL = "PRAGMA journal_mode = WAL;";
  static constexpr const char* kSync = "PRAGMA synchronous = FULL;";
  auto conn = openConnection(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn) return daemon_ ? common::Wrap(conn.error(), kBusy) : conn.error();
  auto w = std::make_unique<internal::Conn>(this, *conn, false);
  if (trace_ != nullptr) {
    sqlite3_trace_v2(*conn, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &DB::traceCallback, w.get());
  }
  if (daemon_) {
    if (Error e = w->exec(kBusy); e.Failed()) return common::Wrap(e, kBusy);
    // The journal mode belongs to the file; SQLite answers with the mode it keeps.
    auto mode = w->pragmaText(kWAL);
    if (!mode) return common::Wrap(mode.error(), "PRAGMA journal_mode = WAL");
    if (common::AsciiLower(*mode) != "wal") {
      return common::Errorf("PRAGMA journal_mode = WAL: the file stays in journal mode %s", *mode);
    }
    sqlite3_wal_hook(w->db, &checkpointAfterCommit, nullptr);
    if (Error e = w->exec(kSync); e.Failed()) return common::Wrap(e, "PRAGMA synchronous = FULL");
  }
  writer_ = std::move(w);
  return {};
}

void DB::closeAll() {
  for (auto& r : readers_) (void)r->Close();
  readers_.clear();
  idle_.clear();
  if (writer_ != nullptr) (void)writer_->Close();
}

Error DB::reopen(size_t readers) {
  if (Error e = openWriter(); e.Failed()) return e;
  for (size_t i = 0; i < readers; ++i) {
    if (Error e = addReader(); e.Failed()) {
      closeAll();
      return common::Wrap(e, "open reader");
    }
  }
  return {};
}

Error DB::ReplaceFile(const std::function<Error()>& swapFiles,
                      const std::function<Error()>& undoSwap,
                      const std::function<Error()>& afterOpen) {
  if (tStepOf == this) return ErrNestedStep;
  common::WriterLock hold(gate_);
  if (broken_.Failed()) return broken_;
  {
    common::MutexLock lock(poolMu_);
    if (closed_) return errClosed;
  }
  const size_t readers = readers_.size();
  {
    common::MutexLock lock(mu_);
    if (writer_ == nullptr || writer_->db == nullptr) return errClosed;
    if (Error e = writer_->exec("PRAGMA wal_checkpoint(TRUNCATE);"); e.Failed()) {
      return common::Wrap(e, "checkpoint before replacing the file");
    }
  }
  closeAll();
  Error swapped = swapFiles();
  Error opened = reopen(readers);
  if (opened.Failed() && swapped.IsNone()) {
    // The new file does not open: back to the old one.
    if (Error u = undoSwap(); u.Failed()) opened = common::Wrap(opened, "undo: " + u.Text());
    if (Error again = reopen(readers); again.Failed()) {
      broken_ = common::Wrap(again, "database unusable after a failed file replacement");
      return broken_;
    }
    return common::Wrap(opened, "open the replacing file");
  }
  if (opened.Failed()) {  // not even the file that stood there before opens again
    broken_ = common::Wrap(opened, "database unusable after a failed file replacement");
    return broken_;
  }
  if (swapped.Failed()) return swapped;
  tReplacing = this;
  Error after = afterOpen();
  tReplacing = nullptr;
  return after;
}

Result<std::unique_ptr<DB>> OpenDaemonDB(const std::string& file, LogCallback* trace,
                                         size_t readers) {
  std::unique_ptr<DB> db(new DB());
  db->path_ = file;
  db->trace_ = trace;
  db->daemon_ = true;
  if (Error e = db->openWriter(); e.Failed()) return e;
  for (size_t i = 0; i < readers; ++i) {
    if (Error e = db->addReader(); e.Failed()) return common::Wrap(e, "open reader");
  }
  return db;
}

}  // namespace dirod::dbx
