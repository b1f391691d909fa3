// The low-level SHA1_* calls are deprecated in OpenSSL 3 but still the fastest way to many
// small digests: the EVP layer costs a provider round trip per digest, and the one-shot SHA1()
// of 3.0 even fetches the algorithm anew each time. The tree makes one digest per day.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "common/asset/datetree.h"

#include <openssl/sha.h>

#include <cstring>

#include "common/asset/memdb.h"
#include "common/ext/ext.h"
#include "common/logger/logger.h"

namespace dirod::asset {

namespace {

// Builds a hash tree over a user's assets: days, months, years and the whole collection, where
// each node's hash is the SHA-1 of its children's hash texts joined in order. Two callers with the
// same hash for a node can skip everything below it. The tree comes in two forms: the Memdb
// methods read the index in memory under a guard, and the free functions query the database in the
// caller's transaction. Only asset hashes feed the tree, so a changed status leaves every node's
// hash as it was. With `withDays` false, years and months carry hashes but no day lists.
constexpr std::string_view kDayAssetsSQL =
    "SELECT asset.id, asset.hash, asset.ext_id, asset.status, asset.create_time FROM asset "
    "INNER JOIN device ON asset.device_id = device.id "
    "WHERE asset.user_id = ? AND asset.year = ? AND asset.month = ? AND asset.day = ? "
    "ORDER BY asset.hash ASC";
// The inner SELECT sorts the hashes because their order changes the digest. Over no rows,
// group_concat gives NULL, not an empty text.
constexpr std::string_view kDayHashSQL =
    "SELECT group_concat(hash, '') FROM (SELECT hash FROM asset "
    "WHERE user_id = ? AND year = ? AND month = ? AND day = ? ORDER BY hash ASC)";
constexpr std::string_view kDistinctDaysSQL =
    "SELECT DISTINCT day FROM asset WHERE user_id = ? AND year = ? AND month = ? ORDER BY day ASC";
constexpr std::string_view kDaysMapSQL =
    "SELECT DISTINCT month, day FROM asset WHERE user_id = ? AND year = ? ORDER BY month, day";
constexpr std::string_view kDistinctYearsSQL =
    "SELECT DISTINCT year FROM asset WHERE user_id = ? ORDER BY year ASC";

// True when the index has a slot for the day.
bool hasSlot(int month, int day) {
  // The month is tested first because it guards the array access: month 0 would otherwise read
  // kDaysInMonth at index -1.
  return month >= 1 && month <= 12 && day >= 1 && day <= kDaysInMonth[month - 1];
}

constexpr std::size_t kHexLen = 2 * SHA_DIGEST_LENGTH;  // 40

// SHA-1 of `n` bytes at `p`, written to `out` as 40 lower-case hexadecimal digits.
void sha1HexInto(const void* p, std::size_t n, char* out) {
  // `out` must have room for 40 characters; no terminating zero is written.
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA_CTX c;
  SHA1_Init(&c);
  SHA1_Update(&c, p, n);
  SHA1_Final(md, &c);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    // The high half of each byte comes first: 0xa7 is written as "a7".
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
}

// The hash of a node whose children's texts were collected in `input`; "" without children.
std::string nodeHash(std::string_view input, bool any) {
  // `any` is passed separately because an empty input and a missing child differ: Sha1Hex of an
  // empty text is a real digest, while a node without children has the hash "".
  if (!any) return "";
  std::string out(kHexLen, '0');
  sha1HexInto(input.data(), input.size(), out.data());
  return out;
}

// The input of a node with at most N children: their hash texts, one after the other.
template <std::size_t N>
struct ChildHashes {
  // Left uninitialised; only the first `len` bytes are ever read. A month needs 31 * 40 = 1240
  // bytes and a year 12 * 40 = 480, so neither takes a heap allocation.
  std::array<char, N * kHexLen> buf;
  std::size_t len = 0;
  bool empty() const { return len == 0; }
  // Room for the next child's hash text.
  char* next() {
    // There is no bounds test, so callers must add at most N children. The slot counts as filled
    // once handed out, and the caller has to write all 40 characters.
    char* p = buf.data() + len;
    len += kHexLen;
    return p;
  }
  // Copies 40 characters whatever the length of `h`, so the empty hash of a node without children
  // must never be passed in; callers skip such nodes first.
  void add(std::string_view h) { std::memcpy(next(), h.data(), kHexLen); }
  std::string hash() const { return nodeHash({buf.data(), len}, !empty()); }
};

// Asks for a day's hash texts ahead of their use. A day's block is a few cache lines of its
// own, too short for the hardware prefetcher to pick up, so without this every line of every
// day would be a memory round trip in turn.
inline void prefetch(const std::string& s) {
  // Steps by 64 bytes, a common cache line size: the 160 characters of a day with four assets take
  // requests at 0, 64 and 128.
  for (std::size_t i = 0; i < s.size(); i += 64) __builtin_prefetch(s.data() + i);
}

// How many day slots ahead the hash-only walk asks for the blocks.
constexpr std::size_t kPrefetchAhead = 2;

// mkAssets: the Day of one day list; `hashes` is the day's concatenated hash texts
// (YearEntry::dayHashes), the input of its hash.
types::Day mkAssets(int dayIndex, const SortedAssets& list, std::string_view hashes) {
  types::Day d;
  d.Day = dayIndex + 1;
  // A day without assets keeps its number and an empty hash, which callers take as the sign to
  // leave it out.
  if (list.empty()) return d;
  d.Assets.reserve(list.size());
  for (const memAsset& a : list) d.Assets.push_back(a.ToAsset());
  // Uses the joined text kept in the index rather than collecting it from the list, so that text
  // must match the assets in `list`.
  d.Hash = nodeHash(hashes, true);
  return d;
}

// GetAssetsByYear over a year entry.
types::Year yearNode(const YearEntry& entry, int year, bool withDays) {
  types::Year out;
  out.Year = year;
  ChildHashes<12> yearIn;
  for (int m = 0; m < 12; ++m) {
    const auto& days = entry.months[m];
    const auto& hashes = entry.dayHashes[m];
    ChildHashes<31> monthIn;
    types::Month month;
    // Requests days 0 and 1 up front; the loop below then asks for day d + 2 while it works on day
    // d, so each block is requested once. With day lists wanted, the walk skips this.
    if (!withDays) {
      for (std::size_t d = 0; d < kPrefetchAhead && d < hashes.size(); ++d) prefetch(hashes[d]);
    }
    // The limit of 31 keeps `monthIn` within its buffer. `hashes` is read with the same index, so
    // it needs at least as many slots as `days`.
    for (std::size_t d = 0; d < days.size() && d < 31; ++d) {
      if (!withDays && d + kPrefetchAhead < hashes.size()) prefetch(hashes[d + kPrefetchAhead]);
      if (days[d].empty()) continue;
      if (withDays) {
        month.Days.push_back(mkAssets(static_cast<int>(d), days[d], hashes[d]));
        monthIn.add(month.Days.back().Hash);
      } else {
        // Writes the digest straight into the month's input without a string in between. It is the
        // digest that mkAssets would give for the same text, so the month hash does not depend on
        // `withDays`.
        sha1HexInto(hashes[d].data(), hashes[d].size(), monthIn.next());
      }
    }
    // A month without assets is neither listed nor hashed, so the year's hash covers exactly the
    // months in `out.Months`.
    if (monthIn.empty()) continue;
    month.Month = m + 1;
    month.Hash = monthIn.hash();
    yearIn.add(month.Hash);
    out.Months.push_back(std::move(month));
  }
  out.Hash = yearIn.hash();
  return out;
}

// The 12 by 31 table of getDaysMap: days[m - 1][d - 1] is set when the user has a row then.
using DaysMap = std::array<std::array<bool, 31>, 12>;

common::Result<std::vector<int>> getDistinctDays(dbx::Tx& tx, std::int64_t user, int year,
                                                 int month) {
  auto rows = tx.Query(kDistinctDaysSQL, user, year, month);
  if (!rows) return rows.error();
  std::vector<int> out;
  while (rows->Next()) {
    int d = 0;
    if (auto e = rows->Scan(d); e.Failed()) return e;
    // Days outside the calendar month are dropped here, since GetAssetsByDay would return them
    // empty.
    if (hasSlot(month, d)) out.push_back(d);
  }
  if (auto e = rows->Err(); e.Failed()) return e;
  return out;
}

common::Result<DaysMap> getDaysMap(dbx::Tx& tx, std::int64_t user, int year) {
  auto rows = tx.Query(kDaysMapSQL, user, year);
  if (!rows) return rows.error();
  // The braces set every entry to false; without them the table would start with indeterminate
  // values, as only days with rows are written below.
  DaysMap map{};
  while (rows->Next()) {
    int m = 0, d = 0;
    if (auto e = rows->Scan(m, d); e.Failed()) {
      logger::Std().Warnf("error scanning db: %s", e.Text());
      return e;
    }
    // The test keeps a stored month or day of 0, or one too large, from writing outside the table.
    if (hasSlot(m, d)) map[m - 1][d - 1] = true;
  }
  if (auto e = rows->Err(); e.Failed()) return e;
  return map;
}

common::Result<std::vector<int>> getDistinctYears(dbx::Tx& tx, std::int64_t user) {
  auto rows = tx.Query(kDistinctYearsSQL, user);
  if (!rows) return rows.error();
  std::vector<int> out;
  while (rows->Next()) {
    int y = 0;
    if (auto e = rows->Scan(y); e.Failed()) return e;
    out.push_back(y);
  }
  if (auto e = rows->Err(); e.Failed()) return e;
  return out;
}

common::Result<std::string> getAssetsDayHash(dbx::Tx& tx, std::int64_t user, int year, int month,
                                             int day) {
  // Optional because the SQL gives NULL when the day has no rows. That case would yield the digest
  // of an empty text, not "", so GetAssetsByYear asks only for days that getDaysMap found.
  std::optional<std::string> joined;
  if (auto e = tx.QueryRow(kDayHashSQL, user, year, month, day).Scan(joined); e.Failed()) return e;
  return Sha1Hex(joined.value_or(""));
}

}  // namespace

std::string Sha1Hex(std::string_view input) { return nodeHash(input, true); }

// ---- Index form ---------------------------------------------------------------------------------

types::Day Memdb::GetAssetsByDay(const Guard& g, std::int64_t user, int year, int month,
                                 int day) const {
  check(g);
  if (hasSlot(month, day)) {
    auto u = assetsList_.find(user);
    if (u != assetsList_.end()) {
      if (auto y = u->second.find(year); y != u->second.end()) {
        // hasSlot has already checked both numbers, so the shift from 1-based dates to 0-based
        // slots stays in range.
        return mkAssets(day - 1, y->second.months[month - 1][day - 1],
                        y->second.dayHashes[month - 1][day - 1]);
      }
    }
  }
  // A date without a slot, an unknown user and a year without an entry all end here: the requested
  // day number, no assets and an empty hash, with no error.
  types::Day d;
  d.Day = day;
  return d;
}

types::Month Memdb::GetAssetsByMonth(const Guard& g, std::int64_t user, int year, int month) const {
  check(g);
  types::Month out;
  out.Month = month;
  auto u = assetsList_.find(user);
  // Month 0 or 13 gives an empty month that still carries the requested number; the test has to
  // come before `month - 1` is used as an index.
  if (u == assetsList_.end() || month < 1 || month > 12) return out;
  auto y = u->second.find(year);
  if (y == u->second.end()) return out;
  ChildHashes<31> input;
  const auto& days = y->second.months[month - 1];
  const auto& hashes = y->second.dayHashes[month - 1];
  for (std::size_t d = 0; d < days.size() && d < 31; ++d) {
    if (days[d].empty()) continue;
    out.Days.push_back(mkAssets(static_cast<int>(d), days[d], hashes[d]));
    // Safe for the fixed 40-character copy because the day is known to have assets, and so
    // mkAssets has set its hash.
    input.add(out.Days.back().Hash);
  }
  out.Hash = input.hash();
  return out;
}

types::Year Memdb::GetAssetsByYear(const Guard& g, std::int64_t user, int year,
                                   bool withDays) const {
  check(g);
  auto u = assetsList_.find(user);
  if (u != assetsList_.end()) {
    if (auto y = u->second.find(year); y != u->second.end()) {
      return yearNode(y->second, year, withDays);
    }
  }
  // A user or year not in the index gives an empty year, the same shape as a year without assets.
  types::Year out;
  out.Year = year;
  return out;
}

types::Years Memdb::GetAssetsByYears(const Guard& g, std::int64_t user, bool withDays) const {
  check(g);
  types::Years out;
  auto u = assetsList_.find(user);
  if (u == assetsList_.end()) return out;
  std::string input;
  // A string and not ChildHashes, because the number of years has no fixed limit; 40 characters
  // per year are reserved at once.
  input.reserve(u->second.size() * kHexLen);
  for (const auto& [year, entry] : u->second) {  // ascending
    types::Year y = yearNode(entry, year, withDays);
    // An index entry can remain with all its days empty; such a year is left out of both the list
    // and the hash.
    if (y.Months.empty()) continue;
    input += y.Hash;
    out.Years.push_back(std::move(y));
  }
  out.Hash = nodeHash(input, !out.Years.empty());
  return out;
}

// ---- Database form ------------------------------------------------------------------------------

common::Result<types::Day> GetAssetsByDay(dbx::Tx& tx, std::int64_t user, int year, int month,
                                          int day) {
  types::Day out;
  out.Day = day;
  // An impossible date is answered with an empty day and no query, not with an error.
  if (!hasSlot(month, day)) return out;
  auto rows = tx.Query(kDayAssetsSQL, user, year, month, day);
  if (!rows) return rows.error();
  std::string input;
  while (rows->Next()) {
    std::int64_t id = 0;
    int extID = 0, status = 0;
    std::string hash, created;
    if (auto e = rows->Scan(id, hash, extID, status, created); e.Failed()) {
      logger::Std().Warnf("error scanning db: %s", e.Text());
      // A row that cannot be scanned is only logged and left out of the list and the hash, whereas
      // an extension id without a name ends the whole call just below.
      continue;
    }
    auto name = ext::MkAssetNameByID(id, extID);
    if (!name) return name.error();
    types::Asset a;
    a.Name = std::move(*name);
    a.Hash = hash;
    a.Status = status;
    if (auto t = types::ParseDBTime(created)) {
      a.Date = *t;
    } else {
      // The asset stays in the day with its default date; an unreadable time does not affect the
      // hash.
      logger::Std().Warnf("error format time stamp %s", created);
    }
    // Added only once the row can no longer be dropped, so the hash covers exactly the assets
    // listed, in the hash order of the query.
    input += hash;
    out.Assets.push_back(std::move(a));
  }
  if (auto e = rows->Err(); e.Failed()) return e;
  out.Hash = nodeHash(input, !out.Assets.empty());
  return out;
}

common::Result<types::Month> GetAssetsByMonth(dbx::Tx& tx, std::int64_t user, int year, int month) {
  types::Month out;
  out.Month = month;
  if (month < 1 || month > 12) return out;
  auto days = getDistinctDays(tx, user, year, month);
  if (!days) return days.error();
  std::string input;
  for (int d : *days) {
    auto day = GetAssetsByDay(tx, user, year, month, d);
    if (!day) return day.error();
    // The day list is read from `asset` alone, while the day query also needs a matching device
    // and drops rows it cannot scan. A listed day can therefore come back empty, and it must stay
    // out of the month's hash and list.
    if (day->Assets.empty()) {
      logger::Std().Warnf("%d-%d-%d should get asset hash, but not", year, month, d);
      continue;
    }
    input += day->Hash;
    out.Days.push_back(std::move(*day));
  }
  out.Hash = nodeHash(input, !out.Days.empty());
  return out;
}

common::Result<types::Year> GetAssetsByYear(dbx::Tx& tx, std::int64_t user, int year,
                                            bool withDays) {
  types::Year out;
  out.Year = year;
  // One query finds all days with rows, so the loops below query only those and not all 372 slots.
  auto map = getDaysMap(tx, user, year);
  if (!map) return map.error();
  std::string yearInput;
  for (int m = 1; m <= 12; ++m) {
    types::Month month;
    month.Month = m;
    std::string input;
    for (int d = 1; d <= 31; ++d) {
      if (!(*map)[m - 1][d - 1]) continue;
      if (withDays) {
        auto day = GetAssetsByDay(tx, user, year, m, d);
        if (!day) return day.error();
        if (day->Assets.empty()) {
          logger::Std().Warnf("%d-%d-%d should have asset, not find", year, m, d);
          continue;
        }
        input += day->Hash;
        month.Days.push_back(std::move(*day));
      } else {
        // Fetches the joined hashes as a single value, so no asset rows are built when only the
        // hash is wanted.
        auto h = getAssetsDayHash(tx, user, year, m, d);
        if (!h) return h.error();
        input += *h;
      }
    }
    // Each day that counts has added 40 characters, so an empty input means the month has no such
    // day and is left out, as in the index form.
    if (input.empty()) continue;
    month.Hash = Sha1Hex(input);
    yearInput += month.Hash;
    out.Months.push_back(std::move(month));
  }
  out.Hash = nodeHash(yearInput, !out.Months.empty());
  return out;
}

common::Result<types::Years> GetAssetsByYears(dbx::Tx& tx, std::int64_t user, bool withDays) {
  types::Years out;
  auto years = getDistinctYears(tx, user);
  if (!years) return years.error();
  std::string input;
  for (int y : *years) {
    auto year = GetAssetsByYear(tx, user, y, withDays);
    if (!year) return year.error();
    input += year->Hash;  // an empty year hash adds nothing
    out.Years.push_back(std::move(*year));
  }
  // Tests the input rather than the list, because a year with an empty hash is still listed; if no
  // year has a hash, the result's hash stays "".
  out.Hash = nodeHash(input, !input.empty());
  return out;
}

}  // namespace dirod::asset
