// The EXIF and camera rows of an asset: exiftool's whole output in the asset's `exif` column,
// one `camera_make` row per make and model pair, and the `asset_album_camera_make` links of
// assets to their camera.
//
// Every function works inside the caller's open transaction (a step of dbx::DB::InQuery) and
// neither opens, commits nor rolls back; on failure the step is expected to roll back, so
// nothing here undoes its own partial work. No state is kept. Statements use bound parameters
// only. The tags are read with exiftool (common/exif/exiftool.h) before the step; these
// functions only write what was read.
//
// Thread safety: as the transaction's: call only from the step that owns `tx`.
#pragma once

#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/exif/tags.h"

namespace dirod::exif {

// Sets the `exif` column of asset `assetID` to the stored JSON form of `raw` (RawTags::toJson).
// A missing asset is no error (nothing changes). An encoding failure writes nothing.
common::Error InsertAssetEXIF(dbx::Tx& tx, int64_t assetID, const RawTags& raw);

// The id of the `camera_make` row of exactly this make and model (compared byte for byte; an
// empty model is an ordinary value), made with AddCameraMake when there is none. Another
// failure of the look-up gives 0 and that failure.
common::Result<int64_t> InsertOrGetCameraMakeID(dbx::Tx& tx, const std::string& make,
                                                const std::string& model);

// Inserts a `camera_make` row (create_time: now, UTC) and returns its id. An existing pair
// fails with the database's uniqueness error.
common::Result<int64_t> AddCameraMake(dbx::Tx& tx, const std::string& make,
                                      const std::string& model);

// Links asset `assetID` to camera `makeID` (create_time: now, UTC). A second link of the same
// pair fails with the database's uniqueness error.
common::Error AssociateAssetWithCameraMake(dbx::Tx& tx, int64_t assetID, int64_t makeID);

// Removes every camera link of asset `assetID`; the `camera_make` rows stay.
common::Error DeAssociateAsset(dbx::Tx& tx, int64_t assetID);

}  // namespace dirod::exif
