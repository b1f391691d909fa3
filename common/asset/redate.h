// Re-dating: an asset moved to another day, in the store and in the index.
//
// MoveAssetToDay shifts the creation time of the asset of content `sha1` by the difference of
// the dates (time of day kept), rewrites the row and moves master, still and previews into the
// new day folders, all in one database step whose file moves are undone when the step rolls
// back, runs again or is cut short by a killed process (FileJournal, put right at the next
// start). After the commit the index entry, when there is an index, moves to the new day with
// its status bits. A failure leaves row, files and index as they were; the caller checked the
// hash and the day (a real day from 1970 to 9999).
//
// Thread safety: as the store and the index; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"

namespace dirod::asset {

class Memdb;

// The day an asset moves to.
struct NewDay {
  int year = 0;
  int month = 0;
  int day = 0;
};

// Moves user `user`'s asset of content `sha1` to `to` (see above); `memdb` is null without an
// index. A content the user does not hold gives common::ErrAssetNotExistForUser.
common::Error MoveAssetToDay(dbx::DB& db, const common::Context& ctx, Memdb* memdb, int64_t user,
                             const std::string& sha1, const NewDay& to, uint32_t folderPerm);

}  // namespace dirod::asset
