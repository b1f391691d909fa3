/*
 * Brings the schema up to date and then hands out the documentation. migrate() runs the pending
 * statements and the user listing in one InQuery step and leaves the home folders in a map.
 * StartDirod closes the database before copyDocuments walks that map, so file copying never holds
 * the database open.
 */
#include "common/migrator/migrator.h"

#include "common/errors.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "common/timefmt.h"

namespace dirod::migrator {

using common::Error;

namespace {

// Each run that changes something adds a row, so the highest value is the current count.
constexpr const char* kSelectLatest =
    "select latest from schema_migrations order by latest DESC limit 1;";
constexpr const char* kInsertLatest =
    "insert into schema_migrations (latest, update_time) values ($1, $2);";
constexpr const char* kSelectUsers =
    "select user_name, home_dir, admin from user order by user_name";

// Applies the missing statements and collects the ordinary users' home folders.
Error migrate(dbx::Tx& tx, const std::vector<std::string>& statements,
              std::map<std::string, std::string>* homes) {
  homes->clear();  // the step may run again when the database was busy
  int64_t latest = 0;
  bool fresh = false;
  // A missing table and an empty one both mean that no statement has been applied yet.
  if (Error e = tx.QueryRow(kSelectLatest).Scan(latest); e.Failed()) {
    if (!common::IsErrNoRows(e) && !common::IsErrNoTable(e)) {
      return common::Wrap(e, "querying latest schema migration");
    }
    fresh = true;
    latest = 0;
  }

  const auto n = static_cast<int64_t>(statements.size());
  // The stored count is also the index of the first missing statement: with 3 stored and 5
  // statements, indexes 3 and 4 run and 5 is recorded. A stored count above n runs nothing and
  // stays as it is.
  for (int64_t i = latest; i < n; ++i) {
    const std::string& statement = statements[static_cast<size_t>(i)];
    logger::Std().Infof("%s", statement);
    if (auto r = tx.Exec(statement); !r)
      return common::Wrapf(r.error(), "executing migration %d", i);
  }
  // On a fresh database the count is written even when the statement list is empty.
  if (fresh || latest < n) {
    const int64_t count = n;
    const std::string now = common::FormatDBTime(common::Time::Now());
    if (auto r = tx.Exec(kInsertLatest, count, now); !r) {
      return common::Wrapf(r.error(), "writing migration state (last value: %d)", count);
    }
  } else {
    logger::Std().Infof("No changes needed!");
  }

  // Listed after the statements, which may have just created the table. A failure here still
  // returns success, so it does not fail the finished migration.
  auto users = ListUserHomes(tx);
  if (!users) {
    logger::Std().Errorf("list users: %s", users.error().Text());
    return {};
  }
  for (const auto& u : *users) {
    if (!u.IsBot()) (*homes)[u.name] = u.homeDir;
  }
  return {};
}

// Goes through users in name order and stops at the first failure; those before it already have
// their copies.
Error copyDocuments(const std::string& docDir, const std::map<std::string, std::string>& homes,
                    uint32_t folderPerm) {
  for (const auto& [name, home] : homes) {
    if (Error e = common::CopyDocs(docDir, home, folderPerm); e.Failed()) return e;
  }
  return {};
}

}  // namespace

common::Result<std::vector<UserHome>> ListUserHomes(dbx::Tx& tx) {
  auto rows = tx.Query(kSelectUsers);
  if (!rows) return rows.error();
  std::vector<UserHome> users;
  while (rows->Next()) {
    UserHome u;
    if (Error e = rows->Scan(u.name, u.homeDir, u.flags); e.Failed()) return e;
    users.push_back(std::move(u));
  }
  // Next() also returns false when reading breaks off, so this check tells a failure from the end
  // of the rows.
  if (Error e = rows->Err(); e.Failed()) return e;
  return users;
}

Error StartDirod(const std::string& dbFile, const std::string& docDir,
                 const std::vector<std::string>& statements, uint32_t folderPerm) {
  // The plain connection: no statement trace, SQLite's default settings.
  auto db = dbx::OpenDB(dbFile, nullptr);
  if (!db) return db.error();
  std::map<std::string, std::string> homes;
  Error stepErr = (*db)->InQuery(
      [&](const common::Context& ctx, dbx::Tx& tx) { return migrate(tx, statements, &homes); });
  // Closes even after a failed step, so the connection is never left open.
  Error closeErr = (*db)->Close();
  if (stepErr.Failed()) {
    if (closeErr.Failed()) return common::Wrap(stepErr, closeErr.Text());
    return stepErr;
  }
  if (closeErr.Failed()) return closeErr;
  if (!docDir.empty()) return copyDocuments(docDir, homes, folderPerm);
  return {};
}

}  // namespace dirod::migrator
