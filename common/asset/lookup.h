// Asset references from requests turned into the caller's assets.
//
// A reference is either a content hash (a text of exactly 40 bytes, IsHash; compared with the
// `hash` column byte for byte) or an asset name, whose id part is the text before its first dot
// (its extension is never compared: 12.png names asset 12 whatever its kind). Every operation
// but IsHash runs inside the caller's InQuery step with its transaction, only reads, and
// returns database failures unchanged. Not finding an asset is ErrAssetNotExistForUser for the
// single look-ups, the SQL no-rows error (common::IsErrNoRows) for getAsset and its wrappers,
// and a member of the not-found list for ValidateAssetIDs and SplitAssetIDs.
//
// Thread safety: no state; a Tx only on its step's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/types/asset.h"

namespace dirod::asset {

// True when `text` is exactly 40 bytes long.
bool IsHash(std::string_view text);

struct HashExt {
  std::string Hash;  // "" on failure
  int ExtID = -1;
};
struct IDExt {
  std::int64_t ID = -1;
  int ExtID = -1;
};

// The hash and extension id of asset `assetID` of `user` (0: any owner). No row:
// ErrAssetNotExistForUser.
common::Result<HashExt> GetAssetHashByID(dbx::Tx& tx, std::int64_t user, std::int64_t assetID);
// The id and extension id of the asset with `hash` of `user` (0: any owner; the first row the
// database gives). No row: ErrAssetNotExistForUser.
common::Result<IDExt> GetAssetIDByHash(dbx::Tx& tx, std::int64_t user, std::string_view hash);
// A reference of `user`: type 1 looks up the hash; any other type reads the id part of the name
// (its parse error is returned) and confirms the user owns that asset.
common::Result<IDExt> NormalizeAssetID(dbx::Tx& tx, std::int64_t user, std::string_view reference,
                                       types::AssetIDType type);

struct ValidatedIDs {
  std::vector<std::int64_t> Found;    // ids of the user's assets found, in database order
  std::vector<std::string> NotFound;  // id texts of names, then hashes, not found
};
// Checks a list of references against the user's assets. A reference counts as found only when
// the row's decimal id equals the name's id part exactly, or its hash equals the reference; an
// asset named twice (or by name and hash) is found once. An empty list finds nothing and runs
// no statement. Long lists are checked in several statements of the same step.
common::Result<ValidatedIDs> ValidateAssetIDs(dbx::Tx& tx, std::int64_t user,
                                              const std::vector<std::string>& references);

struct SplitIDs {
  std::vector<std::int64_t> InAlbum;    // ids already in the album
  std::vector<std::string> NotInAlbum;  // id texts not in it (no fixed order)
};
// Splits asset names by membership in album `albumID` (no existence or owner test).
common::Result<SplitIDs> SplitAssetIDs(dbx::Tx& tx, std::int64_t albumID,
                                       const std::vector<std::string>& names);

// Which column getAsset compares with its argument.
enum class AssetCondition { ID, Hash };

// One asset of `user` joined with its device: Name, Hash, Latitude, Longitude, Device and Date
// (Status stays 0); with `withMetadata` its metadata rows (Metadatas left empty when none).
// `arg` is the id (integer) or the hash (text). No row (also when the device row is gone): the
// SQL no-rows error; failures of the name, the time or the metadata read are returned as they
// are.
common::Result<types::Asset> getAsset(dbx::Tx& tx, bool withMetadata, std::int64_t user,
                                      AssetCondition cond, const dbx::Value& arg);
common::Result<types::Asset> GetAssetByID(dbx::Tx& tx, std::int64_t user, std::int64_t assetID);
common::Result<types::Asset> GetAssetByHash(dbx::Tx& tx, std::int64_t user, std::string_view hash);

}  // namespace dirod::asset
