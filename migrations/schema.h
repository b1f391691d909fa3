// The ordered schema statements of the daemon's database, embedded at build time from
// migrations/sqls/dirod/NN_<name>.sql (00 to 18). A statement is one text that may hold
// several SQL statements separated by ";". Statement i is applied to a database whose
// schema_migrations count is i (common/migrator).
//
// Thread safety: the list is built once, on first use, and is read-only afterwards.
#pragma once

#include <string>
#include <vector>

namespace dirod::migrations {

// The 19 statements, in order.
const std::vector<std::string>& SchemaStatements();

}  // namespace dirod::migrations
