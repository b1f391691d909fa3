// The album store: the tables `album` and `asset_album`.
#include <fmt/format.h>

#include <algorithm>

#include "common/album/album.h"
#include "common/dbx/lists.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/logger/logger.h"
#include "common/timefmt.h"

namespace dirod::album {

using common::Error;
using common::Result;

namespace {

// Keeps a user's albums and the rows that tie assets to them, as plain SQL run in the caller's
// transaction. Reads go through a query, a scan per row and a conversion of stored values to their
// API form; the three paged listings share one template. Writes check the affected row count where
// exactly one album must change. Merging is built from the smaller functions: it picks a target,
// moves the rows of the other albums, deletes those albums, then retitles the target. Several
// steps write before a later one can fail, so after an error the caller must roll back.
constexpr std::string_view kListAlbumsSQL =
    "SELECT id, title, description, author, create_time, last_modified_time, cover_image "
    "FROM album WHERE user_id = ? ORDER BY title";
constexpr std::string_view kTotalAssetsSQL = "SELECT COUNT(*) FROM asset_album WHERE album_id = ?";
constexpr std::string_view kCoverPhotoSQL =
    "SELECT asset_id FROM asset_album WHERE album_id = ? ORDER BY asset_id DESC LIMIT 1";
// One user can have several albums of the same title under different authors, so the lowest id is
// taken to make the answer the same on each call.
constexpr std::string_view kUserAlbumByTitleSQL =
    "SELECT id FROM album WHERE user_id = ? AND title = ? ORDER BY id LIMIT 1";
constexpr std::string_view kCreateAlbumSQL =
    "INSERT INTO album (user_id, title, description, author, cover_image, create_time, "
    "last_modified_time) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kGetAlbumSQL =
    "SELECT title, description, author, create_time, cover_image FROM album WHERE id = ?";
constexpr std::string_view kAlbumTimesSQL =
    "SELECT create_time, last_modified_time FROM album WHERE id = ?";
// Filters on the user as well as the id, so UpdateAlbum learns from this one read both who made
// the album and whether the user owns it.
constexpr std::string_view kAlbumAuthorSQL =
    "SELECT author FROM album WHERE user_id = ? AND id = ?";
constexpr std::string_view kUpdateImportAlbumSQL =
    "UPDATE album SET title = ?, description = ?, last_modified_time = ? "
    "WHERE user_id = ? AND id = ?";
constexpr std::string_view kUpdateAlbumSQL =
    "UPDATE album SET title = ?, description = ?, author = ?, cover_image = ?, "
    "last_modified_time = ? WHERE user_id = ? AND id = ?";
constexpr std::string_view kDeleteAlbumSQL = "DELETE FROM album WHERE id = ? AND user_id = ?";
// Has no user test: DeleteAlbum runs it only after the delete above has proved that the album was
// the user's.
constexpr std::string_view kDeleteAlbumAssetsSQL = "DELETE FROM asset_album WHERE album_id = ?";
constexpr std::string_view kValidateAlbumUserSQL =
    "SELECT id FROM album WHERE id = ? AND user_id = ?";
// The order by asset id is what makes the pages fit together; without it, LIMIT and OFFSET could
// repeat or miss rows between two calls.
constexpr std::string_view kPageSQL =
    "SELECT asset_album.asset_id, asset.ext_id FROM asset_album "
    "INNER JOIN asset ON asset_album.asset_id = asset.id WHERE asset_album.album_id = ? "
    "ORDER BY asset_album.asset_id DESC LIMIT ? OFFSET ?";
constexpr std::string_view kPageWithHashSQL =
    "SELECT asset_album.asset_id, asset.ext_id, asset.hash FROM asset_album "
    "INNER JOIN asset ON asset_album.asset_id = asset.id WHERE asset_album.album_id = ? "
    "ORDER BY asset_album.asset_id DESC LIMIT ? OFFSET ?";
constexpr std::string_view kDatedSQL =
    "SELECT asset_album.asset_id, asset.ext_id, asset.year, asset.month, asset.day "
    "FROM asset_album INNER JOIN asset ON asset_album.asset_id = asset.id "
    "WHERE asset_album.album_id = ? "
    "ORDER BY asset.year ASC, asset.month ASC, asset.day ASC, asset_album.asset_id DESC";
// DISTINCT is needed because several assets can share one hash: an album holding two of them would
// otherwise be listed twice.
constexpr std::string_view kAlbumsByHashSQL =
    "SELECT DISTINCT album.id, album.title, album.description, album.author FROM album "
    "INNER JOIN asset_album ON asset_album.album_id = album.id "
    "INNER JOIN asset ON asset.id = asset_album.asset_id "
    "WHERE asset.hash = ? AND album.user_id = ? ORDER BY album.id DESC";
// Needs no DISTINCT, since one asset has at most one row in an album.
constexpr std::string_view kAlbumsByIDSQL =
    "SELECT album.id, album.title, album.description, album.author FROM album "
    "INNER JOIN asset_album ON asset_album.album_id = album.id "
    "WHERE asset_album.asset_id = ? AND album.user_id = ? ORDER BY album.id DESC";
constexpr std::string_view kAssetInAlbumSQL =
    "SELECT asset_id FROM asset_album WHERE album_id = ? AND asset_id = ?";
// Of every asset in both albums, the row of the album with the larger id goes.
constexpr std::string_view kRemoveSameSQL =
    "DELETE FROM asset_album WHERE (asset_id, album_id) IN ("
    "SELECT asset_id, MAX(album_id) FROM asset_album WHERE album_id IN (?, ?) "
    "GROUP BY asset_id HAVING COUNT(*) > 1)";
// The new album id is the first parameter and the old one the second, the reverse of the argument
// order of UpdateAlbumIDInAssetAlbum.
constexpr std::string_view kMoveRowsSQL = "UPDATE asset_album SET album_id = ? WHERE album_id = ?";

// Values per statement, well below SQLite's limit of bound parameters (32766; 999 before
// 3.32): the inserts bind four per row.
constexpr size_t kChunkValues = 800;

std::string nowDB() { return common::FormatDBTime(common::Time::Now().UTC()); }

// One page of (asset id, extension id[, hash]) rows, each turned into an entry by `make`;
// rows whose extension id has no name are left out with the warning `warning`.
template <class T, class Make>
Result<std::vector<T>> page(dbx::Tx& tx, bool withHash, int64_t albumID, int64_t pageNo,
                            int64_t limit, const char* warning, Make make) {
  // The three parameters follow the order in the SQL: album, LIMIT, OFFSET. With a page of 2 and a
  // limit of 50 the query skips 100 rows and reads up to 50.
  auto rows = withHash ? tx.Query(kPageWithHashSQL, albumID, limit, dbx::PageOffset(pageNo, limit))
                       : tx.Query(kPageSQL, albumID, limit, dbx::PageOffset(pageNo, limit));
  if (!rows) return rows.error();
  std::vector<T> out;
  while (rows->Next()) {
    int64_t id = 0;
    int extID = 0;
    std::string hash;
    // The scan targets must match the columns of the query chosen above. Without hashes, `hash`
    // stays empty and `make` still receives it, which lets all callers share one signature.
    Error e = withHash ? rows->Scan(id, extID, hash) : rows->Scan(id, extID);
    if (e.Failed()) return e;
    auto extText = ext::GetExtString(extID);
    if (!extText) {
      logger::Std().Warnf(warning, id, extID);
      // The skipped row has already used up a place in LIMIT, so a page can come back shorter than
      // `limit` although more pages follow. A short page is therefore no sign of the end.
      continue;
    }
    out.push_back(make(id, *extText, std::move(hash)));
  }
  // The loop also ends when reading fails; without this test a partial page would pass for a
  // complete one.
  if (Error e = rows->Err(); e.Failed()) return e;
  return out;
}

}  // namespace

Error CheckClientAuthor(const Album& a) {
  return a.Author == kImportAuthor ? common::ErrBadRequest : Error();
}

// ---- reading albums
// ------------------------------------------------------------------------------

Result<Albums> ListAlbums(dbx::Tx& tx, int64_t user) {
  auto rows = tx.Query(kListAlbumsSQL, user);
  if (!rows) return rows.error();
  Albums out;
  while (rows->Next()) {
    Album a;
    std::string created, modified;
    if (Error e =
            rows->Scan(a.ID, a.Title, a.Description, a.Author, created, modified, a.CoverImage);
        e.Failed()) {
      return e;
    }
    // One unreadable time fails the whole list rather than dropping the album, so a caller never
    // takes a shortened list for the full one.
    auto c = common::ParseAndFormatTime(created);
    if (!c) return c.error();
    auto m = common::ParseAndFormatTime(modified);
    if (!m) return m.error();
    a.CreateTime = std::move(*c);
    a.LastModifiedTime = std::move(*m);
    out.Albums.push_back(std::move(a));
  }
  if (Error e = rows->Err(); e.Failed()) return e;
  return out;
}

Result<int64_t> GetTotalAssets(dbx::Tx& tx, int64_t albumID) {
  // COUNT gives a row even when nothing matches, so an empty album and an id that does not exist
  // both yield 0 and not the no-rows error.
  int64_t n = 0;
  if (Error e = tx.QueryRow(kTotalAssetsSQL, albumID).Scan(n); e.Failed()) return e;
  return n;
}

Result<int64_t> GetCoverPhoto(dbx::Tx& tx, int64_t albumID) {
  int64_t id = 0;
  // Relies on the query's descending order: the single row it returns holds the highest asset id.
  if (Error e = tx.QueryRow(kCoverPhotoSQL, albumID).Scan(id); e.Failed()) return e;
  return id;
}

Result<int64_t> IsUserAlbumExist(dbx::Tx& tx, int64_t user, std::string_view title) {
  int64_t id = 0;
  if (Error e = tx.QueryRow(kUserAlbumByTitleSQL, user, title).Scan(id); e.Failed()) return e;
  return id;
}

Result<Album> GetAlbum(dbx::Tx& tx, int64_t albumID) {
  Album a;
  // The id is copied from the argument, not read back, so it is set before the query has shown
  // that the album exists; a missing album still ends in the error return below.
  a.ID = albumID;
  std::string created;
  if (Error e = tx.QueryRow(kGetAlbumSQL, albumID)
                    .Scan(a.Title, a.Description, a.Author, created, a.CoverImage);
      e.Failed()) {
    return e;
  }
  auto c = common::ParseAndFormatTime(created);
  if (!c) return c.error();
  a.CreateTime = std::move(*c);
  return a;
}

Result<std::pair<std::string, std::string>> GetAlbumTimes(dbx::Tx& tx, int64_t albumID) {
  std::string created, modified;
  if (Error e = tx.QueryRow(kAlbumTimesSQL, albumID).Scan(created, modified); e.Failed()) return e;
  auto c = common::ParseAndFormatTime(created);
  if (!c) return c.error();
  auto m = common::ParseAndFormatTime(modified);
  if (!m) return m.error();
  return std::pair{std::move(*c), std::move(*m)};
}

Error ValidateAlbumUser(dbx::Tx& tx, int64_t user, int64_t albumID) {
  int64_t id = 0;
  // The scanned id is thrown away; what counts is whether a row came back. An album of another
  // user and a missing album give the same no-rows error.
  return tx.QueryRow(kValidateAlbumUserSQL, albumID, user).Scan(id);
}

// Chooses the query by length alone. An asset id is a 64-bit number of at most 19 digits, so a
// reference of 40 characters can be taken for a hash without looking at its content.
Result<std::vector<Album>> ListAlbumsByAssetID(dbx::Tx& tx, int64_t user, std::string_view ref) {
  // The reference is bound as text: the column's integer affinity turns a decimal text into
  // its number, and anything else (42.jpg) matches no row.
  auto rows = ref.size() == 40 ? tx.Query(kAlbumsByHashSQL, ref, user)
                               : tx.Query(kAlbumsByIDSQL, ref, user);
  if (!rows) return rows.error();
  std::vector<Album> out;
  while (rows->Next()) {
    Album a;
    if (Error e = rows->Scan(a.ID, a.Title, a.Description, a.Author); e.Failed()) return e;
    out.push_back(std::move(a));
  }
  if (Error e = rows->Err(); e.Failed()) return e;
  return out;
}

// ---- writing albums
// ------------------------------------------------------------------------------

Result<int64_t> CreateAlbum(dbx::Tx& tx, int64_t user, const Album& a) {
  const std::string created = nowDB();
  const std::string modified = nowDB();
  // The arguments follow the column list of kCreateAlbumSQL, where the cover image stands before
  // the two times; a change to one needs the same change to the other.
  auto r = tx.Exec(kCreateAlbumSQL, user, a.Title, a.Description, a.Author, a.CoverImage, created,
                   modified);
  if (!r) return r.error();
  return r->lastInsertId;
}

Error UpdateAlbum(dbx::Tx& tx, int64_t user, const Album& a) {
  // 1. The stored author decides what may change.
  std::string author;
  // An album that is missing or belongs to someone else stops here with the no-rows error, before
  // anything is written.
  if (Error e = tx.QueryRow(kAlbumAuthorSQL, user, a.ID).Scan(author); e.Failed()) return e;
  // This first value is never returned: the import branch assigns `r`, and the other branch either
  // returns early or assigns it too.
  Result<dbx::ExecResult> r = common::ErrBadRequest;
  if (author == kImportAuthor) {
    // 2. The importer's album keeps its author and cover image.
    r = tx.Exec(kUpdateImportAlbumSQL, a.Title, a.Description, nowDB(), user, a.ID);
  } else {
    // 3. Any other album takes all four, but never becomes an import album.
    if (Error e = CheckClientAuthor(a); e.Failed()) return e;
    // Reached only when both the stored and the new author differ from kImportAuthor, so an
    // ordinary album cannot be turned into one whose title counts as a folder.
    r = tx.Exec(kUpdateAlbumSQL, a.Title, a.Description, a.Author, a.CoverImage, nowDB(), user,
                a.ID);
  }
  // 4. Exactly one row.
  if (!r) return r.error();
  // SQLite counts the rows an UPDATE matches, even when the values stay the same, so saving an
  // album without changes still gives 1.
  if (r->rowsAffected != 1) return common::Errorf("update album affect %d rows", r->rowsAffected);
  return {};
}

Error DeleteAlbum(dbx::Tx& tx, int64_t user, int64_t albumID) {
  // The album row goes first because this statement tests the owner. Were the asset rows deleted
  // first, a call with another user's album id would touch that album's rows before being refused.
  auto r = tx.Exec(kDeleteAlbumSQL, albumID, user);
  if (!r) return r.error();
  if (r->rowsAffected != 1) {
    logger::Std().Errorf("delete album affect %d rows", r->rowsAffected);
    return common::ErrBadRequest;
  }
  // The row count is not tested here, since an album without assets is valid and deletes 0 rows.
  // MergeAlbum depends on that: it has moved the rows away by this point.
  if (auto d = tx.Exec(kDeleteAlbumAssetsSQL, albumID); !d) return d.error();
  return {};
}

// ---- assets of an album
// --------------------------------------------------------------------------

Result<std::vector<std::string>> ListAssetIDs(dbx::Tx& tx, int64_t albumID, int64_t pageNo,
                                              int64_t limit) {
  // Asks for no hash, so the lambda ignores its third argument. Asset 42 with the extension jpg
  // becomes 42.jpg.
  return page<std::string>(tx, false, albumID, pageNo, limit,
                           "asset %d has invalid extension ID %d",
                           [](int64_t id, const std::string& ext, std::string) {
                             return fmt::format("{}.{}", id, ext);
                           });
}

Result<std::vector<std::string>> ListAssetNames(dbx::Tx& tx, int64_t albumID, int64_t pageNo,
                                                int64_t limit) {
  return page<std::string>(tx, false, albumID, pageNo, limit, "asst %d has invalid extension: %d",
                           [](int64_t id, const std::string& ext, std::string) {
                             return fmt::format("{}.{}", id, ext);
                           });
}

Result<std::vector<types::AssetName>> ListAssets(dbx::Tx& tx, int64_t albumID, int64_t pageNo,
                                                 int64_t limit) {
  // Uses the query with the hash column; the hash is moved through to the AssetName, not copied.
  return page<types::AssetName>(
      tx, true, albumID, pageNo, limit, "asset %d has invalid extension ID %d",
      [](int64_t id, const std::string& ext, std::string hash) {
        return types::AssetName{fmt::format("{}.{}", id, ext), std::move(hash)};
      });
}

Result<std::vector<std::string>> ListAssetIDsWithDate(dbx::Tx& tx, int64_t albumID) {
  std::vector<std::string> out;
  // The SQL yields five integer columns, and the type list has to match them in number and order.
  Error e = dbx::EachRow<int64_t, int, int, int, int>(
      tx.Query(kDatedSQL, albumID), [&](int64_t id, int extID, int year, int month, int day) {
        auto name = ext::MkAssetNameByID(id, extID);
        if (!name) {
          logger::Std().Warnf("asset %d has invalid extension ID %d", id, extID);
          // Returning no error after the warning lets the walk go on to the next row, so one bad
          // extension id costs only its own entry.
          return Error();
        }
        // Month and day are padded to two digits, the year is written as stored: asset 42 of 7
        // March 2024 with the extension jpg becomes 20240307_42.jpg.
        out.push_back(fmt::format("{}{:02d}{:02d}_{}", year, month, day, *name));
        return Error();
      });
  if (e.Failed()) return e;
  return out;
}

Error AddAssets(dbx::Tx& tx, int64_t albumID, const std::map<int64_t, std::string>& assets) {
  // Without this test the loop below would not run and the call would report success for having
  // added nothing.
  if (assets.empty()) return common::Errorf("no assets to add to album %d", albumID);
  // Four values per row give 800 / 4 = 200 rows per statement. A map of 450 assets is inserted as
  // 200, 200 and 50 rows.
  constexpr size_t kRows = kChunkValues / 4;
  auto it = assets.begin();
  while (it != assets.end()) {
    std::vector<dbx::Value> args;
    args.reserve(4 * kRows);
    size_t n = 0;
    // `it` lives outside this loop, so each statement continues where the last one stopped; `n`
    // ends as the number of rows collected and sets how many placeholder groups are generated.
    for (; it != assets.end() && n < kRows; ++it, ++n) {
      args.emplace_back(it->first);
      args.emplace_back(albumID);
      args.emplace_back(it->second);
      args.emplace_back(nowDB());
    }
    const std::string sql =
        "INSERT INTO asset_album (asset_id, album_id, orig_filename, create_time) VALUES " +
        dbx::Placeholders(n, "(?, ?, ?, ?)");
    // A failure in a later statement leaves the rows of the earlier ones in the open transaction
    // until the caller rolls back.
    if (auto r = tx.ExecValues(sql, args); !r) return r.error();
  }
  return {};
}

Error DeleteAssets(dbx::Tx& tx, int64_t albumID, const std::vector<int64_t>& assetIDs) {
  return dbx::ForEachChunk(assetIDs.size(), kChunkValues, [&](size_t at, size_t n) {
    std::string sql = "DELETE FROM asset_album WHERE asset_id IN (" + dbx::Placeholders(n) + ")";
    // Copies only this chunk's ids, from `at` up to but not including `at + n`, each turned into a
    // bound value; their number matches the `n` placeholders above.
    std::vector<dbx::Value> args(assetIDs.begin() + static_cast<std::ptrdiff_t>(at),
                                 assetIDs.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (albumID != -1) {
      sql += " AND album_id = ?";
      // The album id must come after the asset ids because its condition is appended last. A full
      // chunk then binds 801 values, still below the older limit of 999.
      args.emplace_back(albumID);
    }
    return tx.ExecValues(sql, args).error();
  });
}

Error IsAssetInAlbum(dbx::Tx& tx, int64_t albumID, int64_t assetID) {
  int64_t id = 0;
  // Like ValidateAlbumUser, answers by the presence of a row; the scanned value is not used.
  return tx.QueryRow(kAssetInAlbumSQL, albumID, assetID).Scan(id);
}

// ---- merging
// -------------------------------------------------------------------------------------

Result<int64_t> GetTargetAlbumIdToMerge(dbx::Tx& tx, const std::vector<int64_t>& albumIDs) {
  int64_t target = -1;
  // Starting at 0 with a strict comparison keeps empty albums from being chosen and lets the first
  // of equals win: counts of 3, 5 and 5 pick the second album.
  int64_t most = 0;
  for (int64_t id : albumIDs) {
    auto n = GetTotalAssets(tx, id);
    if (!n) return n.error();
    if (*n > most) {
      most = *n;
      target = id;
    }
  }
  if (target == -1) return Error::New("no target albums found");
  return target;
}

Error RemoveSameAssetsInAlbums(dbx::Tx& tx, int64_t source, int64_t target) {
  // Which of the two rows goes depends on the ids, not on which album is the target. With source
  // 3, target 7 and asset 42 in both, the row of album 7 is deleted and the one of album 3 stays,
  // so the asset is missing from the target until UpdateAlbumIDInAssetAlbum moves it there.
  if (auto r = tx.Exec(kRemoveSameSQL, source, target); !r) return r.error();
  return {};
}

Error UpdateAlbumIDInAssetAlbum(dbx::Tx& tx, int64_t source, int64_t target) {
  // Run RemoveSameAssetsInAlbums first: an asset still in both albums would get a second row in
  // the target and break the unique constraint.
  if (auto r = tx.Exec(kMoveRowsSQL, target, source); !r) return r.error();
  return {};
}

Error MergeAlbum(dbx::Tx& tx, std::string_view title, int64_t user,
                 const std::vector<int64_t>& albumIDs) {
  // 1.
  if (albumIDs.size() < 2) return Error::New("need to merge at least two albums");
  // 2.
  auto target = GetTargetAlbumIdToMerge(tx, albumIDs);
  if (!target) return target.error();
  // 3. Every other album into the target.
  for (int64_t id : albumIDs) {
    // The target is skipped wherever it stands in the list. Any other id given twice fails the
    // second time round, when DeleteAlbum no longer finds the album.
    if (id == *target) continue;
    // These three calls must keep their order: duplicates go first so that the move cannot
    // collide, and the move comes before DeleteAlbum, which would otherwise delete the rows still
    // attached to the album. The first two do not test the owner; DeleteAlbum does, so an album of
    // another user is refused only after its rows have moved, and the rollback puts them back.
    if (Error e = RemoveSameAssetsInAlbums(tx, id, *target); e.Failed()) {
      logger::Std().Errorf(
          "MergeAlbum remove same assets in albums error, album id:%d -> %d, got %s", id, *target,
          e.Text());
      return e;
    }
    if (Error e = UpdateAlbumIDInAssetAlbum(tx, id, *target); e.Failed()) {
      logger::Std().Errorf("MergeAlbum update asset_album error, album id:%d -> %d, got %s", id,
                           *target, e.Text());
      return e;
    }
    if (Error e = DeleteAlbum(tx, user, id); e.Failed()) {
      logger::Std().Errorf("MergeAlbum delete album error, album id:%d, got %s", id, e.Text());
      return e;
    }
  }
  // 4.
  auto a = GetAlbum(tx, *target);
  if (!a) {
    logger::Std().Errorf("MergeAlbum get album error, album id:%d, got %s", *target,
                         a.error().Text());
    return a.error();
  }
  // 5.
  a->Title = std::string(title);
  // Comes after the deletions so that the target can take the title of an album merged into it;
  // while that album still existed, the same user, title and author would break the unique
  // constraint. It is also the step that tests the owner of the target.
  if (Error e = UpdateAlbum(tx, user, *a); e.Failed()) {
    logger::Std().Errorf("MergeAlbum update album error, album id:%d, got %s", *target, e.Text());
    return e;
  }
  return {};
}

}  // namespace dirod::album
