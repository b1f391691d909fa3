// Schema migration: brings the database file to the current schema once at every start.
//
// The schema is an ordered list of statements (migrations::SchemaStatements); the table
// schema_migrations records how many of them a database has received. StartDirod applies the
// missing ones in order inside one transaction and records the new count, so a failing
// statement leaves the database with its previous schema and count. Afterwards it copies the
// documentation folder into the Documents folder of every ordinary (not bot) user.
//
// Runs on the start-up thread before anything else opens the database; its connection is
// closed again before it returns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"

namespace dirod::migrator {

// Migrates `dbFile` with `statements` (each text may hold several SQL statements), then, when
// `docDir` is not empty, copies its files to every ordinary user's HOME/Documents (created with
// `folderPerm`). Logs each statement's text at info level before running it, and
// "No changes needed!" when the count is already statements.size() or more. Failures:
// opening the file; "querying latest schema migration: ..."; "executing migration N: ...";
// "writing migration state (last value: N): ..."; a failing close (put in front of the step's
// failure when both fail); the first failing document copy. A failing user listing is only
// logged ("list users: ...") and no documents are copied.
common::Error StartDirod(const std::string& dbFile, const std::string& docDir,
                         const std::vector<std::string>& statements, uint32_t folderPerm);

// One user as the migration needs it: the name, the home folder and the flag word (column
// `admin`, bit value 2 marks a bot user).
struct UserHome {
  std::string name;
  std::string homeDir;
  int64_t flags = 0;
  bool IsBot() const { return (flags & 2) != 0; }
};

// Every row of `user` ordered by user name, with the three columns above.
common::Result<std::vector<UserHome>> ListUserHomes(dbx::Tx& tx);

}  // namespace dirod::migrator
