// Finding a user's assets by their metadata, one page at a time.
//
// GetAssetsByMetadata reads these query keys (every other key is ignored; "first value" means
// later values of the key are ignored):
//   name           first value   the row's name equals it
//   miss-name      first value   the same, and the search lists assets WITHOUT such a row
//   category       first value   one of the nine category names; searched in that table
//   miss-category  first value   the same, and the search lists assets WITHOUT such a row
//   source-device  exactly one   one of the six device names; the row's source_device
//   ver-less       first value   a decimal integer; the row's version is lower
//   meta-nv        every value   one alternative per value: URL-decoded once more, cut at the
//                                first ","; a name part (if not empty) must equal the row's
//                                name, a value part (if there is a comma) is contained in the
//                                row's value (SQL LIKE, ASCII case-insensitive)
// A row passes when every condition holds and, when there are meta-nv values, at least one
// alternative does. Without a category, all nine tables are searched.
//
// Failures: ErrNotImplementedFormat for an unknown category or device name; ErrBadRequest for
// a ver-less that is not a number and a meta-nv value that does not decode or has neither a
// name part nor a comma (refused before any SQL is built); "no query conditions are provided"
// when there is no condition and no category (meta-nv alone does not count); database errors.
// Every request value is a bound parameter; table names come only from the category list.
//
// Thread safety: no state; a Tx only on its step's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/types/asset.h"

namespace dirod::asset {

// A request's query: each key with its values in the order given (httpd::Values::Map).
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// A statement text with its bound values.
struct SQLQuery {
  std::string sql;
  std::vector<dbx::Value> args;
};

struct AssetIDPage {
  std::vector<std::int64_t> IDs;  // highest id first; empty, never absent, when none match
  std::int64_t Total = 0;         // matching assets over all pages
};

// One page (offset page * limit, at most `limit`; a negative limit has no bound) of the user's
// assets that match the query, and the total.
common::Result<AssetIDPage> GetAssetsByMetadata(dbx::Tx& tx, std::int64_t user,
                                                const QueryValues& query, std::int64_t page,
                                                std::int64_t limit);

// The tail of a page query: " ORDER BY id DESC LIMIT ? OFFSET ?" with limit and offset as its
// values (a negative offset counts as 0).
SQLQuery mkPageStatement(std::int64_t offset, std::int64_t limit);

// The single number the counting query gives.
common::Result<std::int64_t> getTotalCount(dbx::Tx& tx, const SQLQuery& count);

// What searchAssets found.
struct SearchPage {
  std::vector<std::int64_t> IDs;        // without the names flag: one id per page row
  std::vector<types::AssetName> Names;  // with it: (id, ext_id, hash) rows as Name and Hash
  std::int64_t Total = 0;
};
// Runs the counting query, then the page query. With `names`, a row whose extension id has no
// name is skipped with the warning "asset %d has invalid extension ID %d" (Total unchanged).
common::Result<SearchPage> searchAssets(dbx::Tx& tx, bool names, const SQLQuery& count,
                                        const SQLQuery& page);

}  // namespace dirod::asset
