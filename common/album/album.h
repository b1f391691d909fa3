// Albums: the database layer of the tables `album` (one row per album of a user) and
// `asset_album` (one row per asset in an album), and the one resolver of the master path of an
// asset kept outside the store, which its import album yields.
//
// What it owns. The `Album` record with its JSON form and the store functions below. Every
// store function takes the open transaction of its database step (dbx::DB::InQuery, or InRead
// for those that only read; it carries the step's context) first and runs its statements in that
// transaction: none begins, commits or rolls back a transaction, takes a lock or keeps state
// between calls, and a failure after a write is undone by the caller's rollback. Every value
// reaches SQL as a bound parameter; lists become generated placeholders, split into several
// statements of the same step below SQLite's limit of bound parameters.
//
// The author "dirod" (kImportAuthor) marks the albums that the importer made. The master of an
// asset kept outside the store is found through such an album (its title, a folder, joined with
// the asset's `orig_filename`), so a client may never give an album that author: routes refuse
// it on create (CheckClientAuthor) and UpdateAlbum refuses it on update. And whatever an import
// album says, GetImportMasterPath hands out its path only when it resolves inside the mount
// directory and outside every user's folders and the base directory (see there).
//
// Only ListAlbums, CreateAlbum, DeleteAlbum, UpdateAlbum, ValidateAlbumUser, IsUserAlbumExist,
// ListAlbumsByAssetID and MergeAlbum take a user id; the others act on the album id without an
// owner test, and their callers establish ownership first.
//
// Thread safety: no state but the import roots, set once at start-up; a Tx only on its step's
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/json/json.h"
#include "common/types/asset.h"

namespace dirod::album {

// The author of the albums that the importer makes.
inline constexpr std::string_view kImportAuthor = "dirod";

// One album. JSON keys are the field names in this order: ID, Title, Description, Author,
// CreateTime, LastModifiedTime, CoverImage. The two times are output only ("2006-01-02T15:04:05Z"
// of the stored UTC time); the write functions never read them.
struct Album {
  int64_t ID = 0;
  std::string Title;
  std::string Description;
  std::string Author;
  std::string CreateTime;
  std::string LastModifiedTime;
  std::string CoverImage;

  void toJson(json::Writer& w) const;
  static common::Result<Album> fromJson(const nlohmann::json& j);
  // Decodes `j` over `base`: keys present replace its values, absent keys leave them.
  static common::Result<Album> fromJsonOver(const nlohmann::json& j, Album base);
  static constexpr std::string_view kJsonTypeName = "album.Album";
};

// {"Albums": [...]}; an empty list is written as [], never null.
struct Albums {
  std::vector<Album> Albums;

  void toJson(json::Writer& w) const;
};

// ErrBadRequest when `a` carries the importer's author; no error otherwise. The routes through
// which clients create albums call it before CreateAlbum.
common::Error CheckClientAuthor(const Album& a);

// ---- reading albums ----------------------------------------------------------------------------

// Every album of the user with all seven fields, ordered by title (byte order). A stored time
// that cannot be read ends the call with "unable to parse time %s".
common::Result<Albums> ListAlbums(dbx::Tx& tx, int64_t user);
// The number of assets in the album.
common::Result<int64_t> GetTotalAssets(dbx::Tx& tx, int64_t albumID);
// The highest asset id in the album; an empty album gives the no-rows error.
common::Result<int64_t> GetCoverPhoto(dbx::Tx& tx, int64_t albumID);
// The id of an album of the user with exactly that title, whatever its author; none gives the
// no-rows error.
common::Result<int64_t> IsUserAlbumExist(dbx::Tx& tx, int64_t user, std::string_view title);
// ID (the given id), Title, Description, Author, CreateTime and CoverImage of the album;
// LastModifiedTime stays empty. A missing album gives the no-rows error.
common::Result<Album> GetAlbum(dbx::Tx& tx, int64_t albumID);
// The two stored times of the album in the API form (CreateTime, LastModifiedTime).
common::Result<std::pair<std::string, std::string>> GetAlbumTimes(dbx::Tx& tx, int64_t albumID);
// No error when the album belongs to the user, else the no-rows error.
common::Error ValidateAlbumUser(dbx::Tx& tx, int64_t user, int64_t albumID);
// The user's albums that hold the asset named by `ref`, album id descending, each with ID,
// Title, Description and Author. A reference of exactly 40 characters is a content hash; any
// other is compared unchanged with the asset id (42 matches, 42.jpg matches nothing).
common::Result<std::vector<Album>> ListAlbumsByAssetID(dbx::Tx& tx, int64_t user,
                                                       std::string_view ref);

// ---- writing albums ----------------------------------------------------------------------------

// Inserts an album of the user from the Album's Title, Description, Author and CoverImage with
// both times the current UTC time; its new id. The same user, title and author fails with the
// unique-constraint error.
common::Result<int64_t> CreateAlbum(dbx::Tx& tx, int64_t user, const Album& a);
// Updates the user's album whose id is a.ID: an album of the importer's author takes only the
// new Title and Description (its author and cover image stay); any other album takes Title,
// Description, Author and CoverImage, but never the importer's author (ErrBadRequest, nothing
// changed). last_modified_time becomes the current UTC time. No such album of the user: the
// no-rows error. A changed row count other than 1: "update album affect %d rows".
common::Error UpdateAlbum(dbx::Tx& tx, int64_t user, const Album& a);
// Deletes the user's album and its asset rows (the assets stay). Not exactly one album row
// deleted: the error-level line "delete album affect %d rows" and ErrBadRequest.
common::Error DeleteAlbum(dbx::Tx& tx, int64_t user, int64_t albumID);

// ---- assets of an album ------------------------------------------------------------------------

// One page of the album's asset names (ID.EXT), highest asset id first, `limit` rows after
// page * limit. A row whose extension id has no name is left out with a warning.
common::Result<std::vector<std::string>> ListAssetIDs(dbx::Tx& tx, int64_t albumID, int64_t page,
                                                      int64_t limit);
// The same page as ListAssetIDs (its own warning text).
common::Result<std::vector<std::string>> ListAssetNames(dbx::Tx& tx, int64_t albumID, int64_t page,
                                                        int64_t limit);
// The same page, each name with the asset's hash.
common::Result<std::vector<types::AssetName>> ListAssets(dbx::Tx& tx, int64_t albumID, int64_t page,
                                                         int64_t limit);
// Every asset of the album as YYYYMMDD_ID.EXT, by the asset's date ascending, then asset id
// descending.
common::Result<std::vector<std::string>> ListAssetIDsWithDate(dbx::Tx& tx, int64_t albumID);
// Puts the assets (asset id -> file name in the imported folder, empty otherwise) into the
// album. An asset already in it fails the call with the unique-constraint error (the step's
// rollback then adds none); an empty map fails. No owner test.
common::Error AddAssets(dbx::Tx& tx, int64_t albumID, const std::map<int64_t, std::string>& assets);
// Takes the assets out of the album, or out of every album when `albumID` is -1. Ids not in
// the album change nothing; an empty list deletes nothing and succeeds.
common::Error DeleteAssets(dbx::Tx& tx, int64_t albumID, const std::vector<int64_t>& assetIDs);
// No error when the asset is in the album, else the no-rows error.
common::Error IsAssetInAlbum(dbx::Tx& tx, int64_t albumID, int64_t assetID);

// ---- merging -----------------------------------------------------------------------------------

// The album a merge keeps: the first of the albums with the most assets; none with assets:
// "no target albums found".
common::Result<int64_t> GetTargetAlbumIdToMerge(dbx::Tx& tx, const std::vector<int64_t>& albumIDs);
// Deletes one of the two rows of every asset that is in both albums.
common::Error RemoveSameAssetsInAlbums(dbx::Tx& tx, int64_t source, int64_t target);
// Moves every row of the source album to the target album.
common::Error UpdateAlbumIDInAssetAlbum(dbx::Tx& tx, int64_t source, int64_t target);
// Merges the user's albums into the target (GetTargetAlbumIdToMerge): the others' assets move
// into it (each asset once), the others are deleted and the target gets `title`. Fewer than two
// ids: "need to merge at least two albums". Every failure is returned after its error-level
// line; the caller's rollback undoes the whole merge.
common::Error MergeAlbum(dbx::Tx& tx, std::string_view title, int64_t user,
                         const std::vector<int64_t>& albumIDs);

// ---- masters outside the store ------------------------------------------------------------------

// The folders an import album may point into: below `mountDir`, but never below `baseDir`
// (where imports come from) nor below any user's home or backup folder. Set once at start-up,
// before the first request; until then no import path resolves.
void SetImportRoots(std::string mountDir, std::string baseDir);

// `path` resolved (symbolic links followed) when it is a regular file below `mountDir` and not
// below any of `excluded` (each resolved too; empty entries are skipped); otherwise an error
// that says why. Touches the file system only.
common::Result<std::string> ResolveImportPath(const std::string& path, const std::string& mountDir,
                                              const std::vector<std::string>& excluded);

// The master of asset `assetID` of `owner` kept outside the store: the title of the owner's
// import album that holds it joined with its `orig_filename`, resolved by ResolveImportPath
// against the import roots and every user's home and backup folder. No such album row: the
// no-rows error. A path that does not resolve there: the warning "refused master path %s of
// asset %d: %s" and common::ErrNotExistMaster.
common::Result<std::string> GetImportMasterPath(dbx::Tx& tx, int64_t owner, int64_t assetID);

}  // namespace dirod::album
