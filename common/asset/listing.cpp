/*
 * Answers read-only questions about one user's assets by walking the in-memory index from user to
 * year, month and day list. Each Memdb method first runs check on the caller's guard, and an
 * unknown user gives a result without assets. Months and days are slots counted from 0 inside and
 * from 1 in arguments and results, so month and day arguments are range-checked before they are
 * shifted. The listings that span all days share one newest-first walk and build one entry for
 * each day with something to show.
 */
#include "common/asset/listing.h"

#include <fmt/format.h>

#include <set>
#include <unordered_set>

#include "common/logger/logger.h"

namespace dirod::asset {

namespace {

bool isHidden(const memAsset& a) {
  return types::HasAssetStatus(a.Status, types::AssetStatusHidden);
}

// Calls fn(year, month 1-12, day 1-n, list) for every day slot of the user, newest first.
template <class Fn>
void eachDayNewestFirst(const UserYears& years, Fn&& fn) {
  // The reverse walk relies on the years being kept in ascending order. Slot 0 is day 1, and a
  // month may hold fewer slots than it has days: with 7 slots in months[2] its first call is for
  // March 7. Empty slots are passed on too, so the callers drop them.
  for (auto y = years.rbegin(); y != years.rend(); ++y) {
    for (int m = 11; m >= 0; --m) {
      const auto& days = y->second.months[m];
      for (int d = static_cast<int>(days.size()) - 1; d >= 0; --d) {
        fn(y->first, m + 1, d + 1, days[d]);
      }
    }
  }
}

}  // namespace

std::string DateText(int year, int month, int day) {
  return fmt::format("{}-{:02d}-{:02d}", year, month, day);
}

std::string LocationText(const SortedAssets& day) {
  std::string out;
  // Views into the records' own texts, good only while `day` is unchanged. The locations "Rome",
  // "", "Rome", "Oslo" give "Rome ,Oslo".
  std::vector<std::string_view> seen;
  for (const memAsset& a : day) {
    if (isHidden(a) || a.Location.empty()) continue;
    if (std::find(seen.begin(), seen.end(), a.Location) != seen.end()) continue;
    if (!seen.empty()) out += " ,";
    out += a.Location;
    seen.push_back(a.Location);
  }
  return out;
}

std::vector<int> Memdb::GetYears(const Guard& g, std::int64_t user) const {
  check(g);
  std::vector<int> out;
  if (auto u = assetsList_.find(user); u != assetsList_.end()) {
    for (const auto& [year, entry] : u->second) out.push_back(year);
  }
  return out;
}

std::vector<int> Memdb::GetMonths(const Guard& g, std::int64_t user, int year) const {
  check(g);
  std::vector<int> out;
  auto u = assetsList_.find(user);
  if (u == assetsList_.end()) return out;
  auto y = u->second.find(year);
  if (y == u->second.end()) return out;
  for (int m = 0; m < 12; ++m) {
    const auto& days = y->second.months[m];
    if (std::any_of(days.begin(), days.end(), [](const SortedAssets& d) { return !d.empty(); })) {
      out.push_back(m + 1);
    }
  }
  return out;
}

std::vector<int> Memdb::GetDays(const Guard& g, std::int64_t user, int year, int month) const {
  check(g);
  std::vector<int> out;
  auto u = assetsList_.find(user);
  if (u == assetsList_.end() || month < 1 || month > 12) return out;
  auto y = u->second.find(year);
  if (y == u->second.end()) return out;
  const auto& days = y->second.months[month - 1];
  for (size_t d = 0; d < days.size(); ++d) {
    if (!days[d].empty()) out.push_back(static_cast<int>(d) + 1);
  }
  return out;
}

std::vector<std::string> Memdb::GetDayAssets(const Guard& g, std::int64_t user, int year, int month,
                                             int day) const {
  check(g);
  std::vector<std::string> out;
  // Tested before the casts, because a larger number could wrap in int8_t and name another day.
  // 2021-03-07 becomes the key {2021, 2, 6}.
  if (month < 1 || month > 12 || day < 1 || day > 31) return out;
  const SortedAssets* list = dayList(
      user, DateKey{year, static_cast<std::int8_t>(month - 1), static_cast<std::int8_t>(day - 1)});
  if (list == nullptr) return out;
  for (const memAsset& a : *list) out.push_back(a.Name);
  return out;
}

std::vector<types::AssetsByDay> Memdb::ListAssetsCountByDate(const Guard& g,
                                                             std::int64_t user) const {
  check(g);
  std::vector<types::AssetsByDay> out;
  auto u = assetsList_.find(user);
  if (u == assetsList_.end()) return out;
  eachDayNewestFirst(u->second, [&](int y, int m, int d, const SortedAssets& list) {
    if (std::all_of(list.begin(), list.end(), isHidden)) return;  // also an empty day
    types::AssetsByDay e;
    e.ID = DateText(y, m, d);
    e.Date = e.ID;
    e.Location = LocationText(list);
    e.Incomplete = true;
    // Makes Assets a present but empty list instead of leaving it unset; the records themselves
    // and NumberOfItems are not filled in here.
    e.Assets.emplace();
    out.push_back(std::move(e));
  });
  return out;
}

types::AssetsByDay Memdb::ListAssetsByDate(const Guard& g, std::int64_t user, int year, int month,
                                           int day) const {
  check(g);
  types::AssetsByDay out;
  out.ID = DateText(year, month, day);
  out.Date = out.ID;
  auto u = assetsList_.find(user);
  // The early returns still carry the requested ID and Date, with the other fields at their
  // defaults. The tests must run from user down to day, since each makes the next lookup valid.
  if (u == assetsList_.end()) {
    logger::Std().Warnf("no assets for user %d", user);
    return out;
  }
  auto y = u->second.find(year);
  if (y == u->second.end()) {
    logger::Std().Warnf("no assets for user %d at year %d", user, year);
    return out;
  }
  if (month < 1 || month > 12 || y->second.months[month - 1].empty()) {
    logger::Std().Warnf("no assets for user %d at %d-%d", user, year, month);
    return out;
  }
  const auto& days = y->second.months[month - 1];
  // Compared with the vector's size, not with 31, because the slots may end before the month does;
  // this must precede the index.
  if (day < 1 || day > static_cast<int>(days.size()) || days[day - 1].empty()) {
    logger::Std().Warnf("no assets for user %d at %d-%d-%d", user, year, month, day);
    return out;
  }
  const SortedAssets& list = days[day - 1];
  out.NumberOfItems = static_cast<int>(list.size());
  for (const memAsset& a : list) {
    if (isHidden(a)) continue;
    // Created at the first visible record, so a day of 5 hidden records gives NumberOfItems 5 and
    // leaves Assets unset.
    if (!out.Assets) out.Assets.emplace();
    out.Assets->push_back(a.ToAssetHash());
  }
  out.Location = LocationText(list);
  return out;
}

std::vector<types::AssetsByDay> Memdb::ListAllAssetsByStatus(const Guard& g, std::int64_t user,
                                                             int bit) const {
  check(g);
  std::vector<types::AssetsByDay> out;
  auto u = assetsList_.find(user);
  // Shifting a 64-bit value by a negative count or by 64 or more is undefined, so such a bit
  // selects nothing.
  if (u == assetsList_.end() || bit < 0 || bit >= 64) return out;
  const std::uint64_t mask = std::uint64_t{1} << bit;
  eachDayNewestFirst(u->second, [&](int y, int m, int d, const SortedAssets& list) {
    std::vector<types::AssetHash> items;
    for (const memAsset& a : list) {
      if ((static_cast<std::uint64_t>(static_cast<std::int64_t>(a.Status)) & mask) != 0) {
        items.push_back(a.ToAssetHash());
      }
    }
    if (items.empty()) return;
    types::AssetsByDay e;
    e.ID = DateText(y, m, d);
    e.Date = e.ID;
    e.NumberOfItems = static_cast<int>(items.size());
    e.Assets = std::move(items);
    out.push_back(std::move(e));
  });
  return out;
}

std::vector<types::AssetHashGroup> Memdb::GetAssetHashGroupByIDs(
    const Guard& g, std::int64_t user, const std::vector<std::string>& names) const {
  check(g);
  std::vector<types::AssetHashGroup> out;
  auto u = assetsList_.find(user);
  if (u == assetsList_.end()) return out;
  // Views into `names`, which outlives the walk. A name given twice does not repeat its record, an
  // unknown one adds nothing, and the result follows the day order, not the order of `names`.
  const std::unordered_set<std::string_view> wanted(names.begin(), names.end());
  eachDayNewestFirst(u->second, [&](int y, int m, int d, const SortedAssets& list) {
    std::vector<types::AssetHash> items;
    for (const memAsset& a : list) {
      if (!isHidden(a) && wanted.count(a.Name) != 0) items.push_back(a.ToAssetHash());
    }
    if (items.empty()) return;
    types::AssetHashGroup e;
    e.CreateDate = DateText(y, m, d);
    e.Assets = std::move(items);
    out.push_back(std::move(e));
  });
  return out;
}

}  // namespace dirod::asset
