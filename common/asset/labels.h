// Labels: what a picture shows ("cat", "beach"). One `label` table shared by all users (the 399
// built-in labels with ids 1 to 399, then labels users create from 400 on) and the link table
// `asset_album_label` (asset, label, confidence; an asset is linked to a label at most once).
// Links come from the scene labelling (confidence = the classifier's probability) and from
// users (confidence 100.0).
//
// Every operation runs inside the caller's InQuery step with its transaction; database failures
// are returned unchanged, and a link that exists already surfaces as the database's unique-key
// failure. Callers check the asset ids they pass to AddAssetsInLabel and RemoveLabelForAssets
// (ValidateAssetIDs) first. Long id lists are handled in several statements of the same step.
//
// Thread safety: no state; a Tx only on its step's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/types/asset.h"

namespace dirod::asset {

// Every label in id order with the number of its links over all users' assets.
common::Result<std::vector<types::AssetLabel>> ListLabels(dbx::Tx& tx);
// A new label from `label`'s Label and LabelCN (always a new row, whatever names exist); its id.
common::Result<std::int64_t> CreateLabel(dbx::Tx& tx, const types::AssetLabel& label);
// The user's assets linked to the label, highest asset id first. A row with an extension id
// without name is left out with the warning "asset %d has invalid extension ID %d".
common::Result<std::vector<types::AssetNameConfidence>> ListAssetsInLabel(dbx::Tx& tx,
                                                                          std::int64_t user,
                                                                          std::int64_t labelID);
// Links the assets to the label with confidence 100.0. Any pair linked already (or an asset
// named twice) fails on the unique key and, the step rolling back, adds nothing. An empty list
// adds nothing.
common::Error AddAssetsInLabel(dbx::Tx& tx, std::int64_t labelID,
                               const std::vector<std::int64_t>& assetIDs);
// Removes the links of the assets to the label, or to every label when `labelID` is -1.
common::Error RemoveLabelForAssets(dbx::Tx& tx, std::int64_t labelID,
                                   const std::vector<std::int64_t>& assetIDs);
// The labels of one asset (no owner test), highest label id first.
common::Result<std::vector<types::AssetLabelConfidence>> ListLabelsForAsset(dbx::Tx& tx,
                                                                            std::int64_t assetID);

}  // namespace dirod::asset
