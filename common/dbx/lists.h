// Lists in statements: generated placeholder lists, the chunks that keep one statement's bound
// values well below SQLite's limit of bound parameters (32766; 999 before 3.32), the offset of
// a page, and the loop over the rows of a query.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/dbx/dbx.h"
#include "common/errors.h"

namespace dirod::dbx {

// `one` n times, separated by ", ": "?, ?, ?" or "(?, ?, ?), (?, ?, ?)".
inline std::string Placeholders(size_t n, std::string_view one = "?") {
  std::string s;
  s.reserve(n * (one.size() + 2));
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += ", ";
    s += one;
  }
  return s;
}

// Calls each(at, n) for the runs [at, at + n) of `size` items, at most `chunk` each, in order;
// the first failure of `each` stops the loop and is returned.
template <class F>
common::Error ForEachChunk(size_t size, size_t chunk, F&& each) {
  for (size_t at = 0; at < size; at += chunk) {
    if (common::Error e = each(at, std::min(chunk, size - at)); e.Failed()) return e;
  }
  return common::Error();
}

// page * limit, kept within 64 bits (SQLite reads a negative offset as 0).
inline int64_t PageOffset(int64_t page, int64_t limit) {
  if (limit <= 0 || page <= 0) return page < 0 ? -1 : 0;
  if (page > std::numeric_limits<int64_t>::max() / limit) {
    return std::numeric_limits<int64_t>::max();
  }
  return page * limit;
}

// Calls each(columns...) for every row of `rows`, its columns scanned as T...; the failure of
// the query, of a scan, of `each` or of the stepping stops the loop and is returned.
template <class... T, class F>
common::Error EachRow(common::Result<Rows>&& rows, F&& each) {
  if (!rows) return rows.error();
  while (rows->Next()) {
    std::tuple<T...> row{};
    if (common::Error e = std::apply([&](auto&... c) { return rows->Scan(c...); }, row); e.Failed())
      return e;
    if (common::Error e = std::apply(each, std::move(row)); e.Failed()) return e;
  }
  return rows->Err();
}

}  // namespace dirod::dbx
