/*
 * Finds a user's assets by conditions on their metadata rows and returns one page of ids with the
 * total. GetAssetsByMetadata turns the query values into a test on single rows, repeats it in one
 * SELECT per table searched, and asks for assets whose id is in the union, or not in it for a
 * missing search. searchAssets then runs the count and the page statement, which share one
 * condition. Values are bound to plain ? marks, so arguments must be appended in the order their
 * marks appear in the text.
 */
#include "common/asset/metasearch.h"

#include "common/asset/metadata.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/logger/logger.h"
#include "common/strings.h"

namespace dirod::asset {

namespace {

// Go's url.QueryUnescape: "+" is a blank, "%" and two hex digits a byte; nothing on a bad escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Two characters must follow the percent sign: "%2C" at the end of the text passes, "%2"
      // does not.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2C" gives 2 * 16 + 12 = 44, a comma.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The row test of a search: its SQL and values, applied to one table's rows.
struct RowTest {
  std::string sql;  // "" when every row passes
  // Values for the marks in sql, from left to right.
  std::vector<dbx::Value> args;
};

}  // namespace

SQLQuery mkPageStatement(std::int64_t offset, std::int64_t limit) {
  // The limit is bound before the offset, as in the text, and a negative offset becomes 0. Without
  // the fixed order by id, rows could repeat or go missing between pages.
  return SQLQuery{" ORDER BY id DESC LIMIT ? OFFSET ?", {limit, offset < 0 ? 0 : offset}};
}

common::Result<std::int64_t> getTotalCount(dbx::Tx& tx, const SQLQuery& count) {
  std::int64_t n = 0;
  if (auto e = tx.QueryRowValues(count.sql, count.args).Scan(n); e.Failed()) return e;
  return n;
}

common::Result<SearchPage> searchAssets(dbx::Tx& tx, bool names, const SQLQuery& count,
                                        const SQLQuery& page) {
  // The flag names must match the page query: false expects the id alone, true expects id,
  // extension id and hash. The count runs first, and its failure means no page query.
  SearchPage out;
  auto total = getTotalCount(tx, count);
  if (!total) return total.error();
  out.Total = *total;
  auto rows = tx.QueryValues(page.sql, page.args);
  if (!rows) return rows.error();
  while (rows->Next()) {
    std::int64_t id = 0;
    if (!names) {
      if (auto e = rows->Scan(id); e.Failed()) return e;
      out.IDs.push_back(id);
      continue;
    }
    int extID = 0;
    std::string hash;
    if (auto e = rows->Scan(id, extID, hash); e.Failed()) return e;
    auto name = ext::MkAssetNameByID(id, extID);
    if (!name) {
      // The row is left out of Names but was counted in Total, so a page can come back shorter
      // than its limit while more rows follow.
      logger::Std().Warnf("asset %d has invalid extension ID %d", id, extID);
      continue;
    }
    out.Names.push_back(types::AssetName{std::move(*name), std::move(hash)});
  }
  if (auto e = rows->Err(); e.Failed()) return e;
  return out;
}

common::Result<AssetIDPage> GetAssetsByMetadata(dbx::Tx& tx, std::int64_t user,
                                                const QueryValues& query, std::int64_t page,
                                                std::int64_t limit) {
  // 1. Collect conditions, alternatives and categories; refuse bad values before any SQL.
  std::vector<std::string> conds;
  std::vector<dbx::Value> condArgs;
  std::vector<std::string> alts;
  std::vector<dbx::Value> altArgs;
  std::vector<std::string> categories;
  // A single miss- key turns the whole search around, not just its own condition.
  bool missing = false;
  auto addCategory = [&](const std::string& c) -> common::Error {
    if (CategoryID(c) < 0) return common::ErrNotImplementedFormat;
    // A category given twice is kept once, so its table is not searched twice.
    if (std::find(categories.begin(), categories.end(), c) == categories.end()) {
      categories.push_back(c);
    }
    return {};
  };
  for (const auto& [key, values] : query) {
    if (values.empty()) continue;
    const std::string& first = values.front();
    if (key == "name" || key == "miss-name") {
      conds.emplace_back("name = ?");
      condArgs.emplace_back(first);
      missing = missing || key == "miss-name";
    } else if (key == "category" || key == "miss-category") {
      if (auto e = addCategory(first); e.Failed()) return e;
      missing = missing || key == "miss-category";
    } else if (key == "source-device") {
      // Two or more devices add no condition at all; they are not combined.
      if (values.size() != 1) continue;
      const int dev = SourceDeviceID(first);
      if (dev < 0) return common::ErrNotImplementedFormat;
      conds.emplace_back("source_device = ?");
      condArgs.emplace_back(std::int64_t{dev});
    } else if (key == "ver-less") {
      auto v = common::Atoi(first);
      if (!v) return common::ErrBadRequest;
      conds.emplace_back("version < ?");
      condArgs.emplace_back(*v);
    } else if (key == "meta-nv") {
      for (const std::string& raw : values) {
        auto text = queryUnescape(raw);
        if (!text) return common::ErrBadRequest;
        // Splits at the first comma, so later commas belong to the value. "country,New+York" tests
        // name and value, "city" only the name, since substr with npos takes the whole text, and
        // ",York" only the value.
        const auto comma = text->find(',');
        const std::string namePart = text->substr(0, comma);
        if (namePart.empty() && comma == std::string::npos) return common::ErrBadRequest;
        std::vector<std::string> parts;
        if (!namePart.empty()) {
          parts.emplace_back("name = ?");
          altArgs.emplace_back(namePart);
        }
        if (comma != std::string::npos) {
          parts.emplace_back("value LIKE '%' || ? || '%'");
          altArgs.emplace_back(text->substr(comma + 1));
        }
        alts.push_back(parts.size() == 2 ? "(" + parts[0] + " AND " + parts[1] + ")" : parts[0]);
      }
    }
  }
  // 2. Something must restrict the search.
  if (conds.empty() && categories.empty()) {
    return common::Error::New("no query conditions are provided");
  }
  // 3. The row test: one alternative (if any) and every condition.
  RowTest test;
  std::vector<std::string> all;
  if (!alts.empty()) {
    std::string a = "(";
    for (size_t i = 0; i < alts.size(); ++i) a += (i == 0 ? "" : " OR ") + alts[i];
    all.push_back(a + ")");
    // The alternatives stand first in the text, so their values go first and condArgs follow.
    test.args = altArgs;
  }
  for (auto& c : conds) all.push_back(c);
  test.args.insert(test.args.end(), condArgs.begin(), condArgs.end());
  for (size_t i = 0; i < all.size(); ++i) test.sql += (i == 0 ? "" : " AND ") + all[i];
  // 4. The tables searched.
  if (categories.empty()) {
    for (auto c : AllMetadataCategoryList) categories.emplace_back(c);
  }
  std::string inner;
  std::vector<dbx::Value> innerArgs;
  for (size_t i = 0; i < categories.size(); ++i) {
    if (i > 0) inner += " UNION ";
    inner += "SELECT asset_id FROM " + *MetadataTable(categories[i]);
    if (!test.sql.empty()) inner += " WHERE " + test.sql;
    // Each SELECT repeats the test with its own marks, so the values are added once per table:
    // three values and two categories give six.
    innerArgs.insert(innerArgs.end(), test.args.begin(), test.args.end());
  }
  // 5./6. Normal search: the user's assets with a passing row; missing search: without one.
  const std::string where = std::string("FROM asset WHERE user_id = ? AND id ") +
                            (missing ? "NOT IN (" : "IN (") + inner + ")";
  SQLQuery count{"SELECT COUNT(*) " + where, {user}};
  count.args.insert(count.args.end(), innerArgs.begin(), innerArgs.end());
  // Copied only now that count.args holds the user and the values of all tables; the limit and
  // offset marks come last, so their values are appended after these.
  SQLQuery pageQuery{"SELECT id " + where, count.args};
  // Pages count from 0: page 2 with limit 50 starts at offset 100.
  const SQLQuery tail = mkPageStatement(page * limit, limit);
  pageQuery.sql += tail.sql;
  pageQuery.args.insert(pageQuery.args.end(), tail.args.begin(), tail.args.end());
  // 7.
  auto r = searchAssets(tx, false, count, pageQuery);
  if (!r) return r.error();
  return AssetIDPage{std::move(r->IDs), r->Total};
}

}  // namespace dirod::asset
