// The database layer: the one SQLite connection of the daemon and the steps that run on it.
//
// What it owns. A DB is one open SQLite connection (opened by its plain path, read-write,
// created when missing, private cache) with its cache of prepared statements and, when a
// LogCallback is given, the statement trace. Every piece of the daemon touches the database
// through DB::InQuery: a step (a function of a context and an open transaction) runs inside one
// BEGIN..COMMIT; while SQLite reports the database locked or busy the whole step is run again
// one second later, and a COMMIT that fails as locked or busy is retried on the same open
// transaction, until the step's five-minute deadline passes.
//
// What a caller may rely on.
//  - A failing step rolls its transaction back; the caller gets the step's failure unchanged
//    (or "Rollback: <rollback failure>: <step failure>" when the rollback fails too).
//  - Statements take bound parameters only; the trace writes statements with their
//    placeholders, never bound values.
//  - A single-row read that finds nothing fails with ErrNoRows, whose text is exactly
//    "sql: no rows in result set" (package common's IsErrNoRows tests for it by identity).
//  - A statement refused by a constraint (UNIQUE, NOT NULL, CHECK, FOREIGN KEY) fails with
//    SQLite's text ("UNIQUE constraint failed: asset.user_id, asset.hash") Tagged with
//    ErrConstraint: err.Is(dbx::ErrConstraint) tells it from other failures.
//
// Threads. InQuery may be called from any number of threads at once: the steps run one after
// the other on the one connection, and a caller waits without limit for its turn (the
// deadline starts only when its step starts). A step must never call InQuery of the same DB:
// such a call fails at once with ErrNestedStep instead of dead-locking. A Tx, Row or Rows
// belongs to the step that got it: use it only on the step's thread and only until the step
// returns.
//
// Lock order. The in-memory index's lock (asset::Memdb) comes before the connection: a caller
// may hold the index lock while it runs a step, but a step never takes the index lock (debug
// builds abort when it does; InStep below is what the index checks).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace dirod::dbx {

// A single-row read found no row: "sql: no rows in result set".
extern const common::Error ErrNoRows;
// A statement was refused by a constraint; its failures read as SQLite's own text.
extern const common::Error ErrConstraint;
// InQuery was called from inside a step of the same DB.
extern const common::Error ErrNestedStep;

// True while the calling thread runs a step of any DB.
bool InStep();

// A BLOB value.
struct Blob {
  std::vector<uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

// An owned value for argument lists built at run time (for example "IN (?, ?, ?)").
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

// One bound argument, as a view: it must outlive the call it is passed to. Made implicitly
// from integers and bools (bound as INTEGER), floating point (REAL), texts (TEXT), Blob or
// std::span<const uint8_t> (BLOB), nullptr or an empty std::optional (NULL), and Value.
// Times are bound as their database time text (common/timefmt.h), made by the caller.
class Arg {
 public:
  enum class Kind : uint8_t { Null, Int, Real, Text, Blob };

  Arg(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  Arg(I v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class F, std::enable_if_t<std::is_floating_point_v<F>, int> = 0>
  Arg(F v) : kind_(Kind::Real), d_(static_cast<double>(v)) {}  // NOLINT
  Arg(const std::string& s) : kind_(Kind::Text), s_(s) {}      // NOLINT
  Arg(std::string_view s) : kind_(Kind::Text), s_(s) {}        // NOLINT
  Arg(const char* s) : kind_(Kind::Text), s_(s) {}             // NOLINT
  Arg(const Blob& b)                                           // NOLINT
      : kind_(Kind::Blob), s_(reinterpret_cast<const char*>(b.bytes.data()), b.bytes.size()) {}
  Arg(std::span<const uint8_t> b)  // NOLINT
      : kind_(Kind::Blob), s_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  Arg(const Value& v);  // NOLINT(google-explicit-constructor)
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}  // NOLINT

  Kind kind() const { return kind_; }
  int64_t Int() const { return i_; }
  double Real() const { return d_; }
  std::string_view Bytes() const { return s_; }  // the text, or the blob's bytes

 private:
  Kind kind_ = Kind::Null;
  int64_t i_ = 0;
  double d_ = 0;
  std::string_view s_;
};

// The result of a statement that changes data.
struct ExecResult {
  int64_t lastInsertId = 0;  // rowid of the last row inserted on the connection
  int64_t rowsAffected = 0;  // rows changed by the (last) statement
};

class Tx;
class DB;

namespace internal {
// A prepared statement lent to one use; returned to the connection's cache (or finalized)
// when released.
struct Lease {
  sqlite3_stmt* stmt = nullptr;
  bool* busyFlag = nullptr;  // the cache entry's "in use" flag; null for a one-off statement
  Tx* tx = nullptr;
};
void Release(Lease& lease);

// Column readers behind Scan; each converts the column like database/sql's Scan would.
common::Error ReadColumn(sqlite3_stmt* s, int i, int64_t& out);
common::Error ReadColumn(sqlite3_stmt* s, int i, int& out);
common::Error ReadColumn(sqlite3_stmt* s, int i, uint32_t& out);
common::Error ReadColumn(sqlite3_stmt* s, int i, bool& out);
common::Error ReadColumn(sqlite3_stmt* s, int i, double& out);
common::Error ReadColumn(sqlite3_stmt* s, int i, float& out);
common::Error ReadColumn(sqlite3_stmt* s, int i, std::string& out);
common::Error ReadColumn(sqlite3_stmt* s, int i, std::vector<uint8_t>& out);
common::Error ReadColumn(sqlite3_stmt* s, int i, Value& out);
bool ColumnIsNull(sqlite3_stmt* s, int i);
int ColumnCount(sqlite3_stmt* s);
common::Error ScanError(sqlite3_stmt* s, int i, const common::Error& cause);
common::Error ScanCountError(int want, int got);

template <class T>
common::Error ReadColumn(sqlite3_stmt* s, int i, std::optional<T>& out) {
  if (ColumnIsNull(s, i)) {
    out.reset();
    return {};
  }
  T v{};
  if (auto e = ReadColumn(s, i, v)) return e;
  out = std::move(v);
  return {};
}

template <class... T>
common::Error ScanInto(sqlite3_stmt* s, T&... out) {
  const int n = ColumnCount(s);
  if (n != static_cast<int>(sizeof...(T))) return ScanCountError(sizeof...(T), n);
  common::Error err;
  int i = 0;
  auto one = [&](auto& o) {  // stops at the first column that fails
    if (!err) {
      if (auto e = ReadColumn(s, i, o)) err = ScanError(s, i, e);
    }
    ++i;
  };
  (one(out), ...);
  return err;
}
}  // namespace internal

// The rows of a query. Next() steps to the next row; Scan reads its columns into the given
// variables (their count must match the columns). Err() tells why Next() stopped when it was
// not the end. The statement goes back to the cache when the Rows is destroyed.
class Rows {
 public:
  Rows(Rows&& other) noexcept
      : lease_(std::exchange(other.lease_, {})),
        err_(std::move(other.err_)),
        onRow_(std::exchange(other.onRow_, false)) {}
  Rows& operator=(Rows&&) = delete;
  Rows(const Rows&) = delete;
  ~Rows() { internal::Release(lease_); }

  bool Next();
  template <class... T>
  common::Error Scan(T&... out) {
    if (lease_.stmt == nullptr || !onRow_) {
      return common::Error::New("sql: Scan called without calling Next");
    }
    return internal::ScanInto(lease_.stmt, out...);
  }
  common::Error Err() const { return err_; }
  // Column names of the result, in order.
  std::vector<std::string> Columns() const;

 private:
  friend class Tx;
  explicit Rows(internal::Lease lease) : lease_(lease) {}
  internal::Lease lease_;
  common::Error err_;
  bool onRow_ = false;
};

// The first row of a query. Scan fails with ErrNoRows when there is none, or with the
// failure of preparing, binding or running the statement.
class Row {
 public:
  Row(Row&& other) noexcept
      : lease_(std::exchange(other.lease_, {})), err_(std::move(other.err_)) {}
  Row& operator=(Row&&) = delete;
  Row(const Row&) = delete;
  ~Row() { internal::Release(lease_); }

  template <class... T>
  common::Error Scan(T&... out) {
    if (err_) return err_;
    common::Error e = internal::ScanInto(lease_.stmt, out...);
    internal::Release(lease_);
    return e;
  }
  common::Error Err() const { return err_; }

 private:
  friend class Tx;
  Row(internal::Lease lease, common::Error err) : lease_(lease), err_(std::move(err)) {}
  internal::Lease lease_;
  common::Error err_;
};

// An open transaction, handed to a step. Statements are prepared once per connection and
// cached by their text; build texts from fixed pieces only and pass every value as an
// argument. A text of several statements separated by ";" runs them all in order (each takes
// as many arguments as it has placeholders), uncached.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // The step's context (its five-minute deadline). Statements fail with the context's
  // error once it has ended; a running statement is interrupted.
  const common::Context& Context() const { return ctx_; }

  template <class... A>
  common::Result<ExecResult> Exec(std::string_view sql, const A&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return ExecArgs(sql, a);
  }
  template <class... A>
  Row QueryRow(std::string_view sql, const A&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return QueryRowArgs(sql, a);
  }
  template <class... A>
  common::Result<Rows> Query(std::string_view sql, const A&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return QueryArgs(sql, a);
  }

  common::Result<ExecResult> ExecArgs(std::string_view sql, std::span<const Arg> args);
  Row QueryRowArgs(std::string_view sql, std::span<const Arg> args);
  common::Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args);
  // Arguments built at run time.
  common::Result<ExecResult> ExecValues(std::string_view sql, const std::vector<Value>& args);
  Row QueryRowValues(std::string_view sql, const std::vector<Value>& args);
  common::Result<Rows> QueryValues(std::string_view sql, const std::vector<Value>& args);

 private:
  friend class DB;
  friend class Rows;
  friend void internal::Release(internal::Lease&);
  Tx(DB& db, const common::Context& ctx) : db_(db), ctx_(ctx) {}

  // The prepared, bound statement for `sql`, or the failure.
  common::Result<internal::Lease> prepare(std::string_view sql, std::span<const Arg> args,
                                          bool transientArgs, bool* multi);
  common::Result<ExecResult> execScript(std::string_view sql, std::span<const Arg> args);
  // A failure of SQLite on this connection, remembered so that InQuery can tell SQLite's own
  // error values from errors that a step made or wrapped.
  common::Error sqliteError(int rc, sqlite3_stmt* ran = nullptr);

  DB& db_;
  common::Context ctx_;
  int openLeases_ = 0;
};

// The receiver of trace events (the Handler in the daemon; LogTrace below is the receiver that
// writes the trace the way the daemon does).
class LogCallback {
 public:
  virtual ~LogCallback() = default;
  // runtime: "3 ms", "1500000 ns!!!", "0 ms" or empty; dbError: "DB error: ..." or empty;
  // message: the statement with its placeholders, "StmtOrTrigger {...}" or "profiling";
  // access: whether the message belongs in the access log. Called inside SQLite's statement
  // call on the step's thread: it must not use the database.
  virtual void Log(const std::string& runtime, const std::string& dbError,
                   const std::string& message, bool access) = 0;
};

// A step of database work.
using Step = std::function<common::Error(const common::Context&, Tx&)>;

class DB {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Runs `step` in one transaction with a deadline five minutes from its start (and no later
  // than `parent`'s). Outcomes: no error after a commit; the step's failure (rolled back);
  // the failure of BEGIN or COMMIT; the deadline's failure when the database stayed locked or
  // busy; ErrNestedStep from inside a step of this DB. Logs at info level
  // "sqlite database is locked, sleep and try again" and
  // "sqlite database is locked during commit, sleep and try again" before each wait.
  common::Error InQuery(const common::Context& parent, const Step& step);
  common::Error InQuery(const Step& step) { return InQuery(common::Context::Background(), step); }

  // Runs a statement outside any step (the PRAGMAs of opening).
  common::Error ExecDirect(const std::string& sql);

  // Closes the connection; later calls of InQuery fail. Waits for a running step.
  common::Error Close();

  const std::string& Path() const { return path_; }

 private:
  friend class Tx;
  friend void internal::Release(internal::Lease&);
  friend common::Result<std::unique_ptr<DB>> OpenDB(const std::string&, LogCallback*);
  DB() = default;

  struct CachedStmt {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  // One attempt: BEGIN, the step, COMMIT (retried on the same transaction while busy).
  common::Error runQuery(const common::Context& ctx, const Step& step);
  // BEGIN, COMMIT or ROLLBACK through its kept statement.
  common::Error runFixed(sqlite3_stmt*& st, const char* sql, int* rc);
  // Rolls back the open transaction, if SQLite has not ended it already.
  common::Error rollback();
  // Locked or busy: the text says "database is locked", or the error is one of SQLite's own
  // values of this attempt (not wrapped) with the primary code SQLITE_BUSY or SQLITE_LOCKED.
  bool isDBLocked(const common::Error& err) const;
  static int traceCallback(unsigned type, void* self, void* p, void* x);
  void traceFailure(sqlite3_stmt* st, int rc);

  // Constant after construction.
  std::string path_;
  LogCallback* trace_ = nullptr;

  std::mutex mu_;            // guards the connection: held for the whole of one attempt of a step
  sqlite3* conn_ = nullptr;  // guarded by mu_
  sqlite3_stmt* begin_ = nullptr;                                             // guarded by mu_
  sqlite3_stmt* commit_ = nullptr;                                            // guarded by mu_
  sqlite3_stmt* rollback_ = nullptr;                                          // guarded by mu_
  std::unordered_map<std::string, CachedStmt, Hash, std::equal_to<>> cache_;  // guarded by mu_
  // SQLite's own error values of the running attempt, with their primary codes; guarded by mu_.
  std::vector<std::pair<common::Error, int>> sqliteErrors_;
};

// Opens `file` (read-write, created when missing, private cache) and installs the statement
// trace when `trace` is given; no PRAGMA is run (the schema migration opens the file this way).
// A failure to open is returned with SQLite's text.
common::Result<std::unique_ptr<DB>> OpenDB(const std::string& file, LogCallback* trace);

// The daemon's connection: OpenDB, then "PRAGMA busy_timeout = 5000;" and
// "PRAGMA synchronous = NORMAL;". A failure of the first PRAGMA (where a file that cannot be
// opened shows as well) comes back as "PRAGMA busy_timeout = 5000;: <failure>", of the second
// as "PRAGMA synchronous = NORMAL: <failure>".
common::Result<std::unique_ptr<DB>> OpenDaemonDB(const std::string& file, LogCallback* trace);

// Places the database file `name` in baseDir/var (created with parents and `folderPerm`):
// moves a file left in baseDir by older versions into var when var holds none, creates an
// empty file when neither exists, and returns its path. A file already in var is never
// overwritten.
common::Result<std::string> GetDBFile(const std::string& baseDir, const std::string& name,
                                      uint32_t folderPerm);

}  // namespace dirod::dbx
