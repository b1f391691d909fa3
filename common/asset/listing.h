// The index listings: read-only views of one user's part of Memdb for the WebDAV folders
// (GetYears, GetMonths, GetDays, GetDayAssets) and for the compatibility API's timeline
// (ListAssetsCountByDate, ListAssetsByDate, ListAllAssetsByStatus, GetAssetHashGroupByIDs).
// They are Memdb members (declared in memdb.h) and, like every Memdb operation, need the
// caller's Memdb::Guard; this header adds the text helpers they share.
//
// How they treat hidden records (status bit 1): the WebDAV listings count and list them like any
// other; ListAssetsCountByDate ignores them; ListAssetsByDate counts them in NumberOfItems but
// leaves them out of the items; ListAllAssetsByStatus selects by the bit alone;
// GetAssetHashGroupByIDs leaves them out.
#pragma once

#include <string>

#include "common/asset/memdb.h"

namespace dirod::asset {

// "%d-%02d-%02d": 2021-03-07.
std::string DateText(int year, int month, int day);

// The distinct non-empty Location texts of the day's visible records, in hash order of their
// first occurrence, joined with " ,"; "" when there is none.
std::string LocationText(const SortedAssets& day);

}  // namespace dirod::asset
