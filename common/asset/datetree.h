// The date tree: the year/month/day tree of SHA-1 hashes that clients compare with their own
// copy to find what changed.
//
// Hash rule, the same at every level: a day hash is the SHA-1 (40 lower-case hex digits) of the
// day's content hashes concatenated in ascending byte order; a month hash is the SHA-1 of its
// non-empty days' hash texts in day order; a year hash that of its non-empty months' hash texts,
// January first; the root hash that of the non-empty years' hash texts in ascending order. A
// node without assets has the empty text as its hash and is not listed. Lists without members
// are empty (JSON []), never null. With `withDays` clear every month's Days is empty; the hashes
// are the same.
//
// Two sources give the same nodes and the same bytes for the same `asset` table:
//   - the index form, Memdb::GetAssetsByDay / ByMonth / ByYear / ByYears (declared in memdb.h,
//     defined in datetree.cpp): the caller holds the Memdb guard for the whole computation;
//   - the database form below, used when the index is off: the caller runs the whole
//     computation as one InQuery step. Every asset row of the user counts, whatever its status,
//     on the day its `year`, `month` and `day` columns name. Rows whose day has no slot in the
//     index (a month outside 1-12, a day beyond the month's slots, February 30 included) are
//     left out here too, so that both forms stay alike.
// They differ only on damaged rows: a row whose device is gone is missing from the database
// day listing (but counted by the hash-only form); a row with an unknown extension id fails the
// database listing (the index never loaded it); a row with an unreadable create time is listed
// by the database form with the zero time after the warning "error format time stamp %s".
//
// Database-form failures (a statement, an iteration, an unknown extension id) are returned
// unchanged; the caller discards the partial nodes. Nothing is cached.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/types/asset.h"

namespace dirod::asset {

// The SHA-1 of `input` as 40 lower-case hexadecimal digits.
std::string Sha1Hex(std::string_view input);

common::Result<types::Day> GetAssetsByDay(dbx::Tx& tx, std::int64_t user, int year, int month,
                                          int day);
common::Result<types::Month> GetAssetsByMonth(dbx::Tx& tx, std::int64_t user, int year, int month);
common::Result<types::Year> GetAssetsByYear(dbx::Tx& tx, std::int64_t user, int year,
                                            bool withDays);
common::Result<types::Years> GetAssetsByYears(dbx::Tx& tx, std::int64_t user, bool withDays);

}  // namespace dirod::asset
