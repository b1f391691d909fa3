// The database layer: the daemon's SQLite connections and the steps that run on them.
//
// What it owns. A DB is one SQLite file in WAL mode opened by its plain path with a private
// cache: one read-write connection, the writer, and a small pool of read-only connections,
// the readers; each connection has its own cache of prepared statements and, when a
// LogCallback is given, the statement trace. Every piece of the daemon touches the database
// through one of two kinds of step (a function of a context and an open transaction), each
// run inside one BEGIN..COMMIT:
//  - DB::InQuery runs a write step (or any step that may change data) on the writer;
//  - DB::InRead runs a read step, a step that only reads, on a reader.
// Both run the whole step again one second later while SQLite reports the database locked or
// busy, and retry a COMMIT that fails as locked or busy on the same open transaction, until
// the step's five-minute deadline passes. The file stays one "assets.db" with its "-wal" and
// "-shm" beside it while it is open; closing the writer last folds the WAL back into the file.
// The daemon's writer checkpoints after a commit that leaves 1000 pages in the WAL, waiting
// (up to the busy timeout) for the read steps still on the WAL, so that the WAL starts over
// and stays near 4 MB under a steady read load.
//
// What a caller may rely on.
//  - Write steps run one after the other on the one writer, in the order they get it, exactly
//    as with a single connection. Read steps run in parallel with each other and with the
//    write step of the moment; each sees the database as the last commit before its first
//    statement left it, and nothing of a write step that has not committed. A read step that
//    starts after InQuery returned sees that step's changes.
//  - A read step cannot change the database: a statement that would change it (insert,
//    update, delete, schema changes, ...) fails before it runs with ErrWriteInRead, logged at
//    error level with the statement's text, and the readers are read-only connections
//    (SQLITE_OPEN_READONLY and "PRAGMA query_only = 1") besides. A DB opened without readers
//    (OpenDB) runs read steps on the writer, under the same refusal.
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
// Threads. InQuery and InRead may be called from any number of threads at once: a caller
// waits without limit for the writer, or for a free reader (the deadline starts only when its
// step starts). A step must never call InQuery or InRead of the same DB: such a call fails at
// once with ErrNestedStep instead of dead-locking (a read step inside a write step would not
// see the write step's own changes either). A Tx, Row or Rows belongs to the step that got
// it: use it only on the step's thread and only until the step returns.
//
// Lock order. The in-memory index's lock (asset::Memdb) comes before any connection: a caller
// may hold the index lock while it runs a step, but a step never takes the index lock (debug
// builds abort when it does; InStep below is what the index checks).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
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
#include "common/mutex.h"

struct sqlite3;
struct sqlite3_stmt;

namespace dirod::dbx {

// A single-row read found no row: "sql: no rows in result set".
extern const common::Error ErrNoRows;
// A statement was refused by a constraint; its failures read as SQLite's own text.
extern const common::Error ErrConstraint;
// InQuery or InRead was called from inside a step of the same DB.
extern const common::Error ErrNestedStep;
// A statement of a read step would change the database: "a read step may not change the
// database", wrapped as "dbx: <statement>: a read step may not change the database".
extern const common::Error ErrWriteInRead;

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
struct Conn;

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
  if (auto e = ReadColumn(s, i, v); e.Failed()) return e;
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
    if (err.IsNone()) {
      if (auto e = ReadColumn(s, i, o); e.Failed()) err = ScanError(s, i, e);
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
    if (err_.Failed()) return err_;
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
  Tx(internal::Conn& conn, const common::Context& ctx, bool readOnly)
      : conn_(conn), ctx_(ctx), readOnly_(readOnly) {}

  // The prepared, bound statement for `sql`, or the failure.
  common::Result<internal::Lease> prepare(std::string_view sql, std::span<const Arg> args,
                                          bool transientArgs, bool* multi);
  common::Result<ExecResult> execScript(std::string_view sql, std::span<const Arg> args);
  // A failure of SQLite on this connection, remembered so that InQuery can tell SQLite's own
  // error values from errors that a step made or wrapped.
  common::Error sqliteError(int rc, sqlite3_stmt* ran = nullptr);
  // ErrWriteInRead for a statement that would change data in a read step, else no error.
  common::Error refuseWrite(sqlite3_stmt* st) const;

  internal::Conn& conn_;
  common::Context ctx_;
  const bool readOnly_;  // a read step's transaction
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

// A step of database work; the store functions it calls take its Tx alone (Tx::Context).
using Step = std::function<common::Error(const common::Context&, Tx&)>;

class DB {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Runs the write step `step` on the writer in one transaction with a deadline five minutes
  // from its start (and no later than `parent`'s). Outcomes: no error after a commit; the
  // step's failure (rolled back); the failure of BEGIN or COMMIT; the deadline's failure when
  // the database stayed locked or busy; ErrNestedStep from inside a step of this DB. Logs at
  // info level "sqlite database is locked, sleep and try again" and
  // "sqlite database is locked during commit, sleep and try again" before each wait.
  common::Error InQuery(const common::Context& parent, const Step& step);
  common::Error InQuery(const Step& step) { return InQuery(common::Context::Background(), step); }

  // Runs the read step `step` on a free reader (waiting for one while all are taken), with the
  // same transaction, deadline, retries, logs and outcomes as InQuery; a statement that would
  // change data fails with ErrWriteInRead, which the step gets and should return.
  common::Error InRead(const common::Context& parent, const Step& step);
  common::Error InRead(const Step& step) { return InRead(common::Context::Background(), step); }

  // Runs a statement on the writer outside any step (the PRAGMAs of opening).
  common::Error ExecDirect(const std::string& sql);

  // Closes the readers, then the writer; later calls of InQuery and InRead fail. Waits for
  // the running steps; steps waiting for a connection fail.
  common::Error Close();

  // Replaces the file under every connection (a restore). Waits for the running steps and
  // holds off new ones (they wait, then run on the new file), folds the WAL into the file
  // ("PRAGMA wal_checkpoint(TRUNCATE)"), closes the readers and the writer and calls
  // `swapFiles`, which may rename the file and its "-wal" and "-shm". Then it opens the writer
  // and the readers again on the same path with the PRAGMAs they were opened with and calls
  // `afterOpen`, before any held-off step runs; `afterOpen` may run steps of its own on this
  // thread (its failure is returned, the new file stays). When `swapFiles` fails, the
  // connections open again on what stands at the path and its failure is returned. When the
  // new file does not open, `undoSwap` runs and the old one opens again; when that fails too,
  // the DB is broken: every later step fails at once with that failure. The handle itself
  // stays the same object throughout, so every holder keeps it. Not from inside a step.
  common::Error ReplaceFile(const std::function<common::Error()>& swapFiles,
                            const std::function<common::Error()>& undoSwap,
                            const std::function<common::Error()>& afterOpen);

  const std::string& Path() const { return path_; }
  // The number of readers (0: read steps run on the writer).
  size_t Readers() const { return readers_.size(); }

 private:
  friend class Tx;
  friend struct internal::Conn;
  friend common::Result<std::unique_ptr<DB>> OpenDB(const std::string&, LogCallback*);
  friend common::Result<std::unique_ptr<DB>> OpenDaemonDB(const std::string&, LogCallback*, size_t);
  DB();

  class ConnLease;

  // InQuery and InRead: the retry loop around runQuery.
  common::Error inStep(const common::Context& parent, const Step& step, bool read);
  // The connection for one attempt: the writer (holding mu_), or a reader from the pool.
  ConnLease leaseWriter() EXCLUDES(mu_);
  ConnLease leaseReader();
  // One attempt on `c`: BEGIN, the step, COMMIT (retried on the same transaction while busy).
  common::Error runQuery(internal::Conn& c, const common::Context& ctx, const Step& step,
                         bool read);
  // Opens one more reader of the file and adds it to the pool (before the DB is shared, or
  // while ReplaceFile holds every step off).
  common::Error addReader();
  // Opens the writer on path_ with the PRAGMAs of its kind (daemon_); mu_ held by the caller
  // or by nobody (not shared yet, or every step held off).
  common::Error openWriter() NO_THREAD_SAFETY_ANALYSIS;
  // Opens the writer and `readers` readers again after ReplaceFile closed them.
  common::Error reopen(size_t readers) NO_THREAD_SAFETY_ANALYSIS;
  // Closes every connection (ReplaceFile, with every step held off).
  void closeAll() NO_THREAD_SAFETY_ANALYSIS;
  static int traceCallback(unsigned type, void* conn, void* p, void* x);

  // Constant after construction (the readers are added before the DB is handed out), but for
  // ReplaceFile, which changes readers_ only while it holds gate_ exclusively.
  std::string path_;
  LogCallback* trace_ = nullptr;
  bool daemon_ = false;  // opened by OpenDaemonDB: its PRAGMAs on every (re)open
  std::vector<std::unique_ptr<internal::Conn>> readers_;

  // Every attempt of a step holds it shared; ReplaceFile holds it exclusively. Writers first:
  // under a steady load of steps ReplaceFile would otherwise wait for ever.
  common::SharedMutex gate_{common::SharedMutex::kWritersFirst};
  // Set when ReplaceFile could open neither file: every step fails with it. Under gate_.
  common::Error broken_;

  // Held for the whole of one attempt of a write step (by the writer's lease).
  common::Mutex mu_;
  std::unique_ptr<internal::Conn> writer_ GUARDED_BY(mu_);  // its sqlite3 null once closed

  common::Mutex poolMu_;                   // never held across a step
  std::condition_variable_any poolFreed_;  // a reader went back to idle_, or the DB closed
  std::vector<internal::Conn*> idle_ GUARDED_BY(poolMu_);  // readers not lent to a step
  bool closed_ GUARDED_BY(poolMu_) = false;
  size_t waiting_ GUARDED_BY(poolMu_) = 0;  // steps waiting in leaseReader
};

// Opens `file` (read-write, created when missing, private cache) as a DB with a writer and
// no readers, and installs the statement trace when `trace` is given; no PRAGMA is run (the
// schema migration opens the file this way; a file in WAL mode stays so). A failure to open
// is returned with SQLite's text.
common::Result<std::unique_ptr<DB>> OpenDB(const std::string& file, LogCallback* trace);

// The number of readers of the daemon's database: enough that the read steps of the requests
// being handled at once seldom wait for one (a waiting step costs a wake-up on release).
inline constexpr size_t kDaemonReaders = 32;

// The daemon's database: OpenDB, then on the writer "PRAGMA busy_timeout = 5000;",
// "PRAGMA journal_mode = WAL;" and "PRAGMA synchronous = FULL;" (in WAL mode NORMAL may lose
// an acknowledged commit on power loss), then `readers` readers, each opened read-only with
// the trace and "PRAGMA busy_timeout = 5000;", "PRAGMA synchronous = NORMAL;" and
// "PRAGMA query_only = 1;". A failure of the first PRAGMA (where a file that cannot be opened
// shows as well) comes back as "PRAGMA busy_timeout = 5000;: <failure>", of the others as
// "PRAGMA journal_mode = WAL: <failure>" (also when SQLite keeps another journal mode, as on
// a file system without shared memory), "PRAGMA synchronous = FULL: <failure>" and
// "open reader: <failure>". Nothing stays open on failure.
common::Result<std::unique_ptr<DB>> OpenDaemonDB(const std::string& file, LogCallback* trace,
                                                 size_t readers = kDaemonReaders);

// Places the database file `name` in baseDir/var (created with parents and `folderPerm`):
// moves a file left in baseDir by older versions into var when var holds none, creates an
// empty file when neither exists, and returns its path. A file already in var is never
// overwritten. A moved file takes its "-wal" and "-shm" along (before the file itself, so
// that a move cut short is finished by the next start and no committed transaction stays
// behind in an old WAL).
common::Result<std::string> GetDBFile(const std::string& baseDir, const std::string& name,
                                      uint32_t folderPerm);

}  // namespace dirod::dbx
